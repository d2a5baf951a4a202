#ifndef COMPANION_E2EE_CSPCARRIER_CONFIGURED_TLS_H_
#define COMPANION_E2EE_CSPCARRIER_CONFIGURED_TLS_H_

#include <openssl/ssl.h>

#include <functional>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"

namespace cspcarrier {

// A client TLS connection whose configuration belongs to the caller: the protocols that pin their
// own roots, versions and application protocol (the media access service, relay control) set up
// OpenSSL themselves and keep the handle for what they read off the finished connection (the
// keying-material exporter). It owns the connection beneath and behaves as Secure's does.
class ConfiguredTls : public Connection {
 public:
  // Runs before the handshake, on a fresh context and connection. The connection exists already,
  // so versions, certificates and keys go on it (SSL_set_*, SSL_use_*): OpenSSL copies those from
  // the context only when a connection is made. The context's verify store is read at verify time.
  using Configure = std::function<base::Status(SSL_CTX*, SSL*)>;
  // Runs after a completed handshake; a failure fails the handshake.
  using Check = std::function<base::Status(SSL*)>;

  virtual SSL* native() = 0;
};

// The handshake under `ctx` (its end closes the connection); any failure is
// ErrTransportUnavailable and closes the given connection.
Task<base::Result<std::unique_ptr<ConfiguredTls>>> SecureConfigured(
    const base::Context& ctx, ConnectionPtr connection, ConfiguredTls::Configure configure,
    ConfiguredTls::Check check);

}  // namespace cspcarrier

#endif  // COMPANION_E2EE_CSPCARRIER_CONFIGURED_TLS_H_
