#ifndef TESTING_TRUST_LAB_DEPLOYMENT_H_
#define TESTING_TRUST_LAB_DEPLOYMENT_H_

// The lab deployment: the test deployment of the lab's fixed seed, channel "test" and fixed
// loopback ports, with its manifest and Registry bundle update valid from `now_ms` for the
// longest signed-update lifetime, and the files a lab run is started from.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "companion-e2ee/cspconnectioninfo/service_routing_manifest.h"
#include "testing/trust/deployment.h"

namespace trust {

inline constexpr uint8_t kLabSeed = 68;

// The names of the files tw-lab-deployment writes.
inline constexpr char kLabProfileFile[] = "link-profile.txt";
inline constexpr char kLabBuildIDFile[] = "link-build-id.txt";
inline constexpr char kLabChannelFile[] = "link-channel.txt";
inline constexpr char kLabManifestFile[] = "registry-manifest.txt";
inline constexpr char kLabBundleUpdateFile[] = "registry-bundle-update.txt";
inline constexpr char kLabEndpointFile[] = "registry-endpoint.txt";
// The raw 32-byte Ed25519 seeds, owner-private.
inline constexpr char kLabRegistryKeyFile[] = "registry-signing-key";
inline constexpr char kLabCompanionKeyFile[] = "companion-signing-key";
inline constexpr char kLabAudienceFile[] = "registry-audience.txt";
inline constexpr char kLabRealmFile[] = "registry-realm.txt";
// The Companion's signed connection information as its copy text.
inline constexpr char kLabConnectionFile[] = "companion-connection.txt";

struct LabFile {
  std::string name;
  base::SecureBytes contents;
};

struct LabDeployment {
  Deployment deployment;
  std::string endpoint_text;
  std::string manifest_text;
  std::string bundle_update_text;

  // Every file, texts without a final newline.
  std::vector<LabFile> Files() const;
};

// The start of the UTC day of `ms`.
uint64_t LabDayStartMS(uint64_t ms);
// The Registry and relay ports are the lab's fixed ones but for tests that must not share them.
LabDeployment MakeLabDeployment(uint64_t now_ms, uint16_t registry_port = 7441,
                                uint16_t relay_port = 7442);
// The body of a lab manifest text (the envelope's signature is not checked), from which the
// deployment it belongs to is made again: its day (`IssuedAtMS`) and its Registry port. A build
// embeds the deployment of the day it was built on, so a lab beside a link program must take
// that day, not today's; nullopt when the text is no manifest with a Registry endpoint.
std::optional<cspconnectioninfo::ServiceRoutingManifestBody> DecodeLabManifest(
    std::string_view manifest_text);

}  // namespace trust

#endif  // TESTING_TRUST_LAB_DEPLOYMENT_H_
