#include "companion-e2ee/framedrelay/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <string>
#include <vector>

#include "base/asio_context.h"
#include "base/host_port.h"
#include "companion-e2ee/cspcarrier/clock_deadline.h"
#include "companion-e2ee/cspcarrier/dialing.h"
#include "companion-e2ee/cspcarrier/endpoint_dial.h"
#include "companion-e2ee/internal/relaywire/frame.h"
#include "companion-e2ee/internal/relaywire/wire.h"
#include "streaming-worker/continuous/async_sleep.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace framedrelay {

namespace {

// A reply line longer than any a relay may legitimately send.
const base::Error& ErrReplyTooLong = base::Sentinel("relay reply line too long");

constexpr auto kProtocolTimeout = std::chrono::seconds(10);
constexpr size_t kRelayedBuffer = kDefaultMaximum + relaywire::kFrameLengthSize;

bool LowerHex64(std::string_view digits) {
  if (digits.size() != 64) return false;
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidRelayAddress(std::string_view relay) {
  return !relay.empty() && relay.find("://") == std::string_view::npos;
}

// The relay's "host:port"; a relay has a host and no port 0.
std::optional<base::HostPort> RelayHostPort(std::string_view relay) {
  auto split = base::SplitHostPort(relay);
  if (!split || split->host.empty() || split->port == 0) return std::nullopt;
  return std::move(*split);
}

// The clock a dial's bounds are measured on: the carrier's, else the one handed in, else the
// system's.
std::shared_ptr<continuous::Clock> ContinuousOf(std::span<const Carrier> carriers,
                                                std::shared_ptr<continuous::Clock> clock) {
  if (carriers.size() == 1 && carriers[0].Continuous != nullptr) return carriers[0].Continuous;
  return clock ? std::move(clock) : continuous::SystemClock();
}

// A plain TCP connection within 10 s on `clock`, or the failure as the resolver or dialer gave
// it.
Task<base::Result<cspcarrier::ConnectionPtr>> DialTcpRelay(const base::Context& ctx,
                                                           std::string_view relay,
                                                           continuous::Clock& clock) {
  auto [bounded, cancel] = continuous::WithTimeout(clock, ctx, kProtocolTimeout);
  auto split = RelayHostPort(relay);
  if (!split) co_return base::Fail("invalid relay address");
  std::vector<cspcarrier::IPAddress> addresses;
  if (auto ip = cspcarrier::IPAddress::Parse(split->host)) {
    addresses.push_back(*ip);
  } else {
    auto found = co_await cspcarrier::SystemResolver().LookupIP(bounded, split->host);
    cancel();
    if (!found) co_return base::Fail(found.error());
    addresses = std::move(*found);
    if (addresses.empty()) co_return base::Fail("no address for relay host");
  }
  auto conn = co_await cspcarrier::SystemDialer().Dial(
      bounded, cspcarrier::ToAddress(addresses.front(), split->port));
  cancel();
  co_return conn;
}

// Opens the relay socket; a carrier's failure is its own, a TCP failure is marked as one that
// happened before the protocol began.
Task<base::Result<cspcarrier::ConnectionPtr>> OpenRelaySocket(
    const base::Context& ctx, std::string_view relay, std::span<const Carrier> carriers,
    const std::shared_ptr<continuous::Clock>& clock) {
  if (carriers.empty()) {
    auto conn = co_await DialTcpRelay(ctx, relay, *clock);
    if (!conn)
      co_return base::Fail(
          base::Wrap("%w: " + conn.error().Message(), ErrUnavailableBeforeProtocol));
    co_return conn;
  }
  if (carriers.size() != 1 || carriers[0].Endpoint.Carrier != "wss" || carriers[0].Now == nullptr ||
      cspcarrier::JoinHostPort(carriers[0].Endpoint.Host, carriers[0].Endpoint.Port) != relay) {
    co_return base::Fail(cspcarrier::ErrTransportUnavailable);
  }
  co_return co_await cspcarrier::DialEndpoint(ctx, carriers[0].Now, clock, carriers[0].Endpoint);
}

}  // namespace

base::Error RegistrationFailure(std::string_view code) {
  return base::Error(code == kCodeUnavailable ? "Relay registration is unavailable"
                                              : "Relay registration was rejected",
                     std::make_shared<RegistrationError>(code));
}

std::string RegistrationCode(const base::Error& err) {
  const auto* detail = base::As<RegistrationError>(err);
  return detail ? detail->Code : std::string();
}

bool validLocator(std::string_view locator) {
  if (locator.starts_with("public:")) return LowerHex64(locator.substr(7));
  return LowerHex64(locator);
}

std::string SentLocator(std::string_view locator) {
  if (locator.starts_with("public:")) return std::string(locator);
  return "sha256:" + std::string(locator);
}

bool KnownKind(std::string_view kind) {
  return kind == kKindOffer || kind == kKindClientHello || kind == kKindServerHello ||
         kind == kKindClientFinish || kind == kKindSecureFrame || kind == kKindKeepalive;
}

Connection::Connection(cspcarrier::ConnectionPtr conn, int64_t maximum, size_t buffer, bool direct)
    : conn_(std::move(conn)), maximum_(maximum), direct_(direct), buffer_(buffer) {}

Connection::~Connection() { Close(); }

Task<base::Status> Connection::Fill() {
  if (begin_ == end_) begin_ = end_ = 0;
  if (end_ == buffer_.size()) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  base::IoResult r =
      co_await conn_->Read(base::MutableByteSpan(buffer_.data() + end_, buffer_.size() - end_));
  end_ += static_cast<size_t>(r.count);
  if (r.count > 0) co_return base::Ok();
  co_return base::Fail(r.err.value_or(base::ErrEOF));
}

Task<base::Status> Connection::ReadExact(base::MutableByteSpan out) {
  size_t done = 0;
  while (done < out.size()) {
    if (begin_ == end_) {
      auto filled = co_await Fill();
      if (!filled) {
        co_return base::Fail(done == 0
                                 ? filled.error()
                                 : (base::Is(filled.error(), base::ErrEOF) ? base::ErrUnexpectedEOF
                                                                           : filled.error()));
      }
    }
    const size_t n = std::min(out.size() - done, end_ - begin_);
    std::memcpy(out.data() + done, buffer_.data() + begin_, n);
    begin_ += n;
    done += n;
  }
  co_return base::Ok();
}

Task<base::Result<base::Bytes>> Connection::ReadFrame() {
  uint8_t prefix[relaywire::kFrameLengthSize];
  {
    auto st_ = co_await ReadExact(prefix);
    if (!st_) co_return base::Fail(st_.error());
  }
  const uint32_t length = relaywire::FrameLength(prefix);
  if (length == 0 || static_cast<int64_t>(length) > maximum_) {
    co_return base::Fail(relaywire::ErrFrameSizeRejected);
  }
  base::Bytes payload(length);
  {
    auto st_ = co_await ReadExact(payload);
    if (!st_) co_return base::Fail(st_.error());
  }
  co_return payload;
}

// One line up to and including its LF, at most `limit` bytes; a longer line is an error.
Task<base::Result<std::string>> ReadReplyLine(Connection& c, size_t limit) {
  std::string line;
  while (true) {
    if (c.begin_ == c.end_) {
      auto st_ = co_await c.Fill();
      if (!st_) co_return base::Fail(st_.error());
    }
    while (c.begin_ < c.end_) {
      const char ch = static_cast<char>(c.buffer_[c.begin_++]);
      line.push_back(ch);
      if (ch == '\n') co_return line;
      if (line.size() >= limit) co_return base::Fail(ErrReplyTooLong);
    }
  }
}

Task<void> Connection::LockWrite() {
  while (write_busy_) {
    auto timer = std::make_shared<boost::asio::steady_timer>(conn_->executor(),
                                                             cspcarrier::TimePoint::max());
    write_waiters_.push_back(timer);
    boost::system::error_code ec;
    co_await timer->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  write_busy_ = true;
}

void Connection::UnlockWrite() {
  write_busy_ = false;
  if (!write_waiters_.empty()) {
    write_waiters_.front()->cancel();
    write_waiters_.pop_front();
  }
}

Task<base::Status> Connection::WriteTree(const base::Context& ctx, std::string_view kind,
                                         const jsonrecord::Tree& payload) {
  if (!conn_ || !KnownKind(kind)) co_return base::Fail(ErrConnectionUnavailable);
  // Encoded in a statement of its own, as Write's envelope (see there).
  std::string encoded = jsonrecord::Write(Envelope<jsonrecord::Raw>{
      .kind = std::string(kind), .payload = {jsonrecord::Encode(payload)}});
  co_return co_await WriteEncoded(ctx, kind, std::move(encoded));
}

Task<base::Status> Connection::WriteEncoded(const base::Context& ctx, std::string_view kind,
                                            std::string encoded) {
  if (!conn_ || !KnownKind(kind)) co_return base::Fail(ErrConnectionUnavailable);
  if (encoded.empty() || static_cast<int64_t>(encoded.size()) > maximum_) {
    co_return base::Fail(ErrBoundedEnvelope);
  }
  co_await LockWrite();
  if (write_ended_) {
    UnlockWrite();
    co_return base::Fail(ErrWriteDirectionClosed);
  }
  base::Status result = base::Ok();
  {
    // Cancellation ends a blocked write; the failure then closes the connection anyway.
    base::Subscription bound = cspcarrier::CloseWhenDone(ctx, *conn_);
    (void)conn_->SetWriteDeadline(ctx.Deadline());
    uint8_t prefix[relaywire::kFrameLengthSize];
    relaywire::PutFrameLength(static_cast<uint32_t>(encoded.size()), prefix);
    base::Bytes frame(prefix, prefix + sizeof prefix);
    base::Append(frame, base::AsBytes(encoded));
    base::IoResult r = co_await conn_->Write(frame);
    (void)conn_->SetWriteDeadline(std::nullopt);
    if (r.err) {
      result = base::Fail(ctx.Err().value_or(*r.err));
      fail(result.error());
    }
  }
  UnlockWrite();
  co_return result;
}

namespace {

// The member of `object` whose name matches `name` without regard to case; the last counts.
const jsonrecord::Tree* Member(const jsonrecord::Tree& object, std::string_view name) {
  const jsonrecord::Tree* found = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < key.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) found = &value;
  }
  return found;
}

}  // namespace

base::Result<std::pair<std::string, jsonrecord::Tree>> DecodeEnvelope(std::string_view frame) {
  auto tree = jsonrecord::Tree::parse(frame, nullptr, /*allow_exceptions=*/false);
  if (tree.is_discarded() || !tree.is_object()) return base::Fail(ErrEnvelopeBinding);
  const jsonrecord::Tree* version = Member(tree, "version");
  const jsonrecord::Tree* kind = Member(tree, "kind");
  const jsonrecord::Tree* payload = Member(tree, "payload");
  if (version == nullptr || !version->is_number_integer() || *version != 1) {
    return base::Fail(ErrEnvelopeBinding);
  }
  if (kind == nullptr || !kind->is_string()) return base::Fail(ErrEnvelopeBinding);
  if (payload == nullptr || payload->is_null()) return base::Fail(ErrEnvelopeBinding);
  return std::pair{kind->get<std::string>(), *payload};
}

Task<base::Result<jsonrecord::Tree>> Connection::ReadTree(const base::Context& ctx,
                                                          std::string_view kind) {
  if (!conn_ || !KnownKind(kind)) co_return base::Fail(ErrConnectionUnavailable);
  while (true) {
    base::Result<base::Bytes> frame = base::Fail(ErrConnectionUnavailable);
    {
      base::Subscription bound = cspcarrier::CloseWhenDone(ctx, *conn_);
      (void)conn_->SetReadDeadline(ctx.Deadline());
      frame = co_await ReadFrame();
      (void)conn_->SetReadDeadline(std::nullopt);
    }
    if (!frame) {
      base::Error err = ctx.Err().value_or(frame.error());
      fail(err);
      co_return base::Fail(err);
    }
    auto envelope = DecodeEnvelope(base::AsText(*frame));
    if (!envelope) co_return base::Fail(envelope.error());
    if (envelope->first == kKindKeepalive) continue;
    if (envelope->first != kind) co_return base::Fail(ErrEnvelopeBinding);
    co_return std::move(envelope->second);
  }
}

Task<base::Status> Connection::WaitFirstByte(const base::Context& ctx) {
  if (!conn_) co_return base::Fail(ErrConnectionUnavailable);
  if (auto ended = ctx.Err()) {
    fail(*ended);
    co_return base::Fail(*ended);
  }
  base::Status peeked = base::Ok();
  if (begin_ == end_) {
    base::Subscription bound = cspcarrier::CloseWhenDone(ctx, *conn_);
    (void)conn_->SetReadDeadline(ctx.Deadline());
    peeked = co_await Fill();
    (void)conn_->SetReadDeadline(std::nullopt);
  }
  if (!peeked) {
    base::Error err = ctx.Err().value_or(peeked.error());
    fail(err);
    co_return base::Fail(err);
  }
  co_return base::Ok();
}

std::unique_ptr<continuous::Ticker> KeepaliveTicker(std::shared_ptr<continuous::Clock> clock) {
  if (!clock) clock = continuous::SystemClock();
  return std::make_unique<continuous::Ticker>(std::move(clock), kKeepaliveInterval);
}

Task<void> Connection::KeepaliveLoop(base::Context ctx,
                                     std::unique_ptr<continuous::Ticker> ticker) {
  if (!ticker) ticker = KeepaliveTicker();
  while (co_await continuous::AsyncTick(*ticker, ctx)) {
    if (Done()) co_return;
    auto written = co_await WriteTree(ctx, kKindKeepalive, jsonrecord::Tree::object());
    if (written) continue;
    if (!base::Is(written.error(), ErrWriteDirectionClosed)) Close();
    co_return;
  }
}

void Connection::StartKeepalive(const base::Context& ctx,
                                std::shared_ptr<continuous::Clock> clock) {
  if (!conn_) return;
  // The ticker starts now, not when the task first runs, so that the interval counts from here.
  boost::asio::co_spawn(conn_->executor(), KeepaliveLoop(ctx, KeepaliveTicker(std::move(clock))),
                        boost::asio::detached);
}

// Reads through the connection's buffer first, so bytes that came behind the last envelope are
// not lost; everything else is the socket's.
class DirectStream final : public cspcarrier::Connection {
 public:
  explicit DirectStream(framedrelay::Connection* framed) : framed_(framed) {}
  cspcarrier::Executor executor() override { return framed_->conn_->executor(); }
  Task<base::IoResult> Read(base::MutableByteSpan out) override {
    if (out.empty()) co_return base::IoResult{};
    if (framed_->begin_ < framed_->end_) {
      const size_t n = std::min(out.size(), framed_->end_ - framed_->begin_);
      std::memcpy(out.data(), framed_->buffer_.data() + framed_->begin_, n);
      framed_->begin_ += n;
      co_return base::IoResult{static_cast<int64_t>(n)};
    }
    co_return co_await framed_->conn_->Read(out);
  }
  Task<base::IoResult> Write(base::ByteSpan data) override {
    co_return co_await framed_->conn_->Write(data);
  }
  Task<base::Status> CloseWrite() override { co_return co_await framed_->conn_->CloseWrite(); }
  base::Status Close() override {
    framed_->Close();
    return base::Ok();
  }
  std::optional<cspcarrier::Address> LocalAddress() override {
    return framed_->conn_->LocalAddress();
  }
  std::optional<cspcarrier::Address> RemoteAddress() override {
    return framed_->conn_->RemoteAddress();
  }
  base::Status SetReadDeadline(std::optional<cspcarrier::TimePoint> deadline) override {
    return framed_->conn_->SetReadDeadline(deadline);
  }
  base::Status SetWriteDeadline(std::optional<cspcarrier::TimePoint> deadline) override {
    return framed_->conn_->SetWriteDeadline(deadline);
  }

 private:
  framedrelay::Connection* framed_;
};

base::Result<cspcarrier::ConnectionPtr> Connection::TakeDirectStream() {
  if (!direct_ || !conn_) return base::Fail(ErrDirectStreamUnavailable);
  std::lock_guard lock(direct_mu_);
  if (stream_taken_) return base::Fail(ErrDirectStreamTransferred);
  stream_taken_ = true;
  return cspcarrier::ConnectionPtr(new DirectStream(this));
}

Task<base::Status> Connection::CloseWrite() {
  if (!conn_) co_return base::Fail(ErrConnectionUnavailable);
  co_await LockWrite();
  base::Status result = base::Ok();
  if (!write_ended_) {
    write_ended_ = true;
    result = co_await conn_->CloseWrite();
  }
  UnlockWrite();
  co_return result;
}

void Connection::Close() {
  if (closed_.exchange(true)) return;
  if (conn_) (void)conn_->Close();
}

std::optional<base::Error> Connection::Err() const {
  std::lock_guard lock(failure_mu_);
  return failure_;
}

void Connection::fail(const base::Error& err) {
  {
    std::lock_guard lock(failure_mu_);
    if (!failure_) failure_ = err;
  }
  Close();
}

Task<base::Result<ConnectionPtr>> dial(const base::Context& ctx, std::string_view relay,
                                       std::string_view role, std::string_view route_handle,
                                       std::string_view locator, int64_t maximum,
                                       std::span<const Carrier> carriers,
                                       const cspproductadmission::Admission* admission,
                                       std::shared_ptr<continuous::Clock> clock) {
  if (role != relaywire::kRoleEndpoint && role != relaywire::kRoleController) {
    co_return base::Fail(ErrRoleRejected);
  }
  if (!ValidRelayAddress(relay) || route_handle.empty()) co_return base::Fail(ErrAddressRequired);
  std::string line = "TW-RELAY/1 frame " + std::string(role) + " " + std::string(route_handle);
  if (!locator.empty()) line += " " + SentLocator(locator);
  line += "\n";
  clock = ContinuousOf(carriers, std::move(clock));
  auto socket = co_await OpenRelaySocket(ctx, relay, carriers, clock);
  if (!socket) co_return base::Fail(socket.error());
  ConnectionPtr c(new Connection(std::move(*socket), maximum <= 0 ? kDefaultMaximum : maximum,
                                 kRelayedBuffer, false));
  base::Subscription bound = cspcarrier::CloseWhenDone(ctx, *c->conn_);
  // Failing to set it leaves the context's end as the only bound, as it always did.
  auto protocol_bound = cspcarrier::SetDeadlineAfter(*c->conn_, cspcarrier::Deadlines::kBoth,
                                                     *clock, kProtocolTimeout, ctx.Deadline());
  base::IoResult written = co_await c->conn_->Write(base::AsBytes(line));
  if (written.err) co_return base::Fail(ctx.Err().value_or(*written.err));
  auto reply = co_await ReadReplyLine(*c, kMaxRegistrationReplyBytes);
  if (!reply) {
    if (base::Is(reply.error(), ErrReplyTooLong))
      co_return base::Fail(RegistrationFailure(kCodeRejected));
    co_return base::Fail(ctx.Err().value_or(reply.error()));
  }
  if (reply->starts_with("ERR ")) {
    const bool retryable = *reply == "ERR registration unavailable\n" ||
                           *reply == "ERR registration expired\n" ||
                           *reply == "ERR locator unavailable\n";
    co_return base::Fail(RegistrationFailure(retryable ? kCodeUnavailable : kCodeRejected));
  }
  if (admission != nullptr && !admission->LocalProduct().empty()) {
    if (auto st = admission->VerifyRelayAcknowledgement(base::AsBytes(*reply)); !st) {
      co_return base::Fail(st.error());
    }
  } else if (*reply != relaywire::kPlainAcknowledgement) {
    co_return base::Fail(RegistrationFailure(kCodeRejected));
  }
  if (protocol_bound) *protocol_bound = continuous::IoDeadline();
  (void)c->conn_->SetDeadline(std::nullopt);
  co_return c;
}

Task<base::Result<ConnectionPtr>> DialWithCarrier(const base::Context& ctx, std::string_view relay,
                                                  std::string_view role,
                                                  std::string_view route_handle,
                                                  std::string_view locator, int64_t maximum,
                                                  const cspproductadmission::Admission* admission,
                                                  const Carrier& carrier) {
  if (!locator.empty() && !validLocator(locator)) {
    co_return base::Fail(cspcarrier::ErrTransportUnavailable);
  }
  co_return co_await dial(ctx, relay, role, route_handle, locator, maximum,
                          std::span<const Carrier>(&carrier, 1), admission);
}

Task<base::Result<ConnectionPtr>> DialEndpointWithProductAdmission(
    const base::Context& ctx, std::string_view relay, std::string_view route_handle,
    std::string_view locator, int64_t maximum, const cspproductadmission::Admission* admission,
    std::shared_ptr<continuous::Clock> clock) {
  if (!validLocator(locator)) co_return base::Fail(ErrTypedLocatorRejected);
  co_return co_await dial(ctx, relay, relaywire::kRoleEndpoint, route_handle, locator, maximum, {},
                          admission, std::move(clock));
}

Task<base::Result<ConnectionPtr>> DialLocatedControllerWithProductAdmission(
    const base::Context& ctx, std::string_view relay, std::string_view route_handle,
    std::string_view locator, int64_t maximum, const cspproductadmission::Admission* admission,
    std::shared_ptr<continuous::Clock> clock) {
  if (!validLocator(locator)) co_return base::Fail(ErrTypedLocatorRejected);
  co_return co_await dial(ctx, relay, relaywire::kRoleController, route_handle, locator, maximum,
                          {}, admission, std::move(clock));
}

Task<base::Result<std::string>> resolve(const base::Context& ctx, std::string_view relay,
                                        std::string_view locator, std::span<const Carrier> carriers,
                                        const cspproductadmission::Admission* admission,
                                        std::shared_ptr<continuous::Clock> clock) {
  if (!ValidRelayAddress(relay) || !validLocator(locator)) {
    co_return base::Fail(ErrLocatorUnavailable);
  }
  clock = ContinuousOf(carriers, std::move(clock));
  auto socket = co_await OpenRelaySocket(ctx, relay, carriers, clock);
  if (!socket) co_return base::Fail(ErrLocatorUnavailable);
  // The connection closes when it goes out of scope, on success too.
  Connection c(std::move(*socket), kDefaultMaximum, kRelayedBuffer, false);
  base::Subscription bound = cspcarrier::CloseWhenDone(ctx, *c.conn_);
  auto protocol_bound = cspcarrier::SetDeadlineAfter(*c.conn_, cspcarrier::Deadlines::kBoth, *clock,
                                                     kProtocolTimeout, ctx.Deadline());
  const std::string line = "TW-RELAY/1 resolve controller " + SentLocator(locator) + "\n";
  base::IoResult written = co_await c.conn_->Write(base::AsBytes(line));
  if (written.err) co_return base::Fail(ErrLocatorUnavailable);
  auto reply = co_await ReadReplyLine(c, kMaxResolveReplyBytes);
  if (!reply) co_return base::Fail(ErrLocatorUnavailable);
  const auto fields = relaywire::SplitFields(*reply);
  const bool admitted = admission != nullptr && !admission->LocalProduct().empty();
  if (fields.size() != (admitted ? 3u : 2u) || fields[0] != "OK" ||
      !relaywire::validHandle(fields[1])) {
    co_return base::Fail(ErrLocatorUnavailable);
  }
  if (admitted) {
    const std::string acknowledgement = "OK " + std::string(fields[2]) + "\n";
    if (!admission->VerifyRelayAcknowledgement(base::AsBytes(acknowledgement))) {
      co_return base::Fail(ErrLocatorUnavailable);
    }
  }
  co_return std::string(fields[1]);
}

base::Result<ConnectionPtr> WrapDirect(cspcarrier::ConnectionPtr socket, int64_t maximum) {
  if (!socket || maximum < 0 || maximum > kMaxDirectMaximum) return base::Fail(ErrBoundedDirect);
  if (maximum == 0) maximum = kDefaultMaximum;
  const size_t buffer = std::max<size_t>(static_cast<size_t>(maximum) + 4, 16);
  return ConnectionPtr(new Connection(std::move(socket), maximum, buffer, true));
}

}  // namespace framedrelay
