#ifndef COMPANION_E2EE_CMD_TW_LINK_WINDOW_APP_H_
#define COMPANION_E2EE_CMD_TW_LINK_WINDOW_APP_H_

#include <span>
#include <string>

#include "base/io.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/entry.h"

namespace twlink {

inline constexpr std::string_view kGUIUnsupportedArguments =
    "native GUI received unsupported arguments";
inline constexpr std::string_view kGUIAlreadyRunning =
    "another Tarnwick Link GUI is already running";

// The command `gui`: the process becomes the owner of the user's connections and shows the
// desktop window until it is closed. `out` takes the option parser's messages.
base::Status nativeGUI(std::span<const std::string> args, base::Writer& out);

// The program's command words: those of linkCommands and `gui`.
const CommandTable& programCommands();

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_WINDOW_APP_H_
