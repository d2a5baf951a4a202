#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/host_port.h"
#include "companion-e2ee/internetrelay/hooks.h"
#include "companion-e2ee/internetrelay/server_internal.h"

// Connections whose ClientHello names the relay's control name: handed to the control handler,
// or proxied byte for byte to the control upstream, the ClientHello records first.

namespace internetrelay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

awaitable<std::shared_ptr<Conn>> Server::dialControlProxy() {
  auto split = base::SplitHostPort(config_.ControlProxyAddress);
  if (!split) co_return nullptr;
  const auto strand = co_await asio::this_coro::executor;
  tcp::resolver resolver(strand);
  tcp::socket socket(strand);
  Alarm limit(clock_, [&resolver, &socket] {
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  limit.Arm(clock_->Now() + Ns(config_.HandshakeTimeout));
  auto [rec, endpoints] = co_await resolver.async_resolve(split->host, std::to_string(split->port),
                                                          asio::as_tuple(use_awaitable));
  if (rec || limit.Expired()) co_return nullptr;
  auto [cec, ignored] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(use_awaitable));
  if (cec || limit.Expired()) co_return nullptr;
  limit.Disarm();
  co_return std::make_shared<Conn>(std::move(socket), clock_);
}

awaitable<void> Server::ServeControl(std::shared_ptr<Conn> conn,
                                     std::shared_ptr<AdmissionSlot> slot, base::Bytes records) {
  if (control_connections_.fetch_add(1) >= config_.MaxControlConnections) {
    control_connections_.fetch_sub(1);
    co_return;
  }
  struct Release {
    std::atomic<int64_t>& count;
    ~Release() { count.fetch_sub(1); }
  } release{control_connections_};
  slot->Release();
  conn->SetReadDeadline(0);
  // The connection now replays what dispatch read, then whatever follows.
  conn->Unread(records);
  if (config_.ControlHandler) {
    (void)co_await config_.ControlHandler->HandleConnection(base::Context::Background(), conn);
    co_return;
  }
  if (config_.ControlProxyAddress.empty()) co_return;
  std::shared_ptr<Conn> upstream = co_await dialControlProxy();
  if (!upstream) co_return;
  auto to_upstream = [](std::shared_ptr<Conn> from, std::shared_ptr<Conn> to) -> awaitable<void> {
    base::Bytes buffer(kRawCopyBuffer);
    bool failed = false;
    for (;;) {
      auto n = co_await from->ReadSome(buffer);
      if (!n) {
        failed = !base::Is(n.error(), base::ErrEOF);
        break;
      }
      if (!co_await to->Write(base::ByteSpan(buffer).first(*n))) {
        failed = true;
        break;
      }
    }
    if (failed) {
      to->Close();
    } else {
      to->CloseWrite();
    }
  };
  auto from_upstream = [](std::shared_ptr<Conn> from, std::shared_ptr<Conn> to) -> awaitable<void> {
    base::Bytes buffer(kRawCopyBuffer);
    for (;;) {
      auto n = co_await from->ReadSome(buffer);
      if (!n || !co_await to->Write(base::ByteSpan(buffer).first(*n))) break;
    }
    to->Close();
    from->Close();
  };
  co_await (to_upstream(conn, upstream) && from_upstream(upstream, conn));
  upstream->Close();
}

}  // namespace internetrelay
