#ifndef COMPANION_E2EE_CSPENROLL_ENROLLMENT_PROFILE_H_
#define COMPANION_E2EE_CSPENROLL_ENROLLMENT_PROFILE_H_

// What every enrolment message shares: the fixed header, the identifiers that tie a message to
// the consent it answers, and the optional route set that a post-Join enrolment carries.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspopaque/binding.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspenroll {

inline constexpr uint64_t kVersion = 1;
inline constexpr std::string_view kProfile = cspopaque::kProfile;
inline constexpr std::string_view kSuite = cspopaque::kSuite;

inline constexpr std::string_view kConsentKind = "enrollment_consent";
inline constexpr std::string_view kRequestKind = "registration_request";
inline constexpr std::string_view kResponseKind = "registration_response";
inline constexpr std::string_view kUploadKind = "registration_upload";
inline constexpr std::string_view kReceiptKind = "authorized_receipt";
inline constexpr std::string_view kAckKind = "agent_authorized_ack";

inline constexpr size_t kMaxRouteSetSize = 9216;

inline const base::Error& ErrRouteSet = base::Sentinel("post-Join route set rejected");
inline const base::Error& ErrRouteSetDigest = base::Sentinel("post-Join route set digest rejected");

struct EnrollmentConsent;

// The route set is a record of its own kind; here only its length and digest are judged. Both
// absent passes; a digest without a route set does not.
base::Status validateOptionalRouteSet(base::ByteSpan route_set, base::ByteSpan digest);

// Each identifier equals the consent's (length, then constant time) and so does the generation.
bool matchesConsent(base::ByteSpan transcript_hash, base::ByteSpan offer_id,
                    base::ByteSpan enrollment_id, uint64_t credential_generation,
                    base::ByteSpan credential_identifier, const EnrollmentConsent& consent);

namespace internal {

// Version, profile, suite, the message's kind, and a 32-byte join transcript hash.
template <typename Message>
bool HasHeader(const Message& m, std::string_view kind) {
  return m.Version == kVersion && m.Profile == kProfile && m.Suite == kSuite && m.Kind == kind &&
         m.TranscriptHash.size() == 32;
}

// The fixed header of a message of `kind` that follows the join with transcript hash T.
template <typename Message>
void SetHeader(Message& m, std::string_view kind, base::ByteSpan transcript_hash) {
  m.Version = kVersion;
  m.Profile = kProfile;
  m.Suite = kSuite;
  m.Kind = kind;
  m.TranscriptHash = transcript_hash;
}

inline bool Equal(base::ByteSpan a, base::ByteSpan b) { return base::ConstantTimeEqual(a, b); }

// Present exactly when the enrolment is post-Join.
inline bool PresentAsProfileSays(const cspwire::ByteString& field, bool post_join) {
  return field.empty() != post_join;
}

}  // namespace internal

}  // namespace cspenroll

#endif  // COMPANION_E2EE_CSPENROLL_ENROLLMENT_PROFILE_H_
