#ifndef COMPANION_E2EE_INTERNETRELAY_CONN_H_
#define COMPANION_E2EE_INTERNETRELAY_CONN_H_

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/io.h"
#include "base/result.h"
#include "companion-e2ee/internetrelay/deadline_clock.h"

namespace internetrelay {

inline const base::Error& ErrTimeout = base::Sentinel("i/o timeout");
inline const base::Error& ErrConnClosed = base::Sentinel("use of closed network connection");
inline const base::Error& ErrLineBound = base::Sentinel("bounded registration line required");

// One connection the relay server accepted: a TCP socket read through a 64 KiB buffer (so the
// relay can tell whether a client sent more than its line), with read and write deadlines on the
// server's clock, half-close and an idempotent close. It is what the Registry hand-off and control
// handlers receive. Used on the server's executor; `CloseSoon` may be called from any thread.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  static constexpr size_t kBufferSize = 65536;

  Conn(boost::asio::ip::tcp::socket socket, std::shared_ptr<DeadlineClock> clock);
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // The next byte, left unread. Fails at the end of the stream, on the deadline or an error.
  boost::asio::awaitable<base::Result<uint8_t>> PeekByte();
  // A line with its LF, at most `max` bytes with the LF; otherwise ErrLineBound.
  boost::asio::awaitable<base::Result<std::string>> ReadLine(size_t max);
  boost::asio::awaitable<base::Status> ReadFull(base::MutableByteSpan out);
  // As ReadFull, but always through the buffer, so that whatever arrived together with the
  // bytes read stays visible in Buffered().
  boost::asio::awaitable<base::Status> ReadFullBuffered(base::MutableByteSpan out);
  // Buffered bytes first; a read at the end of the stream fails with base::ErrEOF.
  boost::asio::awaitable<base::Result<size_t>> ReadSome(base::MutableByteSpan out);
  // Bytes received but not yet read.
  size_t Buffered() const { return end_ - begin_; }
  // Puts bytes in front of what is still unread, so that whoever reads next sees them first.
  void Unread(base::ByteSpan bytes);

  boost::asio::awaitable<base::Status> Write(base::ByteSpan data);
  boost::asio::awaitable<base::Status> Write(base::ByteSpan first, base::ByteSpan second);

  // Absolute readings of the server's clock; 0 clears the deadline.
  void SetReadDeadline(int64_t at);
  void SetWriteDeadline(int64_t at);
  int64_t Now() const { return clock_->Now(); }

  void CloseWrite();
  void Close();
  void CloseSoon();
  bool Closed() const { return closed_.load(); }
  // The peer's host (without port), or empty when unknown.
  const std::string& RemoteHost() const { return remote_host_; }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

 private:
  boost::asio::awaitable<base::Result<size_t>> SocketRead(base::MutableByteSpan out);
  boost::asio::awaitable<base::Status> Fill();
  base::Error ReadError(const boost::system::error_code& ec) const;

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<DeadlineClock> clock_;
  base::Bytes buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  boost::asio::cancellation_signal read_cancel_;
  boost::asio::cancellation_signal write_cancel_;
  Alarm read_alarm_;
  Alarm write_alarm_;
  std::atomic<bool> closed_{false};
  std::string remote_host_;
};

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_CONN_H_
