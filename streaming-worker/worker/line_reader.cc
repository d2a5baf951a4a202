/*
 * Cuts lines out of one buffer, which is shifted, grown and refilled only when no complete line is
 * left in it. Returned views point into that buffer, so the shift and the refill are what end
 * their life.
 */
#include "streaming-worker/worker/line_reader.h"

#include <algorithm>

namespace worker {
namespace {

std::string_view WithoutReturn(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

base::Result<std::string_view> LineReader::Next() {
  size_t searched = start_;
  for (;;) {
    size_t end = buffer_.find('\n', searched);
    if (end != std::string::npos) {
      std::string_view line(buffer_.data() + start_, end - start_);
      start_ = end + 1;
      return WithoutReturn(line);
    }
    // These bytes hold no line end, so the next search starts behind them.
    searched = buffer_.size();
    if (ended_) {
      if (start_ == buffer_.size()) return base::Fail(base::ErrEOF);
      std::string_view line(buffer_.data() + start_, buffer_.size() - start_);
      start_ = buffer_.size();
      return WithoutReturn(line);
    }
    // Keep only the unread part, then make room within the bound.
    if (start_ > 0) {
      buffer_.erase(0, start_);
      searched -= start_;
      start_ = 0;
    }
    if (buffer_.size() >= limit_) {
      // A full buffer without "\n" holds 65536 unread bytes, one over kMaxLine.
      if (limit_ == kMaxBuffer) return base::Fail(ErrLineTooLong);
      limit_ = std::min(limit_ * 2, kMaxBuffer);
    }
    const size_t room = limit_;
    const size_t held = buffer_.size();
    buffer_.resize(room);
    base::IoResult got = input_.Read(
        base::MutableByteSpan(reinterpret_cast<uint8_t*>(buffer_.data()) + held, room - held));
    // Bytes delivered together with the end of input stay and are searched before ended_ counts.
    buffer_.resize(held + static_cast<size_t>(std::max<int64_t>(got.count, 0)));
    if (got.err) {
      if (!base::Is(*got.err, base::ErrEOF)) return base::Fail(*got.err);
      ended_ = true;
    } else if (got.count == 0) {
      return base::Fail(base::ErrNoProgress);
    }
  }
}

}  // namespace worker
