#ifndef COMPANION_E2EE_CSPCARRIER_HTTPS_REGISTRY_H_
#define COMPANION_E2EE_CSPCARRIER_HTTPS_REGISTRY_H_

#include <cstddef>
#include <memory>
#include <string>

#include "base/context.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "streaming-worker/continuous/clock.h"

namespace cspcarrier {

// Most bytes the adapter collects; one Registry exchange writes at most 86 + 4 + 16384 of them.
inline constexpr size_t kMaxRegistryPostBody = 16644;
// The one reply length the adapter accepts.
inline constexpr size_t kRegistryReplyBody = 8196;

// A connection that carries one Registry exchange as one HTTPS POST to `/registry/` over `tls`,
// and over nothing else: writes are collected (at most 16644 bytes), the first read sends them as
// the body ("Content-Type: application/octet-stream", "Connection: close", no compression) and
// reads the response, which must have status 200, a Content-Length of exactly 8196, a Content-Type
// of exactly "application/octet-stream" and no Content-Encoding; its headers may have at most
// 8192 bytes and must arrive within 10 s of the request. Every read then returns body bytes, and
// the end of the stream after the 8196th.
//
// Failures: a refused write, a failed POST or a refused response give ErrTransportUnavailable (and
// so do all reads after it); reads after Close give ErrClosed; errors of the body's stream pass
// through. `ctx` governs the POST: its end closes `tls`. `authority` is the Registry's host and
// port as JoinHostPort writes them. Addresses and deadlines are those of `tls`, which the adapter
// owns and closes with itself; the header wait is measured on `clock`.
ConnectionPtr HTTPSRegistry(const base::Context& ctx, ConnectionPtr tls, std::string authority,
                            std::shared_ptr<continuous::Clock> clock);

}  // namespace cspcarrier

#endif  // COMPANION_E2EE_CSPCARRIER_HTTPS_REGISTRY_H_
