#ifndef COMPANION_E2EE_INTERNAL_MEDIAHANDOFF_MEDIAHANDOFF_H_
#define COMPANION_E2EE_INTERNAL_MEDIAHANDOFF_MEDIAHANDOFF_H_

// Builds the ICE hand-off participant from the TURN credentials that the Registry granted, when
// the product session acquires media credentials for the stream receiver.

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/internal/turnaccess/grant.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/icehandoff/participant.h"

namespace mediahandoff {

// Every refusal of Capture, whatever the rule: the caller learns nothing more.
inline const base::Error& ErrOwnedMediaParticipantUnavailable =
    base::Sentinel("owned media participant unavailable");

inline constexpr size_t kMaxRootsPEM = 32768;

// Whether the mode is one of the ICE policy modes and the roots are empty, or at most
// kMaxRootsPEM bytes of PEM holding at least one certificate that parses.
bool ValidOptions(std::string_view mode, base::ByteSpan roots_pem);

struct Captured {
  std::shared_ptr<icehandoff::Participant> Participant;
  std::chrono::nanoseconds RenewAfter{0};  // at least 1 s
};

// Anchors the credentials to authenticated Registry time, checks them against the owned current
// time (expiry after 15 s and within 600 s, renewal before expiry, a valid TURN descriptor,
// user name and password of 1 to 512 bytes) and builds the participant.
base::Result<Captured> Capture(const base::Context& ctx,
                               const std::shared_ptr<continuous::Clock>& clock,
                               const std::function<continuous::WallTime()>& registry_now,
                               const turnaccess::Credentials& credentials, std::string_view mode,
                               base::ByteSpan roots_pem);

}  // namespace mediahandoff

#endif  // COMPANION_E2EE_INTERNAL_MEDIAHANDOFF_MEDIAHANDOFF_H_
