/*
 * Buffers a relay socket so that small reads cost few socket reads while large frames avoid a
 * second copy. Unread bytes are those from begin_ up to end_; Fill adds at the end, ReadByte and
 * ReadFull take from the front and zero what they take.
 */
#include "companion-e2ee/internal/csprelayclientv2/reader.h"

#include <algorithm>
#include <cstring>

#include "base/io.h"

namespace csprelayclientv2 {

// A size of 0 becomes 1, because Fill needs room for at least one byte to make progress.
BufferedReader::BufferedReader(std::shared_ptr<cspcarrier::Connection> socket, size_t size)
    : socket_(std::move(socket)), buffer_(size == 0 ? 1 : size) {}

cspcarrier::Task<base::Status> BufferedReader::Fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  // When the tail is full, unread bytes slide to the front and the places they left are wiped.
  // With a size of 10, begin_ 4 and end_ 10, six bytes move to 0 through 5 and the four at 6
  // through 9 are wiped.
  if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    base::Wipe(base::MutableByteSpan(buffer_).subspan(end_ - begin_, begin_));
    end_ -= begin_;
    begin_ = 0;
  }
  base::IoResult r = co_await socket_->Read(base::MutableByteSpan(buffer_).subspan(end_));
  // Bytes that arrive together with an error count as success, so data is never dropped.
  if (r.count > 0) {
    end_ += static_cast<size_t>(r.count);
    co_return base::Ok();
  }
  co_return base::Fail(r.err.value_or(base::ErrNoProgress));
}

cspcarrier::Task<base::Result<uint8_t>> BufferedReader::ReadByte() {
  if (begin_ == end_) {
    if (base::Status filled = co_await Fill(); !filled) co_return base::Fail(filled.error());
  }
  const uint8_t b = buffer_[begin_];
  buffer_[begin_] = 0;
  ++begin_;
  co_return b;
}

cspcarrier::Task<base::Status> BufferedReader::ReadFull(base::MutableByteSpan out) {
  // Small pieces (length prefixes, lines) come through the buffer, so the socket is read in large
  // pieces; what is left of a large frame goes straight into `out`, with one copy.
  constexpr size_t kDirect = 65536;
  size_t got = 0;
  for (;;) {
    const size_t take = std::min(out.size() - got, Buffered());
    if (take > 0) {
      std::memcpy(out.data() + got, buffer_.data() + begin_, take);
      base::Wipe(base::MutableByteSpan(buffer_).subspan(begin_, take));
      begin_ += take;
      got += take;
    }
    if (got == out.size()) co_return base::Ok();
    base::Status read = base::Ok();
    // The buffer is empty here, so reading past it keeps the byte order. For 100000 bytes with
    // 30000 buffered, the remaining 70000 go straight into `out`; once fewer than 65536 are left,
    // Fill takes over.
    if (out.size() - got >= kDirect) {
      base::IoResult r = co_await socket_->Read(out.subspan(got));
      if (r.count > 0) got += static_cast<size_t>(r.count);
      // Tested before the error, so a request completed by its last read succeeds even if the
      // stream ended with it.
      if (got == out.size()) co_return base::Ok();
      if (r.err || r.count <= 0) read = base::Fail(r.err.value_or(base::ErrNoProgress));
    } else {
      read = co_await Fill();
    }
    if (!read) {
      if (got > 0 && base::Is(read.error(), base::ErrEOF)) co_return base::Fail(base::ErrUnexpectedEOF);
      co_return read;
    }
  }
}

}  // namespace csprelayclientv2
