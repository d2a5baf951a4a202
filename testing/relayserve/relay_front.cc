/*
 * Forwards each accepted connection to a relay and adds a release to the first answer line when
 * the client's first line was relay v1. The connection coroutine connects upstream, passes on the
 * request line, handles the answer where needed and then leaves both directions to Pump. Its
 * socket steps report errors in ec, and a failed one ends the connection by returning.
 */
#include "testing/relayserve/relay_front.h"

#include <algorithm>
#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/host_port.h"
#include "companion-e2ee/internal/relaywire/wire.h"

namespace relayserve {
namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;

// n is the count async_read_until returned, newline included. After consume the buffer holds just
// the bytes that came behind the line, which the callers send on next.
std::string LineOf(asio::streambuf& buffer, size_t n) {
  std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
  buffer.consume(n);
  return line;
}

// Half-closes `to` when its loop ends, so an end of stream reaches the other side while the
// opposite direction goes on. The && that joins two pumps cancels one when the other throws;
// errors kept in ec do not trigger that.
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

std::string WithAcknowledgedRelease(const std::string& request, const std::string& answer,
                                    const std::string& release) {
  // The added space keeps a longer first word that merely begins with kRelayV1 from matching.
  if (!request.starts_with(std::string(relaywire::kRelayV1) + " ")) return answer;
  if (answer == relaywire::kPlainAcknowledgement) return "OK " + release + "\n";
  // With the release "r", "OK h\n" has one space, so it loses its newline and becomes "OK h r\n".
  // An answer with a further field has more spaces and passes unchanged.
  if (answer.starts_with("OK ") && answer.ends_with('\n') &&
      std::count(answer.begin(), answer.end(), ' ') == 1) {
    return answer.substr(0, answer.size() - 1) + " " + release + "\n";
  }
  return answer;
}

base::Result<std::unique_ptr<RelayFront>> RelayFront::Start(const std::string& listen,
                                                            const std::string& relay,
                                                            std::string acknowledged_release,
                                                            std::function<void()> accepted) {
  TW_ASSIGN_OR_RETURN(base::HostPort upstream, base::SplitHostPort(relay));
  // The relay's host must be a literal IP address: make_address looks up no names and throws on
  // anything else.
  const asio::ip::tcp::endpoint to(asio::ip::make_address(upstream.host), upstream.port);
  std::unique_ptr<RelayFront> front(new RelayFront());
  base::TcpServer::Settings settings;
  if (accepted) {
    // Returns Ok whatever the hook does, so `accepted` can observe a connection but has no result
    // with which to refuse it.
    settings.admit = [accepted = std::move(accepted)](const base::TcpServer::Peer&) {
      accepted();
      return base::Ok();
    };
  }
  TW_ASSIGN_OR_RETURN(front->server_, base::TcpServer::Listen(listen, settings));
  front->server_->Start([to, release = std::move(acknowledged_release)](
                            asio::ip::tcp::socket& link,
                            base::Context ctx) -> asio::awaitable<void> {
    asio::ip::tcp::socket relay_socket(link.get_executor());
    // A registration that still waits at the relay ends with the front. The close runs on the
    // connection's own executor, and only while this coroutine still holds the sockets.
    auto alive = std::make_shared<bool>(true);
    // Locals are destroyed in reverse order, so this clears the flag before relay_socket goes,
    // whichever way the coroutine ends. The posted close holds both sockets by reference and must
    // find the flag false from then on.
    struct Ended {
      std::shared_ptr<bool> alive;
      ~Ended() { *alive = false; }
    } ended{alive};
    base::Subscription closing = ctx.OnDone([&link, &relay_socket, alive] {
      asio::post(link.get_executor(), [&link, &relay_socket, alive] {
        if (!*alive) return;
        boost::system::error_code ignored;
        // Operations pending on the sockets then complete with an error, which takes the coroutine
        // out through its next ec check or out of Pump.
        link.close(ignored);
        relay_socket.close(ignored);
      });
    });
    boost::system::error_code ec;
    co_await relay_socket.async_connect(to, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    // The size limit bounds the wait for a newline: a client that fills the buffer without one
    // makes the read fail, and the connection ends.
    asio::streambuf from_link(relaywire::kMaxLineBytes);
    const size_t asked = co_await asio::async_read_until(
        link, from_link, '\n', asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    const std::string request = LineOf(from_link, asked);
    co_await asio::async_write(relay_socket, asio::buffer(request),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) {
      // Bytes read behind the request line go out before an answer is awaited. Pump reads from the
      // socket alone and would lose them.
      co_await asio::async_write(relay_socket, from_link.data(),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    if (ec) co_return;
    // Relay v2 and everything else go on at once; only relay v1 waits for its answer here, which
    // comes before anything else the relay sends.
    if (request.starts_with(std::string(relaywire::kRelayV1) + " ")) {
      asio::streambuf from_relay(relaywire::kMaxLineBytes);
      const size_t n = co_await asio::async_read_until(
          relay_socket, from_relay, '\n', asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      const std::string answer = WithAcknowledgedRelease(request, LineOf(from_relay, n), release);
      co_await asio::async_write(link, asio::buffer(answer),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (!ec) {
        co_await asio::async_write(link, from_relay.data(),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      if (ec) co_return;
    }
    co_await (Pump(link, relay_socket) && Pump(relay_socket, link));
  });
  return front;
}

RelayFront::~RelayFront() = default;

}  // namespace relayserve
