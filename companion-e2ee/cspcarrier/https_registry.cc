#include "companion-e2ee/cspcarrier/https_registry.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "companion-e2ee/cspcarrier/clock_deadline.h"
#include "companion-e2ee/cspcarrier/internal_await.h"

namespace cspcarrier {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using detail::kAwait;
constexpr std::chrono::seconds kHeaderWait(10);
constexpr size_t kMaxHeaderBytes = 8192;
constexpr std::string_view kOctetStream = "application/octet-stream";

class RegistryConnection final : public Connection {
 public:
  RegistryConnection(const base::Context& ctx, ConnectionPtr tls, std::string authority,
                     std::shared_ptr<continuous::Clock> clock)
      : ctx_(ctx),
        conn_(std::move(tls)),
        authority_(std::move(authority)),
        clock_(clock ? std::move(clock) : continuous::SystemClock()) {
    ended_ = CloseWhenDone(ctx_, *conn_);
  }
  ~RegistryConnection() override {
    ended_.Reset();
    (void)Close();
  }

  Executor executor() override { return conn_->executor(); }

  Task<base::IoResult> Write(base::ByteSpan data) override {
    std::lock_guard lock(mu_);
    if (closed_ || executed_ || request_.size() + data.size() > kMaxRegistryPostBody) {
      co_return base::IoResult{0, ErrTransportUnavailable};
    }
    request_.insert(request_.end(), data.begin(), data.end());
    co_return base::IoResult{static_cast<int64_t>(data.size())};
  }

  Task<base::IoResult> Read(base::MutableByteSpan out) override {
    if (out.empty()) co_return base::IoResult{};
    base::SecureBytes body;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return base::IoResult{0, ErrClosed};
      if (!executed_) {
        executed_ = true;
        body.swap(request_);
      }
    }
    if (!posted_) {
      posted_ = true;
      answered_ = co_await Post(body);
      std::lock_guard lock(mu_);
      if (closed_) co_return base::IoResult{0, ErrClosed};
    }
    if (!answered_) co_return base::IoResult{0, ErrTransportUnavailable};
    co_return co_await ReadBody(out);
  }

  Task<base::Status> CloseWrite() override { co_return base::Fail(ErrTransportUnavailable); }

  base::Status Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Ok();
      closed_ = true;
      base::Wipe(base::MutableByteSpan(request_));
      request_.clear();
    }
    return conn_->Close();
  }

  std::optional<Address> LocalAddress() override { return conn_->LocalAddress(); }
  std::optional<Address> RemoteAddress() override { return conn_->RemoteAddress(); }
  base::Status SetReadDeadline(std::optional<TimePoint> deadline) override {
    {
      std::lock_guard lock(mu_);
      read_deadline_ = deadline;
    }
    return conn_->SetReadDeadline(deadline);
  }
  base::Status SetWriteDeadline(std::optional<TimePoint> deadline) override {
    return conn_->SetWriteDeadline(deadline);
  }

 private:
  // Sends the request and reads the response's header; false for anything but the one answer
  // the exchange expects.
  Task<bool> Post(base::SecureBytes& body) {
    AsioStream stream(*conn_);
    http::request<http::vector_body<uint8_t>> request{http::verb::post, "/registry/", 11};
    request.set(http::field::host, authority_);
    request.set(http::field::content_type, kOctetStream);
    request.set(http::field::connection, "close");
    request.body().assign(body.begin(), body.end());
    request.prepare_payload();
    auto [wrote, n] = co_await http::async_write(stream, request, kAwait);
    base::Wipe(base::MutableByteSpan(request.body()));
    if (wrote) co_return false;

    // The wait for the header is bounded apart from the owner's read deadline, which it may only
    // shorten and which holds again for the body.
    std::optional<TimePoint> owner;
    {
      std::lock_guard lock(mu_);
      owner = read_deadline_;
    }
    auto header_bound = SetDeadlineAfter(*conn_, Deadlines::kRead, *clock_, kHeaderWait, owner);
    if (!header_bound) co_return false;
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    auto [read, m] = co_await http::async_read_header(stream, buffer_, *parser_, kAwait);
    *header_bound = continuous::IoDeadline();
    if (!conn_->SetReadDeadline(owner)) co_return false;
    if (read || !parser_->is_header_done()) co_return false;
    const auto& response = parser_->get();
    if (response.result_int() != 200 || parser_->chunked() ||
        parser_->content_length() != std::optional<uint64_t>(kRegistryReplyBody) ||
        response[http::field::content_type] != kOctetStream ||
        !response[http::field::content_encoding].empty()) {
      co_return false;
    }
    remaining_ = kRegistryReplyBody;
    co_return true;
  }

  Task<base::IoResult> ReadBody(base::MutableByteSpan out) {
    if (remaining_ == 0) co_return base::IoResult{0, base::ErrEOF};
    size_t want = std::min(out.size(), remaining_);
    if (buffer_.size() > 0) {
      size_t n = std::min(want, buffer_.size());
      asio::buffer_copy(asio::buffer(out.data(), n), buffer_.data());
      buffer_.consume(n);
      remaining_ -= n;
      co_return base::IoResult{static_cast<int64_t>(n)};
    }
    base::IoResult r = co_await conn_->Read(out.first(want));
    remaining_ -= static_cast<size_t>(std::max<int64_t>(r.count, 0));
    if (r.err && base::Is(*r.err, base::ErrEOF)) r.err = base::ErrUnexpectedEOF;
    co_return r;
  }

  base::Context ctx_;
  ConnectionPtr conn_;
  std::string authority_;
  base::Subscription ended_;

  std::mutex mu_;
  base::SecureBytes request_;
  bool executed_ = false;
  bool closed_ = false;
  std::optional<TimePoint> read_deadline_;

  // The reader's own state.
  bool posted_ = false;
  const std::shared_ptr<continuous::Clock> clock_;
  bool answered_ = false;
  beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::empty_body>> parser_;
  size_t remaining_ = 0;
};

}  // namespace

ConnectionPtr HTTPSRegistry(const base::Context& ctx, ConnectionPtr tls, std::string authority,
                            std::shared_ptr<continuous::Clock> clock) {
  return std::make_unique<RegistryConnection>(ctx, std::move(tls), std::move(authority),
                                              std::move(clock));
}

}  // namespace cspcarrier
