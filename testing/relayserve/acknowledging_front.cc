/*
 * Accepts loopback connections, opens one to the upstream relay for each, and rewrites the relay's
 * first answer line on its way back. The client's first line goes out before the answer is
 * awaited; after that, two Pump loops carry the rest until both directions have ended. Connections
 * borrow the State through a raw pointer, so it must outlive the server.
 */
#include "testing/relayserve/acknowledging_front.h"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/tcp_server.h"

namespace relayserve {

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// Copies until a read or write fails, end of stream included, then shuts down just the sending
// side of `to`, so the opposite direction can still finish.
asio::awaitable<void> Pump(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  std::array<char, 16384> buffer;
  boost::system::error_code ec;
  while (true) {
    const size_t n = co_await from.async_read_some(asio::buffer(buffer),
                                                   asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    co_await asio::async_write(to, asio::buffer(buffer.data(), n),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
  }
  to.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
}

}  // namespace

struct AcknowledgingFront::State {
  asio::ip::tcp::endpoint upstream;
  std::string claim;
};

AcknowledgingFront::AcknowledgingFront(std::string host, uint16_t port, std::string claim)
    : state_(std::make_unique<State>(
          State{asio::ip::tcp::endpoint(asio::ip::make_address(host), port), std::move(claim)})) {
  auto server = base::TcpServer::ListenLoopback({});
  if (!server) return;
  server_ = std::move(*server);
  server_->Start([state = state_.get()](asio::ip::tcp::socket& socket,
                                        base::Context) -> asio::awaitable<void> {
    asio::ip::tcp::socket relay(socket.get_executor());
    co_await relay.async_connect(state->upstream, asio::use_awaitable);
    asio::streambuf from_link;
    co_await asio::async_read_until(socket, from_link, '\n', asio::use_awaitable);
    // The read may have gone past the newline, so the whole buffer is sent, not just the line.
    co_await asio::async_write(relay, from_link.data(), asio::use_awaitable);
    asio::streambuf from_relay;
    const size_t n = co_await asio::async_read_until(relay, from_relay, '\n', asio::use_awaitable);
    std::string line(asio::buffers_begin(from_relay.data()),
                     asio::buffers_begin(from_relay.data()) + n);
    // n counts up to and including the newline. What stays behind are later relay bytes that Pump
    // would not see, so they are written separately after the line.
    from_relay.consume(n);
    // With the claim "c", "OK\n" becomes "OK c\n". "OK h\n" has exactly one space, and size() - 1
    // is the index of its newline, so it becomes "OK h c\n".
    if (line == "OK\n") {
      line = "OK " + state->claim + "\n";
    } else if (line.starts_with("OK ") && std::count(line.begin(), line.end(), ' ') == 1) {
      line.insert(line.size() - 1, " " + state->claim);
    }
    co_await asio::async_write(socket, asio::buffer(line), asio::use_awaitable);
    co_await asio::async_write(socket, from_relay.data(), asio::use_awaitable);
    co_await (Pump(socket, relay) && Pump(relay, socket));
  });
}

// The server first: its connections still use the state.
AcknowledgingFront::~AcknowledgingFront() { server_.reset(); }

std::string AcknowledgingFront::Address() const { return server_ ? server_->address() : ""; }

}  // namespace relayserve
