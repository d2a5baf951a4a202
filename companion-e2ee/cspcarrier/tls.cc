#include "companion-e2ee/cspcarrier/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <utility>

namespace cspcarrier {

namespace asio = boost::asio;
namespace ssl = asio::ssl;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

class TlsConnection final : public Connection {
 public:
  explicit TlsConnection(ConnectionPtr inner)
      : inner_(std::move(inner)), context_(ssl::context::tls_client) {}

  base::Status Configure(const std::string& server_name, continuous::WallTime now) {
    SSL_CTX* native = context_.native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1) return Unavailable();
    boost::system::error_code ec;
    context_.set_default_verify_paths(ec);
    if (ec) return Unavailable();
    context_.set_verify_mode(ssl::verify_peer, ec);
    if (ec) return Unavailable();
    stream_.emplace(AsioStream(*inner_), context_);
    SSL* ssl = stream_->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    asio::ip::make_address(server_name, ec);
    if (!ec) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) return Unavailable();
    } else {
      if (X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size()) != 1 ||
          SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) {
        return Unavailable();
      }
    }
    auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
    X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(seconds));
    static constexpr unsigned char kProtocols[] = "\x08http/1.1";
    if (SSL_set_alpn_protos(ssl, kProtocols, sizeof(kProtocols) - 1) != 0) return Unavailable();
    return base::Ok();
  }

  Task<base::Status> Handshake(const base::Context& ctx) {
    base::Subscription closing = CloseWhenDone(ctx, *inner_);
    auto [ec] = co_await stream_->async_handshake(ssl::stream_base::client, kAwait);
    closing.Reset();
    if (ec || ctx.Done()) co_return Unavailable();
    co_return base::Ok();
  }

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
  static base::Status Unavailable() { return base::Fail(ErrTransportUnavailable); }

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

Task<base::Result<ConnectionPtr>> Secure(const base::Context& ctx, ConnectionPtr connection,
                                         const std::string& server_name,
                                         continuous::WallClock* clock) {
  if (!connection) co_return base::Fail(ErrTransportUnavailable);
  if (server_name.empty() || clock == nullptr || ctx.Done()) {
    (void)connection->Close();
    co_return base::Fail(ErrTransportUnavailable);
  }
  continuous::WallTime now = clock->Now();
  auto tls = std::make_unique<TlsConnection>(std::move(connection));
  // The handshake is awaited in a statement of its own: g++ 12 fails to compile a co_await
  // inside a short-circuit condition.
  bool secured = now != continuous::WallTime() && tls->Configure(server_name, now);
  if (secured) {
    base::Status handshake = co_await tls->Handshake(ctx);
    secured = static_cast<bool>(handshake);
  }
  if (!secured) {
    (void)tls->Close();
    co_return base::Fail(ErrTransportUnavailable);
  }
  co_return ConnectionPtr(std::move(tls));
}

}  // namespace cspcarrier
