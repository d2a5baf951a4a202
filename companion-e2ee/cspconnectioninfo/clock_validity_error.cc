/*
 * Picks one of four fixed user messages from two flags and packs the message and the flags into
 * one base::Error.
 */
#include "companion-e2ee/cspconnectioninfo/clock_validity_error.h"

#include <memory>

namespace cspconnectioninfo {

std::string ClockValidityError::Error() const {
  // ConnectionInfo chooses the subject and NotYetValid the reason, so false and true passed to
  // NewClockValidityError report an expired invitation.
  if (ConnectionInfo) {
    return NotYetValid ? "Connection blocked: the signed connection invitation is not yet active "
                         "at the verified Registry time. Prepare a fresh connection."
                       : "Connection blocked: the signed connection invitation has expired. "
                         "Prepare a fresh connection.";
  }
  return NotYetValid ? "Connection blocked: the authenticated Relay proof is not yet active at the "
                       "verified connection time. Prepare a fresh connection using Registry time; "
                       "the device clock does not need to be synchronized."
                     : "Connection blocked: the signed Relay proof has expired. Prepare a fresh "
                       "connection.";
}

base::Error NewClockValidityError(bool not_yet_valid, bool connection_info) {
  auto detail = std::make_shared<const ClockValidityError>(not_yet_valid, connection_info);
  // The text is taken in its own statement because detail is moved from below, and the order in
  // which call arguments are evaluated is not fixed.
  std::string text = detail->Error();
  return base::Error(std::move(text), std::move(detail));
}

}  // namespace cspconnectioninfo
