#include "companion-e2ee/cspcarrier/connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <boost/asio/append.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <utility>

#include "base/asio_context.h"
#include "companion-e2ee/cspcarrier/gathered_write.h"

namespace cspcarrier {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

base::Status Connection::SetDeadline(std::optional<TimePoint> deadline) {
  auto read = SetReadDeadline(deadline);
  auto write = SetWriteDeadline(deadline);
  if (!read) return read;
  return write;
}

base::Subscription CloseWhenDone(const base::Context& ctx, Connection& connection) {
  return ctx.OnDone([&connection] { (void)connection.Close(); });
}

Task<base::Status> ReadFull(Connection& connection, base::MutableByteSpan out) {
  size_t done = 0;
  while (done < out.size()) {
    base::IoResult r = co_await connection.Read(out.subspan(done));
    if (r.count < 0 || static_cast<size_t>(r.count) > out.size() - done) {
      co_return base::Fail(base::ErrNoProgress);
    }
    done += static_cast<size_t>(r.count);
    if (done == out.size()) break;
    if (r.err) {
      if (base::Is(*r.err, base::ErrEOF)) {
        co_return base::Fail(done == 0 ? base::ErrEOF : base::ErrUnexpectedEOF);
      }
      co_return base::Fail(*r.err);
    }
    if (r.count == 0) co_return base::Fail(base::ErrNoProgress);
  }
  co_return base::Ok();
}

namespace {

// The operating system's TCP connection. The socket is shared with posted closes, which may run
// after the connection object is gone.
class TcpConnection final : public Connection {
 public:
  explicit TcpConnection(tcp::socket socket) : state_(std::make_shared<State>(std::move(socket))) {}
  ~TcpConnection() override {
    boost::system::error_code ignored;
    state_->socket.close(ignored);
  }

  Executor executor() override { return state_->executor; }

  Task<base::IoResult> Read(base::MutableByteSpan out) override {
    if (out.empty()) co_return base::IoResult{};
    if (state_->closed) co_return base::IoResult{0, ErrClosed};
    std::optional<TimePoint> deadline = Deadline(read_deadline_);
    auto [ctx, cancel] = DeadlineContext(deadline);
    if (ctx.Done()) co_return base::IoResult{0, ErrTimeout};
    auto state = state_;
    auto [ec, n] = co_await base::UnderContext(ctx, [&](auto token) {
      return state->socket.async_read_some(asio::buffer(out.data(), out.size()), token);
    });
    cancel();
    co_return base::IoResult{static_cast<int64_t>(n), ErrorOf(ec, "read tcp")};
  }

  Task<base::IoResult> Write(base::ByteSpan data) override {
    co_return co_await WriteBoth(data, base::ByteSpan());
  }

  // `head` and then `body` in one gathered write.
  Task<base::IoResult> WriteBoth(base::ByteSpan head, base::ByteSpan body) {
    if (state_->closed || state_->write_closed) co_return base::IoResult{0, ErrClosed};
    if (head.empty() && body.empty()) co_return base::IoResult{};
    std::optional<TimePoint> deadline = Deadline(write_deadline_);
    auto [ctx, cancel] = DeadlineContext(deadline);
    if (ctx.Done()) co_return base::IoResult{0, ErrTimeout};
    auto state = state_;
    const std::array<asio::const_buffer, 2> buffers = {asio::buffer(head.data(), head.size()),
                                                       asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await base::UnderContext(
        ctx, [&](auto token) { return asio::async_write(state->socket, buffers, token); });
    cancel();
    co_return base::IoResult{static_cast<int64_t>(n), ErrorOf(ec, "write tcp")};
  }

  Task<base::Status> CloseWrite() override {
    if (state_->closed) co_return base::Fail(ErrClosed);
    if (state_->write_closed.exchange(true)) co_return base::Ok();
    boost::system::error_code ec;
    state_->socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return base::Fail(base::Error("shutdown tcp: " + ec.message()));
    co_return base::Ok();
  }

  base::Status Close() override {
    if (state_->closed.exchange(true)) return base::Ok();
    asio::post(state_->executor, [state = state_] {
      boost::system::error_code ignored;
      state->socket.close(ignored);
    });
    return base::Ok();
  }

  std::optional<Address> LocalAddress() override { return local_; }
  std::optional<Address> RemoteAddress() override { return remote_; }

  base::Status SetReadDeadline(std::optional<TimePoint> deadline) override {
    std::lock_guard lock(mu_);
    read_deadline_ = deadline;
    return base::Ok();
  }
  base::Status SetWriteDeadline(std::optional<TimePoint> deadline) override {
    std::lock_guard lock(mu_);
    write_deadline_ = deadline;
    return base::Ok();
  }

  void RememberAddresses() {
    boost::system::error_code ec;
    if (auto local = state_->socket.local_endpoint(ec); !ec) local_ = local;
    if (auto remote = state_->socket.remote_endpoint(ec); !ec) remote_ = remote;
  }

 private:
  struct State {
    explicit State(tcp::socket s) : socket(std::move(s)), executor(socket.get_executor()) {}
    tcp::socket socket;
    Executor executor;
    std::atomic<bool> closed = false;
    std::atomic<bool> write_closed = false;
  };

  std::optional<TimePoint> Deadline(const std::optional<TimePoint>& which) {
    std::lock_guard lock(mu_);
    return which;
  }

  static std::pair<base::Context, base::CancelFunc> DeadlineContext(
      std::optional<TimePoint> deadline) {
    if (!deadline) return {base::Context::Background(), [] {}};
    return base::Context::WithDeadline(base::Context::Background(), *deadline);
  }

  std::optional<base::Error> ErrorOf(const boost::system::error_code& ec, const char* what) {
    if (!ec) return std::nullopt;
    if (ec == asio::error::eof) return base::ErrEOF;
    if (ec == asio::error::timed_out) return ErrTimeout;
    if (state_->closed) return ErrClosed;
    return base::Error(std::string(what) + ": " + ec.message());
  }

  std::shared_ptr<State> state_;
  std::mutex mu_;
  std::optional<TimePoint> read_deadline_;
  std::optional<TimePoint> write_deadline_;
  std::optional<Address> local_;
  std::optional<Address> remote_;
};

void SetKeepAlive(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::socket::keep_alive(true), ignored);
  int seconds = 30;
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof(seconds));
  setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof(seconds));
}

boost::system::error_code CodeOf(const base::Error& err) {
  if (base::Is(err, base::ErrEOF)) return asio::error::eof;
  if (base::Is(err, ErrTimeout)) return asio::error::timed_out;
  if (base::Is(err, ErrClosed)) return asio::error::operation_aborted;
  return asio::error::connection_reset;
}

}  // namespace

std::optional<Task<base::IoResult>> GatheredTcpWrite(Connection& connection, base::ByteSpan head,
                                                     base::ByteSpan body) {
  auto* tcp = dynamic_cast<TcpConnection*>(&connection);
  if (tcp == nullptr) return std::nullopt;
  return tcp->WriteBoth(head, body);
}

ConnectionPtr WrapTcp(tcp::socket socket) {
  SetKeepAlive(socket);
  auto connection = std::make_unique<TcpConnection>(std::move(socket));
  connection->RememberAddresses();
  return connection;
}

Task<base::Result<ConnectionPtr>> DialTcp(const base::Context& ctx, Address address) {
  if (ctx.Done()) co_return base::Fail(ErrTransportUnavailable);
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [ec] = co_await base::UnderContext(
      ctx, [&](auto token) { return socket.async_connect(address, token); });
  if (ec) co_return base::Fail(ErrTransportUnavailable);
  co_return WrapTcp(std::move(socket));
}

void AsioStream::StartRead(asio::mutable_buffer buffer,
                           asio::any_completion_handler<Signature> handler) {
  asio::co_spawn(
      connection_->executor(),
      [connection = connection_, last = last_error_, buffer,
       handler = std::move(handler)]() mutable -> Task<void> {
        base::IoResult r = co_await connection->Read(
            base::MutableByteSpan(static_cast<uint8_t*>(buffer.data()), buffer.size()));
        boost::system::error_code ec;
        if (r.err && r.count == 0) {
          *last = r.err;
          ec = CodeOf(*r.err);
        }
        // Posted, so that a connection that answers at once (an in-memory peer) cannot recurse
        // through the layer above until the stack runs out.
        asio::post(connection->executor(),
                   asio::append(std::move(handler), ec, static_cast<size_t>(r.count)));
      },
      asio::detached);
}

void AsioStream::StartWrite(asio::const_buffer buffer,
                            asio::any_completion_handler<Signature> handler) {
  asio::co_spawn(
      connection_->executor(),
      [connection = connection_, last = last_error_, buffer,
       handler = std::move(handler)]() mutable -> Task<void> {
        base::IoResult r = co_await connection->Write(
            base::ByteSpan(static_cast<const uint8_t*>(buffer.data()), buffer.size()));
        boost::system::error_code ec;
        if (r.err && r.count == 0) {
          *last = r.err;
          ec = CodeOf(*r.err);
        }
        // Posted, so that a connection that answers at once (an in-memory peer) cannot recurse
        // through the layer above until the stack runs out.
        asio::post(connection->executor(),
                   asio::append(std::move(handler), ec, static_cast<size_t>(r.count)));
      },
      asio::detached);
}

}  // namespace cspcarrier
