#ifndef COMPANION_E2EE_FRAMEDRELAY_CONNECTION_H_
#define COMPANION_E2EE_FRAMEDRELAY_CONNECTION_H_

// The link program's relay v1 client: a socket registered at a relay in frame mode (or a direct
// LAN socket) that carries the session protocol's messages as JSON envelopes, one envelope per
// length-prefixed frame.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/jsonrecord/tree.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/internal/relaywire/frame.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace framedrelay {

using cspcarrier::Task;

// The relay's own default, so that a frame it forwards is one this connection takes.
inline constexpr int64_t kDefaultMaximum = relaywire::kDefaultMaxFrameBytes;
inline constexpr int64_t kMaxDirectMaximum = 16777216;
// The longest replies a relay may legitimately send: an acknowledgement line, and "OK", a handle
// and an acknowledgement token.
inline constexpr size_t kMaxRegistrationReplyBytes = 12288;
inline constexpr size_t kMaxResolveReplyBytes = 12417;

inline constexpr std::string_view kKindOffer = "offer";
inline constexpr std::string_view kKindClientHello = "client-hello";
inline constexpr std::string_view kKindServerHello = "server-hello";
inline constexpr std::string_view kKindClientFinish = "client-finish";
inline constexpr std::string_view kKindSecureFrame = "secure-frame";
inline constexpr std::string_view kKindKeepalive = "keepalive";

inline const base::Error& ErrRoleRejected = base::Sentinel("framed relay role rejected");
inline const base::Error& ErrAddressRequired =
    base::Sentinel("relay host:port and route handle required");
// Callers that retry a relay that could not be reached test for this value.
inline const base::Error& ErrUnavailableBeforeProtocol =
    base::Sentinel("framed relay unavailable before protocol");
inline const base::Error& ErrTypedLocatorRejected = base::Sentinel("typed public locator rejected");
inline const base::Error& ErrLocatorUnavailable = base::Sentinel("locator unavailable");
inline const base::Error& ErrConnectionUnavailable =
    base::Sentinel("framed relay connection unavailable");
inline const base::Error& ErrBoundedEnvelope = base::Sentinel("bounded relay envelope required");
inline const base::Error& ErrWriteDirectionClosed =
    base::Sentinel("framed relay write direction closed");
inline const base::Error& ErrEnvelopeBinding = base::Sentinel("relay envelope binding rejected");
inline const base::Error& ErrEnvelopePayload = base::Sentinel("relay envelope payload rejected");
inline const base::Error& ErrHalfCloseUnavailable =
    base::Sentinel("framed relay half-close unavailable");
inline const base::Error& ErrBoundedDirect = base::Sentinel("bounded direct connection required");
inline const base::Error& ErrDirectStreamUnavailable =
    base::Sentinel("direct protocol stream unavailable");
inline const base::Error& ErrDirectStreamTransferred =
    base::Sentinel("direct protocol stream already transferred");

inline constexpr std::string_view kCodeUnavailable = "RELAY_REGISTRATION_UNAVAILABLE";
inline constexpr std::string_view kCodeRejected = "RELAY_REGISTRATION_REJECTED";

// A registration the relay refused; the Companion bootstrap retries while the code is
// RELAY_REGISTRATION_UNAVAILABLE.
struct RegistrationError : base::ErrorDetail {
  explicit RegistrationError(std::string_view code) : Code(code) {}
  std::string Code;
};
base::Error RegistrationFailure(std::string_view code);
// The code of a registration failure, or empty for any other error.
std::string RegistrationCode(const base::Error& err);

// The relay reached through its WebSocket carrier instead of plain TCP.
struct Carrier {
  cspconnectioninfo::FixedServiceEndpoint Endpoint;
  continuous::WallClock* Now = nullptr;
  // What the dial's bounds are measured on; the system's continuous clock when unset.
  std::shared_ptr<continuous::Clock> Continuous;
};

// "public:" or a bare digest, each with 64 lower-case hexadecimal digits.
bool validLocator(std::string_view locator);
// The locator as the relay is told it: a bare digest gets "sha256:".
std::string SentLocator(std::string_view locator);

bool KnownKind(std::string_view kind);

// One frame's envelope as it is written: the version, the kind and the payload record (a Raw for
// a payload that comes as a tree). Reading takes DecodeEnvelope's member lookup instead, which
// keeps the payload as the tree it was parsed into rather than parsing the frame twice.
template <typename Payload>
struct Envelope {
  int64_t version = 1;
  std::string kind;
  Payload payload;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("version", &Envelope::version),
      jsonrecord::Member("kind", &Envelope::kind),
      jsonrecord::Member("payload", &Envelope::payload),
  };
};

// How often a connection's keepalive task writes a keepalive.
inline constexpr std::chrono::seconds kKeepaliveInterval{10};

// The keepalive task's ticker on `clock` (the system's when null), its first tick one interval
// from now.
std::unique_ptr<continuous::Ticker> KeepaliveTicker(
    std::shared_ptr<continuous::Clock> clock = nullptr);

class Connection {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes one envelope of `kind` around `payload`.
  Task<base::Status> WriteTree(const base::Context& ctx, std::string_view kind,
                               const jsonrecord::Tree& payload);
  // Reads envelopes until one that is not a keepalive, which must be of `kind`, and returns its
  // payload.
  Task<base::Result<jsonrecord::Tree>> ReadTree(const base::Context& ctx, std::string_view kind);

  template <jsonrecord::Record T>
  Task<base::Status> Write(const base::Context& ctx, std::string_view kind, const T& message) {
    // Encoded in a statement of its own: GCC 12 destroys an aggregate temporary of a co_await
    // expression twice.
    std::string encoded =
        jsonrecord::Write(Envelope<T>{.kind = std::string(kind), .payload = message});
    co_return co_await WriteEncoded(ctx, kind, std::move(encoded));
  }
  template <jsonrecord::Record T>
  Task<base::Status> Read(const base::Context& ctx, std::string_view kind, T* target) {
    if (target == nullptr) co_return base::Fail(ErrConnectionUnavailable);
    auto payload = co_await ReadTree(ctx, kind);
    if (!payload) co_return base::Fail(payload.error());
    T value{};
    if (!jsonrecord::ReadTree(*payload, value, jsonrecord::Policy::kLenient)) {
      co_return base::Fail(ErrEnvelopePayload);
    }
    *target = std::move(value);
    co_return base::Ok();
  }

  template <jsonrecord::Record Frame>
  Task<base::Status> WriteSecureFrame(const base::Context& ctx, const Frame& frame) {
    co_return co_await Write(ctx, kKindSecureFrame, frame);
  }
  template <jsonrecord::Record Frame>
  Task<base::Result<Frame>> ReadSecureFrame(const base::Context& ctx) {
    Frame frame{};
    if (auto read = co_await Read(ctx, kKindSecureFrame, &frame); !read) {
      co_return base::Fail(read.error());
    }
    co_return frame;
  }
  // Returns once the first byte has arrived, without consuming it.
  Task<base::Status> WaitFirstByte(const base::Context& ctx);

  // Starts one task on the connection's executor that writes a keepalive envelope every
  // kKeepaliveInterval on `clock` (the system's when null), until `ctx` ends. A write direction
  // closed by CloseWrite ends it quietly; any other write failure closes the connection. The
  // connection must outlive the task: it ends once `ctx` ends or the connection is closed.
  void StartKeepalive(const base::Context& ctx, std::shared_ptr<continuous::Clock> clock = nullptr);
  // The keepalive task itself, for owners that keep the connection alive while it runs.
  Task<void> KeepaliveLoop(base::Context ctx, std::unique_ptr<continuous::Ticker> ticker);
  Task<base::Status> CloseWrite();
  // The byte stream of a direct connection, handed out once: it reads first what the connection
  // has buffered, writes straight to the socket, and closing it closes the connection, which must
  // outlive it.
  base::Result<cspcarrier::ConnectionPtr> TakeDirectStream();
  void Close();
  // Whether Close has run.
  bool Done() const { return closed_.load(); }
  // The first failure recorded on the connection.
  std::optional<base::Error> Err() const;
  // Records `err` unless a failure is recorded already, then closes.
  void fail(const base::Error& err);

  int64_t maximum() const { return maximum_; }
  bool direct() const { return direct_; }
  cspcarrier::Connection& socket() { return *conn_; }

 private:
  friend Task<base::Result<std::string>> resolve(const base::Context&, std::string_view,
                                                 std::string_view, std::span<const Carrier>,
                                                 const cspproductadmission::Admission*,
                                                 std::shared_ptr<continuous::Clock>);
  friend Task<base::Result<std::unique_ptr<Connection>>> dial(const base::Context&,
                                                              std::string_view, std::string_view,
                                                              std::string_view, std::string_view,
                                                              int64_t, std::span<const Carrier>,
                                                              const cspproductadmission::Admission*,
                                                              std::shared_ptr<continuous::Clock>);
  friend base::Result<std::unique_ptr<Connection>> WrapDirect(cspcarrier::ConnectionPtr, int64_t);
  friend Task<base::Result<std::string>> ReadReplyLine(Connection&, size_t);
  friend class DirectStream;

  Connection(cspcarrier::ConnectionPtr conn, int64_t maximum, size_t buffer, bool direct);
  // Fills the buffer with at least one more byte.
  Task<base::Status> Fill();
  Task<base::Status> ReadExact(base::MutableByteSpan out);
  Task<base::Result<base::Bytes>> ReadFrame();
  // Writes one envelope of `kind` that `encoded` holds.
  Task<base::Status> WriteEncoded(const base::Context& ctx, std::string_view kind,
                                  std::string encoded);
  Task<void> LockWrite();
  void UnlockWrite();

  cspcarrier::ConnectionPtr conn_;
  int64_t maximum_;
  bool direct_;
  base::Bytes buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;

  // Writes run one at a time on the connection's executor; later writers wait their turn here.
  bool write_busy_ = false;
  std::deque<std::shared_ptr<boost::asio::steady_timer>> write_waiters_;
  bool write_ended_ = false;
  std::mutex direct_mu_;
  bool stream_taken_ = false;
  std::atomic<bool> closed_{false};
  mutable std::mutex failure_mu_;
  std::optional<base::Error> failure_;
};

using ConnectionPtr = std::unique_ptr<Connection>;

// The common dial: registers under `route_handle` in frame mode as `role`, with an optional
// locator, over TCP or the one carrier given. Its bounds (10 s to connect, 10 s for the
// registration) are measured on the carrier's clock, else on `clock`, else on the system's.
Task<base::Result<ConnectionPtr>> dial(const base::Context& ctx, std::string_view relay,
                                       std::string_view role, std::string_view route_handle,
                                       std::string_view locator, int64_t maximum,
                                       std::span<const Carrier> carriers,
                                       const cspproductadmission::Admission* admission,
                                       std::shared_ptr<continuous::Clock> clock = nullptr);

Task<base::Result<ConnectionPtr>> DialWithCarrier(const base::Context& ctx, std::string_view relay,
                                                  std::string_view role,
                                                  std::string_view route_handle,
                                                  std::string_view locator, int64_t maximum,
                                                  const cspproductadmission::Admission* admission,
                                                  const Carrier& carrier);
Task<base::Result<ConnectionPtr>> DialEndpointWithProductAdmission(
    const base::Context& ctx, std::string_view relay, std::string_view route_handle,
    std::string_view locator, int64_t maximum, const cspproductadmission::Admission* admission,
    std::shared_ptr<continuous::Clock> clock = nullptr);
Task<base::Result<ConnectionPtr>> DialLocatedControllerWithProductAdmission(
    const base::Context& ctx, std::string_view relay, std::string_view route_handle,
    std::string_view locator, int64_t maximum, const cspproductadmission::Admission* admission,
    std::shared_ptr<continuous::Clock> clock = nullptr);

// Asks the relay which route handle `locator` names; one request per connection, bounded as
// dial is.
Task<base::Result<std::string>> resolve(const base::Context& ctx, std::string_view relay,
                                        std::string_view locator, std::span<const Carrier> carriers,
                                        const cspproductadmission::Admission* admission,
                                        std::shared_ptr<continuous::Clock> clock = nullptr);

// The version, kind and payload of one frame's envelope: exactly one JSON value, members matched
// without regard to case, unknown ones ignored; version 1 and a payload are required.
base::Result<std::pair<std::string, jsonrecord::Tree>> DecodeEnvelope(std::string_view frame);

// A direct LAN socket in the same envelope framing; no relay line is exchanged.
base::Result<ConnectionPtr> WrapDirect(cspcarrier::ConnectionPtr socket, int64_t maximum);

}  // namespace framedrelay

#endif  // COMPANION_E2EE_FRAMEDRELAY_CONNECTION_H_
