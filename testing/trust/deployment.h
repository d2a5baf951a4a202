#ifndef TESTING_TRUST_DEPLOYMENT_H_
#define TESTING_TRUST_DEPLOYMENT_H_

// A complete signed test deployment built from a seed: the artifact roots and the profiles of the
// build under test and of its Companion, the fixed Registry and Relay endpoints (on loopback for
// the "test" channel), the root-signed service routing manifest and Registry bundle update with
// the Registry trust bundle inside, the Registry's security node statement for the Relay, the
// Companion's binding, and its signed connection information with the copy text.
//
// Everything is valid at `now_ms` with the defaults. A test changes one thing through an edit,
// which sees a record after the factory filled it in (derived identifiers included) and before it
// is encoded and signed; later records are built from the edited ones, so digests and references
// follow. Edits that must keep an identifier valid recompute it with the helpers below. The
// manifest and the bundle update are signed by the deployment's root key and name its first
// root; an edit of the profile does not change them.
//
//   trust::Deployment d = trust::MakeDeployment({.edit_manifest = [](auto& m) {
//     m.ExpiresAtMS = m.IssuedAtMS + cspconnectioninfo::kMaxSignedUpdateLifetimeMS + 1;
//   }});

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspconnectioninfo/service_routing_manifest.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistrytrust/security_node_statement_body.h"
#include "streaming-worker/continuous/clock.h"

namespace trust {

// 2026-01-01T00:00:00Z.
inline constexpr uint64_t kDefaultNowMS = 1767225600000;
inline constexpr uint64_t kHourMS = 3600000;
inline constexpr uint64_t kDayMS = 24 * kHourMS;

// The names of the deployment's keys, for KeyFor.
inline constexpr std::string_view kRootKey = "root";
inline constexpr std::string_view kSecondaryRootKey = "secondary root";
inline constexpr std::string_view kRegistryKey = "registry";
inline constexpr std::string_view kNextRegistryKey = "next registry";
inline constexpr std::string_view kCompanionKey = "companion";
inline constexpr std::string_view kNodeKey = "node";

struct TestKey {
  base::SecretArray<primitives::kEd25519SecretKeySize> secret;
  std::array<uint8_t, 32> public_key{};
};

// The Ed25519 key of `name` in the deployment of `seed`.
TestKey KeyFor(uint8_t seed, std::string_view name);

struct DeploymentOptions {
  uint8_t seed = 1;
  std::string channel = "test";
  // The role of the build under test, whose embedded profile the deployment carries.
  std::string role = "tw-link";
  std::string audience = "tw-registry-test";
  std::string realm = "tw-test";
  uint64_t now_ms = kDefaultNowMS;
  // Where the fixed endpoints of a "test" deployment listen on 127.0.0.1.
  uint16_t registry_port = 7441;
  uint16_t relay_port = 7442;

  std::function<void(cspconnectioninfo::ArtifactTrustProfile&)> edit_profile;
  std::function<void(cspconnectioninfo::FixedServiceEndpoint&)> edit_registry_endpoint;
  std::function<void(cspconnectioninfo::FixedServiceEndpoint&)> edit_relay_endpoint;
  std::function<void(cspconnectioninfo::ServiceRoutingManifestBody&)> edit_manifest;
  std::function<void(cspregistrytrust::RegistryTrustBundle&)> edit_bundle;
  std::function<void(cspconnectioninfo::RegistryBundleUpdateBody&)> edit_update;
  // The statement is signed by the Registry key (current or next) whose KeyID the edited body
  // names, so an edit picks the signer by setting RegistryKeyID.
  std::function<void(cspregistrytrust::SecurityNodeStatementBody&)> edit_node_statement;
  std::function<void(cspconnectioninfo::Body&)> edit_connection;
};

struct Deployment {
  uint64_t now_ms = 0;
  std::string channel;

  // The build under test and the Companion that issues its connection information share the
  // roots; the Companion's profile has the role "tw-companion" and a build of its own.
  cspconnectioninfo::ArtifactTrustProfile profile;
  base::Bytes profile_bytes;
  std::string profile_text;   // unpadded base64url, as embedded into a build
  std::string build_id_text;  // likewise
  cspconnectioninfo::ArtifactTrustProfile companion_profile;
  base::Bytes companion_profile_bytes;

  cspconnectioninfo::FixedServiceEndpoint registry_endpoint;
  cspconnectioninfo::FixedServiceEndpoint relay_endpoint;

  cspconnectioninfo::ServiceRoutingManifestBody manifest;
  cspconnectioninfo::ServiceRoutingManifestEnvelope manifest_envelope;
  base::Bytes manifest_bytes;  // the exact envelope
  std::array<uint8_t, 32> manifest_sha256{};

  cspregistrytrust::RegistryTrustBundle bundle;
  cspconnectioninfo::RegistryBundleUpdateBody update;
  cspconnectioninfo::RegistryBundleUpdateEnvelope update_envelope;
  base::Bytes update_bytes;  // the exact envelope

  cspregistrytrust::SecurityNodeStatementBody node_statement;
  base::Bytes node_statement_bytes;  // the exact signed envelope

  cspidentity::Binding companion;
  cspconnectioninfo::Body connection;
  base::Bytes connection_bytes;  // the exact signed envelope
  std::string copy_text;

  continuous::WallTime Now() const;
};

// Builds the deployment. A failure here is a fault of the fixture or of an edit (a text that is
// not UTF-8, say), so it aborts with a message rather than return an error every test would check.
Deployment MakeDeployment(const DeploymentOptions& options = {});

// The wall time of Unix milliseconds.
continuous::WallTime WallMS(uint64_t ms);

// Recomputes the endpoint's identifier from its other fields.
void SealEndpoint(cspconnectioninfo::FixedServiceEndpoint& endpoint);
// A root entry of `key` with its identifier.
cspconnectioninfo::ArtifactRootEntry MakeRoot(const TestKey& key, std::string audience,
                                              uint64_t root_epoch, uint64_t not_before_ms,
                                              uint64_t not_after_ms);
// A Registry trust key of `key` with its identifier.
cspregistrytrust::RegistryTrustKey MakeBundleKey(const TestKey& key, std::string audience,
                                                 uint64_t not_before_ms, uint64_t not_after_ms);
// The exact envelope of `body` signed under `label`, without any check.
base::Bytes SignedEnvelope(std::string_view label, base::ByteSpan body, const TestKey& key);
// The copy text of exact connection envelope bytes.
std::string CopyText(base::ByteSpan envelope_bytes);

}  // namespace trust

#endif  // TESTING_TRUST_DEPLOYMENT_H_
