/*
 * Turns a dialled connection into a verified client TLS connection. Secure rejects unusable
 * arguments first, then gives the connection to SecureConfigured with a callback that runs
 * ConfigureClient on the SSL object. A setting that cannot be made and a handshake that fails both
 * reach the caller as the same error, so the cause is not told apart above this layer.
 */
#include "companion-e2ee/cspcarrier/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <utility>

#include "companion-e2ee/cspcarrier/configured_tls.h"

namespace cspcarrier {

namespace {

// The connection exists when this runs, so everything goes on it rather than on the context,
// except the trusted roots: the context's verify store is the one read at verify time.
base::Status ConfigureClient(SSL_CTX* context, SSL* ssl, const std::string& server_name,
                             continuous::WallTime now) {
  const base::Status unavailable = base::Fail(ErrTransportUnavailable);
  if (SSL_set_min_proto_version(ssl, TLS1_2_VERSION) != 1) return unavailable;
  if (SSL_CTX_set_default_verify_paths(context) != 1) return unavailable;
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  boost::system::error_code ec;
  boost::asio::ip::make_address(server_name, ec);
  // A name that parses as an IP address is matched against the certificate's IP entries and sends
  // no SNI, since SNI carries DNS names only.
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str()) != 1) return unavailable;
  } else if (X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), server_name.size()) != 1 ||
             SSL_set_tlsext_host_name(ssl, server_name.c_str()) != 1) {
    return unavailable;
  }
  auto seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(seconds));
  // The ALPN wire form is a length byte and then the name, 1 + 8 = 9 bytes, so the literal's
  // closing zero is left out. Here 0 means success, where the checks above expect 1.
  static constexpr unsigned char kProtocols[] = "\x08http/1.1";
  if (SSL_set_alpn_protos(ssl, kProtocols, sizeof(kProtocols) - 1) != 0) return unavailable;
  return base::Ok();
}

}  // namespace

Task<base::Result<ConnectionPtr>> Secure(const base::Context& ctx, ConnectionPtr connection,
                                         const std::string& server_name,
                                         continuous::WallClock* clock) {
  if (!connection) co_return base::Fail(ErrTransportUnavailable);
  // A null clock yields the epoch, which the next check treats as having no time.
  continuous::WallTime now =
      clock != nullptr ? clock->Now() : continuous::WallTime();
  if (server_name.empty() || now == continuous::WallTime() || ctx.Done()) {
    (void)connection->Close();
    co_return base::Fail(ErrTransportUnavailable);
  }
  // The name is held by reference across the handshake, so the caller's string must live until the
  // task ends.
  auto configure = [&server_name, now](SSL_CTX* context, SSL* ssl) {
    return ConfigureClient(context, ssl, server_name, now);
  };
  auto secured = co_await SecureConfigured(ctx, std::move(connection), configure, nullptr);
  if (!secured) co_return base::Fail(ErrTransportUnavailable);
  co_return ConnectionPtr(std::move(*secured));
}

}  // namespace cspcarrier
