#ifndef COMPANION_E2EE_CSPCARRIER_TLS_H_
#define COMPANION_E2EE_CSPCARRIER_TLS_H_

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspcarrier {

// A client TLS connection over `connection` after a completed handshake: TLS 1.2 at least,
// "http/1.1" as the only application protocol offered, the certificate chain checked against the
// platform's trusted roots (OpenSSL's default verify paths, which SSL_CERT_FILE and SSL_CERT_DIR
// change) and `server_name` (a DNS name, or an IP literal checked against the certificate's IP
// addresses), and its validity checked at `clock`'s time rather than the machine's. The handshake
// runs under `ctx`: its end closes the connection. Any failure is ErrTransportUnavailable, and the
// given connection is closed then.
//
// The TLS connection owns the one beneath. Close closes the one beneath at once, without a close
// alert; CloseWrite is not offered (it fails), because no carrier above needs half a TLS stream.
Task<base::Result<ConnectionPtr>> Secure(const base::Context& ctx, ConnectionPtr connection,
                                         const std::string& server_name,
                                         continuous::WallClock* clock);

}  // namespace cspcarrier

#endif  // COMPANION_E2EE_CSPCARRIER_TLS_H_
