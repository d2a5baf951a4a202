#ifndef COMPANION_E2EE_CMD_TW_LINK_COMMAND_FILES_H_
#define COMPANION_E2EE_CMD_TW_LINK_COMMAND_FILES_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

// The owner-only files the stand-alone commands read and write, and where their saved sessions
// live by default.
namespace twlink {

// The whole of an owner-only regular file of at most `bound` bytes, never through a link.
base::Result<base::SecureBytes> readCommandFile(std::string_view path, size_t bound);
// A new owner-only file holding `json`; an existing name is never replaced.
base::Status writeCommandJSON(std::string_view path, std::string_view json);
// The saved-session store of a command given no --store.
std::string defaultCommandStore();

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_COMMAND_FILES_H_
