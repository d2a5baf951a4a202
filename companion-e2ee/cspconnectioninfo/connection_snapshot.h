#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_CONNECTION_SNAPSHOT_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_CONNECTION_SNAPSHOT_H_

// Fixed-width records of digests and numbers that other components store and compare in place of
// an accepted connection information and the trust verified for it. They hold no reference to
// either; VerifiedConnection takes them.

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace cspconnectioninfo {

inline const base::Error& ErrPersistenceProjection =
    base::Sentinel("connection persistence projection rejected");
inline const base::Error& ErrIssuanceProjection =
    base::Sentinel("connection issuance projection rejected");
inline const base::Error& ErrControllerProjection =
    base::Sentinel("connection controller projection rejected");

// What a controller stores of an accepted connection information.
struct PersistenceSnapshot {
  std::array<uint8_t, 32> ConnectionInfoID{};
  std::array<uint8_t, 32> EnvelopeSHA256{};
  std::array<uint8_t, 32> RouteHandle{};
  std::array<uint8_t, 32> CompanionBindingSHA256{};
  uint64_t FirstReceivedWallMS = 0;
  uint64_t GreatestSeenWallMS = 0;
  uint64_t ExpiresAtMS = 0;
  int64_t EffectiveContinuousDeadline = 0;
  uint64_t RegistryBundleRevision = 0;
  std::array<uint8_t, 32> RegistryBundleSHA256{};
};

// The trust chain under which a connection information was accepted, digest by digest.
struct IssuanceSnapshot {
  base::Bytes EnvelopeBytes;
  std::array<uint8_t, 32> EnvelopeSHA256{};
  std::array<uint8_t, 32> ConnectionInfoID{};
  std::array<uint8_t, 32> RouteHandle{};
  std::array<uint8_t, 32> CompanionBindingSHA256{};
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;
  std::string Audience;
  uint64_t RootEpoch = 0;
  std::array<uint8_t, 32> RootKeyID{};
  std::array<uint8_t, 32> RootSHA256{};
  std::array<uint8_t, 32> ArtifactUpdateSHA256{};
  // The issuing Companion's build and channel.
  std::array<uint8_t, 32> ArtifactBuildID{};
  std::string ArtifactChannel;
  uint64_t ManifestRevision = 0;
  std::array<uint8_t, 32> ManifestSHA256{};
  uint64_t BundleRevision = 0;
  std::array<uint8_t, 32> BundleSHA256{};
  std::array<uint8_t, 32> PreferredKeyID{};
  std::array<uint8_t, 32> RegistryEndpointID{};
  std::array<uint8_t, 32> RelayEndpointID{};
};

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_CONNECTION_SNAPSHOT_H_
