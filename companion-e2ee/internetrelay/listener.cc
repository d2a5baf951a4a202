#include "companion-e2ee/internetrelay/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace internetrelay {

namespace asio = boost::asio;

base::Result<std::unique_ptr<Listener>> Listener::Listen(std::string_view address,
                                                         bool allow_non_loopback) {
  if (address.find('\0') != std::string_view::npos) return base::Fail("listen address rejected");
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return base::Fail("listen address rejected");
  std::string host(address.substr(0, colon));
  const std::string port_text(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  boost::system::error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) return base::Fail("listen address rejected");
  if (!ip.is_loopback() && !allow_non_loopback) return base::Fail("listen address not loopback");
  char* end = nullptr;
  const unsigned long port = std::strtoul(port_text.c_str(), &end, 10);
  if (port_text.empty() || *end != '\0' || port > 65535) {
    return base::Fail("listen address rejected");
  }
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  const asio::ip::tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::Fail("listen tcp " + std::string(address) + ": " + ec.message());
  const asio::ip::tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return base::Fail("listen tcp " + std::string(address) + ": " + ec.message());
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about a literal put in front.
  std::string shown;
  if (ip.is_v6()) shown += '[';
  shown += ip.to_string();
  if (ip.is_v6()) shown += ']';
  shown += ':';
  shown += std::to_string(bound.port());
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
