#ifndef COMPANION_E2EE_CSPREGISTRYV2_IDENTITY_CHALLENGE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_IDENTITY_CHALLENGE_H_

// The single-use challenge by which the Registry makes an identity prove, in a later request,
// that it holds its key: the request for one, the challenge itself, and the message form that
// every requester signature of the Registry protocol uses.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {

inline constexpr std::string_view kIdentityChallengeDomain = "TW public identity challenge v2";
// A challenge is valid for at most five minutes from its issue.
inline constexpr uint64_t kMaxChallengeLifetimeMS = 300000;

// The action a challenge is issued for, which is the only thing that may consume it.
inline constexpr std::string_view kActionRegister = "register";
inline constexpr std::string_view kActionLookup = "lookup";
inline constexpr std::string_view kActionRendezvousEndpoint = "rendezvous_endpoint";
inline constexpr std::string_view kActionRendezvousController = "rendezvous_controller";
inline constexpr std::string_view kActionPostJoinEndpoint = "post_join_rendezvous_endpoint";
inline constexpr std::string_view kActionPostJoinController = "post_join_rendezvous_controller";
inline constexpr std::array<std::string_view, 6> kChallengeActions{
    kActionRegister,           kActionLookup,
    kActionRendezvousEndpoint, kActionRendezvousController,
    kActionPostJoinEndpoint,   kActionPostJoinController,
};

inline const base::Error& ErrChallengeRequest =
    base::Sentinel("Registry challenge request rejected");
inline const base::Error& ErrIdentityChallenge =
    base::Sentinel("Registry identity challenge rejected");

bool validChallengeAction(std::string_view action);

// The payload of a "challenge" request.
struct ChallengeRequest {
  cspidentity::Realm Realm;
  std::string Action;
  cspidentity::PublicID PublicID;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Realm", &ChallengeRequest::Realm),
      cspwire::Field(2, "Action", &ChallengeRequest::Action),
      cspwire::Field(3, "PublicID", &ChallengeRequest::PublicID),
  };

  base::Status Validate() const;
};

// The Result of a successful "challenge": a random nonce for one identity and one action, bound
// to the Registry audience that issued it.
struct IdentityChallenge {
  std::string Domain;
  std::string Audience;
  cspidentity::Realm Realm;
  std::string Action;
  cspidentity::PublicID PublicID;
  cspwire::ByteString Nonce;
  uint64_t ExpiresAtMS = 0;

  using T = IdentityChallenge;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Audience", &T::Audience),
      cspwire::Field(3, "Realm", &T::Realm),
      cspwire::Field(4, "Action", &T::Action),
      cspwire::Field(5, "PublicID", &T::PublicID),
      cspwire::Field(6, "Nonce", &T::Nonce),
      cspwire::Field(7, "ExpiresAtMS", &T::ExpiresAtMS),
  };

  // The rules that hold without knowing when the challenge was issued.
  base::Status validateShape() const;
  // The shape, and an expiry within five minutes of `issued_ms` (both ends included).
  base::Status ValidateAtIssue(uint64_t issued_ms) const;
};

// What a requester signs: the label, its zero byte, then the exact encoding of `record`. The
// buffer wipes itself; an encoding failure is passed through.
template <cspwire::Encodable R>
base::Result<base::SecureBytes> signMessage(std::string_view label, const R& record) {
  base::SecureBytes message(label.begin(), label.end());
  message.push_back(0x00);
  TW_RETURN_IF_ERROR(cspwire::MarshalExactTo(record, message));
  return message;
}

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_IDENTITY_CHALLENGE_H_
