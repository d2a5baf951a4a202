/*
 * Carries a byte stream as separate request and answer steps over a session's endpoint.
 * MobileProductTransport::call wraps a step in two JSON layers, sends it, and lets
 * decodeStreamResponse tie the answer to it. Open picks a stream ID and hands it to a connection,
 * which turns its reads, writes and closes into steps on that ID; ConnectionInfo repeats the same
 * call while the product is not ready. A connection takes write_mu_, which orders Write,
 * CloseWrite and Close, before state_mu_, which guards buffer, flags, counter and deadlines and is
 * released before a step goes out.
 */
#include "companion-e2ee/linkruntime/mobile_product_transport.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/encoding.h"
#include "companion-e2ee/e2ee/protocol.h"
#include "companion-e2ee/linkruntime/session.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace linkruntime {
namespace {

using std::chrono::milliseconds;

constexpr std::string_view kRequestType = "mobile_product_stream_v1";
constexpr std::string_view kResultType = "mobile_product_stream_result_v1";
constexpr std::string_view kInnerRequestType = "mobile_product_stream_request_v1";
constexpr std::string_view kCategory = "session";
constexpr std::chrono::seconds kStepBudget{15};
constexpr std::chrono::seconds kInfoBudget{20};
constexpr std::chrono::seconds kResetBudget{1};
constexpr milliseconds kNotReadyWait{100};
constexpr milliseconds kEmptyReadWait{25};
constexpr size_t kHandoverAttemptSize = 43;
constexpr size_t kMinConnectionInfo = 15;
constexpr size_t kMaxConnectionInfo = 393216;

// Sequence 0 marks a step outside the numbered order: open, read and connection_info send 0, while
// write, half_close and reset take theirs from the connection's counter.
struct StreamRequest {
  int64_t version = 1;
  std::string type = std::string(kRequestType);
  std::string session_id;
  std::string message_id;
  std::string operation;
  std::string stream_id;
  std::string handover_attempt;
  uint64_t stream_sequence = 0;
  std::string data;
  int64_t max_bytes = 0;

  using T = StreamRequest;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &T::version),
      jsonrecord::Member("type", &T::type),
      jsonrecord::Member("session_id", &T::session_id),
      jsonrecord::Member("message_id", &T::message_id),
      jsonrecord::Member("operation", &T::operation),
      jsonrecord::Member("stream_id", &T::stream_id, jsonrecord::kOmitEmpty),
      jsonrecord::Member("handover_attempt", &T::handover_attempt, jsonrecord::kOmitEmpty),
      jsonrecord::Member("stream_sequence", &T::stream_sequence, jsonrecord::kOmitEmpty),
      jsonrecord::Member("data", &T::data, jsonrecord::kOmitEmpty),
      jsonrecord::Member("max_bytes", &T::max_bytes, jsonrecord::kOmitEmpty),
  };
};

struct StreamResponse {
  int64_t version = 0;
  std::string type;
  std::string session_id;
  std::string message_id;
  bool ok = false;
  std::optional<StreamResult> result;
  std::string error;

  using T = StreamResponse;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &T::version),
      jsonrecord::Member("type", &T::type),
      jsonrecord::Member("session_id", &T::session_id),
      jsonrecord::Member("message_id", &T::message_id),
      jsonrecord::Member("ok", &T::ok),
      jsonrecord::Member("result", &T::result, jsonrecord::kOmitEmpty),
      jsonrecord::Member("error", &T::error, jsonrecord::kOmitEmpty),
  };
};

bool Ended(const base::Context& ctx) { return ctx.Done(); }

// The code a failed connection-information fetch is reported with; the first rule that fits.
std::string InfoCode(const base::Error& cause, bool not_ready) {
  // Comes before the not_ready rule, so a caller who cancels during the wait between attempts gets
  // CALL_CANCELLED and not MOBILE_PRODUCT_NOT_READY.
  if (base::Is(cause, base::ErrCanceled)) return "CALL_CANCELLED";
  if (not_ready) return "MOBILE_PRODUCT_NOT_READY";
  if (const std::string code = MobileProductOperationCode(cause); !code.empty()) {
    return code == "MOBILE_STREAM_REJECTED" ? code : "PRODUCT_REQUEST_REJECTED";
  }
  if (base::Is(cause, base::ErrEOF) || base::Is(cause, base::ErrUnexpectedEOF) ||
      base::Is(cause, ErrClosedPipe)) {
    return "CONNECTION_CLOSED";
  }
  if (base::Is(cause, base::ErrDeadlineExceeded) || IsMobileProductTimeout(cause)) {
    return "REQUEST_TIMEOUT";
  }
  if (cause.Message() == ErrTimeReference.Message()) return "TIME_REFERENCE_UNAVAILABLE";
  if (cause.Message() == ErrResponseBinding.Message()) return "PRODUCT_RESPONSE_BINDING_REJECTED";
  return "PRODUCT_REQUEST_FAILED";
}

base::Error InfoFailure(const base::Error& cause, bool not_ready) {
  std::string code = InfoCode(cause, not_ready);
  std::string text = "Mobile Companion ConnectionInfo unavailable (" + code + ")";
  return base::Error(std::move(text), cause,
                     std::make_shared<mobileProductInfoFailure>(std::move(code)));
}

}  // namespace

base::Result<StreamResult> decodeStreamResponse(std::string_view answer,
                                                std::string_view session_id,
                                                std::string_view request_id,
                                                std::string_view message_id) {
  e2ee::NativeInner reply;
  // The envelope must name this session and this request, or the answer fails before its message
  // is read. The message inside then has to repeat the session and the step's own message ID.
  if (!jsonrecord::ReadStrict(answer, reply) || reply.Type != kResultType ||
      reply.SessionID != session_id || reply.RequestID != request_id ||
      reply.Category != kCategory) {
    return base::Fail(ErrResponseBinding);
  }
  StreamResponse response;
  if (!jsonrecord::ReadStrict(reply.CompanionMessage.text, response) || response.version != 1 ||
      response.type != kResultType || response.session_id != session_id ||
      response.message_id != message_id) {
    return base::Fail(ErrResponse);
  }
  // A success may come without a result, and the caller then gets a default StreamResult. A
  // success with an error text, or a failure without one, ends in ErrResponse.
  if (response.ok && response.error.empty()) return response.result.value_or(StreamResult{});
  if (!response.ok && !response.error.empty()) {
    return base::Fail(MobileProductOperationFailure(response.error));
  }
  return base::Fail(ErrResponse);
}

base::Error MobileProductOperationFailure(std::string_view code) {
  std::string text = code.empty() ? std::string("Mobile product operation rejected")
                                  : "Mobile product operation rejected: " + std::string(code);
  return base::Error(std::move(text),
                     std::make_shared<mobileProductOperationError>(std::string(code)));
}

std::string MobileProductOperationCode(const base::Error& err) {
  const auto* detail = base::As<mobileProductOperationError>(err);
  return detail ? detail->Code : std::string();
}

base::Error MobileProductTimeout() {
  return base::Error("Mobile product stream deadline exceeded",
                     std::make_shared<mobileProductTimeout>());
}

bool IsMobileProductTimeout(const base::Error& err) {
  return base::As<mobileProductTimeout>(err) != nullptr;
}

std::string MobileProductInfoCode(const base::Error& err) {
  const auto* detail = base::As<mobileProductInfoFailure>(err);
  return detail ? detail->Code : std::string();
}

// Gives a transport only for a mobile endpoint with a session ID. It is created under a shared_ptr
// because Open calls shared_from_this, which needs an owner.
base::Result<std::shared_ptr<MobileProductTransport>> MobileProductTransport::For(
    Session& session, TransportEnvironment environment) {
  if (!session.SharedEndpoint() || session.Descriptor().endpoint_type != "mobile" ||
      session.Descriptor().session_id.empty()) {
    return base::Fail(ErrTransportUnavailable);
  }
  return std::shared_ptr<MobileProductTransport>(
      new MobileProductTransport(session.SharedEndpoint(), session.RequestClock(),
                                 session.Descriptor().session_id, "", std::move(environment)));
}

// Builds a second transport on the same endpoint, clock, session and environment and leaves this
// one unchanged. The attempt is checked for its length of 43 alone, and call sends it only with
// open.
base::Result<std::shared_ptr<MobileProductTransport>> MobileProductTransport::ForHandover(
    std::string_view attempt) const {
  if (!endpoint_ || attempt.size() != kHandoverAttemptSize) {
    return base::Fail(ErrHandoverAttempt);
  }
  return std::shared_ptr<MobileProductTransport>(new MobileProductTransport(
      endpoint_, request_clock_, session_id_, std::string(attempt), environment_));
}

// 18 bytes fill whole base64 groups, 18 / 3 * 4 = 24 characters, so an ID with the prefix r- is 26
// long. A failed random source gives an error and no ID.
base::Result<std::string> MobileProductTransport::randomID(std::string_view prefix) {
  base::Bytes raw(18);
  if (!environment_.random->Fill(raw)) return base::Fail(ErrProductIdentity);
  return std::string(prefix) + base::Base64UrlEncode(raw);
}

// Sends one step under two fresh IDs: message_id goes inside the step's own record, request_id
// names the envelope and the endpoint call. Both must come back in the answer.
base::Result<StreamResult> MobileProductTransport::call(const base::Context& ctx,
                                                        std::string_view operation,
                                                        std::string_view stream_id,
                                                        uint64_t sequence, base::ByteSpan data,
                                                        int64_t max_bytes) {
  if (!endpoint_ || Ended(ctx)) return base::Fail(ErrTransportUnavailable);
  StreamRequest request;
  request.session_id = session_id_;
  TW_ASSIGN_OR_RETURN(request.message_id, randomID("mobile-product-"));
  request.operation = operation;
  request.stream_id = stream_id;
  if (operation == "open") request.handover_attempt = attempt_;
  request.stream_sequence = sequence;
  if (!data.empty()) request.data = base::Base64UrlEncode(data);
  request.max_bytes = max_bytes;
  TW_ASSIGN_OR_RETURN(const std::string request_id, randomID("r-"));

  std::chrono::nanoseconds budget = kStepBudget;
  // The shorter limit wins: with 4 seconds left in ctx the budget is 4, with 60 left it stays at
  // 15.
  if (const auto left = continuous::TimeLeft(*environment_.clock, ctx)) {
    budget = std::min(budget, *left);
  }
  if (budget <= std::chrono::nanoseconds(0)) return base::Fail(ErrDeadlineExpired);
  const continuous::WallTime now = request_clock_ ? request_clock_() : environment_.wall->Now();
  // A default time means no time is known; adding the budget to it would give a deadline seconds
  // after the clock's origin.
  if (now == continuous::WallTime()) return base::Fail(ErrTimeReference);
  const continuous::WallTime deadline = now + budget;

  e2ee::NativeInner inner;
  inner.Version = 1;
  inner.Profile = e2ee::kProfile;
  inner.SessionID = session_id_;
  inner.RequestID = request_id;
  inner.Category = kCategory;
  inner.DeadlineUnixMS = continuous::UnixMS(deadline);
  inner.Type = kInnerRequestType;
  inner.CompanionMessage.text = jsonrecord::Write(request);
  TW_ASSIGN_OR_RETURN(
      const std::string answer,
      endpoint_->Call(ctx, request_id, kCategory, deadline, jsonrecord::Write(inner)));

  return decodeStreamResponse(answer, session_id_, request_id, request.message_id);
}

base::Result<std::unique_ptr<MobileProductConnection>> MobileProductTransport::Open(
    const base::Context& ctx) {
  if (!endpoint_ || Ended(ctx)) return base::Fail(ErrStreamUnavailable);
  TW_ASSIGN_OR_RETURN(const std::string stream_id, randomID("stream-"));
  auto opened = call(ctx, "open", stream_id, 0, {}, 0);
  // The peer must echo the stream ID chosen here; a failed step and a wrong ID are both reported
  // as ErrStreamOpen.
  if (!opened || opened->stream_id != stream_id) return base::Fail(ErrStreamOpen);
  return std::make_unique<MobileProductConnection>(shared_from_this(), stream_id);
}

base::Result<std::string> MobileProductTransport::ConnectionInfo(const base::Context& ctx) {
  if (Ended(ctx) || !endpoint_) return base::Fail(ErrConnectionInfo);
  // One limit spans all attempts and the waits between them; each way out of the loop calls
  // cancel.
  auto [budget, cancel] = continuous::WithTimeout(*environment_.clock, ctx, kInfoBudget);
  bool not_ready = false;
  while (true) {
    auto result = call(budget, "connection_info", "", 0, {}, 0);
    if (result) {
      cancel();
      const size_t size = result->connection_info.size();
      if (size < kMinConnectionInfo || size > kMaxConnectionInfo) {
        return base::Fail(ErrConnectionInfo);
      }
      return std::move(result->connection_info);
    }
    if (MobileProductOperationCode(result.error()) != "MOBILE_PRODUCT_NOT_READY") {
      cancel();
      // A budget that ran out as the wait ended finds the next step refused before it is sent.
      if (not_ready && budget.Done()) return base::Fail(InfoFailure(*budget.Err(), !ctx.Done()));
      return base::Fail(InfoFailure(result.error(), false));
    }
    not_ready = true;
    if (auto waited = environment_.clock->SleepFor(budget, kNotReadyWait); !waited) {
      cancel();
      // If ctx is still live, only the 20 seconds ran out and the code is
      // MOBILE_PRODUCT_NOT_READY; if the caller's ctx ended, the cause picks the code.
      return base::Fail(InfoFailure(waited.error(), !ctx.Done()));
    }
  }
}

// A default deadline means none is set and gives the step 15 seconds. One 4 seconds ahead gives 4;
// one 60 ahead gives this context 60, though call still caps the request's deadline at 15. One
// already past fails before anything is sent.
base::Result<StreamResult> MobileProductConnection::step(continuous::WallTime deadline,
                                                         std::string_view operation,
                                                         uint64_t sequence, base::ByteSpan data,
                                                         int64_t max_bytes) {
  const TransportEnvironment& environment = transport_->environment();
  std::chrono::nanoseconds budget = kStepBudget;
  if (deadline != continuous::WallTime()) {
    budget = deadline - environment.wall->Now();
    if (budget <= std::chrono::nanoseconds(0)) return base::Fail(MobileProductTimeout());
  }
  auto [ctx, cancel] = continuous::WithTimeout(*environment.clock, base::Context(), budget);
  auto result = transport_->call(ctx, operation, stream_id_, sequence, data, max_bytes);
  cancel();
  return result;
}

// Takes a fixed budget and ignores the connection's deadlines, so Close can still send its reset
// after the write deadline has passed.
base::Result<StreamResult> MobileProductConnection::stepWithin(std::chrono::nanoseconds budget,
                                                               std::string_view operation,
                                                               uint64_t sequence) {
  auto [ctx, cancel] =
      continuous::WithTimeout(*transport_->environment().clock, base::Context(), budget);
  auto result = transport_->call(ctx, operation, stream_id_, sequence, {}, 0);
  cancel();
  return result;
}

// Each turn serves the buffer first and asks the peer only when it is empty, then goes round again
// to hand out what came.
base::IoResult MobileProductConnection::Read(base::MutableByteSpan out) {
  if (out.empty()) return {};
  while (true) {
    continuous::WallTime deadline;
    {
      std::lock_guard lock(state_mu_);
      if (!buffer_.empty()) {
        // What does not fit stays for the next call: 10 buffered bytes and room for 4 give 4 now
        // and leave 6.
        const size_t n = std::min(out.size(), buffer_.size());
        std::copy_n(buffer_.begin(), n, out.begin());
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        return {static_cast<int64_t>(n), std::nullopt};
      }
      // Checked after the buffer, so bytes that came along with the end of the stream are
      // delivered before ErrEOF.
      if (closed_ || eof_) return {0, base::ErrEOF};
      deadline = read_deadline_;
    }
    const int64_t max = static_cast<int64_t>(std::min(out.size(), kMaxStreamChunk));
    auto result = step(deadline, "read", 0, {}, max);
    if (!result) return {0, result.error()};
    std::optional<base::Bytes> data;
    if (!result->data.empty()) {
      data = base::Base64UrlDecode(result->data);
      if (!data || data->empty() || data->size() > kMaxStreamChunk) return {0, ErrStreamData};
    }
    // The peer may ask for a wait of up to 1000 ms, but only in an answer without data.
    if (result->retry_after_ms > 1000 || (result->retry_after_ms != 0 && data)) {
      return {0, ErrReadResult};
    }
    {
      std::lock_guard lock(state_mu_);
      if (data) buffer_ = std::move(*data);
      eof_ = result->eof;
    }
    if (data || result->eof) continue;
    // Without data or an end, the pause keeps empty answers from making a busy loop. The next turn
    // picks up a deadline set meanwhile.
    const milliseconds wait =
        result->retry_after_ms != 0 ? milliseconds(result->retry_after_ms) : kEmptyReadWait;
    (void)transport_->environment().clock->SleepFor(base::Context(), wait);
  }
}

// Holding write_mu_ to the end keeps chunks of concurrent writers from mixing and sends the
// sequence numbers in the order they are drawn. Empty data sends no step.
base::IoResult MobileProductConnection::Write(base::ByteSpan data) {
  std::lock_guard write_lock(write_mu_);
  int64_t written = 0;
  while (static_cast<size_t>(written) < data.size()) {
    uint64_t sequence = 0;
    continuous::WallTime deadline;
    {
      std::lock_guard lock(state_mu_);
      if (closed_ || write_closed_) return {written, ErrClosedPipe};
      sequence = ++steps_;
      // Taken anew for each chunk, so a deadline changed during a long write applies from the next
      // chunk.
      deadline = write_deadline_;
    }
    const base::ByteSpan chunk =
        data.subspan(static_cast<size_t>(written),
                     std::min(kMaxStreamChunk, data.size() - static_cast<size_t>(written)));
    auto result = step(deadline, "write", sequence, chunk, 0);
    if (!result) return {written, result.error()};
    // A chunk counts only when accepted whole; if the second fails, the result is the size of the
    // first with the error.
    if (result->accepted != static_cast<int64_t>(chunk.size())) return {written, ErrWriteResult};
    written += static_cast<int64_t>(chunk.size());
  }
  return {written, std::nullopt};
}

base::Status MobileProductConnection::CloseWrite() {
  std::lock_guard write_lock(write_mu_);
  uint64_t sequence = 0;
  continuous::WallTime deadline;
  {
    std::lock_guard lock(state_mu_);
    if (closed_) return base::Fail(ErrClosedPipe);
    if (write_closed_) return base::Ok();
    // Set before the step goes out, so writes stay refused even if half_close fails; a repeated
    // call returns Ok without another step.
    write_closed_ = true;
    sequence = ++steps_;
    deadline = write_deadline_;
  }
  auto result = step(deadline, "half_close", sequence, {}, 0);
  if (!result) return base::Fail(result.error());
  return base::Ok();
}

// Waits for a running Write or CloseWrite, then marks the connection closed before any step, so it
// stays closed even if the reset fails.
base::Status MobileProductConnection::Close() {
  std::lock_guard write_lock(write_mu_);
  uint64_t sequence = 0;
  {
    std::lock_guard lock(state_mu_);
    if (closed_) return base::Ok();
    closed_ = true;
    sequence = ++steps_;
    // After CloseWrite the close is local: the reset goes out only when the write side was still
    // open.
    if (write_closed_) return base::Ok();
  }
  auto result = stepWithin(kResetBudget, "reset", sequence);
  if (!result) return base::Fail(result.error());
  return base::Ok();
}

// A default time clears both deadlines. A step under way keeps the deadline it copied at its
// start.
void MobileProductConnection::SetDeadline(continuous::WallTime at) {
  std::lock_guard lock(state_mu_);
  read_deadline_ = at;
  write_deadline_ = at;
}

void MobileProductConnection::SetReadDeadline(continuous::WallTime at) {
  std::lock_guard lock(state_mu_);
  read_deadline_ = at;
}

// Applies to Write and CloseWrite; Close has its own one-second budget.
void MobileProductConnection::SetWriteDeadline(continuous::WallTime at) {
  std::lock_guard lock(state_mu_);
  write_deadline_ = at;
}

}  // namespace linkruntime
