#ifndef STREAM_TOOLS_CMD_CONTROL_LINES_H_
#define STREAM_TOOLS_CMD_CONTROL_LINES_H_

#include <functional>
#include <string_view>

#include "base/io.h"
#include "base/result.h"

namespace control {

// Reads newline-ended lines of at most kMaxLine bytes, newline included, and hands each one
// without its newline to `line`; a last line without a newline is handed on at the end of the
// input. A longer line fails with `too_long`, a failing `line` ends the reading with its error,
// a read failure is returned as it came, and the end of the input returns success.
base::Status ReadLines(base::Reader& input, const base::Error& too_long,
                       const std::function<base::Status(std::string_view)>& line);

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_LINES_H_
