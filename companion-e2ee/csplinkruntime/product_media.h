#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_MEDIA_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_MEDIA_H_

// Media of a Companion product session. A media relay (TURN) node hands out credentials only
// for a media session that both ends admitted: the Companion signs a permit naming this
// program's Agent as the participant (asked for over the session's Link application channel),
// the permit is checked against the connection it belongs to, and the Agent signs the session
// request over it with its identity key; the Registry's media credential client carries the
// request through the media tunnel and verifies the credentials that come back
// (product_media_credentials.cc).
//
// A prepared request holds no secret and prints only as "TW Media request [redacted]". It is
// usable while the session, its connected session, its connection and its client are the ones
// it was prepared on, and until its expiry (at most 600 s after issue, never after the
// session's). Every request runs a fresh permit and credential exchange.

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"
#include "companion-e2ee/internal/turnaccess/session_permit.h"

namespace csplinkruntime {

class ProductSession;

inline const base::Error& ErrMediaAdmission = base::Sentinel("Media session admission rejected");
inline const base::Error& ErrMediaIssuer =
    base::Sentinel("Media Relay credential issuer unavailable");

inline constexpr std::string_view kMediaPermitRequestDomain =
    "TW Application Media permit request v1";
inline constexpr size_t kMediaNodeIDMax = 64;
inline constexpr std::chrono::seconds kMediaLifetimeMin{1};
inline constexpr std::chrono::seconds kMediaLifetimeMax{600};
// Media operations (credential and signalling requests) in progress on one session at most.
inline constexpr int kMediaPendingMax = 16;

// 1 to 64 bytes of lowercase letters and digits, and from the second byte on also '-', '.', '_'.
bool validMediaNodeID(std::string_view id);

struct PreparedProductMediaRequest {
  // Compared, never followed.
  const ProductSession* owner = nullptr;
  productAttempt active;
  productApplication application;
  turnaccess::PermitRequest request;

  std::string String() const { return "TW Media request [redacted]"; }
};

inline std::ostream& operator<<(std::ostream& out, const PreparedProductMediaRequest& r) {
  return out << r.String();
}

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_MEDIA_H_
