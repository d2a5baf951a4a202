/*
 * Reads and writes one accepted TCP connection with coroutines. Incoming bytes wait in buffer_
 * between begin_ and end_: Fill adds at the end, and the read methods take from the front before
 * they turn to the socket. Each direction has an alarm that cancels its pending operation, and the
 * error is then translated into a timeout, a local close or the socket's own message. Only one
 * read and one write may be pending at a time, since each direction has a single cancellation
 * slot.
 */
#include "companion-e2ee/internetrelay/conn.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>

namespace internetrelay {

namespace asio = boost::asio;

// The alarm callbacks use the two cancellation signals, which the class declares before the alarms
// so that they are destroyed after them.
Conn::Conn(asio::ip::tcp::socket socket, std::shared_ptr<DeadlineClock> clock)
    : socket_(std::move(socket)),
      clock_(clock),
      buffer_(kBufferSize),
      read_alarm_(clock, [this] { read_cancel_.emit(asio::cancellation_type::terminal); }),
      write_alarm_(clock, [this] { write_cancel_.emit(asio::cancellation_type::terminal); }) {
  boost::system::error_code ec;
  // Frames go out whole in one write; Nagle would hold back the tail of each behind the peer's
  // acknowledgement of the rest.
  socket_.set_option(asio::ip::tcp::no_delay(true), ec);
  // The address is asked for once, while the socket is open, so RemoteHost still answers after
  // Close.
  auto remote = socket_.remote_endpoint(ec);
  if (!ec) remote_host_ = remote.address().to_string();
}

Conn::~Conn() {
  boost::system::error_code ec;
  socket_.close(ec);
}

base::Error Conn::ReadError(const boost::system::error_code& ec) const {
  if (ec == asio::error::eof) return base::ErrEOF;
  if (ec == asio::error::operation_aborted && read_alarm_.Expired()) return ErrTimeout;
  if (closed_) return ErrConnClosed;
  return base::Error(ec.message());
}

asio::awaitable<base::Result<size_t>> Conn::SocketRead(base::MutableByteSpan out) {
  // A cancellation signal sent while no read is pending has no effect, so a deadline that passed
  // between two reads has to be noticed here.
  if (read_alarm_.Expired()) co_return base::Fail(ErrTimeout);
  if (closed_) co_return base::Fail(ErrConnClosed);
  auto [ec, n] = co_await socket_.async_read_some(
      asio::buffer(out.data(), out.size()),
      asio::bind_cancellation_slot(read_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
  if (n > 0) co_return n;
  if (ec) co_return base::Fail(ReadError(ec));
  co_return base::Fail(base::ErrEOF);
}

// Needs fewer unread bytes than the buffer holds, or there is no room to read into. Unread bytes
// move to the front only when the end is reached: with begin_ 65000 and end_ 65536, 536 bytes move
// and end_ becomes 536.
asio::awaitable<base::Status> Conn::Fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  auto n = co_await SocketRead(base::MutableByteSpan(buffer_).subspan(end_));
  if (!n) co_return base::Fail(n.error());
  end_ += *n;
  co_return base::Ok();
}

asio::awaitable<base::Result<uint8_t>> Conn::PeekByte() {
  if (Buffered() == 0) {
    if (auto st = co_await Fill(); !st) co_return base::Fail(st.error());
  }
  co_return buffer_[begin_];
}

asio::awaitable<base::Result<std::string>> Conn::ReadLine(size_t max) {
  // Counts from begin_, so it stays right when Fill moves the bytes, and earlier bytes are not
  // searched again.
  size_t searched = 0;
  for (;;) {
    const size_t limit = std::min(Buffered(), max);
    const uint8_t* start = buffer_.data() + begin_;
    const void* lf = std::memchr(start + searched, '\n', limit - searched);
    if (lf != nullptr) {
      const size_t length = static_cast<const uint8_t*>(lf) - start + 1;
      std::string line(reinterpret_cast<const char*>(start), length);
      begin_ += length;
      co_return line;
    }
    // With max 5, "abcd\n" is returned but "abcde" fails at once. The bytes stay unread in either
    // kind of failure.
    if (Buffered() >= max) co_return base::Fail(ErrLineBound);
    searched = limit;
    if (auto st = co_await Fill(); !st) {
      co_return base::Fail(base::Is(st.error(), base::ErrEOF) ? ErrLineBound : st.error());
    }
  }
}

asio::awaitable<base::Result<size_t>> Conn::ReadSome(base::MutableByteSpan out) {
  // Without this, an empty read could come back with 0 bytes and be taken for the end of the
  // stream.
  if (out.empty()) co_return size_t{0};
  if (Buffered() > 0) {
    const size_t n = std::min(out.size(), Buffered());
    std::memcpy(out.data(), buffer_.data() + begin_, n);
    begin_ += n;
    co_return n;
  }
  co_return co_await SocketRead(out);
}

asio::awaitable<base::Status> Conn::ReadFull(base::MutableByteSpan out) {
  size_t got = 0;
  while (got < out.size()) {
    auto n = co_await ReadSome(out.subspan(got));
    if (!n) {
      // The end of the stream before the first byte stays ErrEOF; after 4 of 10 bytes it is
      // ErrUnexpectedEOF, so callers can tell a clean end from a cut message.
      if (got > 0 && base::Is(n.error(), base::ErrEOF))
        co_return base::Fail(base::ErrUnexpectedEOF);
      co_return base::Fail(n.error());
    }
    got += *n;
  }
  co_return base::Ok();
}

asio::awaitable<base::Status> Conn::ReadFullBuffered(base::MutableByteSpan out) {
  size_t got = 0;
  while (got < out.size()) {
    if (Buffered() == 0) {
      if (auto st = co_await Fill(); !st) {
        if (got > 0 && base::Is(st.error(), base::ErrEOF))
          co_return base::Fail(base::ErrUnexpectedEOF);
        co_return st;
      }
    }
    const size_t n = std::min(out.size() - got, Buffered());
    std::memcpy(out.data() + got, buffer_.data() + begin_, n);
    begin_ += n;
    got += n;
  }
  co_return base::Ok();
}

// Must not run while a read into the buffer is pending, because the storage is replaced. The new
// buffer may exceed kBufferSize; it is never made smaller than that.
void Conn::Unread(base::ByteSpan bytes) {
  base::Bytes joined(bytes.begin(), bytes.end());
  joined.insert(joined.end(), buffer_.begin() + begin_, buffer_.begin() + end_);
  const size_t size = joined.size();
  joined.resize(std::max(size, kBufferSize));
  buffer_ = std::move(joined);
  begin_ = 0;
  end_ = size;
}

asio::awaitable<base::Status> Conn::Write(base::ByteSpan first, base::ByteSpan second) {
  if (write_alarm_.Expired()) co_return base::Fail(ErrTimeout);
  if (closed_) co_return base::Fail(ErrConnClosed);
  const std::array<asio::const_buffer, 2> buffers = {asio::buffer(first.data(), first.size()),
                                                     asio::buffer(second.data(), second.size())};
  // Finishes only when both parts are sent or an error occurs, so their memory must stay valid
  // until then. After an error some bytes may already have gone out, and the count is not
  // reported.
  auto [ec, n] = co_await asio::async_write(
      socket_, buffers,
      asio::bind_cancellation_slot(write_cancel_.slot(), asio::as_tuple(asio::use_awaitable)));
  if (!ec) co_return base::Ok();
  if (ec == asio::error::operation_aborted && write_alarm_.Expired()) {
    co_return base::Fail(ErrTimeout);
  }
  if (closed_) co_return base::Fail(ErrConnClosed);
  co_return base::Fail(ec.message());
}

asio::awaitable<base::Status> Conn::Write(base::ByteSpan data) {
  co_return co_await Write(data, base::ByteSpan());
}

void Conn::SetReadDeadline(int64_t at) { read_alarm_.Arm(at); }
void Conn::SetWriteDeadline(int64_t at) { write_alarm_.Arm(at); }

void Conn::CloseWrite() {
  boost::system::error_code ec;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

void Conn::Close() {
  // The flag is set before the socket closes, so operations aborted by the close report
  // ErrConnClosed. Later calls return here.
  if (closed_.exchange(true)) return;
  boost::system::error_code ec;
  socket_.close(ec);
}

void Conn::CloseSoon() {
  // The captured pointer keeps the connection alive until the posted close has run; the object
  // must therefore be owned by a shared_ptr.
  asio::post(socket_.get_executor(), [self = shared_from_this()] { self->Close(); });
}

}  // namespace internetrelay
