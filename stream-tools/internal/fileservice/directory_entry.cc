/*
 * Lists one directory for the API and reads the metadata of single names without following links.
 * A listing runs in two passes over one open directory: the names are collected first, up to a
 * limit, and then each is looked up relative to the same descriptor. The entries are then sorted
 * and turned into JSON. System errors carry the operation and the path shown to the caller.
 */
#include "stream-tools/internal/fileservice/directory_entry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "stream-tools/internal/fileservice/paths.h"
#include "stream-tools/internal/readonlyfs/system_error.h"

namespace fileservice {
namespace {

// The system would take a name holding a zero byte as the shorter name before it; such a name is
// refused as the system refuses an invalid one, before any call.
bool HoldsNul(const std::string& name) { return name.find('\0') != std::string::npos; }

}  // namespace

void SetTimes(const EntryInfo& info, DirectoryEntry& entry) {
  entry.modified = readonlyfs::FormatTime(info.modified);
  // Where the file system gave no creation time, the entry's field is left as it was.
  if (info.created) entry.created = readonlyfs::FormatTime(info.created);
}

// `name` is resolved relative to `dirfd`; `shown_path` is used only in error texts.
base::Result<EntryInfo> LstatAt(int dirfd, const std::string& name, const std::string& shown_path) {
  if (HoldsNul(name)) return base::Fail(readonlyfs::SystemFailure("lstat", shown_path, EINVAL));
  struct statx sx;
  if (statx(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
            STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
    return base::Fail(readonlyfs::SystemFailure("lstat", shown_path, errno));
  }
  EntryInfo info;
  info.directory = S_ISDIR(sx.stx_mode);
  info.link = S_ISLNK(sx.stx_mode);
  info.regular = S_ISREG(sx.stx_mode);
  info.size = static_cast<int64_t>(sx.stx_size);
  info.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
  info.inode = sx.stx_ino;
  info.modified = readonlyfs::Timestamp{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
  // The kernel sets this bit only if it really supplied a creation time; without the check, a file
  // system that keeps none could show a meaningless date.
  if (sx.stx_mask & STATX_BTIME) {
    info.created = readonlyfs::Timestamp{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
  }
  return info;
}

bool HiddenName(std::string_view name) { return !name.empty() && name.front() == '.'; }

base::Result<Json> ListDirectory(const std::string& asked, const std::string& path) {
  if (HoldsNul(path)) return base::Fail(readonlyfs::SystemFailure("open", path, EINVAL));
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(readonlyfs::SystemFailure("open", path, errno));
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    // The code is saved first because close may overwrite errno. The descriptor is closed by hand
    // only here: once fdopendir succeeds, closedir closes it.
    int code = errno;
    close(fd);
    return base::Fail(readonlyfs::SystemFailure("open", path, code));
  }
  std::vector<std::string> names;
  bool too_many = false;
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    struct dirent* d = readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        int code = errno;
        closedir(dir);
        return base::Fail(readonlyfs::SystemFailure("readdirent", path, code));
      }
      break;
    }
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    // Exactly 10000 names are still listed; the 10001st makes the whole listing fail instead of
    // cutting it short. The two dot entries were skipped before and don't count.
    if (names.size() == kMaxListedEntries) {
      too_many = true;
      break;
    }
    names.emplace_back(name);
  }
  if (too_many) {
    closedir(dir);
    return base::Fail("directory contains too many entries for this laboratory view");
  }
  std::vector<DirectoryEntry> entries;
  for (const std::string& name : names) {
    std::string full = JoinPath(path, name);
    // The descriptor belongs to `dir`, so closedir has to wait until this loop is done.
    auto info = LstatAt(dirfd(dir), name, full);
    // A name that can't be read, for instance because it was deleted since the first pass, is left
    // out and the rest is still listed.
    if (!info.has_value()) continue;
    DirectoryEntry e;
    e.name = name;
    e.path = full;
    e.directory = info->directory;
    e.link = info->link;
    e.size = info->size;
    SetTimes(*info, e);
    e.hidden = HiddenName(name);
    entries.push_back(std::move(e));
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const DirectoryEntry& a, const DirectoryEntry& b) {
    // A folder "b" comes before a file "a"; names are compared only within the same kind.
    if (a.directory != b.directory) return a.directory;
    return a.name < b.name;
  });
  // The caller gets its own spelling of the path back, while the parent is derived from the path
  // that was opened.
  return ToJson(fileapi::Listing{.path = asked, .parent = ParentDir(path), .entries = entries});
}

}  // namespace fileservice
