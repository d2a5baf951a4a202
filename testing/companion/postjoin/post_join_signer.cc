/*
 * Turns an enrolment's records into capability bodies, signed envelopes and a RouteSet, and builds
 * the core, observation and release that answer a status-2 login. Data moves one way: a record
 * gets its Domain, is encoded exactly, and is then hashed or signed as those bytes, so a later
 * change to the record needs a new digest and signature. Plan comes before signing, and a release
 * comes last because it hashes the retry envelope, the core and the observation. The signer's key
 * pair is the only state kept between calls.
 */
#include "testing/companion/postjoin/post_join_signer.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/label.h"

namespace companionpostjoin {

namespace {

constexpr uint64_t kLifetimeMS = 120000;

// Opens an envelope back into its body bytes and signature so that RouteSet can nest it as a
// record. Input that does not decode exactly aborts the test; the signature is not verified here.
Signed Decoded(base::ByteSpan envelope) {
  Signed s;
  if (!cspwire::UnmarshalExact(envelope, s)) std::abort();
  return s;
}

// The signature covers the label, a zero byte and the encoded body, while the envelope carries
// only body and signature. A verifier therefore has to supply the same label itself.
base::Bytes SignedBy(const primitives::Ed25519KeyPair& keys, std::string_view label,
                     const base::Bytes& body) {
  auto signature = primitives::Ed25519Sign(keys.secret_key, cspwire::LabeledInput(label, body));
  if (!signature) std::abort();
  return Encode(Signed{body, *signature});
}

}  // namespace

// The label keeps digests of different record kinds apart: equal payload bytes under two labels
// hash to different values.
Id LabeledDigest(std::string_view label, base::ByteSpan payload) {
  return primitives::Sha256(cspwire::LabeledInput(label, payload));
}
Id Sha256(base::ByteSpan bytes) { return primitives::Sha256(bytes); }

// The hashed encoding includes Domain, so the caller sets it first; an empty Domain would give
// another digest.
Id EnrollmentContextDigest(const EnrollmentContextRecord& record) {
  return LabeledDigest(labels::kEnrollmentContext, Encode(record));
}
Id PreparedBindingDigest(const PreparedBindingRecord& record) {
  return LabeledDigest(labels::kPreparedBinding, Encode(record));
}
Id ArtifactAuthorityDigest(const ArtifactAuthorityRecord& record) {
  return LabeledDigest(labels::kArtifactAuthority, Encode(record));
}

// Some consent fields change name on the way: Context becomes OpaqueContext, TranscriptHash
// becomes EnrollmentTranscript and ConsentRecordHash becomes ConsentRecordSHA256. Both domain
// labels are set here, so the result can be digested as it stands.
PreparedBindingRecord PreparedBindingOf(const companionlogin::Consent& consent,
                                        const std::string& realm, const Party& agent,
                                        const Party& companion) {
  PreparedBindingRecord r;
  r.Domain = labels::kPreparedBinding;
  r.BindingDomain = labels::kOpaqueBinding;
  r.OpaqueProfile = companionlogin::kOpaqueProfile;
  r.OpaqueSuite = companionlogin::kOpaqueSuite;
  r.EnrollmentID = consent.EnrollmentID;
  r.OfferID = consent.OfferID;
  r.Realm = realm;
  r.AgentPublicID = agent.public_id;
  r.CompanionPublicID = companion.public_id;
  r.AgentDisplayName = agent.display_name;
  r.CompanionDisplayName = companion.display_name;
  r.AgentFingerprint = agent.fingerprint;
  r.CompanionFingerprint = companion.fingerprint;
  r.CredentialGeneration = consent.CredentialGeneration;
  r.CredentialIdentifier = consent.CredentialIdentifier;
  r.ClientIdentity = consent.ClientIdentity;
  r.ServerIdentity = consent.ServerIdentity;
  r.OpaqueContext = consent.Context;
  r.EnrollmentTranscript = consent.TranscriptHash;
  r.EnrollmentBootGeneration = consent.BootGeneration;
  r.ConsentRecordSHA256 = consent.ConsentRecordHash;
  r.EffectiveGrantSHA256 = consent.EffectiveGrantDigest;
  r.LoginHandle = consent.LoginHandle;
  r.ServerSetupGeneration = consent.ServerSetupGeneration;
  r.ServerSetupID = consent.ServerSetupID;
  return r;
}

// Works on copies of the enrollment and binding, because their labels must be in place before
// their digests are taken and the caller's Issue stays unchanged.
Capabilities Plan(const Issue& issue) {
  EnrollmentContextRecord enrollment = issue.enrollment;
  enrollment.Domain = labels::kEnrollmentContext;
  PreparedBindingRecord binding = issue.binding;
  binding.Domain = labels::kPreparedBinding;
  const ArtifactAuthorityRecord& a = issue.authority;

  CapabilityBody b;
  b.Domain = labels::kCapability;
  b.Version = 1;
  b.Audience = a.Audience;
  b.Generation = 1;
  b.ParentConnectionInfoID = enrollment.ParentConnectionInfoID;
  b.ParentEnvelopeSHA256 = enrollment.ParentEnvelopeSHA256;
  b.JoinTranscriptSHA256 = enrollment.JoinTranscriptSHA256;
  b.EnrollmentID = enrollment.EnrollmentID;
  b.AttachmentID = enrollment.AttachmentID;
  b.AgentBindingSHA256 = enrollment.AgentBindingSHA256;
  b.CompanionBindingSHA256 = enrollment.CompanionBindingSHA256;
  b.EnrollmentContextSHA256 = EnrollmentContextDigest(enrollment);
  b.EffectiveGrantSHA256 = enrollment.EffectiveGrantSHA256;
  b.RegistryBundleRevision = a.RegistryBundleRevision;
  b.RegistryBundleSHA256 = a.RegistryBundleSHA256;
  b.ServiceManifestRevision = a.ServiceManifestRevision;
  b.ServiceManifestSHA256 = a.ServiceManifestSHA256;
  b.RelayEndpointID = a.RelayEndpointID;
  b.RegistryEndpointID = a.RegistryEndpointID;
  b.ArtifactRootEpoch = a.ArtifactRootEpoch;
  b.ArtifactRootKeyID = a.ArtifactRootKeyID;
  b.ArtifactUpdateSHA256 = a.ArtifactUpdateSHA256;
  b.PreferredRegistryKeyID = a.PreferredRegistryKeyID;
  b.ArtifactBuildID = a.ArtifactBuildID;
  b.ArtifactChannel = a.ArtifactChannel;
  b.PreparedBindingContextSHA256 = PreparedBindingDigest(binding);
  b.IssuedAtMS = issue.issued_at_ms;
  // With issue at 1000000 and a parent that ends at 1050000, the route ends at 1050000; with a
  // parent that ends at 2000000 it ends at 1120000. A parent that has already ended gives an
  // expiry before the issue time, so code that subtracts the two must compare them first.
  b.ExpiresAtMS = std::min(issue.issued_at_ms + kLifetimeMS, issue.parent_expires_at_ms);

  // Both bodies start as the same copy and then differ in role, route authority and route handle
  // alone.
  Capabilities caps{b, b};
  caps.primary.Role = kPrimaryRole;
  caps.primary.RouteAuthorityID = issue.primary_authority;
  caps.primary.RouteHandle = issue.primary_handle;
  caps.retry.Role = kRetryRole;
  caps.retry.RouteAuthorityID = issue.retry_authority;
  caps.retry.RouteHandle = issue.retry_handle;
  return caps;
}

PostJoinSigner::PostJoinSigner(base::ByteSpan secret) {
  // A secret key begins with its seed.
  auto keys = primitives::Ed25519KeyPairFromSeed(secret.first(std::min<size_t>(32, secret.size())));
  // A span shorter than 32 bytes is passed on whole, as the min above keeps first() in bounds; if
  // no key pair comes of it, the test stops here.
  if (!keys) std::abort();
  keys_ = *keys;
}

base::Bytes PostJoinSigner::SignCapability(const CapabilityBody& body) const {
  return SignedBy(keys_, labels::kCapability, Encode(body));
}

// Decoding and encoding again leaves the inner body bytes as they were signed, so both signatures
// still hold inside the set. The roles are not compared with the positions, so the order of the
// arguments decides.
base::Bytes PostJoinSigner::RouteSet(base::ByteSpan primary_envelope,
                                     base::ByteSpan retry_envelope) const {
  return Encode(
      RouteSetRecord{labels::kRouteSet, 1, Decoded(primary_envelope), Decoded(retry_envelope)});
}

// Ed25519 signatures are deterministic, so signing the same retry body again yields the same
// envelope, and a digest of it still matches the one in this set.
base::Bytes PostJoinSigner::RouteSetOf(const Capabilities& capabilities) const {
  return RouteSet(SignCapability(capabilities.primary), SignCapability(capabilities.retry));
}

base::Bytes PostJoinSigner::SignRelease(const ReleaseBody& body) const {
  return SignedBy(keys_, labels::kRelease, Encode(body));
}

// The values are matched to Status2Core's members by position: the 1 is Version and the last 2 is
// Status. Reordering that struct would shift them.
Status2Core CoreFor(const Id& intent_id, const Id& offer_id,
                    const std::array<uint8_t, 64>& transcript, const Id& finished_sha256) {
  return Status2Core{labels::kStatus2Core, 1, intent_id, offer_id, transcript, finished_sha256, 2};
}

// Takes the encoded bytes of envelope, core and observation, since their plain SHA-256 digests tie
// the release to exactly those. The two times are copied unchanged and are not cut to the
// capability's expiry.
ReleaseBody ReleaseFor(const CapabilityBody& retry, base::ByteSpan retry_envelope,
                       base::ByteSpan core, base::ByteSpan observation, uint64_t issued_at_ms,
                       uint64_t expires_at_ms) {
  ReleaseBody r;
  r.Domain = labels::kRelease;
  r.Version = 1;
  r.RetryCapabilitySHA256 = Sha256(retry_envelope);
  r.RetryRouteAuthorityID = retry.RouteAuthorityID;
  r.ParentConnectionInfoID = retry.ParentConnectionInfoID;
  r.EnrollmentID = retry.EnrollmentID;
  r.AttachmentID = retry.AttachmentID;
  r.AgentBindingSHA256 = retry.AgentBindingSHA256;
  r.CompanionBindingSHA256 = retry.CompanionBindingSHA256;
  r.ReconciliationCoreSHA256 = Sha256(core);
  r.WaitingObservationSHA256 = Sha256(observation);
  r.IssuedAtMS = issued_at_ms;
  r.ExpiresAtMS = expires_at_ms;
  return r;
}

// Role and route come from the capability, so either role can be observed. The digest is taken
// over the envelope, signature included, and must therefore belong to the same body.
WaitingObservation ObserveWaiting(const CapabilityBody& capability,
                                  base::ByteSpan capability_envelope, uint64_t effect_generation,
                                  uint64_t waiting_at_ms) {
  WaitingObservation o;
  o.Domain = labels::kWaitingObservation;
  o.Version = 1;
  o.RouteAuthorityID = capability.RouteAuthorityID;
  o.RouteHandle = capability.RouteHandle;
  o.Role = capability.Role;
  o.CapabilitySHA256 = Sha256(capability_envelope);
  o.CompanionBindingSHA256 = capability.CompanionBindingSHA256;
  o.EffectGeneration = effect_generation;
  o.WaitingAtMS = waiting_at_ms;
  o.RouteExpiresAtMS = capability.ExpiresAtMS;
  return o;
}

}  // namespace companionpostjoin
