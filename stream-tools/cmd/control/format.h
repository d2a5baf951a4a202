#ifndef STREAM_TOOLS_CMD_CONTROL_FORMAT_H_
#define STREAM_TOOLS_CMD_CONTROL_FORMAT_H_

#include <string>

namespace control {

// printf-style formatting for window texts. The program never changes its locale, so numbers
// come out in the C locale whatever the desktop's language.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_FORMAT_H_
