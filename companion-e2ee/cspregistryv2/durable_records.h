#ifndef COMPANION_E2EE_CSPREGISTRYV2_DURABLE_RECORDS_H_
#define COMPANION_E2EE_CSPREGISTRYV2_DURABLE_RECORDS_H_

// What the Registry keeps between requests: one record per issued challenge, so that each is
// consumed once, and one per answered request, so that a repeated request ID is answered with the
// very same signed bytes. Both outlive their subject by two minutes, the receipt skew.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspregistryv2 {

inline constexpr std::string_view kChallengeRecordDomain =
    "TW public identity durable challenge v2";
inline constexpr std::string_view kIdempotencyRecordDomain =
    "TW public identity service idempotency v2";
inline constexpr std::string_view kChallengeAvailable = "available";
inline constexpr std::string_view kChallengeConsumed = "consumed";
inline constexpr uint64_t kRetireAfterMS = 120000;
// The latest expiry whose retirement time still fits.
inline constexpr uint64_t kMaxRetiringExpiryMS = continuous::kMaxUnixMS - kRetireAfterMS;

inline const base::Error& ErrChallengeRecord = base::Sentinel("Registry challenge record rejected");
inline const base::Error& ErrIdempotencyRecord =
    base::Sentinel("Registry idempotency record rejected");
inline const base::Error& ErrIdempotencyResponse =
    base::Sentinel("Registry idempotency response rejected");
inline const base::Error& ErrIdempotencyResponseBody =
    base::Sentinel("Registry idempotency response body rejected");

struct ChallengeRecord {
  std::string Domain;
  std::string Audience;
  cspidentity::Realm Realm;
  std::string Action;
  cspidentity::PublicID PublicID;
  cspwire::ByteString Nonce;
  uint64_t ExpiresAtMS = 0;
  std::string State;
  uint64_t RetireAfterMS = 0;

  using T = ChallengeRecord;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Audience", &T::Audience),
      cspwire::Field(3, "Realm", &T::Realm),
      cspwire::Field(4, "Action", &T::Action),
      cspwire::Field(5, "PublicID", &T::PublicID),
      cspwire::Field(6, "Nonce", &T::Nonce),
      cspwire::Field(7, "ExpiresAtMS", &T::ExpiresAtMS),
      cspwire::Field(8, "State", &T::State),
      cspwire::Field(9, "RetireAfterMS", &T::RetireAfterMS),
  };

  base::Status Validate() const;
};

// The "available" record of a challenge just issued, and the result of its validation; an empty
// record when the challenge cannot be recorded.
std::pair<ChallengeRecord, base::Status> NewChallengeRecord(const IdentityChallenge& challenge);

struct IdempotencyRecord {
  std::string Domain;
  std::string Audience;
  cspwire::ByteString RequestID;
  cspwire::ByteString RequestSHA256;
  std::string Operation;
  cspwire::ByteString SignedResponse;
  uint64_t RetireAfterMS = 0;

  using T = IdempotencyRecord;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Audience", &T::Audience),
      cspwire::Field(3, "RequestID", &T::RequestID),
      cspwire::Field(4, "RequestSHA256", &T::RequestSHA256),
      cspwire::Field(5, "Operation", &T::Operation),
      cspwire::Field(6, "SignedResponse", &T::SignedResponse),
      cspwire::Field(7, "RetireAfterMS", &T::RetireAfterMS),
  };

  // The record on its own, the stored response and its body included (not its signature, which
  // the Registry's own signing path made).
  base::Status validateStructure() const;
  // The record as the answer to `request`, which repeats the request it was made for.
  base::Status Validate(const ServiceRequest& request) const;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_DURABLE_RECORDS_H_
