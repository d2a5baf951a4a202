/*
 * Writes a small file so that readers see either the old content or the whole new one, and later
 * deletes it only if it is still that file. Publishing stages the bytes in a temporary file,
 * renames it over the target and returns a lease with the path, device, inode and SHA-256 digest.
 * Remove compares all of these again before it unlinks. One process-wide mutex keeps the two
 * operations from interleaving within this process.
 */
#include "stream-tools/internal/fileservice/api_discovery_lease.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/bytes.h"
#include "base/primitives/hash.h"
#include "stream-tools/internal/fileservice/paths.h"

namespace fileservice {
namespace {

// The mutex is allocated once and never freed, so it stays usable even while static objects are
// being destroyed at exit.
std::mutex& DiscoveryLock() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take only part of the bytes, so the loop drops what was taken and goes on with the
    // rest.
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

base::Result<ApiDiscoveryLease> PublishAPIDiscovery(std::string_view path, std::string_view bytes) {
  if (path.empty() || path.front() != '/') {
    return base::Fail("file API discovery requires an absolute path");
  }
  std::lock_guard lock(DiscoveryLock());
  const std::string target(path);
  struct stat st;
  // lstat looks at the path itself, so a symbolic link is refused here rather than followed to its
  // target.
  if (lstat(target.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return base::Fail("file API discovery must not replace a link or special file");
    }
  } else if (errno != ENOENT) {
    return base::Fail("file API discovery destination unavailable");
  }
  // Staging in the target's own folder keeps both names on one file system, which rename needs to
  // replace the target in a single step.
  std::string temp = ParentDir(target) + "/.tw-file-api-discovery-XXXXXX";
  int fd = mkstemp(temp.data());
  if (fd < 0) return base::Fail("private file API discovery staging unavailable");
  // The identity is taken from the open staging file; rename keeps device and inode, so it also
  // holds for the published path.
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, bytes) && fstat(fd, &st) == 0;
  // close stands first in the expression so that the descriptor is released even when an earlier
  // step failed.
  ok = close(fd) == 0 && ok;
  ok = ok && rename(temp.c_str(), target.c_str()) == 0;
  // After a successful rename the temporary name is gone and this does nothing; after a failure it
  // clears the staging file away.
  unlink(temp.c_str());
  if (!ok) return base::Fail("private file API discovery publication failed");
  ApiDiscoveryLease lease;
  lease.path_ = target;
  lease.device_ = st.st_dev;
  lease.inode_ = st.st_ino;
  lease.digest_ = primitives::Sha256(base::AsBytes(bytes));
  return lease;
}

void ApiDiscoveryLease::Remove() const {
  // A default-constructed lease has an empty path and removes nothing.
  if (path_.empty()) return;
  std::lock_guard lock(DiscoveryLock());
  struct stat st;
  if (lstat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != device_ ||
      st.st_ino != inode_) {
    return;
  }
  int fd = open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  // The path may have come to name another file between lstat and open, so the opened file is
  // checked again.
  if (fstat(fd, &st) != 0 || st.st_dev != device_ || st.st_ino != inode_) {
    close(fd);
    return;
  }
  // Reading ends at end of file or when the buffer is full. Bytes appended to a copy shorter than
  // the buffer enter the digest, so it no longer matches and the file stays.
  std::vector<uint8_t> buffer(8193);
  size_t got = 0;
  bool read_ok = true;
  while (got < buffer.size()) {
    ssize_t n = read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) read_ok = false;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  auto digest = primitives::Sha256(base::ByteSpan(buffer.data(), got));
  base::Wipe(buffer);
  if (read_ok && base::ConstantTimeEqual(digest, digest_)) unlink(path_.c_str());
}

}  // namespace fileservice
