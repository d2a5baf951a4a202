/*
 * Reads a configuration with a check that the file opened is the one examined, and supplies the
 * pieces for writing a new one durably. A writer makes the parent with MakeDirectories, gets a
 * descriptor from CreateOwnerOnly under a name that RandomName can supply, and hands it to
 * WriteAndClose; SyncDirectory belongs after the rename. Paths with an embedded NUL are refused
 * where a file is read or created, since the system would see them cut short.
 */
#include "companion-e2ee/internal/mcpconfig/config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "base/random.h"

namespace mcpconfig {

base::Result<ConfigBytes> readConfig(const std::string& path) {
  ConfigBytes out;
  if (path.find('\0') != std::string::npos) return base::Fail(ErrConfigUnreadable);
  struct stat before {};
  // lstat doesn't follow a link, so a symlink fails the regular-file test below.
  if (lstat(path.c_str(), &before) != 0) {
    if (errno == ENOENT) return out;
    return base::Fail(ErrConfigUnreadable);
  }
  if (!S_ISREG(before.st_mode) || before.st_size > static_cast<off_t>(kMaxConfigBytes)) {
    return base::Fail(ErrConfigNotRegular);
  }
  // The path may change after lstat: O_NOFOLLOW refuses a link put there since, and O_NONBLOCK
  // keeps open from hanging on a FIFO.
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return base::Fail(ErrConfigNotOpenable);
  struct stat opened {};
  // Device and inode must match what lstat saw, or the type and size checks were made on another
  // file.
  if (fstat(fd.get(), &opened) != 0 || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return base::Fail(ErrConfigReplacedWhileReading);
  }
  // One byte past the limit tells a file that grew since it was looked at.
  std::string bytes(kMaxConfigBytes + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(ErrConfigTooLong);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > kMaxConfigBytes) return base::Fail(ErrConfigTooLong);
  bytes.resize(got);
  out.exists = true;
  out.bytes = std::move(bytes);
  out.identity = {before.st_dev, before.st_ino};
  return out;
}

base::Result<base::UniqueFd> CreateOwnerOnly(const std::string& path) {
  if (path.find('\0') != std::string::npos) return base::Fail("invalid path");
  // O_EXCL makes an existing name an error instead of opening that file.
  base::UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail("cannot create file");
  return fd;
}

base::Status WriteAndClose(base::UniqueFd fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Fail("write failed");
    done += static_cast<size_t>(n);
  }
  if (fsync(fd.get()) != 0) return base::Fail("flush failed");
  // Some file systems report a failed write as late as close, so its result counts too.
  if (fd.Close() != 0) return base::Fail("close failed");
  return base::Ok();
}

void SyncDirectory(const std::string& dir) {
  base::UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Best effort: a failure here isn't reported.
  if (fd) fsync(fd.get());
}

base::Status MakeDirectories(const std::string& dir) {
  if (dir.empty() || dir.find('\0') != std::string::npos) return base::Fail("invalid directory");
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? base::Ok() : base::Fail("not a directory");
  }
  const size_t slash = dir.find_last_of('/');
  // Parents are made first, by recursion: "/a/b/c" asks for "/a/b", then "/a". A slash at position
  // 0 ends it, as the root needs no creating.
  if (slash != std::string::npos && slash > 0) {
    TW_RETURN_IF_ERROR(MakeDirectories(dir.substr(0, slash)));
  }
  // EEXIST is accepted because another process may have made the directory since stat.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail("mkdir failed");
  return base::Ok();
}

base::Result<std::string> RandomName(std::string_view prefix) {
  uint8_t random[16];
  TW_RETURN_IF_ERROR(base::SystemRandom().Fill(random));
  std::string name(prefix);
  // Each of the 16 bytes gives one digit, so 137 becomes '7'.
  for (uint8_t b : random) name += static_cast<char>('0' + b % 10);
  return name;
}

}  // namespace mcpconfig
