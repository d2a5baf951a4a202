#ifndef COMPANION_E2EE_CMD_TW_LINK_COMMANDS_CAPTURE_COMMAND_H_
#define COMPANION_E2EE_CMD_TW_LINK_COMMANDS_CAPTURE_COMMAND_H_

// The `capture` command: a short client of the owner. It checks its options, sends one capture
// request with the output path made absolute over the owner's socket and copies the owner's
// reply; the picture itself is taken by the owner's capture routine (capture.h).

#include <span>
#include <string>

#include "base/io.h"
#include "base/result.h"

namespace twlink {

base::Status captureCommand(std::span<const std::string> args, base::Writer& out);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_COMMANDS_CAPTURE_COMMAND_H_
