/*
 * Checks challenge requests and challenges field by field, giving one error per record type
 * whichever field is at fault.
 */
#include "companion-e2ee/cspregistryv2/identity_challenge.h"

#include <algorithm>

#include "companion-e2ee/cspregistryv2/record_rules.h"

namespace cspregistryv2 {

bool validChallengeAction(std::string_view action) {
  return std::find(kChallengeActions.begin(), kChallengeActions.end(), action) !=
         kChallengeActions.end();
}

base::Status ChallengeRequest::Validate() const {
  if (!Realm.Validate() || !validChallengeAction(Action) || !PublicID.Validate()) {
    return base::Fail(ErrChallengeRequest);
  }
  return base::Ok();
}

base::Status IdentityChallenge::validateShape() const {
  if (Domain != kIdentityChallengeDomain || !IsRealm(Audience) || !Realm.Validate() ||
      !validChallengeAction(Action) || !PublicID.Validate() || !IsNonZero32(Nonce) ||
      ExpiresAtMS > continuous::kMaxUnixMS) {
    return base::Fail(ErrIdentityChallenge);
  }
  return base::Ok();
}

base::Status IdentityChallenge::ValidateAtIssue(uint64_t issued_ms) const {
  TW_RETURN_IF_ERROR(validateShape());
  // The order test precedes the unsigned subtraction, so the difference cannot wrap. With an issue
  // time of 1000, expiries from 1000 to 301000 pass, while 999 and 301001 fail.
  if (issued_ms > continuous::kMaxUnixMS || ExpiresAtMS < issued_ms ||
      ExpiresAtMS - issued_ms > kMaxChallengeLifetimeMS) {
    return base::Fail(ErrIdentityChallenge);
  }
  return base::Ok();
}

}  // namespace cspregistryv2
