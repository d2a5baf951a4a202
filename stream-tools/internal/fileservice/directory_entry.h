#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_DIRECTORY_ENTRY_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_DIRECTORY_ENTRY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "stream-tools/internal/fileapi/entry.h"
#include "stream-tools/internal/fileservice/json_record.h"
#include "stream-tools/internal/readonlyfs/entry.h"

namespace fileservice {

using DirectoryEntry = fileapi::Entry;

// What listing and search learn about one name, read without following a link. The creation
// time comes from statx where the file system keeps one; Linux has no hidden flag, so only a
// leading dot hides a name.
struct EntryInfo {
  bool directory = false;
  bool link = false;
  bool regular = false;
  int64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::optional<readonlyfs::Timestamp> modified;
  std::optional<readonlyfs::Timestamp> created;
};
// Writes the times of `info` into `entry` in the API's text form.
void SetTimes(const EntryInfo& info, DirectoryEntry& entry);
base::Result<EntryInfo> LstatAt(int dirfd, const std::string& name, const std::string& shown_path);
bool HiddenName(std::string_view name);

inline constexpr size_t kMaxListedEntries = 10000;

// The `list` answer for an absolute directory: directories first, then by name in byte order.
base::Result<Json> ListDirectory(const std::string& asked, const std::string& path);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_DIRECTORY_ENTRY_H_
