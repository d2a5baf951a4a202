#ifndef COMPANION_E2EE_CSPREGISTRYV2_POST_JOIN_TICKET_H_
#define COMPANION_E2EE_CSPREGISTRYV2_POST_JOIN_TICKET_H_

// The records by which a party obtains a Registry ticket for one of the two relay routes after a
// join: its signed proof, the request that carries it, the Registry's signed ticket and the
// success result that carries that.
//
// A status-2 retry release belongs to the pair (controller, status2_normal_retry) and to no other.
// Its absence has three forms: an empty byte string in the proof body, CBOR null in the ticket
// body, 32 zero bytes in the relay registration.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspregistryv2 {

// Also the label of the requester's signature over a proof body.
inline constexpr std::string_view kPostJoinProofDomain = "TW post-Join rendezvous proof v1";
inline constexpr std::string_view kPostJoinRequestDomain =
    "TW post-Join rendezvous ticket request v1";
inline constexpr std::string_view kPostJoinSuccessDomain =
    "TW post-Join rendezvous ticket response v1";
// Also the label of the Registry's signature over a ticket body.
inline constexpr std::string_view kPostJoinTicketDomain = "TW post-Join Relay ticket v1";
inline constexpr uint64_t kPostJoinVersion = 1;

inline constexpr std::string_view kRoutePrimaryLogin = "primary_login";
inline constexpr std::string_view kRouteStatus2Retry = "status2_normal_retry";
inline constexpr std::string_view kChannelProduction = "production";
inline constexpr std::string_view kChannelTest = "test";

inline constexpr size_t kMaxCapabilitySize = 4352;
inline constexpr size_t kMaxBindingSize = 1024;
inline constexpr size_t kMaxChallengeSize = 1024;
inline constexpr size_t kMaxRetryReleaseSize = 3072;
inline constexpr size_t kMaxPostJoinProofBodySize = 11264;
inline constexpr size_t kMaxPostJoinProofSize = 11456;
inline constexpr size_t kMaxPostJoinTicketBodySize = 4096;
inline constexpr size_t kMaxPostJoinTicketSize = 4288;
inline constexpr size_t kMaxPostJoinResultSize = 6144;
inline constexpr uint64_t kMaxTicketGeneration = 4;

inline const base::Error& ErrPostJoinProofBody =
    base::Sentinel("post-Join rendezvous proof body rejected");
inline const base::Error& ErrPostJoinProofBindings =
    base::Sentinel("post-Join rendezvous proof bindings rejected");
inline const base::Error& ErrPostJoinRequest =
    base::Sentinel("post-Join rendezvous request rejected");
inline const base::Error& ErrPostJoinRequestDigest =
    base::Sentinel("post-Join rendezvous request digest rejected");
inline const base::Error& ErrPostJoinProof = base::Sentinel("post-Join rendezvous proof rejected");
inline const base::Error& ErrPostJoinTicketBody =
    base::Sentinel("post-Join Relay ticket body rejected");
inline const base::Error& ErrPostJoinTicketRelease =
    base::Sentinel("post-Join Relay ticket release rejected");
inline const base::Error& ErrPostJoinSuccess =
    base::Sentinel("post-Join rendezvous success rejected");
inline const base::Error& ErrPostJoinSuccessDigest =
    base::Sentinel("post-Join rendezvous success digest rejected");
inline const base::Error& ErrPostJoinRelayTicket =
    base::Sentinel("post-Join Relay ticket rejected");
inline const base::Error& ErrPostJoinResponsePayload =
    base::Sentinel("post-Join response payload rejected");
inline const base::Error& ErrPostJoinTicketDecode = base::Sentinel("post-Join ticket rejected");
inline const base::Error& ErrPostJoinTicketBodyDecode =
    base::Sentinel("post-Join ticket body rejected");
inline const base::Error& ErrPostJoinTicketSignature =
    base::Sentinel("post-Join ticket signature rejected");
inline const base::Error& ErrPostJoinBinding = base::Sentinel("post-Join binding rejected");

// True for the one pair that carries a status-2 retry release.
bool CarriesRetryRelease(std::string_view requester_role, std::string_view route_role);

// What the requester signs: the Companion-signed route capability it asks a ticket for, both
// bindings, the Registry challenge and, for the retry route's controller, the retry release.
struct PostJoinRendezvousProofBody {
  std::string Domain;
  uint64_t Version = 0;
  std::string Audience;
  std::string RequesterRole;
  std::string RouteRole;
  cspwire::ByteString Capability;
  cspwire::ByteString CapabilitySHA256;
  cspwire::ByteString RequesterBinding;
  cspwire::ByteString TargetBinding;
  cspwire::ByteString Challenge;
  cspwire::ByteString RetryRelease;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;

  using T = PostJoinRendezvousProofBody;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Audience", &T::Audience),
      cspwire::Field(4, "RequesterRole", &T::RequesterRole),
      cspwire::Field(5, "RouteRole", &T::RouteRole),
      cspwire::Field(6, "Capability", &T::Capability),
      cspwire::Field(7, "CapabilitySHA256", &T::CapabilitySHA256),
      cspwire::Field(8, "RequesterBinding", &T::RequesterBinding),
      cspwire::Field(9, "TargetBinding", &T::TargetBinding),
      cspwire::Field(10, "Challenge", &T::Challenge),
      cspwire::Field(11, "RetryRelease", &T::RetryRelease),
      cspwire::Field(12, "IssuedAtMS", &T::IssuedAtMS),
      cspwire::Field(13, "ExpiresAtMS", &T::ExpiresAtMS),
  };

  base::Status Validate() const;
};

// The signed proof: the body and the requester's signature.
using PostJoinRendezvousProof = cspwire::Envelope;

// The payload of a "post_join_rendezvous_ticket" request.
struct PostJoinRendezvousRequest {
  std::string Domain;
  uint64_t Version = 0;
  cspwire::ByteString Proof;
  cspwire::ByteString ProofSHA256;

  using T = PostJoinRendezvousRequest;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Proof", &T::Proof),
      cspwire::Field(4, "ProofSHA256", &T::ProofSHA256),
  };

  // Checks the nested proof and proof body too, but not the proof's signature: that is the
  // payload rule of the operation, which knows the audience.
  base::Status Validate() const;
};

// Written and signed only by the Registry. The artifact, manifest, bundle and endpoint fields
// pin the trust chain under which the capability was granted.
struct PostJoinRelayTicketBody {
  std::string Domain;
  uint64_t Version = 0;
  std::string Audience;
  cspwire::ByteString RegistryKeyID;
  cspwire::ByteString ProofSHA256;
  cspwire::ByteString CapabilitySHA256;
  std::string RequesterRole;
  std::string RouteRole;
  cspwire::ByteString RouteAuthorityID;
  cspwire::ByteString RouteHandle;
  cspwire::ByteString AgentBindingSHA256;
  cspwire::ByteString CompanionBindingSHA256;
  cspwire::ByteString RetryReleaseSHA256;
  uint64_t ArtifactRootEpoch = 0;
  cspwire::ByteString ArtifactRootKeyID;
  cspwire::ByteString ArtifactUpdateSHA256;
  cspwire::ByteString ArtifactBuildID;
  std::string ArtifactChannel;
  uint64_t ServiceManifestRevision = 0;
  cspwire::ByteString ServiceManifestSHA256;
  uint64_t RegistryBundleRevision = 0;
  cspwire::ByteString RegistryBundleSHA256;
  cspwire::ByteString RelayEndpointID;
  cspwire::ByteString RegistryEndpointID;
  cspwire::ByteString PreparedBindingContextSHA256;
  cspwire::ByteString TicketID;
  uint64_t Generation = 0;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;

  using T = PostJoinRelayTicketBody;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Audience", &T::Audience),
      cspwire::Field(4, "RegistryKeyID", &T::RegistryKeyID),
      cspwire::Field(5, "ProofSHA256", &T::ProofSHA256),
      cspwire::Field(6, "CapabilitySHA256", &T::CapabilitySHA256),
      cspwire::Field(7, "RequesterRole", &T::RequesterRole),
      cspwire::Field(8, "RouteRole", &T::RouteRole),
      cspwire::Field(9, "RouteAuthorityID", &T::RouteAuthorityID),
      cspwire::Field(10, "RouteHandle", &T::RouteHandle),
      cspwire::Field(11, "AgentBindingSHA256", &T::AgentBindingSHA256),
      cspwire::Field(12, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      cspwire::Field(13, "RetryReleaseSHA256", &T::RetryReleaseSHA256),
      cspwire::Field(14, "ArtifactRootEpoch", &T::ArtifactRootEpoch),
      cspwire::Field(15, "ArtifactRootKeyID", &T::ArtifactRootKeyID),
      cspwire::Field(16, "ArtifactUpdateSHA256", &T::ArtifactUpdateSHA256),
      cspwire::Field(17, "ArtifactBuildID", &T::ArtifactBuildID),
      cspwire::Field(18, "ArtifactChannel", &T::ArtifactChannel),
      cspwire::Field(19, "ServiceManifestRevision", &T::ServiceManifestRevision),
      cspwire::Field(20, "ServiceManifestSHA256", &T::ServiceManifestSHA256),
      cspwire::Field(21, "RegistryBundleRevision", &T::RegistryBundleRevision),
      cspwire::Field(22, "RegistryBundleSHA256", &T::RegistryBundleSHA256),
      cspwire::Field(23, "RelayEndpointID", &T::RelayEndpointID),
      cspwire::Field(24, "RegistryEndpointID", &T::RegistryEndpointID),
      cspwire::Field(25, "PreparedBindingContextSHA256", &T::PreparedBindingContextSHA256),
      cspwire::Field(26, "TicketID", &T::TicketID),
      cspwire::Field(27, "Generation", &T::Generation),
      cspwire::Field(28, "IssuedAtMS", &T::IssuedAtMS),
      cspwire::Field(29, "ExpiresAtMS", &T::ExpiresAtMS),
  };

  // Every field rule, then the release rule of key 13 (ErrPostJoinTicketRelease).
  base::Status Validate() const;
  // Every field rule except key 13's.
  base::Status ValidateFields() const;
};

// The signed ticket: the body and the Registry's signature. A copy of a body is a deep copy,
// and its byte fields wipe themselves when they go.
using PostJoinRelayTicket = cspwire::Envelope;

// The Result of an "ok" answer to "post_join_rendezvous_ticket".
struct PostJoinRendezvousSuccess {
  std::string Domain;
  uint64_t Version = 0;
  cspwire::ByteString SignedTicket;
  cspwire::ByteString TicketSHA256;

  using T = PostJoinRendezvousSuccess;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "SignedTicket", &T::SignedTicket),
      cspwire::Field(4, "TicketSHA256", &T::TicketSHA256),
  };

  // Checks the nested ticket and ticket body too.
  base::Status Validate() const;
};

struct DecodedPostJoinSuccess {
  PostJoinRendezvousSuccess Success;
  PostJoinRelayTicketBody TicketBody;
};

// Reads the Result of a successful answer.
base::Result<DecodedPostJoinSuccess> decodePostJoinSuccess(base::ByteSpan result);

// Checks the Registry's signature over a ticket under the expected key (the preferred key of the
// trusted bundle).
base::Status verifyPostJoinTicketSignature(base::ByteSpan ticket, base::ByteSpan key_id,
                                           base::ByteSpan public_key);

// A binding carried as bytes in these records: exact, bounded and valid.
base::Result<cspidentity::Binding> decodeBindingExact(base::ByteSpan bytes);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_POST_JOIN_TICKET_H_
