/*
 * Sends one HTTP POST that sets the hub's damage switch and turns the outcome into a status. The
 * address is taken apart and the token checked before any socket exists, so bad input fails
 * without network traffic. The calling thread then queues a chain of asynchronous steps, has a
 * second thread run them and waits on the given clock for the exchange's signal. It joins that
 * thread before it reads the error code or the response, which is why neither needs a lock.
 */
#include "stream-tools/cmd/control/lab_damage.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <thread>

#include "base/host_port.h"
#include "base/jsonrecord/record.h"
#include "stream-tools/cmd/control/format.h"

namespace control {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kHubTimeout = std::chrono::seconds(3);
constexpr const char* kUnreachable = "Labor-Signalisierung nicht erreichbar";

// The body of the hub's damage switch.
struct DamageSwitch {
  bool enabled = false;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("enabled", &DamageSwitch::enabled)};
};

struct HubTarget {
  std::string host;  // as the Host header names it
  std::string address;
  std::string port;
  std::string path;
};

base::Result<HubTarget> ParseTarget(const std::string& url) {
  auto refused = [&] { return base::Fail("lab hub request: unusable address " + url); };
  const std::string scheme = "http://";
  if (url.compare(0, scheme.size(), scheme) != 0) return refused();
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  HubTarget t;
  t.host = rest.substr(0, slash);
  t.path = slash == std::string::npos ? "/" : rest.substr(slash);
  if (t.host.find('@') != std::string::npos) return refused();
  auto authority = base::SplitHostPort(t.host, 80);
  if (!authority || authority->host.empty()) return refused();
  t.address = authority->host;
  t.port = std::to_string(authority->port);
  // Blanks and control bytes would break the request line or the Host header; the unsigned cast
  // keeps bytes from 0x80 up from counting as negative.
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return refused();
  }
  return t;
}

// One exchange on an I/O thread of its own, so that the caller can give up after the time-out
// on its own clock and then end the exchange.
struct Exchange {
  // Declared first because the resolver and the stream are built on it and must be destroyed
  // before it.
  asio::io_context io;
  tcp::resolver resolver{io};
  beast::tcp_stream stream{io};
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::response_parser<http::empty_body> response;
  beast::error_code ec;
  Signal done;

  void Finish(beast::error_code e) {
    ec = e;
    done.Fire();
  }
  // Each step starts in the handler of the one before; the first error, or the header's arrival,
  // ends the chain in Finish.
  void Run(const HubTarget& target) {
    resolver.async_resolve(target.address, target.port, [this](beast::error_code e, auto found) {
      if (e) return Finish(e);
      stream.async_connect(found, [this](beast::error_code e, const auto&) {
        if (e) return Finish(e);
        http::async_write(stream, request, [this](beast::error_code e, size_t) {
          if (e) return Finish(e);
          // Only the status matters; the body is never read.
          http::async_read_header(stream, buffer, response,
                                  [this](beast::error_code e, size_t) { Finish(e); });
        });
      });
    });
  }
};

}  // namespace

base::Status PostLabDamageChoice(const std::string& server, const std::string& token, bool enabled,
                                 continuous::Clock& clock) {
  TW_ASSIGN_OR_RETURN(HubTarget target, ParseTarget(server + "/api/lab-damage"));
  // A token that would end its header line or start another is refused, not sent.
  for (char c : token) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return base::Fail("lab hub request: the lab token is not a valid header value");
    }
  }
  auto exchange = std::make_unique<Exchange>();
  auto& request = exchange->request;
  request.method(http::verb::post);
  request.target(target.path);
  request.version(11);
  request.set(http::field::host, target.host);
  request.set("X-Lab-Token", token);
  request.set(http::field::content_type, "application/json");
  request.body() = jsonrecord::Write(DamageSwitch{enabled});
  request.prepare_payload();
  exchange->Run(target);
  // Started after Run, since run() returns at once when the context has no work.
  std::thread io([&exchange] { exchange->io.run(); });
  if (!WaitFor(clock, exchange->done, kHubTimeout)) {
    // Resolver and socket may not be used from two threads at once, so the I/O thread itself
    // closes them; a pending connect, write or read then fails into Finish.
    asio::post(exchange->io, [&exchange] {
      exchange->resolver.cancel();
      beast::error_code ignored;
      exchange->stream.socket().close(ignored);
    });
  }
  io.join();
  if (!exchange->done.Fired() || exchange->ec) return base::Fail(kUnreachable);
  unsigned status = exchange->response.get().result_int();
  if (status != 204) return base::Fail(Format("Labor-Schalter nicht verfügbar (HTTP %u)", status));
  return base::Ok();
}

}  // namespace control
