#ifndef COMPANION_E2EE_CSPCARRIER_GATHERED_WRITE_H_
#define COMPANION_E2EE_CSPCARRIER_GATHERED_WRITE_H_

#include <optional>

#include "base/bytes.h"
#include "base/io.h"
#include "companion-e2ee/cspcarrier/connection.h"

namespace cspcarrier {

// On a TCP connection (WrapTcp, DialTcp): the write of `head` and then `body` in one gathered
// send, as Write of the two joined would write them, without joining them first; the result
// counts both. Nothing for any other carrier: one such as WebSocket makes each Write a message of
// its own, so its caller joins the pieces and writes them once. Both pieces must outlive the
// awaited task.
std::optional<Task<base::IoResult>> GatheredTcpWrite(Connection& connection, base::ByteSpan head,
                                                     base::ByteSpan body);

}  // namespace cspcarrier

#endif  // COMPANION_E2EE_CSPCARRIER_GATHERED_WRITE_H_
