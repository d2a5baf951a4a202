#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "companion-e2ee/internal/ownerfile/errno_detail.h"
#include "companion-e2ee/internal/ownerfile/platform.h"

namespace ownerfile {
namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
// O_NONBLOCK keeps a FIFO or device planted under the name from blocking the open; it changes
// nothing for the regular files that are accepted.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

bool ownedPrivately(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

bool ownerPrivateFile(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_nlink == 1 && ownedPrivately(st);
}

}  // namespace

base::Status platformEnsureDirectory(const std::string& path) {
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(ErrnoError("mkdir", path, errno));
  }
  base::UniqueFd dir(open(path.c_str(), kDirectoryFlags));
  if (!dir) return base::Fail("owner-private directory unavailable");
  struct stat st;
  if (fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    return base::Fail("owner-private directory identity rejected");
  }
  if ((st.st_mode & 077) == 0) return base::Ok();
  // A sticky or group- or other-writable directory is shared on purpose (for root, /tmp is "of the
  // user"): tightening it would lock everyone else out, so it is refused instead.
  if ((st.st_mode & (S_ISVTX | S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail("owner-private directory permissions rejected");
  }
  if (fchmod(dir.get(), 0700) != 0 || fstat(dir.get(), &st) != 0 || (st.st_mode & 077) != 0) {
    return base::Fail("owner-private directory permissions rejected");
  }
  return base::Ok();
}

base::Status platformCreateDirectory(const std::string& path) {
  const auto [dir, name] = splitPath(path);
  base::UniqueFd parent(open(dir.c_str(), kDirectoryFlags));
  if (!parent) return base::Fail("owner-private parent unavailable");
  if (mkdirat(parent.get(), name.c_str(), 0700) != 0) {
    return base::Fail(ErrnoError("mkdir", path, errno));
  }
  base::UniqueFd created(openat(parent.get(), name.c_str(), kDirectoryFlags));
  if (!created) {
    unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
    return base::Fail("owner-private directory unavailable");
  }
  struct stat st;
  if (fstat(created.get(), &st) != 0 || !S_ISDIR(st.st_mode) || !ownedPrivately(st)) {
    created.Reset();
    unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR);
    return base::Fail("owner-private directory identity rejected");
  }
  return base::Ok();
}

int platformSyncDirectory(int fd) { return fsync(fd); }

namespace {

// A name of its own beside `name` for the file while it is written; random, so that a name left by
// a crash never stands in the way of the next attempt.
std::string pendingName(const std::string& name) {
  std::array<uint8_t, 16> suffix{};
  if (!base::SystemRandom().Fill(suffix)) return {};
  // Short enough beside the suffix for any name the system takes.
  return "." + name.substr(0, 200) + "." + base::HexEncode(suffix) + ".pending";
}

// Moves the complete file to its name unless that name exists. The name only ever appears with the
// whole contents behind it, so a process that finds it never reads a file still being written.
int publishNoReplace(int parent, const std::string& pending, const std::string& name) {
  if (renameat2(parent, pending.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  // A file system without the flag: a hard link never replaces either.
  if (linkat(parent, pending.c_str(), parent, name.c_str(), 0) != 0) return -1;
  unlinkat(parent, pending.c_str(), 0);
  return 0;
}

}  // namespace

base::Status platformWriteExclusive(const std::string& path, base::ByteSpan contents,
                                    const std::function<int(int fd)>& sync_directory) {
  const auto [dir, name] = splitPath(path);
  base::UniqueFd parent(open(dir.c_str(), kDirectoryFlags));
  if (!parent) return base::Fail("owner-private file parent unavailable");
  const std::string pending = pendingName(name);
  if (pending.empty()) return base::Fail("owner-private file create rejected");
  base::UniqueFd file(openat(parent.get(), pending.c_str(), kCreateFlags, 0600));
  if (!file) return base::Fail("owner-private file create rejected");

  const auto fail = [&](const char* text) {
    file.Reset();
    unlinkat(parent.get(), pending.c_str(), 0);
    return base::Fail(text);
  };
  struct stat st;
  if (fstat(file.get(), &st) != 0 || !ownerPrivateFile(st)) {
    return fail("owner-private file identity rejected");
  }
  size_t written = 0;
  while (written < contents.size()) {
    ssize_t n = write(file.get(), contents.data() + written, contents.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("owner-private file write failed");
    written += static_cast<size_t>(n);
  }
  if (fsync(file.get()) != 0 || file.Close() != 0) return fail("owner-private file write failed");
  if (publishNoReplace(parent.get(), pending, name) != 0) {
    return fail("owner-private file create rejected");
  }
  // Without flushing the directory entry a power loss can take the new file away while data
  // sealed under its secret survives.
  if (sync_directory(parent.get()) != 0) {
    unlinkat(parent.get(), name.c_str(), 0);
    return base::Fail("owner-private file write failed");
  }
  return base::Ok();
}

base::Result<base::SecureBytes> platformRead(const std::string& path, size_t max) {
  const auto [dir, name] = splitPath(path);
  base::UniqueFd parent(open(dir.c_str(), kDirectoryFlags));
  if (!parent) return base::Fail("owner-private file parent unavailable");
  base::UniqueFd file(openat(parent.get(), name.c_str(), kReadFlags));
  if (!file) return base::Fail("owner-private file unavailable");
  struct stat st;
  if (fstat(file.get(), &st) != 0 || !ownerPrivateFile(st) || st.st_size < 0 ||
      static_cast<size_t>(st.st_size) > max) {
    return base::Fail("owner-private file identity rejected");
  }
  // One byte more than allowed, to notice a file that grew after the stat.
  base::SecureBytes contents(max + 1);
  size_t total = 0;
  while (total < contents.size()) {
    ssize_t n = read(file.get(), contents.data() + total, contents.size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("owner-private file read rejected");
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (total > max) return base::Fail("owner-private file read rejected");
  contents.resize(total);
  return contents;
}

}  // namespace ownerfile
