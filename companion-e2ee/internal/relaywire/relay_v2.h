#ifndef COMPANION_E2EE_INTERNAL_RELAYWIRE_RELAY_V2_H_
#define COMPANION_E2EE_INTERNAL_RELAYWIRE_RELAY_V2_H_

// The relay v2 wire that the relay server and the relay v2 clients both write: the line, the
// framed objects and the transcript over them, the challenge line, the possession message the
// requester signs, the completion identity a bound acknowledgement names and the pair handles
// the two sides of one route meet under. The size limits of the objects are those of the records
// they carry (cspregistryv2's tickets, proofs and registrations, cspproductadmission's
// acknowledgements); the wire adds none of its own for them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace relaywire {

inline constexpr std::string_view kRelayV2 = "TW-RELAY/2";
inline constexpr std::string_view kKindFrame = "frame";
inline constexpr std::string_view kKindPostJoin = "post-join";
inline constexpr std::string_view kFramePossessionLabel = "TW Relay channel possession v2";
inline constexpr std::string_view kFrameCompletionLabel = "TW Relay possession completion v2";
inline constexpr std::string_view kPostJoinPossessionLabel =
    "TW post-Join Relay channel possession v1";
inline constexpr std::string_view kPostJoinCompletionLabel =
    "TW post-Join Relay possession completion v1";
inline constexpr std::string_view kInitialPairKeyDomain = "TW Relay v2 pair key v1";
inline constexpr std::string_view kPostJoinPairKeyDomain = "TW post-Join Relay pair key v1";
inline constexpr std::string_view kChallengePrefix = "CHALLENGE ";
inline constexpr size_t kMaxChallengeLine = 128;
inline constexpr size_t kPossessionSignatureSize = 64;

inline const base::Error& ErrRelayV2Route = base::Sentinel("Relay v2 route rejected");
inline const base::Error& ErrRelayV2PairKey = base::Sentinel("Relay v2 pair key rejected");

// "TW-RELAY/2", the kind, the role and the route's unpadded base64url, without the LF.
std::string relayV2Line(std::string_view kind, std::string_view role,
                        const std::array<uint8_t, 32>& route);

// Strict unpadded base64url of 32 bytes that are not all zero.
base::Result<std::array<uint8_t, 32>> decodeRelayV2Route(std::string_view field);

// The 4-byte big-endian length of `object`, then the object: how each object follows the line.
base::Bytes framedObject(base::ByteSpan object);
void appendFramedObject(base::SecureBytes& out, base::ByteSpan object);

// SHA-256 of the trimmed line, one LF and each object as sent (with its length prefix): of
// everything the requester sent before the challenge.
std::array<uint8_t, 32> relayV2Transcript(std::string_view line,
                                          std::initializer_list<base::ByteSpan> framed);

// "CHALLENGE ", the canonical unpadded base64url of the 32 bytes and LF.
std::string challengeLine(const std::array<uint8_t, 32>& challenge);
// The 32 bytes of exactly such a line; none when they are all zero.
std::optional<std::array<uint8_t, 32>> parseChallengeLine(base::ByteSpan line);

// What the requester signs: the label, one zero byte, the transcript and the challenge.
base::SecureBytes possessionMessage(std::string_view label, base::ByteSpan transcript,
                                    base::ByteSpan challenge);
// SHA-256 of the possession message under the completion label, followed by SHA-256 of the
// ticket: what a bound acknowledgement names and the requester checks it against.
std::array<uint8_t, 32> relayCompletionIdentity(std::string_view label, base::ByteSpan ticket,
                                                base::ByteSpan transcript,
                                                base::ByteSpan challenge);

// The fields of an admitted initial ticket body that the two sides of one route share, whatever
// their roles, tickets and times.
struct InitialPairKey {
  std::string Domain;
  cspwire::ByteString ConnectionInfoID;
  cspwire::ByteString RouteHandle;
  cspwire::ByteString ServiceManifestSHA256;
  cspwire::ByteString RelayEndpointID;
  cspwire::ByteString CompanionBindingSHA256;

  using T = InitialPairKey;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "ConnectionInfoID", &T::ConnectionInfoID),
      cspwire::Field(3, "RouteHandle", &T::RouteHandle),
      cspwire::Field(4, "ServiceManifestSHA256", &T::ServiceManifestSHA256),
      cspwire::Field(5, "RelayEndpointID", &T::RelayEndpointID),
      cspwire::Field(6, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
  };
};

// The same for an admitted post-join ticket body.
struct PostJoinPairKey {
  std::string Domain;
  cspwire::ByteString RouteAuthorityID;
  cspwire::ByteString RouteHandle;
  std::string RouteRole;
  cspwire::ByteString CapabilitySHA256;
  cspwire::ByteString AgentBindingSHA256;
  cspwire::ByteString CompanionBindingSHA256;
  uint64_t ArtifactRootEpoch = 0;
  cspwire::ByteString ArtifactRootKeyID;
  cspwire::ByteString ArtifactUpdateSHA256;
  cspwire::ByteString ArtifactBuildID;
  std::string ArtifactChannel;
  uint64_t ManifestRevision = 0;
  cspwire::ByteString ManifestSHA256;
  uint64_t RegistryBundleRevision = 0;
  cspwire::ByteString RegistryBundleSHA256;
  cspwire::ByteString RelayEndpointID;
  cspwire::ByteString RegistryEndpointID;
  uint64_t Generation = 0;

  using T = PostJoinPairKey;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "RouteAuthorityID", &T::RouteAuthorityID),
      cspwire::Field(3, "RouteHandle", &T::RouteHandle),
      cspwire::Field(4, "RouteRole", &T::RouteRole),
      cspwire::Field(5, "CapabilitySHA256", &T::CapabilitySHA256),
      cspwire::Field(6, "AgentBindingSHA256", &T::AgentBindingSHA256),
      cspwire::Field(7, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      cspwire::Field(8, "ArtifactRootEpoch", &T::ArtifactRootEpoch),
      cspwire::Field(9, "ArtifactRootKeyID", &T::ArtifactRootKeyID),
      cspwire::Field(10, "ArtifactUpdateSHA256", &T::ArtifactUpdateSHA256),
      cspwire::Field(11, "ArtifactBuildID", &T::ArtifactBuildID),
      cspwire::Field(12, "ArtifactChannel", &T::ArtifactChannel),
      cspwire::Field(13, "ManifestRevision", &T::ManifestRevision),
      cspwire::Field(14, "ManifestSHA256", &T::ManifestSHA256),
      cspwire::Field(15, "RegistryBundleRevision", &T::RegistryBundleRevision),
      cspwire::Field(16, "RegistryBundleSHA256", &T::RegistryBundleSHA256),
      cspwire::Field(17, "RelayEndpointID", &T::RelayEndpointID),
      cspwire::Field(18, "RegistryEndpointID", &T::RegistryEndpointID),
      cspwire::Field(19, "Generation", &T::Generation),
  };
};

// "v2:" and unpadded base64url of SHA-256 of the exact key record, its domain set here.
base::Result<std::string> relayV2PairHandle(InitialPairKey key);
base::Result<std::string> relayV2PairHandle(PostJoinPairKey key);

}  // namespace relaywire

#endif  // COMPANION_E2EE_INTERNAL_RELAYWIRE_RELAY_V2_H_
