#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_EXCHANGE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_EXCHANGE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistryv2 {

// What every failed exchange says, apart from a malformed answer.
inline const base::Error& ErrServiceUnavailable =
    base::Sentinel("public identity service unavailable");
// A reply whose length or record is malformed; callers tell it apart from a failed connection.
inline const base::Error& ErrResponseStructure =
    base::Sentinel("Registry response structure rejected");
inline const base::Error& ErrDialCanceled = base::Sentinel("Registry dial canceled");
inline const base::Error& ErrTransportDeadline =
    base::Sentinel("Registry transport deadline exceeded");
inline const base::Error& ErrTransportNoProgress =
    base::Sentinel("Registry transport made no progress");
inline const base::Error& ErrClientResponseDeadline =
    base::Sentinel("Registry response deadline exceeded");

inline constexpr std::string_view kOpeningPrefix = "TW-REGISTRY/2 client ";
inline constexpr size_t kOpeningLineSize = 86;
inline constexpr size_t kReplyBodySize = 8192;
inline constexpr size_t kReplySize = 4 + kReplyBodySize;

// Whether the attempt may go on; the caller's attempt window decides.
using CheckFunc = std::function<base::Status()>;
// The time the attempt has left; a value below 1 ns counts as 1 ns.
using RemainingFunc = std::function<std::chrono::nanoseconds()>;
// Opens one connection to the Registry under the context; the check is passed on to the dialer.
using DialFunc = std::function<cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>>(
    const base::Context&, const CheckFunc&)>;

// The answer's two byte strings, not yet verified.
struct ExchangeReply {
  base::Bytes body;
  base::Bytes signature;
};

// One Registry request over a connection of its own: dial, the opening line with 32 fresh random
// bytes, the length-prefixed request, then exactly one padded 8196-byte reply and the end of the
// stream. All reads and writes run under one deadline (the remaining time from now on `clock`,
// the client's continuous clock); the end of
// `ctx` closes the connection at once, so a blocked read or write returns. The connection is
// closed on every way out and the random bytes, opening line and reply buffer are wiped.
// ErrResponseStructure for a malformed reply, ErrServiceUnavailable for every other failure.
cspcarrier::Task<base::Result<ExchangeReply>> Exchange(
    const base::Context& ctx, const DialFunc& dial, base::RandomSource& random,
    base::ByteSpan request, const CheckFunc& check, const RemainingFunc& remaining,
    continuous::Clock& clock);

// Runs `dial` as a task of its own and waits for its result or the end of `ctx`, whichever comes
// first. A result that arrives after the caller left is closed by the task. ErrDialCanceled when
// an argument is missing, the check fails or the context ends; otherwise the dial's own result.
cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> DialRegistryOnce(
    const base::Context& ctx, const DialFunc& dial, const CheckFunc& check);

// Writes all of `data`, running `check` before and after every write.
cspcarrier::Task<base::Status> WriteRegistryFull(cspcarrier::Connection& connection,
                                                 base::ByteSpan data, const CheckFunc& check);

// "TW-REGISTRY/2 client ", the 64 lower-case hexadecimal digits of `nonce`, a line feed.
std::array<uint8_t, kOpeningLineSize> OpeningLine(const std::array<uint8_t, 32>& nonce);

// The response record of a whole reply (`reply` is the 8196 bytes): ErrResponseStructure for a
// length of 0 or above 8192, or for a record that is not the exact encoding of a ServiceResponse.
base::Result<ServiceResponse> DecodeReply(base::ByteSpan reply);

// The answer was received within the attempt: not before its start, at most 10 s after it, and
// not after the request expired. Else ErrClientResponseDeadline.
base::Status ValidateClientReceiptWindow(continuous::WallTime started,
                                         continuous::WallTime received,
                                         const ServiceRequest& request);

// The receipt lies within the answer's own validity: not after its expiry, and at most 120000 ms
// before its issue time.
bool ValidClientResponseReceipt(continuous::WallTime received, const ServiceResponseBody& body);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_EXCHANGE_H_
