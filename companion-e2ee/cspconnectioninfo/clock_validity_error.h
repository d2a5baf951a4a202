#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_CLOCK_VALIDITY_ERROR_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_CLOCK_VALIDITY_ERROR_H_

#include <string>

#include "base/error.h"

namespace cspconnectioninfo {

// A connection information or a Relay proof (a security node statement) outside its validity at
// the verified time. Callers recognise it by type (base::As) and show its fixed text to the user.
struct ClockValidityError : base::ErrorDetail {
  ClockValidityError(bool not_yet_valid, bool connection_info)
      : NotYetValid(not_yet_valid), ConnectionInfo(connection_info) {}

  // Not yet valid, or expired.
  bool NotYetValid;
  // The object at fault is a connection information, or else a Relay proof.
  bool ConnectionInfo;

  std::string Error() const;
};

// The error value that carries a ClockValidityError and its text.
base::Error NewClockValidityError(bool not_yet_valid, bool connection_info);

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_CLOCK_VALIDITY_ERROR_H_
