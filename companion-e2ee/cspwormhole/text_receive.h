#ifndef COMPANION_E2EE_CSPWORMHOLE_TEXT_RECEIVE_H_
#define COMPANION_E2EE_CSPWORMHOLE_TEXT_RECEIVE_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/timestamp.h"
#include "streaming-worker/continuous/clock.h"

// What the Companion and the Mobile invitations share; only this component includes it.
namespace cspwormhole {

// One receive of a small text message, and the texts of its three failures.
struct TextReceive {
  std::string app_id;
  std::string rendezvous;
  std::function<bool(const std::string&)> verifier_ok;  // null: none
  const base::Error& unavailable;
  const base::Error& not_text;
  const base::Error& too_large;
};
base::Result<std::string> receiveText(const base::Context& ctx, const std::string& code,
                                      const TextReceive& how);

enum class AddressFault { kNone, kAddress, kPort };
// The address rule of both invitation formats.
AddressFault checkAddress(std::string_view address);

// `now` set, and `expires` after it and at most 15 minutes after it.
bool expiresWithin(const base::Timestamp& expires, continuous::WallTime now);

bool allDigits(std::string_view text);

}  // namespace cspwormhole

#endif  // COMPANION_E2EE_CSPWORMHOLE_TEXT_RECEIVE_H_
