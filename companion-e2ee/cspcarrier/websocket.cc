/*
 * Carries a plain byte stream over WebSocket messages on top of a Connection it owns.
 * DialWebSocket builds a WebSocketStream, runs its handshake and hands it out only if that
 * succeeds. Reads and writes pass through Beast to the TLS connection, while close frames are
 * written straight to that connection by Shared::SendClose. The state a close needs sits in
 * Shared, held by shared_ptr, so the coroutine started by Close can finish after the stream is
 * destroyed. The executor must keep running for that coroutine to close the TLS connection.
 */
#include "companion-e2ee/cspcarrier/websocket.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/role.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <utility>

#include "base/random.h"
#include "companion-e2ee/cspcarrier/clock_deadline.h"
#include "companion-e2ee/cspcarrier/internal_await.h"

namespace cspcarrier {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Beast ends a WebSocket connection by tearing down its lower layer; here that is the carrier
// beneath, whose Close ends it at once.
void teardown(beast::role_type, AsioStream& stream, boost::system::error_code& ec) {
  (void)stream.connection().Close();
  // Success is reported whatever Close returned, so Beast does not add a teardown error to the
  // result.
  ec = {};
}

template <typename Handler>
void async_teardown(beast::role_type, AsioStream& stream, Handler&& handler) {
  (void)stream.connection().Close();
  // The handler is posted rather than called here, because an asynchronous operation must not
  // complete inside the call that starts it.
  asio::post(stream.get_executor(),
             asio::append(std::forward<Handler>(handler), boost::system::error_code()));
}

}  // namespace cspcarrier

#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace cspcarrier {

namespace websocket = beast::websocket;
namespace http = beast::http;

namespace {

using detail::kAwait;
constexpr std::chrono::seconds kHandshakeTimeout(10);
constexpr std::chrono::seconds kCloseWriteBound(1);
constexpr std::chrono::milliseconds kCloseBound(5);

// What the stream shares with a close that runs after it is gone.
struct Shared {
  // A null clock falls back to the system clock.
  Shared(ConnectionPtr c, std::shared_ptr<continuous::Clock> clock)
      : tls(std::move(c)), clock(clock ? std::move(clock) : continuous::SystemClock()) {}
  ConnectionPtr tls;
  const std::shared_ptr<continuous::Clock> clock;
  std::atomic<bool> closed = false;
  // Touched on the executor only.
  bool write_closed = false;
  // True while Write has a message under way. Close then skips its frame, since those bytes could
  // land in the middle of a data frame.
  bool writing = false;
  std::mutex mu;
  // The write deadline last set by the owner, guarded by mu and kept so that SendClose can set it
  // again after its own bound.
  std::optional<TimePoint> owned;

  std::optional<TimePoint> Owned() {
    std::lock_guard lock(mu);
    return owned;
  }

  // One masked close frame with status 1000 and no reason, under a bound that may only shorten
  // the owner's write deadline. Sent by hand, because Beast's close waits for the peer's close
  // and swallows the messages before it, and reads must go on after CloseWrite.
  Task<base::Status> SendClose(std::chrono::nanoseconds bound) {
    // Set before the first suspension, so a Write or CloseWrite that comes in during the send
    // already sees it. It stays set if the send fails, and no second close frame is tried.
    write_closed = true;
    // 0x88 is a final frame with the close opcode, 0x82 the mask bit plus a payload length of 2.
    // Four mask bytes follow, then 0x03E8, which is 1000.
    std::array<uint8_t, 8> frame = {0x88, 0x82, 0, 0, 0, 0, 0x03, 0xE8};
    if (!base::SystemRandom().Fill(base::MutableByteSpan(frame).subspan(2, 4))) {
      co_return base::Fail(ErrTransportUnavailable);
    }
    // Payload byte i is XORed with mask byte i. With a mask starting A1 B2, the payload 03 E8 goes
    // out as A2 5A; the last two mask bytes are sent but not needed.
    frame[6] ^= frame[2];
    frame[7] ^= frame[3];
    // Read before the write because the bound is worked out against it, and set again afterwards
    // so that the short bound does not stay on the connection.
    std::optional<TimePoint> owner = Owned();
    auto bounded = SetDeadlineAfter(*tls, Deadlines::kWrite, *clock, bound, owner);
    base::IoResult r = co_await tls->Write(frame);
    if (bounded) *bounded = continuous::IoDeadline();
    (void)tls->SetWriteDeadline(owner);
    if (r.err) co_return base::Fail(*r.err);
    co_return base::Ok();
  }
};

class WebSocketStream final : public Connection {
 public:
  WebSocketStream(ConnectionPtr tls, std::shared_ptr<continuous::Clock> clock)
      : shared_(std::make_shared<Shared>(std::move(tls), std::move(clock))),
        ws_(AsioStream(*shared_->tls)) {}
  // A stream dropped without Close still says goodbye; the close outlives it.
  ~WebSocketStream() override { (void)Close(); }

  Task<bool> Handshake(const base::Context& ctx, const std::string& authority,
                       const std::string& path, const std::string& subprotocol) {
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = kHandshakeTimeout;
    // An established stream may stay silent for as long as its user likes: Beast neither times it
    // out nor pings the peer.
    timeout.idle_timeout = websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
    ws_.set_option(websocket::stream_base::decorator([subprotocol](websocket::request_type& req) {
      req.set(http::field::sec_websocket_protocol, subprotocol);
    }));
    websocket::permessage_deflate no_compression;
    no_compression.client_enable = false;
    ws_.set_option(no_compression);
    ws_.read_message_max(kMaxWebSocketMessage);
    ws_.write_buffer_bytes(4096);
    // Without automatic fragmentation each async_write sends its message as a single frame.
    ws_.auto_fragment(false);
    ws_.binary(true);

    // While this subscription lives, the end of ctx closes the TLS connection and so fails the
    // handshake. Reset drops it, so a context that ends later leaves the stream alone; ctx is
    // checked once more below in case it ended just before.
    base::Subscription ended = CloseWhenDone(ctx, *shared_->tls);
    websocket::response_type response;
    auto [ec] = co_await ws_.async_handshake(response, authority, path, kAwait);
    ended.Reset();
    co_return !ec && !ctx.Done() && response[http::field::sec_websocket_protocol] == subprotocol &&
        response[http::field::sec_websocket_extensions].empty();
  }

  Executor executor() override { return shared_->tls->executor(); }

  // Ends a stream that never became one: no close frame.
  base::Status CloseBeneath() {
    // Setting closed first makes the destructor's Close return at once, so no close frame follows.
    shared_->closed = true;
    return shared_->tls->Close();
  }

  Task<base::IoResult> Read(base::MutableByteSpan out) override {
    if (out.empty()) co_return base::IoResult{};
    for (;;) {
      if (shared_->closed) co_return base::IoResult{0, ErrClosed};
      // Noted before the read, which changes in_message_. The text check is needed only at the
      // first piece of a message, as one message has one type.
      const bool starting = !in_message_;
      auto [ec, n] = co_await ws_.async_read_some(asio::buffer(out.data(), out.size()), kAwait);
      if (ec) {
        in_message_ = false;
        co_return base::IoResult{static_cast<int64_t>(n), ErrorOf(ec)};
      }
      in_message_ = !ws_.is_message_done();
      if (starting && ws_.got_text()) {
        (void)Close();
        co_return base::IoResult{0, ErrTransportUnavailable};
      }
      // A read of no bytes without an error, such as an empty message, goes round again, so the
      // caller does not get a zero count that looks like a result.
      if (n > 0) co_return base::IoResult{static_cast<int64_t>(n)};
    }
  }

  Task<base::IoResult> Write(base::ByteSpan data) override {
    if (shared_->closed || shared_->write_closed) co_return base::IoResult{0, ErrClosed};
    int64_t sent = 0;
    shared_->writing = true;
    while (!data.empty()) {
      // A write of 150000 bytes goes out as messages of 65536, 65536 and 18928 bytes. On an error
      // the count covers only the messages sent whole; empty data sends nothing.
      size_t n = std::min(data.size(), kMaxWebSocketMessage);
      auto [ec, wrote] = co_await ws_.async_write(asio::buffer(data.data(), n), kAwait);
      if (ec) {
        shared_->writing = false;
        co_return base::IoResult{sent, ErrorOf(ec)};
      }
      sent += static_cast<int64_t>(n);
      data = data.subspan(n);
    }
    shared_->writing = false;
    co_return base::IoResult{sent};
  }

  Task<base::Status> CloseWrite() override {
    if (shared_->closed) co_return base::Fail(ErrClosed);
    if (shared_->write_closed) co_return base::Ok();
    co_return co_await shared_->SendClose(kCloseWriteBound);
  }

  base::Status Close() override {
    // The exchange lets exactly one caller start the closing coroutine. Close itself does not wait
    // for it, so its result says nothing about the frame or the TLS connection.
    if (shared_->closed.exchange(true)) return base::Ok();
    asio::co_spawn(
        executor(),
        [shared = shared_]() -> Task<void> {
          if (!shared->write_closed && !shared->writing) {
            (void)co_await shared->SendClose(kCloseBound);
          }
          (void)shared->tls->Close();
        },
        asio::detached);
    return base::Ok();
  }

  std::optional<Address> LocalAddress() override { return shared_->tls->LocalAddress(); }
  std::optional<Address> RemoteAddress() override { return shared_->tls->RemoteAddress(); }
  base::Status SetReadDeadline(std::optional<TimePoint> deadline) override {
    return shared_->tls->SetReadDeadline(deadline);
  }
  base::Status SetWriteDeadline(std::optional<TimePoint> deadline) override {
    std::lock_guard lock(shared_->mu);
    shared_->owned = deadline;
    return shared_->tls->SetWriteDeadline(deadline);
  }

 private:
  // The order matters. After a local close, pending operations fail with various codes that all
  // mean ErrClosed. The peer's close frame is an end of stream. For the transport codes listed,
  // the error kept by the lower layer is preferred because it names the actual cause.
  std::optional<base::Error> ErrorOf(const boost::system::error_code& ec) {
    if (shared_->closed) return ErrClosed;
    if (ec == websocket::error::closed) return base::ErrEOF;
    if (const auto& below = ws_.next_layer().last_error();
        below && (ec == asio::error::eof || ec == asio::error::timed_out ||
                  ec == asio::error::operation_aborted || ec == asio::error::connection_reset)) {
      return *below;
    }
    return base::Error("websocket: " + ec.message());
  }

  // Must stay declared before ws_, whose initializer reads the TLS connection through it.
  std::shared_ptr<Shared> shared_;
  websocket::stream<AsioStream> ws_;
  bool in_message_ = false;
};

}  // namespace

std::optional<TimePoint> EffectiveWriteDeadline(std::optional<TimePoint> owned,
                                                std::optional<TimePoint> library) {
  // With the owner at 10 s, a library bound of 12 s gives 10 and one of 7 s gives 7. If only one
  // is set it is returned, and with neither there is no deadline.
  if (owned && (!library || *library > *owned)) return owned;
  return library;
}

Task<base::Result<ConnectionPtr>> DialWebSocket(const base::Context& ctx, ConnectionPtr tls,
                                                const std::string& authority,
                                                const std::string& path,
                                                const std::string& subprotocol,
                                                std::shared_ptr<continuous::Clock> clock) {
  if (!tls) co_return base::Fail(ErrTransportUnavailable);
  if (authority.empty() || ctx.Done()) {
    (void)tls->Close();
    co_return base::Fail(ErrTransportUnavailable);
  }
  // From here the stream owns the TLS connection, so a failure has to close it through the stream.
  auto stream = std::make_unique<WebSocketStream>(std::move(tls), std::move(clock));
  if (!co_await stream->Handshake(ctx, authority, path, subprotocol)) {
    (void)stream->CloseBeneath();
    co_return base::Fail(ErrTransportUnavailable);
  }
  co_return ConnectionPtr(std::move(stream));
}

}  // namespace cspcarrier
