/*
 * Moves bytes over blocking streams and reports each call as a count plus an optional error.
 * ReadFull repeats a Reader's short reads until the buffer is full and tells an end at the start
 * from a truncated stream, while FdWriter loops likewise over partial writes. System call failures
 * become errors through ErrnoError, and calls interrupted by a signal are retried.
 */
#include "base/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fd_wait.h"

namespace base {

IoResult ReadFull(Reader& reader, MutableByteSpan out) {
  size_t got = 0;
  int idle = 0;
  while (got < out.size()) {
    IoResult r = reader.Read(out.subspan(got));
    // An impossible count must not reach `got`, or the next subspan would start past the buffer.
    if (r.count < 0 || static_cast<uint64_t>(r.count) > out.size() - got) {
      return {static_cast<int64_t>(got), ErrNoProgress};
    }
    got += static_cast<size_t>(r.count);
    if (r.err) {
      // A full buffer outranks an error that came with its last bytes.
      if (got == out.size()) break;
      if (Is(*r.err, ErrEOF))
        return {static_cast<int64_t>(got), got == 0 ? ErrEOF : ErrUnexpectedEOF};
      return {static_cast<int64_t>(got), r.err};
    }
    if (r.count == 0 && ++idle >= 100) return {static_cast<int64_t>(got), ErrNoProgress};
    if (r.count > 0) idle = 0;
  }
  return {static_cast<int64_t>(got), std::nullopt};
}

IoResult SpanReader::Read(MutableByteSpan out) {
  if (out.empty()) return {0, std::nullopt};
  if (pos_ >= bytes_.size()) return {0, ErrEOF};
  size_t n = std::min({out.size(), bytes_.size() - pos_, chunk_});
  std::memcpy(out.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return {static_cast<int64_t>(n), std::nullopt};
}

IoResult FdReader::Read(MutableByteSpan out) {
  if (ctx_.CanEnd() && !out.empty()) {
    if (Status ready = WaitReadable(ctx_, fd_); !ready) return {0, ready.error()};
  }
  while (true) {
    ssize_t n = ::read(fd_, out.data(), out.size());
    if (n > 0) return {n, std::nullopt};
    // read also returns 0 for an empty buffer, which is not the end.
    if (n == 0) return {0, out.empty() ? std::nullopt : std::optional<Error>(ErrEOF)};
    if (errno == EINTR) continue;
    return {0, ErrnoError(errno)};
  }
}

IoResult FdWriter::Write(ByteSpan data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {static_cast<int64_t>(done), ErrnoError(errno)};
    }
    done += static_cast<size_t>(n);
  }
  return {static_cast<int64_t>(done), std::nullopt};
}

Error ErrnoError(int err) { return Error(std::strerror(err)); }

}  // namespace base
