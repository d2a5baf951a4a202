/*
 * Sends one request over a freshly dialed connection and takes back one fixed-size reply, with the
 * caller's check rerun between steps. Exchange drives it: DialRegistryOnce supplies the
 * connection, WriteRegistryFull sends the opening line, length and request in that order, and
 * DecodeReply turns the padded reply into a record. Guards declared right after the dial close the
 * connection and wipe the random bytes on each return. The two receipt functions at the end touch
 * no connection; they compare wall times with the limits in the request and the response body.
 */
#include "companion-e2ee/cspregistryv2/client/exchange.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "companion-e2ee/cspcarrier/clock_deadline.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {

namespace asio = boost::asio;
using cspcarrier::Connection;
using cspcarrier::ConnectionPtr;
using cspcarrier::Task;

namespace {

// What the caller and its dial task share; touched on the caller's executor only.
struct DialWait {
  explicit DialWait(const cspcarrier::Executor& executor) : wake(executor) {}
  // Empty until the dial finishes, so its presence, not its content, tells the caller that the
  // dial is over.
  std::optional<base::Result<ConnectionPtr>> result;
  // Once set, the dial task owns whatever connection it still gets and has to close it.
  bool caller_gone = false;
  // Serves as an event: cancelling it wakes the waiting caller.
  asio::steady_timer wake;
};

// Closes the exchange's connection on every way out.
struct CloseOnExit {
  Connection& connection;
  ~CloseOnExit() { (void)connection.Close(); }
};

// Needs four readable bytes at p. Each byte is widened before its shift, so a top byte of 0x80 or
// more doesn't overflow a signed int; 00 00 20 01 gives 8193.
uint32_t BigEndian32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

Task<base::Result<ConnectionPtr>> DialRegistryOnce(const base::Context& ctx, const DialFunc& dial,
                                                   const CheckFunc& check) {
  if (!dial || !check || ctx.Done() || !check()) co_return base::Fail(ErrDialCanceled);
  cspcarrier::Executor executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<DialWait>(executor);
  wait->wake.expires_at(asio::steady_timer::time_point::max());
  // The task may outlive this coroutine, so it holds copies of the dial, context and check, and
  // shares the wait state by pointer.
  asio::co_spawn(
      executor,
      [wait, dial, ctx, check]() -> Task<void> {
        base::Result<ConnectionPtr> result = co_await dial(ctx, check);
        if (wait->caller_gone) {
          if (result && *result) (void)(*result)->Close();
          co_return;
        }
        wait->result = std::move(result);
        wait->wake.cancel();
      },
      asio::detached);
  // The cancel is posted rather than run inside the callback, which keeps the timer on the
  // executor.
  base::Subscription ended =
      ctx.OnDone([wait, executor] { asio::post(executor, [wait] { wait->wake.cancel(); }); });
  // A cancel with no wait pending has no effect, so both conditions are tested before each wait.
  // The tuple form turns the aborted wait into a value instead of an exception.
  while (!wait->result && !ctx.Done()) {
    co_await wait->wake.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  ended.Reset();
  if (!wait->result) {
    // Nothing suspends between the test above and this store, so the task sees either a waiting
    // caller or this flag.
    wait->caller_gone = true;
    co_return base::Fail(ErrDialCanceled);
  }
  base::Result<ConnectionPtr> result = std::move(*wait->result);
  // The dial and the end of the context can both come before the caller resumes; the context wins
  // and the connection is closed here.
  if (ctx.Done()) {
    if (result && *result) (void)(*result)->Close();
    co_return base::Fail(ErrDialCanceled);
  }
  // A success holding a null pointer becomes a failure, so Exchange can dereference the connection
  // without a test.
  if (result && !*result) co_return base::Fail(ErrDialCanceled);
  co_return result;
}

// Empty data succeeds without a write or a check.
Task<base::Status> WriteRegistryFull(Connection& connection, base::ByteSpan data,
                                     const CheckFunc& check) {
  while (!data.empty()) {
    if (!check || !check()) co_return base::Fail(ErrTransportDeadline);
    base::IoResult r = co_await connection.Write(data);
    // The count is tested before it is used to advance the span. A count of 0 without an error
    // would otherwise repeat the same write forever.
    if (r.count < 0 || static_cast<size_t>(r.count) > data.size() || (r.count == 0 && !r.err)) {
      co_return base::Fail(ErrTransportNoProgress);
    }
    data = data.subspan(static_cast<size_t>(r.count));
    if (r.err) co_return base::Fail(*r.err);
    if (!check()) co_return base::Fail(ErrTransportDeadline);
  }
  co_return base::Ok();
}

// The size adds up as 21 prefix bytes, 64 digits and the line feed, 86 in all, so the last write
// lands on index 85.
std::array<uint8_t, kOpeningLineSize> OpeningLine(const std::array<uint8_t, 32>& nonce) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::array<uint8_t, kOpeningLineSize> line{};
  std::copy(kOpeningPrefix.begin(), kOpeningPrefix.end(), line.begin());
  size_t at = kOpeningPrefix.size();
  for (uint8_t b : nonce) {
    line[at++] = static_cast<uint8_t>(kDigits[b >> 4]);
    line[at++] = static_cast<uint8_t>(kDigits[b & 0x0f]);
  }
  line[at] = '\n';
  return line;
}

base::Result<ServiceResponse> DecodeReply(base::ByteSpan reply) {
  if (reply.size() < 4) return base::Fail(ErrResponseStructure);
  uint32_t length = BigEndian32(reply.data());
  // The length is widened before 4 is added, so the sum can't wrap. Bytes beyond the record are
  // padding and are not looked at.
  if (length == 0 || length > kReplyBodySize || reply.size() < 4 + size_t{length}) {
    return base::Fail(ErrResponseStructure);
  }
  ServiceResponse response;
  if (!cspwire::UnmarshalExact(reply.subspan(4, length), response)) {
    return base::Fail(ErrResponseStructure);
  }
  return response;
}

Task<base::Result<ExchangeReply>> Exchange(const base::Context& ctx, const DialFunc& dial,
                                           base::RandomSource& random, base::ByteSpan request,
                                           const CheckFunc& check, const RemainingFunc& remaining,
                                           continuous::Clock& clock) {
  // A missing dial or check is caught by DialRegistryOnce, so check can be called freely after the
  // dial.
  if (request.empty() || request.size() > kMaxRequestSize || !remaining) {
    co_return base::Fail(ErrServiceUnavailable);
  }
  base::Result<ConnectionPtr> dialed = co_await DialRegistryOnce(ctx, dial, check);
  if (!dialed) co_return base::Fail(ErrServiceUnavailable);
  Connection& connection = **dialed;
  // Declared after dialed, which owns the connection, and so destroyed before it: the reference is
  // still valid when Close runs.
  CloseOnExit closer{connection};
  base::Subscription ended = cspcarrier::CloseWhenDone(ctx, connection);
  auto unavailable = [] { return base::Fail(ErrServiceUnavailable); };

  if (!check()) co_return unavailable();
  std::chrono::nanoseconds left = std::max(remaining(), std::chrono::nanoseconds(1));
  base::Result<continuous::IoDeadline> bound =
      cspcarrier::SetDeadlineAfter(connection, cspcarrier::Deadlines::kBoth, clock, left);
  if (!bound) co_return unavailable();

  // Wiped on every way out.
  std::array<uint8_t, 32> nonce{};
  struct WipeNonce {
    std::array<uint8_t, 32>& n;
    ~WipeNonce() { base::Wipe(n); }
  } wipe_nonce{nonce};
  if (!random.Fill(nonce)) co_return unavailable();
  // A draw of all zero bytes is treated like a failed one; nothing has been written yet.
  if (std::all_of(nonce.begin(), nonce.end(), [](uint8_t b) { return b == 0; })) {
    co_return unavailable();
  }
  if (!check()) co_return unavailable();
  std::array<uint8_t, kOpeningLineSize> line = OpeningLine(nonce);
  struct WipeLine {
    std::array<uint8_t, kOpeningLineSize>& l;
    ~WipeLine() { base::Wipe(l); }
  } wipe_line{line};

  const uint32_t size = static_cast<uint32_t>(request.size());
  const uint8_t length[4] = {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                             static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  if (!co_await WriteRegistryFull(connection, line, check) ||
      !co_await WriteRegistryFull(connection, length, check) ||
      !co_await WriteRegistryFull(connection, request, check)) {
    co_return unavailable();
  }

  base::SecureBytes reply(kReplySize);
  if (!co_await cspcarrier::ReadFull(connection, base::MutableByteSpan(reply).first(4)) ||
      !check()) {
    co_return unavailable();
  }
  uint32_t reply_length = BigEndian32(reply.data());
  // A bad length is reported before the rest is awaited, so a peer that stops there still yields
  // the structure error.
  if (reply_length == 0 || reply_length > kReplyBodySize) {
    co_return base::Fail(ErrResponseStructure);
  }
  // Reads all 8192 remaining bytes whatever the length says.
  if (!co_await cspcarrier::ReadFull(connection, base::MutableByteSpan(reply).subspan(4)) ||
      !check()) {
    co_return unavailable();
  }
  uint8_t probe[1];
  // The stream has to end here: one more byte, or an error other than end of file, fails the
  // exchange.
  base::IoResult end = co_await connection.Read(probe);
  if (end.count != 0 || !end.err || !base::Is(*end.err, base::ErrEOF) || !check()) {
    co_return unavailable();
  }
  base::Result<ServiceResponse> response = DecodeReply(reply);
  if (!response) co_return base::Fail(ErrResponseStructure);
  if (!check()) co_return unavailable();
  co_return ExchangeReply{base::Bytes(response->Body.begin(), response->Body.end()),
                          base::Bytes(response->Signature.begin(), response->Signature.end())};
}

base::Status ValidateClientReceiptWindow(continuous::WallTime started,
                                         continuous::WallTime received,
                                         const ServiceRequest& request) {
  const continuous::WallTime zero{};
  if (started == zero || received == zero || received < started ||
      received > started + std::chrono::seconds(10)) {
    return base::Fail(ErrClientResponseDeadline);
  }
  // Rounds down to whole milliseconds, so a receipt 0.9 ms past the expiry millisecond still
  // counts as that millisecond.
  int64_t ms = std::chrono::floor<std::chrono::milliseconds>(received).time_since_epoch().count();
  // The sign is tested before the cast, which would turn a negative time into a huge one.
  if (ms < 0 || static_cast<uint64_t>(ms) > request.ExpiresAtMS) {
    return base::Fail(ErrClientResponseDeadline);
  }
  return base::Ok();
}

bool ValidClientResponseReceipt(continuous::WallTime received, const ServiceResponseBody& body) {
  // Rejects the epoch and anything before it, so the cast below gets no negative value.
  if (received == continuous::WallTime() || received < continuous::WallTime()) return false;
  auto ms = static_cast<uint64_t>(
      std::chrono::floor<std::chrono::milliseconds>(received).time_since_epoch().count());
  if (ms > body.ExpiresAtMS) return false;
  // The first comparison keeps the unsigned subtraction from wrapping. A receipt 120000 ms early
  // passes, 120001 ms early fails.
  if (ms < body.IssuedAtMS && body.IssuedAtMS - ms > 120000) return false;
  return true;
}

}  // namespace cspregistryv2
