#ifndef COMPANION_E2EE_CSPCARRIER_WEBSOCKET_H_
#define COMPANION_E2EE_CSPCARRIER_WEBSOCKET_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "streaming-worker/continuous/clock.h"

namespace cspcarrier {

// The largest WebSocket message either side sends or accepts.
inline constexpr size_t kMaxWebSocketMessage = 65536;

// A byte stream over binary WebSocket messages on `tls`, after a handshake to "wss://" +
// `authority` + `path` that offers exactly `subprotocol` and no compression, and that must finish
// within 10 s and within `ctx`. The server must select that subprotocol and confirm no extension.
// Any failure is ErrTransportUnavailable, and `tls` is closed then.
//
// The stream:
// - Read joins binary messages into one byte stream (boundaries carry no meaning; empty messages
//   vanish). A text message closes the stream and the read fails with ErrTransportUnavailable; a
//   message above 65536 bytes fails with Beast's read-limit error; the peer's close is the end of
//   the stream (base::ErrEOF).
// - Write sends consecutive binary messages of at most 65536 bytes.
// - CloseWrite sends one close frame with status 1000 (a second call sends nothing); reads go on
//   until the peer closes. Writes after it fail with ErrClosed.
// - Close sends a close frame, bounded by 5 ms, unless one was sent, then closes the TCP
//   connection beneath the TLS layer at once; a second call returns success.
// - The owner's write deadline bounds every write, the stream's own control frames included; the
//   bounds of CloseWrite (1 s) and Close (5 ms), measured on `clock`, may only shorten it.
Task<base::Result<ConnectionPtr>> DialWebSocket(const base::Context& ctx, ConnectionPtr tls,
                                                const std::string& authority,
                                                const std::string& path,
                                                const std::string& subprotocol,
                                                std::shared_ptr<continuous::Clock> clock);

// The write deadline a library-chosen bound leaves in force under the owner's: the owner's,
// unless the library's is earlier.
std::optional<TimePoint> EffectiveWriteDeadline(std::optional<TimePoint> owned,
                                                std::optional<TimePoint> library);

}  // namespace cspcarrier

#endif  // COMPANION_E2EE_CSPCARRIER_WEBSOCKET_H_
