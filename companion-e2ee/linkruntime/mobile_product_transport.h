#ifndef COMPANION_E2EE_LINKRUNTIME_MOBILE_PRODUCT_TRANSPORT_H_
#define COMPANION_E2EE_LINKRUNTIME_MOBILE_PRODUCT_TRANSPORT_H_

// A byte stream to a Companion product tunnelled through a Mobile link session: every step (open,
// read, write, half close, reset) is one agent call of category "session" that the Mobile answers,
// so the Companion login runs over it as over any blocking stream. The same channel fetches the
// Companion's connection information through the Mobile.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/io.h"
#include "base/jsonrecord/record.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/e2ee/session.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace linkruntime {

class Session;

inline const base::Error& ErrTransportUnavailable =
    base::Sentinel("Mobile product transport unavailable");
inline const base::Error& ErrHandoverAttempt =
    base::Sentinel("Mobile handover attempt unavailable");
inline const base::Error& ErrStreamUnavailable =
    base::Sentinel("Mobile product stream unavailable");
inline const base::Error& ErrStreamOpen = base::Sentinel("Mobile product stream open rejected");
inline const base::Error& ErrProductIdentity =
    base::Sentinel("Mobile product identity unavailable");
inline const base::Error& ErrDeadlineUnavailable =
    base::Sentinel("Mobile request deadline unavailable");
inline const base::Error& ErrDeadlineExpired = base::Sentinel("Mobile request deadline expired");
inline const base::Error& ErrTimeReference =
    base::Sentinel("Mobile request time reference unavailable");
inline const base::Error& ErrResponseBinding =
    base::Sentinel("Mobile product response binding rejected");
inline const base::Error& ErrResponse = base::Sentinel("Mobile product response rejected");
inline const base::Error& ErrStreamData = base::Sentinel("Mobile product stream data rejected");
inline const base::Error& ErrReadResult =
    base::Sentinel("Mobile product stream read result rejected");
inline const base::Error& ErrWriteResult = base::Sentinel("Mobile product stream write rejected");
inline const base::Error& ErrConnectionInfo =
    base::Sentinel("Mobile Companion ConnectionInfo unavailable");
inline const base::Error& ErrClosedPipe = base::Sentinel("io: read/write on closed pipe");

inline constexpr size_t kMaxStreamChunk = 262144;

// The Mobile's refusal of one step, with its code.
struct mobileProductOperationError : base::ErrorDetail {
  explicit mobileProductOperationError(std::string code) : Code(std::move(code)) {}
  std::string Code;
};
base::Error MobileProductOperationFailure(std::string_view code);
// The code of an operation refusal, or empty for any other error.
std::string MobileProductOperationCode(const base::Error& err);

// A stream step whose deadline passed; it is a timeout, and temporary.
struct mobileProductTimeout : base::ErrorDetail {
  bool Timeout() const { return true; }
  bool Temporary() const { return true; }
};
base::Error MobileProductTimeout();
bool IsMobileProductTimeout(const base::Error& err);

// Why the connection information could not be had, as a code; it wraps its cause.
struct mobileProductInfoFailure : base::ErrorDetail {
  explicit mobileProductInfoFailure(std::string code) : Code(std::move(code)) {}
  std::string Code;
};
// The code of a connection-information failure, or empty for any other error.
std::string MobileProductInfoCode(const base::Error& err);

// The "result" of a stream response; every member is left out when empty.
struct StreamResult {
  std::string stream_id;
  uint64_t stream_sequence = 0;
  std::string data;
  int64_t accepted = 0;
  bool eof = false;
  int64_t retry_after_ms = 0;
  std::string connection_info;

  using T = StreamResult;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("stream_id", &T::stream_id, jsonrecord::kOmitEmpty),
      jsonrecord::Member("stream_sequence", &T::stream_sequence, jsonrecord::kOmitEmpty),
      jsonrecord::Member("data", &T::data, jsonrecord::kOmitEmpty),
      jsonrecord::Member("accepted", &T::accepted, jsonrecord::kOmitEmpty),
      jsonrecord::Member("eof", &T::eof, jsonrecord::kOmitEmpty),
      jsonrecord::Member("retry_after_ms", &T::retry_after_ms, jsonrecord::kOmitEmpty),
      jsonrecord::Member("connection_info", &T::connection_info, jsonrecord::kOmitEmpty),
  };
};

// The stream result of a response NativeInner (`answer`), read strictly and bound to the request;
// an operation refusal is a mobileProductOperationError.
base::Result<StreamResult> decodeStreamResponse(std::string_view answer,
                                                std::string_view session_id,
                                                std::string_view request_id,
                                                std::string_view message_id);

// What a transport measures and draws: the session's own unless a test steps them. The
// continuous clock bounds the connection-information wait and times the reader's polls; the wall
// clock places the stream's deadlines.
struct TransportEnvironment {
  std::shared_ptr<continuous::Clock> clock = continuous::SystemClock();
  std::shared_ptr<continuous::WallClock> wall = continuous::SharedSystemWallClock();
  base::RandomSource* random = &base::SystemRandom();
};

class MobileProductConnection;

// Any number of tasks may use one transport; each step is an independent agent call.
class MobileProductTransport : public std::enable_shared_from_this<MobileProductTransport> {
 public:
  // The transport of a Mobile session with an agent endpoint and a session ID.
  static base::Result<std::shared_ptr<MobileProductTransport>> For(
      Session& session, TransportEnvironment environment = {});

  // The same session with a handover attempt of exactly 43 characters, sent with "open".
  base::Result<std::shared_ptr<MobileProductTransport>> ForHandover(std::string_view attempt) const;
  base::Result<std::unique_ptr<MobileProductConnection>> Open(const base::Context& ctx);
  // The Companion's connection information text as the Mobile hands it on.
  base::Result<std::string> ConnectionInfo(const base::Context& ctx);

  // One step: the request of `operation` with these members, answered and checked.
  base::Result<StreamResult> call(const base::Context& ctx, std::string_view operation,
                                  std::string_view stream_id, uint64_t sequence,
                                  base::ByteSpan data, int64_t max_bytes);

  const TransportEnvironment& environment() const { return environment_; }

 private:
  MobileProductTransport(std::shared_ptr<e2ee::AgentEndpoint> endpoint,
                         e2ee::RequestClock request_clock, std::string session_id,
                         std::string attempt, TransportEnvironment environment)
      : endpoint_(std::move(endpoint)),
        request_clock_(std::move(request_clock)),
        session_id_(std::move(session_id)),
        attempt_(std::move(attempt)),
        environment_(std::move(environment)) {}

  base::Result<std::string> randomID(std::string_view prefix);

  const std::shared_ptr<e2ee::AgentEndpoint> endpoint_;
  const e2ee::RequestClock request_clock_;
  const std::string session_id_;
  const std::string attempt_;
  const TransportEnvironment environment_;
};

// The tunnelled stream as a blocking byte stream. Read and Write may run in different tasks;
// writers are serialised by the write lock, which is taken before the state lock; Close and
// CloseWrite wait for a running Write.
class MobileProductConnection final : public base::Reader, public base::Writer {
 public:
  MobileProductConnection(std::shared_ptr<MobileProductTransport> transport, std::string stream_id)
      : transport_(std::move(transport)), stream_id_(std::move(stream_id)) {}

  base::IoResult Read(base::MutableByteSpan out) override;
  base::IoResult Write(base::ByteSpan data) override;
  base::Status CloseWrite();
  base::Status Close();
  // Wall-clock points; the zero time clears one.
  void SetDeadline(continuous::WallTime at);
  void SetReadDeadline(continuous::WallTime at);
  void SetWriteDeadline(continuous::WallTime at);
  std::string LocalAddr() const { return "tw-link"; }
  std::string RemoteAddr() const { return "tw-mobile"; }
  std::string Network() const { return "mobile-product"; }
  const std::string& StreamID() const { return stream_id_; }

 private:
  // One step under `deadline` (a fresh 15 s without one).
  base::Result<StreamResult> step(continuous::WallTime deadline, std::string_view operation,
                                  uint64_t sequence, base::ByteSpan data, int64_t max_bytes);
  base::Result<StreamResult> stepWithin(std::chrono::nanoseconds budget, std::string_view operation,
                                        uint64_t sequence);

  const std::shared_ptr<MobileProductTransport> transport_;
  const std::string stream_id_;
  std::mutex write_mu_;
  std::mutex state_mu_;
  base::Bytes buffer_;
  uint64_t steps_ = 0;
  continuous::WallTime read_deadline_;
  continuous::WallTime write_deadline_;
  bool closed_ = false;
  bool write_closed_ = false;
  bool eof_ = false;
};

}  // namespace linkruntime

#endif  // COMPANION_E2EE_LINKRUNTIME_MOBILE_PRODUCT_TRANSPORT_H_
