#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_PATHS_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_PATHS_H_

#include <string>
#include <string_view>

#include "base/result.h"

// Lexical path rules and the few places of the user's account that the service's local methods
// are anchored at.
namespace fileservice {

// The shortest equivalent of `path` by purely lexical steps: repeated slashes, "." elements and
// ".." elements after a real element are removed; "" becomes ".".
std::string CleanPath(std::string_view path);
// All but the last element of `path`, cleaned.
std::string ParentDir(std::string_view path);
// `dir` and `name` joined by one slash and cleaned.
std::string JoinPath(std::string_view dir, std::string_view name);

// The user's home directory: HOME, or the account's entry when HOME is unset.
base::Result<std::string> HomeDir();
// `text` without the ASCII white space around it.
std::string_view TrimSpace(std::string_view text);

// TMPDIR, or "/tmp" when it is unset or empty.
std::string TempDir();

// Refuses a selected path whose parent folders, below the deepest of "/", the temporary folder
// and the home folder that holds it, are links or not folders. The anchor itself may be reached
// through links, as system temporary and home folders often are.
base::Status RejectSelectedPathSymlinkAncestors(std::string_view clean);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_PATHS_H_
