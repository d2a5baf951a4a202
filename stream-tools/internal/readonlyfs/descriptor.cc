/*
 * Wraps the system calls with which a share is walked, turning errno into the error values of
 * SystemFailure. Opens go through OpenAt, which adds close-on-exec and retries interruptions; the
 * directory opens build on it and refuse a final link. Calls that take a directory descriptor and
 * a name report the bare system error, while calls on an already open Descriptor add its label.
 */
#include "stream-tools/internal/readonlyfs/descriptor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "stream-tools/internal/privatefs/registry.h"
#include "stream-tools/internal/readonlyfs/system_error.h"

namespace readonlyfs {

base::Status Descriptor::Close() {
  // Linux has released the descriptor number even when close reports EINTR, so this counts as
  // closed. A retry could close a number that another thread has just been given.
  if (fd_.Close() != 0 && errno != EINTR) return base::Fail(SystemFailure("close", name_, errno));
  return base::Ok();
}

base::Result<struct stat> Descriptor::Stat() const {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) return base::Fail(SystemFailure("stat", name_, errno));
  return st;
}

base::Result<Descriptor> OpenAt(int dir, const std::string& name, int flags, std::string label,
                                mode_t mode) {
  while (true) {
    int fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return Descriptor(fd, std::move(label));
    if (errno != EINTR) return base::Fail(SystemFailure(errno));
  }
}

base::Result<Descriptor> OpenDirectoryAt(int dir, const std::string& name, std::string label) {
  auto opened = OpenAt(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, std::move(label));
  // A plain file also ends in ENOTDIR and keeps that error; only a name that proves to be a link
  // is reported as ELOOP. If the extra stat fails, the first error stands.
  if (!opened && IsErrno(opened.error(), ENOTDIR)) {
    // Linux reports a link met by a no-follow directory open as "not a directory"; only the
    // message changes, nothing is followed.
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return base::Fail(SystemFailure(ELOOP));
    }
  }
  return opened;
}

// Works on the text alone: "/a//b/../c/" keeps a, drops b at "..", and gives "/a/c". A ".." with
// nothing kept is ignored, so "/.." gives "/". Trailing slashes vanish too, which matters to
// OpenRootDirectory: with one, the system would follow a final link despite O_NOFOLLOW.
std::string CleanAbsolutePath(std::string_view path) {
  std::vector<std::string_view> kept;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(start, end - start);
    if (element == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!element.empty() && element != ".") {
      kept.push_back(element);
    }
    start = end + 1;
  }
  std::string out;
  for (std::string_view element : kept) {
    out += "/";
    out += element;
  }
  return out.empty() ? "/" : out;
}

base::Result<Descriptor> OpenRootDirectory(std::string_view path, std::string label) {
  // The cleaned path always starts with "/", so the working directory passed here has no
  // influence.
  return OpenDirectoryAt(AT_FDCWD, CleanAbsolutePath(path), std::move(label));
}

base::Result<struct stat> StatAt(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(SystemFailure(errno));
  }
  return st;
}

base::Result<std::vector<std::string>> ReadNames(const Descriptor& dir, size_t max) {
  // The kernel's record layout of getdents64.
  struct Record {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  // The read position belongs to the open descriptor, so a second listing through it would
  // otherwise continue where the last one stopped.
  if (::lseek(dir.get(), 0, SEEK_SET) < 0) {
    return base::Fail(SystemFailure("readdirent", dir.name(), errno));
  }
  std::vector<std::string> names;
  // Records are read in place through a Record pointer, hence the 8-byte alignment.
  alignas(8) char buffer[32768];
  while (names.size() < max) {
    ssize_t n = ::getdents64(dir.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(SystemFailure("readdirent", dir.name(), errno));
    if (n == 0) break;
    for (ssize_t at = 0; at < n && names.size() < max;) {
      const auto* record = reinterpret_cast<const Record*>(buffer + at);
      at += record->reclen;
      // The name starts at offset 19 (8 + 8 + 2 + 1), not at the padded struct size. A 24-byte
      // record thus leaves at most 5 bytes for name and terminator, and strnlen stays within them.
      std::string name(record->name,
                       strnlen(record->name, record->reclen - offsetof(Record, name)));
      if (name == "." || name == "..") continue;
      names.push_back(std::move(name));
    }
  }
  return names;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return privatefs::Key(a) == privatefs::Key(b);
}

}  // namespace readonlyfs
