#ifndef COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_TEST_SUPPORT_H_
#define COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_TEST_SUPPORT_H_

// A client of the running program that speaks its TCP framing from a loopback address of the
// caller's choice, for the program's tests and benchmarks. Each source address has its own rate
// window, so a caller that must not be limited gives every request an address of its own.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspregistryv2/test_records.h"

namespace twregistryservice::testing {

// `n` bytes from the system's secure source.
base::Bytes RandomBytes(size_t n);

// A service request for `audience` under a fresh random request ID, issued at `issued_ms` and
// expiring 30 s later.
base::Bytes EncodedRequest(std::string_view audience, std::string_view operation,
                           base::ByteSpan payload, uint64_t issued_ms);

// One exchange from 127.0.0.0/8 plus `host` (its low 24 bits): the opening line and the framed
// `request`, then the bytes that came back before the program closed. Empty when the connection
// failed; a program that stays silent is given up after 10 s. `sent`, where given, is the moment
// just before the request went out, once connected: the program cannot have read it earlier.
base::Bytes Exchange(uint16_t port, base::ByteSpan request, uint32_t host,
                     std::chrono::steady_clock::time_point* sent = nullptr);

// The same exchange opened with `opening_line` as sent, line feed included, in place of the
// program's own "TW-REGISTRY/2 client" line.
base::Bytes ExchangeWithLine(uint16_t port, std::string_view opening_line, base::ByteSpan request,
                             uint32_t host);

// The signed response a reply frame carries; empty for anything that is not a reply frame.
base::Bytes ResponseOf(base::ByteSpan frame);

// The body of `response` when it is an "ok" answer; none for anything else. Decoded only, not
// verified: for load that counts answers.
std::optional<cspregistryv2::ServiceResponseBody> OkBody(base::ByteSpan response);

// Sends one request to a Registry and returns the signed response that came back, empty for none.
using Send = std::function<base::Bytes(base::ByteSpan request)>;

// The request mix of the benchmarks and of the tests that keep front ends busy: `who` registered
// (a challenge, the commit) and looked up (a challenge, the lookup), each request issued now on
// the system's wall clock for `audience` and sent through `send`. The requests answered "ok",
// 0 to 4: the round ends at the first request that was not.
int RegisterAndLookUp(std::string_view audience, const cspregistryv2::testing::TestIdentity& who,
                      const Send& send);

// The response to `request` sent again until one comes. A repeat writes nothing, but it too must
// run within its deadline: one that missed it on a loaded machine got no bytes and is sent again,
// as every client does. Only an answer is judged, and a lost commit shows as an answer of other
// bytes, never as silence; the bound of 100 sends is for a program that no longer answers at all.
base::Bytes Repeat(uint16_t port, base::ByteSpan request, uint32_t host);

}  // namespace twregistryservice::testing

#endif  // COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_TEST_SUPPORT_H_
