#ifndef COMPANION_E2EE_CSPCARRIER_CONNECTION_H_
#define COMPANION_E2EE_CSPCARRIER_CONNECTION_H_

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"

namespace cspcarrier {

// Every failure to set up a carrier, whatever the cause; callers above turn it into their own
// sentence.
inline const base::Error& ErrTransportUnavailable = base::Sentinel("TW transport unavailable");
// Any operation on a connection after Close (and a write after CloseWrite).
inline const base::Error& ErrClosed = base::Sentinel("use of closed network connection");
// A read or write whose deadline passed.
inline const base::Error& ErrTimeout = base::Sentinel("i/o timeout");

using Executor = boost::asio::any_io_executor;
using TimePoint = base::Context::TimePoint;
template <typename T>
using Task = boost::asio::awaitable<T>;
using Address = boost::asio::ip::tcp::endpoint;

// One established byte stream: plain TCP, TLS, the HTTPS Registry adapter, a WebSocket stream and
// every later carrier or relay connection have this one shape.
//
// Why one type-erased type: carriers stack (TLS over TCP, WebSocket over TLS, an HTTPS POST over
// TLS), and the protocols above them (the Registry exchange, relay clients, join and login) are
// written once and must not know how their bytes travel; a small virtual interface with read and
// write counts keeps each layer replaceable, in tests by an in-memory peer. Why coroutines on the
// caller's executor: an exchange is one task, not a thread, and every wait in it can be ended.
// Why contexts and deadlines as the only ways blocking ends: cancellation then means the same at
// every layer, and a connection needs no timer of its own. It is an Asio stream underneath (see
// AsioStream) so that OpenSSL and Beast layer on it unchanged.
//
// The rules, shared by every implementation:
// - Read, Write and CloseWrite are coroutines on the connection's executor, which runs handlers
//   one at a time (a strand, or an io_context run by one thread). One Read and one Write may be
//   in progress at the same time; callers never start a second of the same kind meanwhile.
// - Close may be called from any thread, any number of times: the first call closes the stream
//   (the work is posted to the executor) and makes every blocked Read or Write return; later
//   calls return success. Every operation after Close fails with ErrClosed.
// - Deadlines are points on the steady clock. A read or write still running at its deadline fails
//   with ErrTimeout; one started after it fails at once. A later call replaces a deadline, an
//   empty one clears it. A caller that ends work with a base::Context binds it with CloseWhenDone,
//   so the end of the context (or its deadline) closes the connection.
// - Destroy a connection on its executor once no operation of it is in progress.
class Connection {
 public:
  virtual ~Connection() = default;

  virtual Executor executor() = 0;
  // Reads at least one byte into `out` and returns the count, or the count (possibly zero) and
  // why it stopped: base::ErrEOF at the end of the stream, ErrTimeout, ErrClosed, or the carrier's
  // own error. An empty `out` returns zero at once.
  virtual Task<base::IoResult> Read(base::MutableByteSpan out) = 0;
  // Writes all of `data`, or returns the count written before the failure and the failure.
  virtual Task<base::IoResult> Write(base::ByteSpan data) = 0;
  // Ends the sending direction; reads go on until the peer ends its side.
  virtual Task<base::Status> CloseWrite() = 0;
  virtual base::Status Close() = 0;

  // The TCP addresses beneath the carrier, when there are any.
  virtual std::optional<Address> LocalAddress() = 0;
  virtual std::optional<Address> RemoteAddress() = 0;

  virtual base::Status SetReadDeadline(std::optional<TimePoint> deadline) = 0;
  virtual base::Status SetWriteDeadline(std::optional<TimePoint> deadline) = 0;
  // Both deadlines; the first failure is the result.
  base::Status SetDeadline(std::optional<TimePoint> deadline);
};

using ConnectionPtr = std::unique_ptr<Connection>;

// Closes `connection` when `ctx` ends, for as long as the subscription lives (at once when `ctx`
// has ended already). The connection must outlive the subscription.
[[nodiscard]] base::Subscription CloseWhenDone(const base::Context& ctx, Connection& connection);

// Reads until `out` is full: base::ErrUnexpectedEOF when the stream ends after the first byte,
// base::ErrEOF when it ends before it, otherwise the read's own error.
Task<base::Status> ReadFull(Connection& connection, base::MutableByteSpan out);

// Takes a connected socket whose executor runs handlers one at a time; TCP keep-alive is set to
// every 30 s.
ConnectionPtr WrapTcp(boost::asio::ip::tcp::socket socket);

// Opens one TCP connection to `address` on the caller's executor under `ctx`; any failure is
// ErrTransportUnavailable.
Task<base::Result<ConnectionPtr>> DialTcp(const base::Context& ctx, Address address);

// An Asio stream over a Connection that it does not own, so that asio::ssl::stream and Beast run
// over any carrier. Reads and writes use the first non-empty buffer of a sequence (a short read or
// write, which the layers above handle). The error codes they see are Asio's (eof, timed_out,
// operation_aborted for a closed connection, connection_reset for the rest); the connection's own
// error of the last failed read or write stays available, so a layer above can pass it on.
class AsioStream {
 public:
  using executor_type = Executor;
  // The stream is its own lowest layer: what lies beneath is the connection's business.
  using lowest_layer_type = AsioStream;
  using Signature = void(boost::system::error_code, size_t);

  explicit AsioStream(Connection& connection) : connection_(&connection) {}

  executor_type get_executor() { return connection_->executor(); }
  lowest_layer_type& lowest_layer() { return *this; }
  Connection& connection() { return *connection_; }
  // The connection's error behind the last failed read or write, if any.
  const std::optional<base::Error>& last_error() const { return *last_error_; }

  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          StartRead(buffer, boost::asio::any_completion_handler<Signature>(std::move(handler)));
        },
        token, FirstBuffer<boost::asio::mutable_buffer>(buffers));
  }

  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, Signature>(
        [this](auto handler, boost::asio::const_buffer buffer) {
          StartWrite(buffer, boost::asio::any_completion_handler<Signature>(std::move(handler)));
        },
        token, FirstBuffer<boost::asio::const_buffer>(buffers));
  }

  // Beast closes the lowest layer this way when one of its own time-outs passes.
  friend void beast_close_socket(AsioStream& stream) { (void)stream.connection_->Close(); }

 private:
  template <typename Buffer, typename Buffers>
  static Buffer FirstBuffer(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      Buffer buffer(*it);
      if (buffer.size() > 0) return buffer;
    }
    return Buffer();
  }
  void StartRead(boost::asio::mutable_buffer buffer,
                 boost::asio::any_completion_handler<Signature> handler);
  void StartWrite(boost::asio::const_buffer buffer,
                  boost::asio::any_completion_handler<Signature> handler);

  Connection* connection_;
  // Shared with operations in flight, which may finish after the stream object moved.
  std::shared_ptr<std::optional<base::Error>> last_error_ =
      std::make_shared<std::optional<base::Error>>();
};

}  // namespace cspcarrier

#endif  // COMPANION_E2EE_CSPCARRIER_CONNECTION_H_
