#ifndef COMPANION_E2EE_CMD_TW_LINK_TRANSFER_PINNED_TRANSFER_CLIENT_H_
#define COMPANION_E2EE_CMD_TW_LINK_TRANSFER_PINNED_TRANSFER_CLIENT_H_

// The HTTPS side of a Mobile file transfer: HTTP/1.1 over TLS 1.2 or later to the one endpoint a
// descriptor names, never through a proxy and never following a redirect. The endpoint is known
// by the certificate the Mobile stated, not by a certificate authority: the server must present
// exactly that one certificate (and, when given, that public key), so chain and host-name checks
// are replaced by the pin check in OpenSSL's verify callback.
//
// A stalled exchange ends: every read and write of the connection must make progress within
// kTransferProgressBound on the clock, or the connection is closed.

#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/transfer/mobile_transfer_descriptor.h"
#include "streaming-worker/continuous/clock.h"

namespace twlink {

inline constexpr std::chrono::seconds kTransferConnectBound(5);
inline constexpr std::chrono::seconds kTransferProgressBound(60);

inline const base::Error& ErrTransferChainRejected =
    base::Sentinel("mobile transfer certificate chain rejected");
inline const base::Error& ErrTransferPinMismatch =
    base::Sentinel("mobile transfer certificate pin mismatch");
inline const base::Error& ErrTransferSPKIRejected =
    base::Sentinel("mobile transfer SPKI pin rejected");
inline const base::Error& ErrTransferSPKIMismatch =
    base::Sentinel("mobile transfer SPKI pin mismatch");
inline const base::Error& ErrTransferRedirect = base::Sentinel("mobile transfer redirect rejected");
inline const base::Error& ErrTransferPinText =
    base::Sentinel("mobile transfer certificate pin rejected");
// No exchange took place: connection, TLS, pin, redirect, a stall, or no answer.
inline const base::Error& ErrTransferExchange = base::Sentinel("mobile transfer exchange failed");
// The body stopped before its end, or could not be read.
inline const base::Error& ErrTransferBody = base::Sentinel("mobile transfer body unreadable");

// The check of an established connection's presented chain against the pins; a pure function
// of the certificates, shared by the verify callback and its tests.
base::Status checkPinnedChain(STACK_OF(X509) * presented, base::ByteSpan certificate_sha256,
                              std::string_view spki_pin);

struct transferResponse {
  unsigned status = 0;
  std::optional<uint64_t> content_length;
};

// One client per transfer; it keeps at most one connection, reused while the server keeps it
// open. Blocking: each call runs its exchange to the end on the calling thread.
class pinnedTransferClient {
 public:
  virtual ~pinnedTransferClient() = default;
  // Sends a request with the bearer token and `headers` ("Name: value" pairs) and `body`, and
  // reads the response head. Any failure means no exchange took place: the pin check's error, a
  // 3xx answer as ErrTransferRedirect, or the connection's.
  virtual base::Result<transferResponse> Send(
      const base::Context& ctx, std::string_view method,
      std::initializer_list<std::pair<std::string_view, std::string>> headers,
      base::ByteSpan body) = 0;
  // Reads the next bytes of the current response body into `out`: 0 at its end.
  virtual base::Result<size_t> ReadBody(const base::Context& ctx, base::MutableByteSpan out) = 0;
  // Drops the response's rest: the connection is not reused after a body left unread.
  virtual void FinishBody() = 0;
  // Closes the idle connection; the end of every transfer.
  virtual void CloseIdle() = 0;
};

// A client for the descriptor's resource, or "mobile transfer certificate pin rejected" when the
// pin is not 32 bytes of hexadecimal.
base::Result<std::unique_ptr<pinnedTransferClient>> pinnedMobileTransferClient(
    const mobileTransferDescriptor& descriptor, std::shared_ptr<continuous::Clock> clock);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_TRANSFER_PINNED_TRANSFER_CLIENT_H_
