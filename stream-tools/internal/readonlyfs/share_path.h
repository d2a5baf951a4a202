#ifndef STREAM_TOOLS_INTERNAL_READONLYFS_SHARE_PATH_H_
#define STREAM_TOOLS_INTERNAL_READONLYFS_SHARE_PATH_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace readonlyfs {

inline constexpr size_t kMaxPathBytes = 4096;
inline constexpr size_t kMaxNameBytes = 255;

// How strict a root is about the paths it is given.
struct PathRules {
  // "." alone names the root itself (the read-only roots); the writable roots never name it.
  bool root_allowed = true;
};

// The elements of a share-relative path: 1..4,096 bytes, no zero byte and no backslash (a peer
// on another system would read it as a separator), split at "/" into elements
// of 1..255 bytes that are neither "." nor "..". The root "." gives no elements. Nothing when the
// path breaks the rules.
std::optional<std::vector<std::string>> SplitSharePath(std::string_view path, PathRules rules);

}  // namespace readonlyfs

#endif  // STREAM_TOOLS_INTERNAL_READONLYFS_SHARE_PATH_H_
