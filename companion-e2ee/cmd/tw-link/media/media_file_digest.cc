/*
 * Hashes one file through a single descriptor, so that the type and size checks and the bytes read
 * concern the same open file even if the path is replaced meanwhile.
 */
#include "companion-e2ee/cmd/tw-link/media/media_file_digest.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/bytes.h"
#include "base/primitives/hash.h"
#include "base/unique_fd.h"

namespace twlink {

std::optional<mediaFileDigest> digestRegularFile(const std::filesystem::path& path, uint64_t limit,
                                                 bool* unopened) {
  if (unopened != nullptr) *unopened = false;
  // Non-blocking, so that a pipe put in a file's place cannot hold the check.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) {
    // O_NOFOLLOW makes a final symbolic link fail with ELOOP, which counts as a refused kind of
    // file, not as one that could not be opened.
    if (unopened != nullptr) *unopened = errno != ELOOP;
    return std::nullopt;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > limit) {
    return std::nullopt;
  }
  primitives::Sha256Hasher hasher;
  // Left uninitialised: filling it would cost as much as hashing a small member.
  std::array<uint8_t, 64 * 1024> buffer;
  // With a size of 10 the bound is 11: an unchanged file ends after 10 bytes, while one that grew
  // to 15 yields 11, which changes the digest or, with a limit of 10, is refused below.
  const uint64_t bound = static_cast<uint64_t>(st.st_size) + 1;
  uint64_t read_bytes = 0;
  while (read_bytes < bound) {
    const ssize_t n =
        ::read(fd.get(), buffer.data(), std::min<uint64_t>(buffer.size(), bound - read_bytes));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    hasher.Update(base::ByteSpan(buffer.data(), static_cast<size_t>(n)));
    read_bytes += static_cast<uint64_t>(n);
  }
  if (read_bytes > limit) return std::nullopt;
  return hasher.Final();
}

}  // namespace twlink
