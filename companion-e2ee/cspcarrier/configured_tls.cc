#include "companion-e2ee/cspcarrier/configured_tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <optional>
#include <utility>

#include "companion-e2ee/cspcarrier/internal_await.h"

namespace cspcarrier {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {

using detail::kAwait;

class ConfiguredTlsConnection final : public ConfiguredTls {
 public:
  explicit ConfiguredTlsConnection(ConnectionPtr inner)
      : inner_(std::move(inner)), context_(ssl::context::tls_client) {}

  base::Status Setup(const Configure& configure) {
    stream_.emplace(AsioStream(*inner_), context_);
    return configure(context_.native_handle(), stream_->native_handle());
  }

  Task<base::Status> Handshake(const base::Context& ctx, const Check& check) {
    base::Subscription closing = CloseWhenDone(ctx, *inner_);
    auto [ec] = co_await stream_->async_handshake(ssl::stream_base::client, kAwait);
    closing.Reset();
    if (ec || ctx.Done()) co_return base::Fail(ErrTransportUnavailable);
    if (check && !check(stream_->native_handle())) co_return base::Fail(ErrTransportUnavailable);
    co_return base::Ok();
  }

  SSL* native() override { return stream_->native_handle(); }
  Executor executor() override { return inner_->executor(); }

  Task<base::IoResult> Read(base::MutableByteSpan out) override {
    if (out.empty()) co_return base::IoResult{};
    if (closed_) co_return base::IoResult{0, ErrClosed};
    auto [ec, n] = co_await stream_->async_read_some(asio::buffer(out.data(), out.size()), kAwait);
    co_return base::IoResult{static_cast<int64_t>(n), ErrorOf(ec, "read tls")};
  }

  Task<base::IoResult> Write(base::ByteSpan data) override {
    if (closed_) co_return base::IoResult{0, ErrClosed};
    if (data.empty()) co_return base::IoResult{};
    auto [ec, n] =
        co_await asio::async_write(*stream_, asio::buffer(data.data(), data.size()), kAwait);
    co_return base::IoResult{static_cast<int64_t>(n), ErrorOf(ec, "write tls")};
  }

  Task<base::Status> CloseWrite() override { co_return base::Fail(ErrTransportUnavailable); }

  base::Status Close() override {
    closed_ = true;
    return inner_->Close();
  }

  std::optional<Address> LocalAddress() override { return inner_->LocalAddress(); }
  std::optional<Address> RemoteAddress() override { return inner_->RemoteAddress(); }
  base::Status SetReadDeadline(std::optional<TimePoint> deadline) override {
    return inner_->SetReadDeadline(deadline);
  }
  base::Status SetWriteDeadline(std::optional<TimePoint> deadline) override {
    return inner_->SetWriteDeadline(deadline);
  }

 private:
  // The error of the connection beneath passes through (a deadline, a close); the end of the
  // stream counts as such with or without a close alert, since every protocol above frames its
  // own end.
  std::optional<base::Error> ErrorOf(const boost::system::error_code& ec, const char* what) {
    if (!ec) return std::nullopt;
    if (closed_) return ErrClosed;
    if (const auto& below = stream_->next_layer().last_error();
        below && !base::Is(*below, base::ErrEOF)) {
      return *below;
    }
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return base::ErrEOF;
    return base::Error(std::string(what) + ": " + ec.message());
  }

  ConnectionPtr inner_;
  ssl::context context_;
  std::optional<ssl::stream<AsioStream>> stream_;
  std::atomic<bool> closed_ = false;
};

}  // namespace

Task<base::Result<std::unique_ptr<ConfiguredTls>>> SecureConfigured(
    const base::Context& ctx, ConnectionPtr connection, ConfiguredTls::Configure configure,
    ConfiguredTls::Check check) {
  if (!connection) co_return base::Fail(ErrTransportUnavailable);
  if (!configure || ctx.Done()) {
    (void)connection->Close();
    co_return base::Fail(ErrTransportUnavailable);
  }
  auto tls = std::make_unique<ConfiguredTlsConnection>(std::move(connection));
  bool secured = static_cast<bool>(tls->Setup(configure));
  if (secured) {
    base::Status handshake = co_await tls->Handshake(ctx, check);
    secured = static_cast<bool>(handshake);
  }
  if (!secured) {
    (void)tls->Close();
    co_return base::Fail(ErrTransportUnavailable);
  }
  co_return std::unique_ptr<ConfiguredTls>(std::move(tls));
}

}  // namespace cspcarrier
