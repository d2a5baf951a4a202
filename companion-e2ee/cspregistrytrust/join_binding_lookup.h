#ifndef COMPANION_E2EE_CSPREGISTRYTRUST_JOIN_BINDING_LOOKUP_H_
#define COMPANION_E2EE_CSPREGISTRYTRUST_JOIN_BINDING_LOOKUP_H_

// The join binding lookup: the signed question by which one side of a join asks the Registry
// whether the other side really holds the public identity binding it claims, and the Registry's
// signed answer.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistrytrust {

inline constexpr std::string_view kLookupProfile = "link_join_binding_lookup_v1";
inline constexpr std::string_view kPurposeAgentVerifiesCompanion = "agent_verifies_companion_offer";
inline constexpr std::string_view kPurposeCompanionVerifiesAgent =
    "companion_verifies_agent_intent";
inline constexpr std::string_view kLookupRequestLabel = "TW link_join_v1 Registry lookup request";
inline constexpr std::string_view kLookupResponseLabel = "TW link_join_v1 Registry lookup response";
inline constexpr uint64_t kLookupVersion = 1;
inline constexpr size_t kMaxLookupBodySize = 3968;
inline constexpr size_t kMaxLookupEnvelopeSize = 4096;
inline constexpr size_t kMaxLookupBindingSize = 1024;
inline constexpr size_t kMaxLookupContextSize = 8192;
inline constexpr uint64_t kMaxLookupLifetimeMS = 30000;
inline constexpr std::chrono::seconds kMaxLookupLifetime{30};
// How far the Registry's clock and a lookup's dates may differ.
inline constexpr std::chrono::seconds kLookupClockSkew{120};

inline const base::Error& ErrOfferLookupRejected =
    base::Sentinel("join offer binding lookup rejected");
inline const base::Error& ErrOfferSubjectRejected =
    base::Sentinel("join offer subject binding rejected");
inline const base::Error& ErrLookupSigningRejected =
    base::Sentinel("join binding lookup signing rejected");
inline const base::Error& ErrLookupNonceRejected =
    base::Sentinel("join binding lookup nonce rejected");
inline const base::Error& ErrLookupBodyRejected =
    base::Sentinel("join binding lookup body rejected");
inline const base::Error& ErrLookupEnvelopeRejected =
    base::Sentinel("join binding lookup envelope rejected");
inline const base::Error& ErrLookupRequestRejected =
    base::Sentinel("join binding lookup request rejected");
inline const base::Error& ErrReceiptTimeRejected =
    base::Sentinel("join binding lookup receipt time rejected");
inline const base::Error& ErrReceiptDeadlineExceeded =
    base::Sentinel("join binding lookup receipt deadline exceeded");

// The signed body of a lookup request.
struct JoinBindingLookupRequest {
  uint64_t Version = 0;
  std::string Profile;
  std::string Purpose;
  std::string RegistryAudience;
  cspwire::ByteString RegistryKeyID;
  cspidentity::Realm Realm;
  cspwire::ByteString RequesterBinding;
  cspwire::ByteString SubjectBinding;
  cspwire::ByteString ContextHash;
  cspwire::ByteString Nonce;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;

  using T = JoinBindingLookupRequest;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &T::Version),
      cspwire::Field(2, "Profile", &T::Profile),
      cspwire::Field(3, "Purpose", &T::Purpose),
      cspwire::Field(4, "RegistryAudience", &T::RegistryAudience),
      cspwire::Field(5, "RegistryKeyID", &T::RegistryKeyID),
      cspwire::Field(6, "Realm", &T::Realm),
      cspwire::Field(7, "RequesterBinding", &T::RequesterBinding),
      cspwire::Field(8, "SubjectBinding", &T::SubjectBinding),
      cspwire::Field(9, "ContextHash", &T::ContextHash),
      cspwire::Field(10, "Nonce", &T::Nonce),
      cspwire::Field(11, "IssuedAtMS", &T::IssuedAtMS),
      cspwire::Field(12, "ExpiresAtMS", &T::ExpiresAtMS),
  };
};

// The body and the requester's signature.
using SignedJoinBindingLookupRequest = cspwire::Envelope;

// The signed body of the Registry's answer. Status 1 confirms both bindings; 0 does not, and
// then SubjectGeneration is eight zero bytes.
struct JoinBindingLookupResponse {
  uint64_t Version = 0;
  std::string Profile;
  std::string Purpose;
  std::string RegistryAudience;
  cspwire::ByteString RegistryKeyID;
  cspwire::ByteString RequestHash;
  cspwire::ByteString RequesterNonce;
  cspwire::ByteString SubjectHash;
  uint64_t Status = 0;
  cspwire::ByteString SubjectGeneration;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;

  using T = JoinBindingLookupResponse;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &T::Version),
      cspwire::Field(2, "Profile", &T::Profile),
      cspwire::Field(3, "Purpose", &T::Purpose),
      cspwire::Field(4, "RegistryAudience", &T::RegistryAudience),
      cspwire::Field(5, "RegistryKeyID", &T::RegistryKeyID),
      cspwire::Field(6, "RequestHash", &T::RequestHash),
      cspwire::Field(7, "RequesterNonce", &T::RequesterNonce),
      cspwire::Field(8, "SubjectHash", &T::SubjectHash),
      cspwire::Field(9, "Status", &T::Status),
      cspwire::Field(10, "SubjectGeneration", &T::SubjectGeneration),
      cspwire::Field(11, "IssuedAtMS", &T::IssuedAtMS),
      cspwire::Field(12, "ExpiresAtMS", &T::ExpiresAtMS),
  };
};

// The body and the Registry's signature.
using SignedJoinBindingLookupResponse = cspwire::Envelope;

// True when `now` is within 120 s of the instant `ms`, both ends included.
bool withinLookupClock(continuous::WallTime now, uint64_t ms);

// What the agent brings to a lookup besides the join messages.
struct AgentContext {
  cspidentity::Binding Agent;
  continuous::WallTime Now;
  // Null: the system's random source.
  base::RandomSource* Random = nullptr;
};

struct OfferJoinBindingLookup {
  base::Bytes SignedRequest;
  // The Companion binding the offer claims, which the answer must confirm.
  cspidentity::Binding Subject;
};

// The agent's lookup of the Companion that answered its intent with `offer`. The link package
// passes a 30 s lifetime and the bundle's preferred key ID.
base::Result<OfferJoinBindingLookup> BuildOfferJoinBindingLookup(
    base::ByteSpan agent_private_key, base::ByteSpan intent, base::ByteSpan offer,
    std::string_view registry_audience, base::ByteSpan registry_key_id,
    std::chrono::nanoseconds lifetime, const AgentContext& agent);

// The general builder behind it, for either purpose.
base::Result<base::Bytes> buildJoinBindingLookup(
    std::string_view purpose, base::ByteSpan private_key, base::ByteSpan context,
    std::string_view registry_audience, base::ByteSpan registry_key_id, continuous::WallTime now,
    const cspidentity::Binding& requester, const cspidentity::Binding& subject,
    std::chrono::nanoseconds lifetime, uint64_t latest_expiry_ms, base::RandomSource* random);

// The answer must arrive within 30 s of `issued` (the time given to the builder).
base::Status ValidateJoinLookupReceiptWindow(continuous::WallTime issued,
                                             continuous::WallTime receipt);

struct DecodedJoinBindingLookupRequest {
  JoinBindingLookupRequest Request;
  cspidentity::Binding Requester;
  cspidentity::Binding Subject;
  base::Bytes Body;
  base::Bytes Signature;
};

// The Registry's (and the Registry protocol's) check of an incoming lookup, signature included.
base::Result<DecodedJoinBindingLookupRequest> DecodeJoinBindingLookupRequest(base::ByteSpan bytes);

}  // namespace cspregistrytrust

#endif  // COMPANION_E2EE_CSPREGISTRYTRUST_JOIN_BINDING_LOOKUP_H_
