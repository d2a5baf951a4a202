/*
 * Opens, reads and creates files by descriptor, so that what was checked is what is read.
 * readPrivate chains the reading side: openUnfollowed opens and inspects the file, the mode and
 * size are judged from that result, and readBounded then reads from the same descriptor. On the
 * writing side, makeDirectories prepares the path and writePrivateBytes creates a new file or
 * fails.
 */
#include "companion-e2ee/cmd/tw-link/files/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/io.h"
#include "companion-e2ee/internal/ownerfile/errno_detail.h"

namespace twlink {

base::Result<OpenedFile> openUnfollowed(std::string_view path) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return base::Fail(ownerfile::ErrnoError("open", path, EINVAL));
  }
  const std::string name(path);
  OpenedFile opened;
  // O_NOFOLLOW covers the last component only; links in earlier directories are still followed.
  opened.fd.Reset(::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened.fd) return base::Fail(ownerfile::ErrnoError("open", path, errno));
  if (::fstat(opened.fd.get(), &opened.st) != 0) {
    return base::Fail(ownerfile::ErrnoError("stat", path, errno));
  }
  return opened;
}

base::Result<base::SecureBytes> readBounded(int fd, size_t max, const base::Error& too_large) {
  // One byte more than allowed shows a file that grew after it was inspected.
  base::SecureBytes contents(max + 1);
  size_t total = 0;
  // With max 1024 the buffer holds 1025 bytes: a file of 1024 ends at a read of 0 and passes, a
  // longer one fills the buffer and is refused.
  while (total < contents.size()) {
    const ssize_t n = ::read(fd, contents.data() + total, contents.size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::ErrnoError(errno));
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (total > max) return base::Fail(too_large);
  contents.resize(total);
  return contents;
}

base::Result<base::SecureBytes> readPrivate(std::string_view path, size_t max) {
  base::Result<OpenedFile> opened = openUnfollowed(path);
  if (!opened) return base::Fail(ErrPrivateRegularFile);
  const struct stat& st = opened->st;
  if (!S_ISREG(st.st_mode) || st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max) {
    return base::Fail(ErrPrivateRegularFile);
  }
  if ((st.st_mode & 077) != 0) return base::Fail(ErrPrivatePermissions);
  return readBounded(opened->fd.get(), max, ErrPrivateRegularFile);
}

base::Status makeDirectories(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return base::Fail(ownerfile::ErrnoError("mkdir", path, EINVAL));
  }
  std::filesystem::path prefix;
  for (const auto& element : std::filesystem::path(path)) {
    prefix /= element;
    // EEXIST counts as success, also when the name is not a directory; a deeper mkdir then fails
    // with ENOTDIR.
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::Fail(ownerfile::ErrnoError("mkdir", prefix.string(), errno));
    }
  }
  return base::Ok();
}

base::Status writePrivateBytes(std::string_view path, base::ByteSpan bytes) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return base::Fail(ownerfile::ErrnoError("open", path, EINVAL));
  }
  const std::string name(path);
  base::UniqueFd fd(
      ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::Fail(ownerfile::ErrnoError("open", path, errno));
  base::FdWriter writer(fd.get());
  base::IoResult written = writer.Write(bytes);
  // The error is recorded before the cleanup below, whose calls may change errno.
  std::optional<base::Error> failure = written.err;
  if (!failure && static_cast<size_t>(written.count) != bytes.size()) {
    failure = base::ErrnoError(EIO);
  }
  if (!failure && ::fsync(fd.get()) != 0) failure = ownerfile::ErrnoError("sync", path, errno);
  if (failure) {
    // O_EXCL made sure that this call created the file, so the unlink does not remove an older
    // one.
    fd.Reset();
    ::unlink(name.c_str());
    return base::Fail(*failure);
  }
  if (fd.Close() != 0) return base::Fail(ownerfile::ErrnoError("close", path, errno));
  return base::Ok();
}

}  // namespace twlink
