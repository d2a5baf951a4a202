#ifndef STREAM_TOOLS_CMD_CONTROL_PROGRAM_H_
#define STREAM_TOOLS_CMD_CONTROL_PROGRAM_H_

#include <string>
#include <vector>

#include "stream-tools/cmd/control/options.h"

namespace control {

// The whole program on the given standard streams: validation, the window and its event loop,
// and in attached mode the channel to the link program. Returns the exit status of a start that
// fails; once the window has run, the process ends with status 0 without returning.
int RunProgram(const std::vector<std::string>& args, const Environment& env, int in, int out,
               int err);

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_PROGRAM_H_
