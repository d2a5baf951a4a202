// The update policy's GET: one TLS connection per check, closed after the answer, because the
// policy is fetched a few times a day and a kept connection would only be one more thing to end.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspcarrier/dialing.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/cspcarrier/tls.h"
#include "companion-e2ee/cspupdatepolicy/check.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace cspupdatepolicy {

namespace {

namespace http = boost::beast::http;
using cspcarrier::ConnectionPtr;
using cspcarrier::Task;

// Makes each awaited operation return its error code as the first tuple element instead of
// throwing, so failures are handled by plain checks.
constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);
constexpr uint32_t kMaxHeaderBytes = 8192;

struct Target {
  std::string host;       // as TLS checks it: a DNS name or an IP literal without brackets
  std::string authority;  // the Host header
  uint16_t port = 443;
  std::string path;       // the request target
};

// Splits the URL into what each layer needs, or gives nothing for a URL that is not absolute https
// with a host and no user info.
std::optional<Target> TargetOf(const std::string& url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->scheme() != "https" || parsed->host().empty() ||
      parsed->has_userinfo()) {
    return std::nullopt;
  }
  Target target;
  target.host = parsed->host_address();
  target.authority = parsed->encoded_host_and_port();
  if (parsed->has_port()) {
    // port_number() also gives 0 for a port that is empty or above 65535, so those URLs are
    // refused rather than sent to the default port.
    if (parsed->port_number() == 0) return std::nullopt;
    target.port = parsed->port_number();
  }
  target.path = parsed->encoded_target();
  // A request target must start with a slash: an empty one becomes "/", and "?x=1" becomes
  // "/?x=1".
  if (target.path.empty() || target.path.front() != '/') target.path.insert(0, "/");
  return target;
}

// Keeps only the clock, the wall clock and the bound between calls; each Get opens and closes its
// own connection. A null clock means the system clock, while a null `wall` makes Get refuse, since
// certificates could not be dated.
class HTTPSClient final : public HTTPClient {
 public:
  HTTPSClient(std::shared_ptr<continuous::Clock> clock, continuous::WallClock* wall,
              std::chrono::nanoseconds bound)
      : clock_(clock ? std::move(clock) : continuous::SystemClock()), wall_(wall), bound_(bound) {}

  base::Result<HTTPAnswer> Get(const base::Context& ctx, const std::string& url,
                               std::string_view accept, size_t body_limit) override {
    std::optional<Target> target = TargetOf(url);
    if (!target || wall_ == nullptr) return base::Fail(ErrURL);
    // One deadline covers lookup, dialing, TLS and the exchange together, so a slow early step
    // leaves less time for the later ones.
    auto [bounded, cancel] = continuous::WithTimeout(*clock_, ctx, bound_);
    base::Result<HTTPAnswer> answer =
        cspcarrier::RunBlocking(exchange(bounded, *target, std::string(accept), body_limit));
    cancel();
    return answer;
  }

 private:
  // Resolves, dials and secures in turn. The references stay valid because exchange, which awaits
  // this, holds both objects in its own frame.
  Task<base::Result<ConnectionPtr>> connect(const base::Context& ctx, const Target& target) {
    base::Result<std::vector<cspcarrier::IPAddress>> found =
        co_await cspcarrier::SystemResolver().LookupIP(ctx, target.host);
    if (!found) co_return base::Fail(cspcarrier::ErrTransportUnavailable);
    // The filter admits every address, and only the first of the sorted list is dialed.
    std::optional<std::vector<cspcarrier::IPAddress>> addresses =
        cspcarrier::SortedAllowedAddresses(*found, [](const cspcarrier::IPAddress&) { return true; });
    if (!addresses) co_return base::Fail(cspcarrier::ErrTransportUnavailable);
    base::Result<ConnectionPtr> tcp = co_await cspcarrier::DialTcp(
        ctx, cspcarrier::ToAddress(addresses->front(), target.port));
    if (!tcp) co_return tcp;
    // The certificate is checked against the host from the URL, not against the address it
    // resolved to.
    co_return co_await cspcarrier::Secure(ctx, std::move(*tcp), target.host, wall_);
  }

  // Takes its arguments by value, so they live in the coroutine's frame for as long as it is
  // suspended.
  Task<base::Result<HTTPAnswer>> exchange(base::Context ctx, Target target, std::string accept,
                                          size_t body_limit) {
    base::Result<ConnectionPtr> connection = co_await connect(ctx, target);
    if (!connection) co_return base::Fail(connection.error());
    // roundTrip gets no context, so closing the connection when `ctx` ends is what stops a read or
    // write that is still waiting.
    base::Subscription ended = cspcarrier::CloseWhenDone(ctx, **connection);
    cspcarrier::AsioStream stream(**connection);
    base::Result<HTTPAnswer> answer = co_await roundTrip(stream, target, accept, body_limit);
    // The subscription refers to the connection, so it is dropped before the connection is closed
    // and released.
    ended.Reset();
    (void)(*connection)->Close();
    co_return answer;
  }

  // Sends the request, then reads the header and the body separately, so that the status is known
  // before any body is asked for.
  static Task<base::Result<HTTPAnswer>> roundTrip(cspcarrier::AsioStream& stream,
                                                  const Target& target, const std::string& accept,
                                                  size_t body_limit) {
    http::request<http::empty_body> request{http::verb::get, target.path, 11};
    request.set(http::field::host, target.authority);
    request.set(http::field::accept, accept);
    request.set(http::field::connection, "close");
    auto [wrote, written] = co_await http::async_write(stream, request, kAwait);
    if (wrote) co_return base::Fail(cspcarrier::ErrTransportUnavailable);

    boost::beast::flat_buffer buffer;
    http::response_parser<http::vector_body<uint8_t>> parser;
    parser.header_limit(kMaxHeaderBytes);
    // A longer body makes the read fail, which ends up in body_failed. With Check's limit of
    // kMaxEnvelopeBytes + 1, a body of exactly that size arrives whole and is refused there by its
    // size.
    parser.body_limit(body_limit);
    auto [header_failed, n] = co_await http::async_read_header(stream, buffer, parser, kAwait);
    if (header_failed) co_return base::Fail(cspcarrier::ErrTransportUnavailable);
    HTTPAnswer answer{.status = static_cast<int>(parser.get().result_int())};
    // Any other status returns with an empty body; what the server still sends is dropped with the
    // connection.
    if (answer.status != 200) co_return answer;
    auto [body_failed, m] = co_await http::async_read(stream, buffer, parser, kAwait);
    std::vector<uint8_t>& body = parser.get().body();
    answer.body_failed = static_cast<bool>(body_failed);
    // A partial body is not handed on, so with body_failed set the answer's body is empty.
    if (!answer.body_failed) answer.body.assign(body.begin(), body.end());
    // The parser's buffer is an ordinary vector, so it is wiped once its bytes have been copied
    // into the SecureBytes.
    base::Wipe(body);
    co_return answer;
  }

  const std::shared_ptr<continuous::Clock> clock_;
  continuous::WallClock* const wall_;
  const std::chrono::nanoseconds bound_;
};

}  // namespace

std::unique_ptr<HTTPClient> NewHTTPSClient(std::shared_ptr<continuous::Clock> clock,
                                           continuous::WallClock* wall,
                                           std::chrono::nanoseconds bound) {
  return std::make_unique<HTTPSClient>(std::move(clock), wall, bound);
}

}  // namespace cspupdatepolicy
