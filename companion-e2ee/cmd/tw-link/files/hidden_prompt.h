#ifndef COMPANION_E2EE_CMD_TW_LINK_FILES_HIDDEN_PROMPT_H_
#define COMPANION_E2EE_CMD_TW_LINK_FILES_HIDDEN_PROMPT_H_

#include <cstddef>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace twlink {

// The longest line a hidden prompt takes, as for a password line on standard input.
inline constexpr size_t kMaxHiddenLine = 4096;

// Writes `prompt` to `output`, reads one line from the terminal `terminal` with echo off and
// writes a line feed to `output`. The terminal's settings are put back on every way out: after
// the line, after a failed read, and when a signal that ends the process arrives meanwhile (the
// signal then goes on to the action it had before). The line comes without its line feed; an
// error, an end of input before any byte or a line above kMaxHiddenLine bytes fails, with what
// was read wiped.
base::Result<base::SecureBytes> readHiddenLine(int terminal, int output, std::string_view prompt);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_FILES_HIDDEN_PROMPT_H_
