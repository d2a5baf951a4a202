/*
 * Holds two checks for enrolment messages: a route set against its digest, and a message's
 * identifiers against the consent.
 */
#include "companion-e2ee/cspenroll/enrollment_profile.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"

namespace cspenroll {

base::Status validateOptionalRouteSet(base::ByteSpan route_set, base::ByteSpan digest) {
  if (route_set.empty() && digest.empty()) return base::Ok();
  // At least one of the two is present here: a digest alone fails on the empty route set, a route
  // set alone on a digest size of 0. The limit is tested before hashing.
  if (route_set.empty() || route_set.size() > kMaxRouteSetSize || digest.size() != 32) {
    return base::Fail(ErrRouteSet);
  }
  if (!base::ConstantTimeEqual(primitives::Sha256(route_set), digest)) {
    return base::Fail(ErrRouteSetDigest);
  }
  return base::Ok();
}

bool matchesConsent(base::ByteSpan transcript_hash, base::ByteSpan offer_id,
                    base::ByteSpan enrollment_id, uint64_t credential_generation,
                    base::ByteSpan credential_identifier, const EnrollmentConsent& consent) {
  using internal::Equal;
  // Every comparison runs, so the time taken does not say which one differed.
  bool identifiers = Equal(transcript_hash, consent.TranscriptHash);
  // On bool, &= does not short-circuit as && would.
  identifiers &= Equal(offer_id, consent.OfferID);
  identifiers &= Equal(enrollment_id, consent.EnrollmentID);
  identifiers &= Equal(credential_identifier, consent.CredentialIdentifier);
  return identifiers && credential_generation == consent.CredentialGeneration;
}

}  // namespace cspenroll
