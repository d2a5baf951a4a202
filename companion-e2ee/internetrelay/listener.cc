/*
 * Opens a listening TCP socket through Asio, then keeps only its bare descriptor, so the acceptor
 * and its io_context end with Listen and closing rests with the Listener. Close does its work
 * once, whether called directly, by the destructor or both.
 */
#include "companion-e2ee/internetrelay/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/host_port.h"

namespace internetrelay {

namespace asio = boost::asio;

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address,
                                                         bool allow_non_loopback) {
  auto split = base::SplitHostPort(address);
  if (!split) return base::Fail("listen address rejected");
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(split->host, ec);
  if (ec) return base::Fail("listen address rejected");
  if (!ip.is_loopback() && !allow_non_loopback) return base::Fail("listen address not loopback");
  // This io_context is not run: the calls below are synchronous and report through ec, and the
  // first failure skips the steps after it.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  const asio::ip::tcp::endpoint endpoint(ip, split->port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("listen tcp " + std::string(address) + ": " + ec.message());
  // With port 0 the port is known only after bind, so the shown address takes it from here.
  const asio::ip::tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return base::Fail("listen tcp " + std::string(address) + ": " + ec.message());
  std::string shown = base::JoinHostPort(ip.to_string(), bound.port());
  // Without release the acceptor's destructor would close the descriptor on return.
  const int fd = acceptor.release(ec);
  if (ec) return base::Fail("listen tcp " + std::string(address) + ": " + ec.message());
  return std::unique_ptr<Listener>(new Listener(fd, std::move(shown), ip.is_v6()));
}

Listener::~Listener() { Close(); }

void Listener::Close() {
  if (closed_.exchange(true)) return;
  // Shutting the socket down ends accepts that wait on any descriptor of it, the server's too.
  ::shutdown(fd_, SHUT_RDWR);
  ::close(fd_);
}

}  // namespace internetrelay
