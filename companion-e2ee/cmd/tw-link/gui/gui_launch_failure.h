#ifndef COMPANION_E2EE_CMD_TW_LINK_GUI_GUI_LAUNCH_FAILURE_H_
#define COMPANION_E2EE_CMD_TW_LINK_GUI_GUI_LAUNCH_FAILURE_H_

// The one class a running connection's failure falls into, so that the window's status line and
// the text a waiting agent receives on its pipe name it alike; and the one reason code of a failed
// start or an ended link, which every owner's registry, the diagnostics and the connection engine
// share.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace twlink {

inline const base::Error& ErrPrefillRelay =
    base::Sentinel("ID login uses the target route from Registry; no Relay override is allowed");
inline const base::Error& ErrPrefillComputerID =
    base::Sentinel("canonical Registry Computer ID required");

// The detail of a classified failure: its text is the kind, ": " and the cause's text, and the
// cause stays reachable below it.
struct guiLaunchFailure final : base::ErrorDetail {
  explicit guiLaunchFailure(std::string kind) : kind(std::move(kind)) {}
  const std::string kind;  // "timeout", "transport", "version", "occupied", "endpoint",
                           // "security", "authentication" or "connection"
};

// "unknown" for no error; otherwise the first reason code whose test the error passes.
std::string linkConnectionFailureCode(const std::optional<base::Error>& err);

// `cause` wrapped as a failure of class `kind`.
base::Error newGUILaunchFailure(std::string_view kind, const base::Error& cause);

// The class that the lower-cased `message` names first, wrapped around `cause`.
base::Error classifyGUIChildFailure(std::string_view message, const base::Error& cause);

// The window's German status line for a failed start, by the class found anywhere in the chain.
std::string guiConnectionStatus(const base::Error& err);

struct guiPrefill {
  std::string EndpointType;
  std::string ComputerID;  // nine digits
};
// The connection form's prefill: no relay, a known endpoint type and a Registry Computer ID.
base::Result<guiPrefill> validateGUIPrefill(std::string_view relay, std::string_view endpoint_type,
                                            std::string_view computer_id);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_GUI_GUI_LAUNCH_FAILURE_H_
