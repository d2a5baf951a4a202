#ifndef STREAMING_WORKER_WORKER_COMMAND_LINE_H_
#define STREAMING_WORKER_WORKER_COMMAND_LINE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace worker {

inline constexpr size_t kMaxCommand = 65535;

// One command as the line a worker reads: 1 to kMaxCommand bytes of valid JSON, compacted
// (white space outside strings removed) and followed by "\n". Fails with ErrCommandFailed.
// Commands may carry credentials: the parsed copy is wiped, and the caller wipes the line.
base::Result<std::string> CommandLine(std::string_view value);

}  // namespace worker

#endif  // STREAMING_WORKER_WORKER_COMMAND_LINE_H_
