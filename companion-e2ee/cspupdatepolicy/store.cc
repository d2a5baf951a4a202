#include "companion-e2ee/cspupdatepolicy/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/unique_fd.h"

namespace cspupdatepolicy {

namespace {

// The file's bytes when it is a regular file of 1 to kMaxEnvelopeBytes bytes, opened once without
// following a link and checked on that descriptor.
std::optional<base::Bytes> ReadStoreFile(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 1 ||
      static_cast<uint64_t>(st.st_size) > kMaxEnvelopeBytes) {
    return std::nullopt;
  }
  // One byte more than the bound, so that a file that grew since fstat is refused too.
  base::Bytes bytes(kMaxEnvelopeBytes + 1);
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  if (filled < 1 || filled > kMaxEnvelopeBytes) return std::nullopt;
  bytes.resize(filled);
  return bytes;
}

base::Error Errno(std::string_view what, const std::string& path) {
  return base::Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

base::Status WriteAll(int fd, base::ByteSpan bytes, const std::string& path) {
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(Errno("write", path));
    written += static_cast<size_t>(n);
  }
  return base::Ok();
}

// The envelope written to a fresh temporary file beside `path`, synced and renamed onto it; the
// directory is synced after, and a failure of that last sync changes nothing.
base::Status WriteStore(const std::string& path, base::ByteSpan envelope) {
  std::filesystem::path target(path);
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  struct stat st {};
  if (::stat(directory.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail(ErrDirectory);

  const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  base::UniqueFd fd(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    // Only this process writes under its ID, so what stands there is left from an earlier run
    // with the same ID; removing it lets the next check write.
    base::Error failed = Errno("create", temporary);
    ::unlink(temporary.c_str());
    return base::Fail(failed);
  }
  base::Status status = WriteAll(fd.get(), envelope, temporary);
  if (status && ::fsync(fd.get()) != 0) status = base::Fail(Errno("sync", temporary));
  if (status && fd.Close() != 0) status = base::Fail(Errno("close", temporary));
  if (status && ::rename(temporary.c_str(), path.c_str()) != 0) {
    status = base::Fail(Errno("rename", temporary));
  }
  if (!status) {
    fd.Reset();
    ::unlink(temporary.c_str());
    return status;
  }
  base::UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid()) (void)::fsync(dir.get());
  return base::Ok();
}

}  // namespace

base::Result<Verified> Store::LoadWithKeys(std::span<const base::Bytes> keys) const {
  if (path.empty()) return base::Fail(ErrStateUnknown);
  std::optional<base::Bytes> bytes = ReadStoreFile(path);
  if (!bytes) return base::Fail(ErrStateUnknown);
  base::Result<Verified> verified = VerifyWithKeys(*bytes, keys);
  if (!verified) return base::Fail(ErrStateUnknown);
  return verified;
}

base::Status Store::ReplaceWithKeys(std::span<const base::Bytes> keys,
                                    const Verified& candidate) const {
  if (path.empty() || candidate.body.revision == 0 || candidate.envelope.empty()) {
    return base::Fail(ErrCandidate);
  }
  TW_ASSIGN_OR_RETURN(Verified fresh, VerifyWithKeys(candidate.envelope, keys));
  base::Result<Verified> stored = LoadWithKeys(keys);
  if (stored) {
    if (stored->body.revision > fresh.body.revision) return base::Fail(ErrRollback);
    if (stored->body.revision == fresh.body.revision) {
      if (stored->envelope == fresh.envelope) return base::Ok();
      return base::Fail(ErrSubstitution);
    }
  }
  return WriteStore(path, fresh.envelope);
}

}  // namespace cspupdatepolicy
