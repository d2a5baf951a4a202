#include "companion-e2ee/cspproductpackage/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/primitives/hash.h"
#include "base/unique_fd.h"
#include "companion-e2ee/cspproductpackage/errors.h"

namespace cspproductpackage {
namespace {

// Opens the path itself, never what a symbolic link points to, and checks what was opened rather
// than what the path named a moment before. O_NONBLOCK keeps a FIFO from holding the open.
base::Result<off_t> OpenRegular(const std::filesystem::path& path, base::UniqueFd& fd) {
  fd.Reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return base::Fail("not a regular file");
  }
  return st.st_size;
}

template <typename Buffer>
base::Result<Buffer> ReadRegularInto(const std::filesystem::path& path, size_t max) {
  base::UniqueFd fd;
  auto size = OpenRegular(path, fd);
  if (!size || *size < 1 || static_cast<uint64_t>(*size) > max) {
    return base::Fail(ErrBoundedRegularFile);
  }
  // Read to the end, not just the size the stat gave: a file that grew past the bound since then
  // is noticed by the byte beyond it.
  Buffer contents(static_cast<size_t>(*size) + 1);
  size_t total = 0;
  base::FdReader reader(fd.get());
  while (true) {
    if (total == contents.size()) {
      if (total > max) break;
      contents.resize(std::min(max + 1, total * 2));
    }
    base::IoResult r = reader.Read(base::MutableByteSpan(contents).subspan(total));
    total += static_cast<size_t>(r.count);
    if (r.err && base::Is(*r.err, base::ErrEOF)) break;
    if (r.err) return base::Fail(*r.err);
  }
  if (total < 1 || total > max) {
    base::Wipe(contents.data(), contents.size());
    return base::Fail(ErrBoundedRegularFile);
  }
  contents.resize(total);
  return contents;
}

}  // namespace

base::IoResult ContextReader::Read(base::MutableByteSpan out) {
  if (std::optional<base::Error> err = context_.Err()) return {0, *err};
  return inner_.Read(out);
}

base::Result<base::SecureBytes> readRegular(const std::filesystem::path& path, size_t max) {
  return ReadRegularInto<base::SecureBytes>(path, max);
}

base::Result<base::Bytes> readRegularPlain(const std::filesystem::path& path, size_t max) {
  return ReadRegularInto<base::Bytes>(path, max);
}

base::Result<std::array<uint8_t, 32>> hashRegularContext(const base::Context& context,
                                                         const std::filesystem::path& path,
                                                         uint64_t expected_size) {
  base::UniqueFd fd;
  auto size = OpenRegular(path, fd);
  if (!size || static_cast<uint64_t>(*size) != expected_size) {
    return base::Fail(ErrRegularPayload);
  }
  base::FdReader file(fd.get());
  ContextReader reader(file, context);
  primitives::Sha256Hasher hasher;
  std::array<uint8_t, 64 * 1024> buffer;
  while (true) {
    base::IoResult r = reader.Read(buffer);
    if (r.count > 0) hasher.Update(base::ByteSpan(buffer).first(static_cast<size_t>(r.count)));
    if (r.err && base::Is(*r.err, base::ErrEOF)) break;
    if (r.err) return base::Fail(*r.err);
  }
  if (fd.Close() != 0) return base::Fail(base::ErrnoError(errno));
  return hasher.Final();
}

}  // namespace cspproductpackage
