/*
 * Hands a request body on in pieces: from a string, through a size cap, or gathered into full
 * buffers by readWriteChunk, which works on any BodyReader.
 */
#include "stream-tools/internal/webdavgateway/body_reader.h"

#include <algorithm>
#include <cstring>

namespace webdavgateway {

base::Result<size_t> StringBodyReader::Read(base::MutableByteSpan buffer) {
  if (offset_ >= body_.size()) return base::Fail(base::ErrEOF);
  size_t n = std::min(buffer.size(), body_.size() - offset_);
  std::memcpy(buffer.data(), body_.data() + offset_, n);
  offset_ += n;
  return n;
}

base::Result<size_t> CappedBodyReader::Read(base::MutableByteSpan buffer) {
  if (buffer.empty()) return size_t{0};
  // One byte beyond the cap is asked for, so that a body of exactly the cap still ends cleanly.
  size_t want = static_cast<size_t>(std::min<int64_t>(buffer.size(), left_ + 1));
  // With 5 bytes left up to 6 are requested: a body of 5 leaves 0 and the next read meets the end,
  // while a sixth byte fails.
  base::Result<size_t> got = inner_.Read(buffer.first(want));
  if (!got) return got;
  if (static_cast<int64_t>(*got) > left_) {
    // At -1 even an inner read of zero bytes counts as past the cap.
    left_ = -1;
    return base::Fail(ErrBodyCap);
  }
  left_ -= static_cast<int64_t>(*got);
  return got;
}

size_t readWriteChunk(BodyReader& body, base::MutableByteSpan buffer,
                      std::optional<base::Error>& failure) {
  constexpr int kMaxEmptyReads = 100;
  size_t filled = 0;
  int empty = 0;
  failure.reset();
  while (filled < buffer.size()) {
    base::Result<size_t> got = body.Read(buffer.subspan(filled));
    if (!got) {
      failure = got.error();
      return filled;
    }
    if (*got == 0) {
      if (++empty >= kMaxEmptyReads) {
        failure = ErrNoProgress;
        return filled;
      }
      continue;
    }
    // Only empty reads in a row count, so a slow body that still delivers bytes goes on.
    empty = 0;
    filled += *got;
  }
  return filled;
}

}  // namespace webdavgateway
