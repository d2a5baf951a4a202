/*
 * Builds a chain of signed trust records that depends only on the options: keys and identifiers
 * are hashed from a seed and a name, and times are offsets from `now_ms`. MakeDeployment fills
 * each record, applies the caller's edit, then encodes and, where needed, signs it, before a later
 * record copies its digest or identifiers. That order is what lets an edit reach everything built
 * after it. Failures in the helpers end the process through Fatal instead of returning an error.
 */
#include "testing/trust/deployment.h"

#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace trust {

namespace {

using cspconnectioninfo::ArtifactRootEntry;
using cspconnectioninfo::ArtifactTrustProfile;
using cspconnectioninfo::FixedServiceEndpoint;
using cspconnectioninfo::IPPrefixOf;
using cspconnectioninfo::Prefix;
using cspregistrytrust::RegistryTrustKey;

[[noreturn]] void Fatal(const std::string& what) {
  std::fprintf(stderr, "trust deployment: %s\n", what.c_str());
  std::abort();
}

// Moves the value out of a successful result. A failure aborts with `what` and the error's
// message, so callers use the value without a check.
template <typename T>
T Must(base::Result<T> result, const char* what) {
  if (!result) Fatal(std::string(what) + ": " + result.error().Message());
  return std::move(*result);
}

void Check(const base::Status& status, const char* what) {
  if (!status) Fatal(std::string(what) + ": " + status.error().Message());
}

template <typename T>
base::Bytes Encode(const T& record, const char* what) {
  return Must(cspwire::MarshalExact(record), what);
}

// 32 bytes that stand for one named value of the deployment.
std::array<uint8_t, 32> Derived(uint8_t seed, std::string_view name) {
  // The seed byte goes in front of the name, so seed 1 with "root" hashes the byte 01 followed by
  // "root". Key seeds, build identifiers, the connection identifier and the route handle share
  // this one space, so two values that must differ need different names.
  base::Bytes input = {seed};
  base::Append(input, base::AsBytes(name));
  return primitives::Sha256(cspwire::LabeledInput("tarnwick trust fixture", input));
}

// An unset edit is skipped, since calling an empty std::function throws.
template <typename T>
void Apply(const std::function<void(T&)>& edit, T& record) {
  if (edit) edit(record);
}

FixedServiceEndpoint Endpoint(const DeploymentOptions& o, std::string_view service,
                              uint16_t test_port, std::string_view public_host) {
  FixedServiceEndpoint e;
  e.Domain = std::string(cspconnectioninfo::kFixedServiceEndpointDomain);
  e.Service = std::string(service);
  if (o.channel == cspconnectioninfo::kChannelTest) {
    e.HostKind = std::string(cspconnectioninfo::kHostKindIPLiteral);
    e.Host = "127.0.0.1";
    e.Port = test_port;
    e.NetworkPolicy = std::string(cspconnectioninfo::kPolicyTestLoopback);
    e.AllowedTargets = {IPPrefixOf(*Prefix::Parse("127.0.0.0/8"))};
  } else {
    e.HostKind = std::string(cspconnectioninfo::kHostKindDNS);
    e.Host = std::string(public_host);
    e.Port = 443;
    e.NetworkPolicy = std::string(cspconnectioninfo::kPolicyPublicGlobal);
    e.AllowedTargets = {IPPrefixOf(*Prefix::Parse("2a00:1450::/32"))};
  }
  return e;
}

// `build_name` goes through Derived, so two profiles of one deployment can share a root and still
// have different build identifiers.
ArtifactTrustProfile Profile(const DeploymentOptions& o, std::string role,
                             const ArtifactRootEntry& root, std::string_view build_name) {
  ArtifactTrustProfile p;
  p.Domain = std::string(cspconnectioninfo::kArtifactTrustProfileDomain);
  p.Version = 1;
  p.ProductRole = std::move(role);
  p.ArtifactBuildID = cspwire::ByteString(Derived(o.seed, build_name));
  p.Channel = o.channel;
  p.Roots = {root};
  return p;
}

}  // namespace

TestKey KeyFor(uint8_t seed, std::string_view name) {
  std::array<uint8_t, 32> key_seed = Derived(seed, name);
  auto pair = Must(primitives::Ed25519KeyPairFromSeed(key_seed), "key");
  // The private key can be recomputed from this seed, so the local copy is erased once the pair
  // exists.
  base::Wipe(key_seed.data(), key_seed.size());
  TestKey key;
  key.secret = pair.secret_key;
  key.public_key = pair.public_key;
  return key;
}

continuous::WallTime WallMS(uint64_t ms) {
  return continuous::WallTime(std::chrono::milliseconds(static_cast<int64_t>(ms)));
}

continuous::WallTime Deployment::Now() const { return WallMS(now_ms); }

void SealEndpoint(FixedServiceEndpoint& endpoint) {
  endpoint.EndpointID = cspwire::ByteString(Must(cspconnectioninfo::EndpointID(endpoint), "id"));
}

ArtifactRootEntry MakeRoot(const TestKey& key, std::string audience, uint64_t root_epoch,
                           uint64_t not_before_ms, uint64_t not_after_ms) {
  ArtifactRootEntry root;
  root.Domain = std::string(cspconnectioninfo::kArtifactRootDomain);
  root.Audience = std::move(audience);
  root.RootEpoch = root_epoch;
  root.PublicKey = cspwire::ByteString(key.public_key);
  // Reads root.Audience and not the parameter, which was moved from above.
  root.RootKeyID = cspwire::ByteString(Must(
      cspconnectioninfo::ArtifactRootKeyID(root.Audience, root_epoch, key.public_key), "root id"));
  root.NotBeforeMS = not_before_ms;
  root.NotAfterMS = not_after_ms;
  return root;
}

RegistryTrustKey MakeBundleKey(const TestKey& key, std::string audience, uint64_t not_before_ms,
                               uint64_t not_after_ms) {
  RegistryTrustKey k;
  k.Domain = std::string(cspregistrytrust::kTrustKeyDomain);
  // The identifier covers the audience, so it is computed before `audience` is moved into the
  // record.
  k.KeyID = cspwire::ByteString(
      Must(cspregistrytrust::RegistrySigningKeyID(audience, key.public_key), "key id"));
  k.Audience = std::move(audience);
  k.PublicKey = cspwire::ByteString(key.public_key);
  k.NotBeforeMS = not_before_ms;
  k.NotAfterMS = not_after_ms;
  return k;
}

// Signs the body bytes exactly as given and encodes the resulting envelope. A digest taken over
// the same `body` therefore matches what a reader finds inside the envelope.
base::Bytes SignedEnvelope(std::string_view label, base::ByteSpan body, const TestKey& key) {
  cspwire::Envelope envelope = Must(cspwire::SignEnvelope(label, body, key.secret), "signature");
  return Encode(envelope, "envelope");
}

std::string CopyText(base::ByteSpan envelope_bytes) {
  return std::string(cspconnectioninfo::kCopyTextPrefix) + base::Base64UrlEncode(envelope_bytes);
}

// The order of the sections is a dependency order: the manifest holds the registry endpoint, the
// node statement holds the manifest digest and the relay endpoint, and the connection refers to
// all of them. Moving a section up would make it copy empty or unedited fields. `now_ms` must be
// at least 30 days (2,592,000,000), because the root's start is an unsigned subtraction that would
// otherwise wrap to a huge value.
Deployment MakeDeployment(const DeploymentOptions& o) {
  Deployment d;
  d.now_ms = o.now_ms;
  d.channel = o.channel;
  const uint64_t now = o.now_ms;
  const TestKey root_key = KeyFor(o.seed, kRootKey);
  const TestKey registry_key = KeyFor(o.seed, kRegistryKey);
  const TestKey next_registry_key = KeyFor(o.seed, kNextRegistryKey);
  const TestKey companion_key = KeyFor(o.seed, kCompanionKey);
  const TestKey node_key = KeyFor(o.seed, kNodeKey);

  // Profiles.
  const ArtifactRootEntry root =
      MakeRoot(root_key, o.audience, 1, now - 30 * kDayMS, now + 365 * kDayMS);
  d.profile = Profile(o, o.role, root, "build");
  Apply(o.edit_profile, d.profile);
  // Bytes and texts are taken after the edit, so a changed build identifier shows up in
  // `build_id_text` too.
  d.profile_bytes = Encode(d.profile, "profile");
  d.profile_text = base::Base64UrlEncode(d.profile_bytes);
  d.build_id_text = base::Base64UrlEncode(d.profile.ArtifactBuildID);
  // Gets the unedited root and has no edit of its own, so `edit_profile` affects the build under
  // test alone.
  d.companion_profile =
      Profile(o, std::string(cspconnectioninfo::kRoleCompanion), root, "companion build");
  d.companion_profile_bytes = Encode(d.companion_profile, "companion profile");
  const ArtifactRootEntry& signer = root;
  const TestKey& signer_key = root_key;

  // Endpoints.
  d.registry_endpoint = Endpoint(o, cspconnectioninfo::kServicePublicIdentity, o.registry_port,
                                 "registry.example.net");
  SealEndpoint(d.registry_endpoint);
  // The identifier is already set when the edit runs. An edit that changes the port, for example,
  // leaves the old EndpointID in place unless it calls SealEndpoint again.
  Apply(o.edit_registry_endpoint, d.registry_endpoint);
  d.relay_endpoint =
      Endpoint(o, cspconnectioninfo::kServiceRelayFrame, o.relay_port, "relay.example.net");
  // Set before sealing, because the identifier is computed from the other fields, this one
  // included.
  d.relay_endpoint.NodeKeySHA256 = cspwire::ByteString(primitives::Sha256(node_key.public_key));
  SealEndpoint(d.relay_endpoint);
  Apply(o.edit_relay_endpoint, d.relay_endpoint);

  // Service routing manifest.
  d.manifest.Domain = std::string(cspconnectioninfo::kServiceRoutingManifestDomain);
  d.manifest.Version = 1;
  d.manifest.Audience = signer.Audience;
  d.manifest.Realm = cspidentity::Realm(o.realm);
  d.manifest.RootEpoch = signer.RootEpoch;
  d.manifest.RootKeyID = signer.RootKeyID;
  d.manifest.ManifestRevision = 1;
  // Valid from one hour before `now` to seven days after it, which leaves a test room to move its
  // clock a little either way.
  d.manifest.IssuedAtMS = now - kHourMS;
  d.manifest.NotBeforeMS = now - kHourMS;
  d.manifest.ExpiresAtMS = now + 7 * kDayMS;
  d.manifest.RegistryEndpoints = {d.registry_endpoint};
  Apply(o.edit_manifest, d.manifest);
  // Encoded once and used for both the digest and the signature. The digest covers this body, not
  // the signed envelope around it.
  const base::Bytes manifest_body = Encode(d.manifest, "manifest");
  d.manifest_sha256 = primitives::Sha256(manifest_body);
  d.manifest_bytes =
      SignedEnvelope(cspconnectioninfo::kServiceRoutingManifestDomain, manifest_body, signer_key);
  // Reads the signed bytes back into the typed envelope that the connection information embeds
  // further down.
  Check(cspwire::UnmarshalExact(d.manifest_bytes, d.manifest_envelope), "manifest");

  // Registry trust bundle and its update.
  d.bundle.Domain = std::string(cspregistrytrust::kTrustBundleDomain);
  d.bundle.Audience = signer.Audience;
  d.bundle.Revision = 1;
  // Only the current Registry key is listed. The next key enters the bundle if `edit_bundle` adds
  // it, usually through MakeBundleKey.
  d.bundle.Keys = {MakeBundleKey(registry_key, signer.Audience, now - kDayMS, now + 60 * kDayMS)};
  d.bundle.PreferredKeyID = d.bundle.Keys[0].KeyID;
  Apply(o.edit_bundle, d.bundle);
  d.update.Domain = std::string(cspconnectioninfo::kRegistryBundleUpdateDomain);
  d.update.Version = 1;
  d.update.Audience = signer.Audience;
  d.update.RootEpoch = signer.RootEpoch;
  d.update.RootKeyID = signer.RootKeyID;
  // The bundle travels as encoded bytes inside the update, and the digest is taken over those same
  // bytes, so the two agree unless `edit_update` changes one of them.
  d.update.Bundle = cspwire::ByteString(Encode(d.bundle, "bundle"));
  d.update.BundleSHA256 = cspwire::ByteString(primitives::Sha256(d.update.Bundle));
  d.update.IssuedAtMS = now - kHourMS;
  d.update.NotBeforeMS = now - kHourMS;
  d.update.ExpiresAtMS = now + 7 * kDayMS;
  Apply(o.edit_update, d.update);
  d.update_bytes = SignedEnvelope(cspconnectioninfo::kRegistryBundleUpdateDomain,
                                  Encode(d.update, "update"), signer_key);
  Check(cspwire::UnmarshalExact(d.update_bytes, d.update_envelope), "update");

  // The Registry's statement about the Relay node.
  cspregistrytrust::SecurityNodeStatementBody& node = d.node_statement;
  node.Domain = std::string(cspregistrytrust::kNodeStatementDomain);
  node.Version = 1;
  // Audience, realm, manifest digest and key identifier come from the edited bundle and manifest,
  // so the statement stays consistent with them.
  node.Audience = d.bundle.Audience;
  node.Channel = o.channel;
  node.Realm = d.manifest.Realm;
  node.ServiceManifestSHA256 = cspwire::ByteString(d.manifest_sha256);
  node.RegistryKeyID = d.bundle.PreferredKeyID;
  node.NodeID = "relay-1";
  node.NodeKeySHA256 = d.relay_endpoint.NodeKeySHA256;
  node.NodeRevision = 1;
  node.EndpointCBOR = cspwire::ByteString(Encode(d.relay_endpoint, "relay endpoint"));
  node.IssuedAtMS = now - kHourMS;
  node.NotBeforeMS = now - kHourMS;
  // Two days is the shortest lifetime among the manifest, the update and this statement, so it is
  // the first of the three to expire as a test moves time forward.
  node.ExpiresAtMS = now + 2 * kDayMS;
  Apply(o.edit_node_statement, node);
  // Chooses the signer by comparing identifiers. If the statement names the next key's identifier
  // under the bundle's audience, the next key signs. Anything else, including an identifier that
  // belongs to no key, falls back to the current Registry key.
  auto next_id =
      cspregistrytrust::RegistrySigningKeyID(d.bundle.Audience, next_registry_key.public_key);
  const TestKey& node_signer = next_id && base::ConstantTimeEqual(*next_id, node.RegistryKeyID)
                                   ? next_registry_key
                                   : registry_key;
  d.node_statement_bytes = SignedEnvelope(cspregistrytrust::kNodeStatementSignatureLabel,
                                          Encode(node, "node statement"), node_signer);

  // The Companion and its connection information.
  d.companion =
      Must(cspidentity::NewBinding(
               cspidentity::Realm(o.realm), cspidentity::kKindCompanion,
               cspidentity::PublicID(123456789), "Test Companion", companion_key.public_key, 1,
               std::chrono::system_clock::time_point(std::chrono::milliseconds(now - kDayMS))),
           "companion binding");
  // From here on, references are copied from the finished records and not derived again, so edits
  // made to those records carry over.
  cspconnectioninfo::Body& c = d.connection;
  c.Domain = std::string(cspconnectioninfo::kConnectionInfoDomain);
  c.Version = 1;
  c.Profile = std::string(cspconnectioninfo::kConnectionInfoProfile);
  c.ConnectionInfoID = cspwire::ByteString(Derived(o.seed, "connection information"));
  c.IssuedAtMS = now;
  // Uses the whole permitted lifetime, so an edit that adds a single millisecond goes past the
  // limit.
  c.ExpiresAtMS = now + cspconnectioninfo::kMaxConnectionLifetimeMS;
  c.Companion = d.companion;
  c.ServiceManifest.Domain = std::string(cspconnectioninfo::kServiceManifestReferenceDomain);
  c.ServiceManifest.Audience = d.manifest.Audience;
  c.ServiceManifest.RootEpoch = d.manifest.RootEpoch;
  c.ServiceManifest.RootKeyID = d.manifest.RootKeyID;
  c.ServiceManifest.ManifestRevision = d.manifest.ManifestRevision;
  c.ServiceManifest.ManifestSHA256 = cspwire::ByteString(d.manifest_sha256);
  // Both endpoints are named by identifier alone. Their full records travel in the signed
  // material: the registry's in the manifest, the relay's in the node statement.
  c.RelayEndpoint.EndpointID = d.relay_endpoint.EndpointID;
  c.RouteHandle = cspwire::ByteString(Derived(o.seed, "route handle"));
  c.RegistryEndpoint.EndpointID = d.registry_endpoint.EndpointID;
  c.RegistryTrust.Domain = std::string(cspconnectioninfo::kRegistryTrustReferenceDomain);
  c.RegistryTrust.Audience = d.update.Audience;
  c.RegistryTrust.RootEpoch = d.update.RootEpoch;
  c.RegistryTrust.RootKeyID = d.update.RootKeyID;
  c.RegistryTrust.BundleRevision = d.bundle.Revision;
  c.RegistryTrust.BundleSHA256 = d.update.BundleSHA256;
  c.RegistryTrust.PreferredKeyID = d.bundle.PreferredKeyID;
  // The signed envelopes ride along with the references above, so a reader can check each digest
  // against the carried object.
  c.ManifestEnvelope = d.manifest_envelope;
  c.RegistryBundleEnvelope = d.update_envelope;
  c.ProducerArtifactBuildID = d.companion_profile.ArtifactBuildID;
  c.ProducerArtifactChannel = o.channel;
  // Stands in for the Companion's signed product release until release claims are built: an
  // empty CBOR map, which fills the field's size rule and nothing more.
  c.ProducerProductRelease = cspwire::ByteString({0xA0});
  c.MediaRelay.Status = std::string(cspconnectioninfo::kMediaRelayUnavailable);
  c.SecurityNodeStatement = cspwire::ByteString(d.node_statement_bytes);
  Apply(o.edit_connection, c);
  // Signed with the key whose public half is in the Companion's binding inside this same body. An
  // edit that replaces the binding leaves the signature with the original key.
  d.connection_bytes = SignedEnvelope(cspconnectioninfo::kConnectionInfoDomain,
                                      Encode(c, "connection information"), companion_key);
  d.copy_text = CopyText(d.connection_bytes);
  return d;
}

}  // namespace trust
