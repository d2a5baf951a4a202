#ifndef TW_FILE_EXPLORER_PATH_HELPERS_H_
#define TW_FILE_EXPLORER_PATH_HELPERS_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tw_file_explorer {

// The pseudo-path of a Windows side's drive overview.
inline constexpr std::string_view kWindowsDrives = "tw://windows-drives";

// The path rules that the folder tree and the panes share, for POSIX paths, Windows drive and
// network paths, the drive overview and the shares root of a side that offers granted folders
// only.

// The root of the folder tree that `path` belongs to on a side whose operating system is `os`;
// empty for an empty path.
std::string treeRootFor(std::string_view path, std::string_view os,
                        const std::optional<std::string>& browserRoot);

// The folders from `root` down to `path`, both included; at most 64 levels below the root.
std::vector<std::string> treeAncestors(std::string_view root, std::string_view path);

// The folder that holds `path`; the path itself when it has no separator.
std::string parentOfPath(std::string_view path, std::string_view os);

// True when the path begins with a drive: a letter, a colon and a slash or backslash.
bool beginsWithDrive(std::string_view path);

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_PATH_HELPERS_H_
