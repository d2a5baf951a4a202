/*
 * Opens a TCP connection whose local end is bound to a chosen address, reporting every failed step
 * as the same transport error.
 */
#include "testing/companion/program/source_dialer.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/asio_context.h"

namespace labcompanion {

namespace asio = boost::asio;

cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> SourceDialer::Dial(
    const base::Context& ctx, const cspcarrier::Address& address) {
  if (ctx.Done()) co_return base::Fail(cspcarrier::ErrTransportUnavailable);
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code ec;
  (void)socket.open(address.protocol(), ec);
  // Binding has to precede the connect, which would otherwise let the system pick the source
  // address. Port 0 leaves the port to the system.
  if (!ec) (void)socket.bind(asio::ip::tcp::endpoint(source_, 0), ec);
  if (ec) co_return base::Fail(cspcarrier::ErrTransportUnavailable);
  auto [connected] = co_await base::UnderContext(
      ctx, [&](auto token) { return socket.async_connect(address, token); });
  // This holds the connect's error code, so a true value means failure.
  if (connected) co_return base::Fail(cspcarrier::ErrTransportUnavailable);
  co_return cspcarrier::WrapTcp(std::move(socket));
}

}  // namespace labcompanion
