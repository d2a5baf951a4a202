/*
 * Reads one length-prefixed request from a connection, has it executed here or forwards it to
 * another node, and writes back a frame of fixed size. A local request gets its release time drawn
 * at random before the work starts, counted from the moment its last byte arrived, and the reply
 * is held until then. Execution takes an in-flight slot and runs under a guard that watches the
 * run window, the wall clock and time health. Without row-level mode, requests also take turns on
 * one lock. A request that fails in execution produces no frame, only a closed exchange after the
 * same wait.
 */
#include "companion-e2ee/cspregistryv2/server/service.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "companion-e2ee/cspcarrier/clock_deadline.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/async_sleep.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {
namespace {

namespace asio = boost::asio;
using continuous::WallTime;
using std::chrono::milliseconds;

// Counted from the dispatch start handed to ServePreparedConnection, not from the first byte of
// the request.
constexpr milliseconds kReadWindow = std::chrono::seconds(10);
// The run window closes 25 ms before the earliest bucket of 225 ms, which leaves time to finish up
// before the release.
constexpr milliseconds kRunWindow{200};
constexpr milliseconds kWriteGrace{100};
constexpr auto kForwardTimeout = std::chrono::seconds(3);
constexpr std::array<milliseconds, 4> kBuckets = {milliseconds(225), milliseconds(250),
                                                  milliseconds(275), milliseconds(300)};
// A draw is rejected with a chance of 4 in 256, so 128 rejections in a row point to a broken
// random source and not to bad luck.
constexpr int kBucketDraws = 128;
// A release lies at most 300 ms after receipt; a wait longer than this means the wall clock moved.
constexpr auto kLongestWait = std::chrono::seconds(1);

// What the settings measure durations on: their continuous clock, else the system's.
continuous::Clock& ContinuousOf(const ServiceSettings& settings) {
  return settings.continuous ? *settings.continuous : *continuous::SystemClock();
}

// Upper-case digits do not pass, so an opening line has a single accepted spelling.
bool LowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Decides by the wall clock whether a time has come, but sleeps on the continuous clock.
class SystemServiceClock final : public ServiceClock {
 public:
  SystemServiceClock(continuous::WallClock& wall, std::shared_ptr<continuous::Clock> continuous)
      : wall_(wall), continuous_(std::move(continuous)) {}

  WallTime Now() override { return wall_.Now(); }

  asio::awaitable<base::Status> WaitUntil(WallTime at) override {
    // The wall clock is read again after each sleep, because the two clocks can disagree. Success
    // is returned only once the wall clock has reached the wanted time.
    for (;;) {
      const WallTime now = wall_.Now();
      if (now >= at) co_return base::Ok();
      const auto remaining = at - now;
      if (remaining > kLongestWait) co_return base::Fail("release time out of reach");
      auto slept =
          co_await continuous::AsyncSleepFor(*continuous_, base::Context::Background(), remaining);
      if (!slept) co_return base::Fail("release wait cancelled");
    }
  }

 private:
  // Held by reference, so the wall clock must outlive this object; the continuous clock is kept
  // alive by shared ownership.
  continuous::WallClock& wall_;
  const std::shared_ptr<continuous::Clock> continuous_;
};

// The standard text of the sender's IP, IPv4 for an IPv4-mapped address.
std::string SourceText(const SourceAddress& source) {
  base::ByteSpan ip = source.bytes();
  if (ip.size() == 4) {
    asio::ip::address_v4::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return asio::ip::address_v4(b).to_string();
  }
  if (ip.size() == 16) {
    asio::ip::address_v6::bytes_type b;
    std::copy(ip.begin(), ip.end(), b.begin());
    return asio::ip::address_v6(b).to_string();
  }
  // An address of any other length gives an empty text, which nodeRegistryForward::source() then
  // refuses because it does not parse.
  return "";
}

}  // namespace

std::unique_ptr<ServiceClock> NewSystemServiceClock(continuous::WallClock& wall,
                                                    std::shared_ptr<continuous::Clock> continuous) {
  if (!continuous) continuous = continuous::SystemClock();
  return std::make_unique<SystemServiceClock>(wall, std::move(continuous));
}

bool nodeRegistryForward::source() const {
  if (Request.size() < 1 || Request.size() > kMaxFixedRequestSize || Source.size() > 64) {
    return false;
  }
  boost::system::error_code ec;
  const asio::ip::address address = asio::ip::make_address(Source, ec);
  return !ec && !address.is_unspecified() && !address.is_multicast();
}

// The size is compared first, which keeps the 64 characters after the prefix within the line.
bool validRegistryLine(std::string_view line) {
  if (line.size() != kRegistryLineSize || !line.starts_with(kRegistryOpeningPrefix) ||
      line.back() != '\n') {
    return false;
  }
  const std::string_view hex = line.substr(kRegistryOpeningPrefix.size(), 64);
  return std::all_of(hex.begin(), hex.end(), LowerHex);
}

// Draws a release delay with equal chances. A byte of 7 gives 7 % 4 = 3 and so 300 ms, while 253
// is thrown away and drawn again. A failing random source ends the draw at once.
base::Result<milliseconds> chooseRegistryBucket(base::RandomSource* random) {
  if (random == nullptr) return base::Fail(ErrBucketEntropy);
  for (int i = 0; i < kBucketDraws; ++i) {
    uint8_t byte = 0;
    TW_RETURN_IF_ERROR(random->Fill(base::MutableByteSpan(&byte, 1)));
    // 252 is the largest multiple of 4 a byte holds: below it every bucket is equally likely.
    if (byte < 252) return kBuckets[byte % 4];
  }
  return base::Fail(ErrBucketRejectionLimit);
}

// Tells a connection without a remote address apart from an address that SourceAddress does not
// accept; each has its own error.
base::Result<SourceAddress> SourceOfEndpoint(const std::optional<cspcarrier::Address>& remote) {
  if (!remote) return base::Fail(ErrSourceAddressUnavailable);
  const asio::ip::address ip = remote->address();
  SourceAddress source;
  if (ip.is_v4()) {
    const auto bytes = ip.to_v4().to_bytes();
    source = SourceAddress::FromIP(bytes);
  } else if (ip.is_v6()) {
    // The zone is not part of the bytes; it is dropped with the port.
    const auto bytes = ip.to_v6().to_bytes();
    source = SourceAddress::FromIP(bytes);
  }
  if (!source.valid()) return base::Fail(ErrSourceAddressRejected);
  return source;
}

// ---- reader -----------------------------------------------------------------------------------

asio::awaitable<base::Status> PreparedReader::Fill() {
  // Allocated at the first read and left uninitialised, so only the bytes from begin_ up to end_
  // hold data.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kCapacity);
  uint8_t* const data = buffer_.get();
  if (begin_ > 0) {
    // The unread bytes move to the front; what was read before them is wiped.
    const size_t unread = end_ - begin_;
    // With begin_ at 4 and end_ at 10, six unread bytes move to the front and the four bytes
    // behind them are wiped. The ranges can overlap, hence memmove.
    std::memmove(data, data + begin_, unread);
    base::Wipe(data + unread, end_ - unread);
    begin_ = 0;
    end_ = unread;
  }
  // Consumed bytes have been dropped by now, so a full buffer means that kCapacity bytes are still
  // unread.
  if (end_ == kCapacity) co_return base::Fail("receive buffer full");
  base::IoResult got =
      co_await connection_.Read(base::MutableByteSpan(data + end_, kCapacity - end_));
  const size_t n = got.count > 0 ? static_cast<size_t>(got.count) : 0;
  end_ += n;
  // Records the furthest point ever filled. It does not shrink when the unread bytes move to the
  // front.
  touched_ = std::max(touched_, end_);
  // Bytes that arrive together with an error count as a successful read. No bytes and no error is
  // taken as the end of the stream.
  if (n == 0) co_return base::Fail(got.err ? *got.err : base::ErrEOF);
  co_return base::Ok();
}

// Returns the line with its newline, which counts towards max. Bytes behind it stay buffered for
// ReadFull.
asio::awaitable<base::Result<std::string>> PreparedReader::ReadLine(size_t max) {
  for (;;) {
    // The pointers are taken anew in each round, because Fill may allocate the buffer or move its
    // contents. Before the first read both are null and the search finds nothing.
    const uint8_t* const start = buffer_ ? buffer_.get() + begin_ : nullptr;
    const uint8_t* const stop = buffer_ ? buffer_.get() + end_ : nullptr;
    const uint8_t* const lf = std::find(start, stop, uint8_t{'\n'});
    if (lf != stop) {
      const size_t length = static_cast<size_t>(lf - start) + 1;
      if (length > max) co_return base::Fail("opening line too long");
      std::string line(start, lf + 1);
      begin_ += length;
      co_return line;
    }
    // With max bytes buffered and no newline among them, no later byte could complete a line that
    // still fits.
    if (Buffered() >= max) co_return base::Fail("opening line too long");
    base::Status filled = co_await Fill();
    if (!filled) co_return base::Fail(filled.error());
  }
}

// Uses what is already buffered before it reads more, so request bytes that came along with the
// opening line are not lost. A read may fetch more than asked for, and the surplus stays buffered.
asio::awaitable<base::Status> PreparedReader::ReadFull(base::MutableByteSpan out) {
  size_t done = 0;
  while (done < out.size()) {
    if (Buffered() == 0) {
      base::Status filled = co_await Fill();
      if (!filled) co_return filled;
    }
    const size_t n = std::min(Buffered(), out.size() - done);
    std::memcpy(out.data() + done, buffer_.get() + begin_, n);
    begin_ += n;
    done += n;
  }
  co_return base::Ok();
}

// ---- service ----------------------------------------------------------------------------------

base::Result<std::unique_ptr<Service>> Service::New(ServiceSettings settings) {
  if (settings.inflight < 1) return base::Fail("Registry service needs an in-flight slot");
  return std::unique_ptr<Service>(new Service(std::move(settings)));
}

void Service::log(const std::string& line) const {
  if (settings_.log) {
    settings_.log(line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// Charges the sender's address window. Without a limiter or a clock the source is refused, and
// refusals are counted either way.
bool Service::admitAnonymousSource(const SourceAddress& source) {
  bool admitted = false;
  if (settings_.rates && settings_.clock) {
    admitted = settings_.rates->admitAddressClock(RegistryRateLimiter::AddressWindow::kSource,
                                                  source, *settings_.clock);
  }
  if (!admitted) rejected_source_rate_.fetch_add(1);
  return admitted;
}

// A failed exchange loads the current count into used, so the limit is tested again before the
// next attempt and cannot be exceeded by racing threads.
bool Service::takeSlot() {
  int used = inflight_used_.load();
  do {
    if (used >= settings_.inflight) return false;
  } while (!inflight_used_.compare_exchange_weak(used, used + 1));
  // Here used is the count before this slot was added. The loop raises the peak only while it is
  // lower, so a higher value stored by another thread stays.
  int peak = inflight_peak_.load();
  while (used + 1 > peak && !inflight_peak_.compare_exchange_weak(peak, used + 1)) {
  }
  return true;
}

// Called by execute when the engine is done. The slot is therefore not kept during the wait for
// the release time.
void Service::freeSlot() { inflight_used_.fetch_sub(1); }

// Expects the opening line already read through the same reader, and dispatch_start as a
// continuous clock reading in nanoseconds. Success can also mean that nothing was written, when
// the request got no frame.
asio::awaitable<base::Status> Service::ServePreparedConnection(cspcarrier::Connection* connection,
                                                               PreparedReader* reader,
                                                               std::string line,
                                                               int64_t dispatch_start) {
  if (connection == nullptr || reader == nullptr || dispatch_start < 0 ||
      !validRegistryLine(line)) {
    co_return base::Fail(ErrConnectionRejected);
  }
  auto source = SourceOfEndpoint(connection->RemoteAddress());
  if (!source || !settings_.rates) co_return base::Fail(ErrSourceUnavailable);
  continuous::Clock& continuous = ContinuousOf(settings_);
  const base::Result<int64_t> now = continuous.Now();
  // A clock that cannot be read leaves no time to read in.
  const std::chrono::nanoseconds left(
      now ? dispatch_start + std::chrono::nanoseconds(kReadWindow).count() - *now : 0);
  // The returned window is kept while the request is read and processed, and is given up only
  // before the reply is written.
  auto read_window =
      cspcarrier::SetDeadlineAfter(*connection, cspcarrier::Deadlines::kRead, continuous, left);

  // A sender whose request breaks off or is malformed is still charged for it. The outcome of the
  // charge is ignored, since the request fails anyway.
  auto broken = [&](const base::Error& error) {
    (void)admitAnonymousSource(*source);
    return base::Fail(error);
  };
  std::array<uint8_t, 4> prefix{};
  if (!co_await reader->ReadFull(prefix)) co_return broken(ErrRequestLengthUnavailable);
  // The length is big-endian: the bytes 00 00 01 2C mean 300. It is checked before the buffer is
  // allocated, so a sender cannot make the service reserve more than kMaxFixedRequestSize.
  const size_t length = (size_t{prefix[0]} << 24) | (size_t{prefix[1]} << 16) |
                        (size_t{prefix[2]} << 8) | size_t{prefix[3]};
  if (length == 0 || length > kMaxFixedRequestSize) co_return broken(ErrRequestLengthRejected);
  base::SecureBytes request(length);
  // Bytes already buffered beyond the announced length also break the framing, as a connection
  // carries one request.
  if (!co_await reader->ReadFull(request) || reader->Buffered() > 0) {
    co_return broken(ErrRequestFramingRejected);
  }

  // Taken after the last byte, so a slow upload uses up neither the run window nor the release
  // delay. Without a clock the receipt stays at its default value, which
  // processFixedRequestFromSource refuses; the clock can thus be used freely further down.
  const WallTime receipt = settings_.clock ? settings_.clock->Now() : WallTime();
  auto reply = co_await processFixedRequestFromSource(request, receipt, *source);
  // Wiped before the result is looked at, so this also happens when processing failed.
  base::Wipe(request);
  if (!reply) co_return base::Fail(reply.error());
  if (!reply->frame) co_return base::Ok();

  base::SecureBytes& frame = *reply->frame;
  // The timed read window is dropped first, then the deadline on the connection is cleared, so no
  // old read limit is left during the write.
  if (read_window) *read_window = continuous::IoDeadline();
  (void)connection->SetReadDeadline(std::nullopt);
  // A reply normally arrives here at or just after its release, so the difference is zero or
  // negative. If 5 ms have passed since then, 95 ms of the grace remain for the write.
  const auto until_release = reply->release - settings_.clock->Now();
  auto write_bound = cspcarrier::SetDeadlineAfter(*connection, cspcarrier::Deadlines::kWrite,
                                                  continuous, until_release + kWriteGrace);
  base::IoResult written = co_await connection->Write(frame);
  // A short write is a failure too, because the peer needs the whole frame.
  if (written.err || written.count != static_cast<int64_t>(frame.size())) {
    base::Wipe(frame);
    co_return base::Fail(ErrFixedResponseWrite);
  }
  co_return base::Ok();
}

// Runs one request against the engine. The caller must have taken a slot, which is given back here
// on success and failure alike.
base::Result<base::Bytes> Service::execute(base::ByteSpan request, WallTime receipt,
                                           const SourceAddress& source) {
  const uint64_t receipt_ms = continuous::UnixMSOrZero(receipt);
  const WallTime run_deadline = receipt + kRunWindow;
  ServiceClock& clock = *settings_.clock;
  // The latest time handed out by the time reader. The guard and the reader share it, so either
  // notices when the wall clock falls behind.
  uint64_t mark = receipt_ms;
  bool deadline_passed = false;

  // Only the end of the run window marks the deadline as passed. Failed time health or a clock
  // that went back also stops the request, but is not counted as a missed deadline.
  const RunGuard guard = [&] {
    if (settings_.time_health && !settings_.time_health()) return false;
    const WallTime now = clock.Now();
    if (!(now < run_deadline)) deadline_passed = true;
    return now < run_deadline && continuous::UnixMSOrZero(now) >= mark;
  };
  // Readings may repeat but not go back: 1000, 1003 and 1002 are handed out as 1000, 1003 and 0,
  // where 0 means no usable time.
  const TimeReader time_reader = [&]() -> uint64_t {
    const uint64_t ms = continuous::UnixMSOrZero(clock.Now());
    if (ms < 1 || ms < mark) return 0;
    mark = ms;
    return ms;
  };
  // Left empty for an invalid source, so code that uses it has to test it before calling.
  SourceAdmission source_admission;
  if (source.valid()) source_admission = [&] { return admitAnonymousSource(source); };

  auto parsed = ParseRequest(request);
  // Without a limiter a replay is refused. With one but no valid source there is no address to
  // charge, and the replay is let through.
  auto charge_replay = [&] {
    if (!settings_.rates) return false;
    if (!source.valid()) return true;
    return settings_.rates->admitAddressClock(RegistryRateLimiter::AddressWindow::kReplay, source,
                                              clock);
  };
  // Replays are settled before the row-level shortcut, so they are charged in both modes. A new
  // request under row-level mode is admitted here without asking the limiter.
  const BindingAdmission binding_admission = [&](bool replay,
                                                 const cspidentity::Binding& identity) {
    if (replay) return charge_replay();
    if (settings_.row_level) return true;
    if (!settings_.rates || !parsed) return false;
    const RateProof proof = requestRateProof(request, *parsed);
    auto admission =
        settings_.rates->admitBindingProofClock(proof.expiry_ms, clock, identity, proof.digest);
    if (!admission.admitted) return false;
    // The limiter can admit the proof and still ask for the replay charge, in which case that
    // second window decides.
    return admission.charge_replay ? charge_replay() : true;
  };

  bool locked = false;
  bool held = false;
  if (settings_.row_level) {
    held = guard();
  } else {
    continuous::Clock& continuous = ContinuousOf(settings_);
    // The run window's end as the continuous clock will show it, so that a step of the wall
    // clock while the request waits does not lengthen the wait.
    const base::Result<int64_t> window_end =
        continuous.After(std::chrono::nanoseconds(run_deadline - clock.Now()));
    ExecutionLock::Taken taken = ExecutionLock::Taken::kRefused;
    // Without a reading of the continuous clock a wait could not be bounded, so the lock is tried
    // just once.
    if (window_end) {
      taken = execution_lock_.LockUntil(continuous, *window_end, guard);
    } else if (guard() && execution_lock_.try_lock()) {
      taken = ExecutionLock::Taken::kYes;
    }
    if (taken == ExecutionLock::Taken::kWindowOver) deadline_passed = true;
    locked = taken == ExecutionLock::Taken::kYes;
    // The guard is asked again because waiting for the lock may have used up the window.
    held = locked && guard();
  }

  base::Result<base::Bytes> result = base::Fail(ErrResponseDeadline);
  if (held) {
    // A request that did not parse has an empty operation name and goes to the engine like any
    // other, which decides on its answer.
    const std::string operation = parsed ? parsed->Operation : std::string();
    if (operation == kOpTimeReference) {
      // A time request is charged to its source before the clock is read for it. It does not go
      // through the binding admission.
      if (source_admission && !source_admission()) {
        result = base::Fail(ErrTimeRequestRateLimited);
      } else {
        const uint64_t time_ms = time_reader();
        result =
            settings_.engine->executeTimeReference(request, time_ms, settings_.time_health, guard);
      }
    } else {
      result = settings_.engine->executeSourceAdmittedMode(
          request, RequestControls{.receipt_ms = receipt_ms,
                                   .guard = guard,
                                   .binding_admission = binding_admission,
                                   .source_admission = source_admission,
                                   .time_reader = time_reader,
                                   .row_level = settings_.row_level});
    }
  }
  // The lock is released before the slot and before logging, so a slow log does not hold up the
  // next request.
  if (locked) execution_lock_.unlock();
  freeSlot();
  if (!result) {
    // Counted only when the request failed; a result finished just past the window does not raise
    // the counter.
    if (deadline_passed) rejected_deadline_.fetch_add(1);
    log("registry_protocol_rejected: " + result.error().Message());
  }
  return result;
}

// Lays out four length bytes, the response and random padding. A 300-byte response starts with 00
// 00 01 2C and is followed by kMaxReplyResponseSize minus 300 bytes of padding. The response is
// wiped on every path, so the caller must not use it again.
base::Result<Service::FixedReply> Service::buildReply(base::Bytes& response, WallTime release) {
  if (response.empty() || response.size() > kMaxReplyResponseSize) {
    base::Wipe(response);
    return base::Fail(ErrResponseSize);
  }
  base::SecureBytes frame(kReplyFrameSize);
  const size_t length = response.size();
  frame[0] = static_cast<uint8_t>(length >> 24);
  frame[1] = static_cast<uint8_t>(length >> 16);
  frame[2] = static_cast<uint8_t>(length >> 8);
  frame[3] = static_cast<uint8_t>(length);
  std::copy(response.begin(), response.end(), frame.begin() + 4);
  base::Wipe(response);
  const base::MutableByteSpan padding(frame.data() + 4 + length, kMaxReplyResponseSize - length);
  // Without random padding no reply is sent, because the frame would otherwise show where the
  // response ends.
  if (settings_.padding_random == nullptr || !settings_.padding_random->Fill(padding)) {
    base::Wipe(frame);
    return base::Fail(ErrResponsePadding);
  }
  return FixedReply{std::move(frame), release};
}

// Returns an error when the request cannot be handled at all, and a reply without a frame when it
// was handled but has no answer to send.
asio::awaitable<base::Result<Service::FixedReply>> Service::processFixedRequestFromSource(
    base::ByteSpan request, WallTime receipt, SourceAddress source) {
  if ((!settings_.engine && !settings_.forward_node) || !settings_.clock || receipt == WallTime() ||
      request.empty() || request.size() > kMaxFixedRequestSize) {
    co_return base::Fail(ErrFixedRequestRejected);
  }
  // A configured forward node takes precedence over a local engine. This path draws no bucket and
  // takes no slot.
  if (settings_.forward_node) co_return co_await forwardFixedRequest(request, source);

  auto bucket = chooseRegistryBucket(settings_.bucket_random);
  if (!bucket) co_return base::Fail(ErrReleaseEntropy);
  const WallTime release = receipt + *bucket;

  // With all slots taken, the request still waits for its release time and then gets no frame,
  // like one whose execution failed.
  if (!takeSlot()) {
    rejected_execution_capacity_.fetch_add(1);
    if (!co_await settings_.clock->WaitUntil(release)) co_return base::Fail(ErrReleaseWait);
    co_return FixedReply{std::nullopt, release};
  }

  base::Result<base::Bytes> response = base::Fail(ErrResponseDeadline);
  // The work refers to the caller's request bytes and source without copying them, so both must
  // stay alive until it has finished.
  if (settings_.workers != nullptr) {
    // Named, not a temporary in the co_await expression (see WorkerPool::Run).
    auto work = [this, request, receipt, &source] { return execute(request, receipt, source); };
    response = co_await settings_.workers->Run(std::move(work));
  } else {
    response = execute(request, receipt, source);
  }

  // Failures wait as well. With a 250 ms bucket and work done after 40 ms, about 210 ms are spent
  // here.
  if (!co_await settings_.clock->WaitUntil(release)) {
    if (response) base::Wipe(*response);
    co_return base::Fail(ErrReleaseWait);
  }
  if (!response) co_return FixedReply{std::nullopt, release};
  // Asked once more because time health may have been lost during the wait; a response finished
  // before that is then discarded.
  if (settings_.time_health && !settings_.time_health()) {
    base::Wipe(*response);
    co_return FixedReply{std::nullopt, release};
  }
  co_return buildReply(*response, release);
}

// Sends the request with the sender's address as text and accepts two kinds of reply: an empty
// body, meaning no answer, or one complete frame. Other outcomes become
// ErrRelayControlUnavailable.
asio::awaitable<base::Result<Service::FixedReply>> Service::forwardFixedRequest(
    base::ByteSpan request, const SourceAddress& source) {
  nodeRegistryForward forward{cspwire::ByteString(request), SourceText(source)};
  if (!forward.source()) co_return base::Fail(ErrRelayControlUnavailable);
  auto encoded = cspwire::MarshalExact(forward);
  // The copy inside the record is wiped before the encoding result is checked, so it is also gone
  // when encoding failed.
  base::Wipe(forward.Request.Mutable());
  if (!encoded) co_return base::Fail(ErrRelayControlUnavailable);

  auto [ctx, cancel] = continuous::WithTimeout(ContinuousOf(settings_), base::Context::Background(),
                                               kForwardTimeout);
  auto reply = co_await settings_.forward_node->Call(ctx, std::string(kForwardMethod), *encoded);
  base::Wipe(*encoded);
  cancel();
  if (!reply) co_return base::Fail(ErrRelayControlUnavailable);
  base::Bytes& body = reply->body;
  if (!reply->code.empty()) {
    base::Wipe(body);
    co_return base::Fail(ErrRelayControlUnavailable);
  }
  // The release is the present moment, so this side adds no wait of its own.
  const WallTime now = settings_.clock->Now();
  if (body.empty()) co_return FixedReply{std::nullopt, now};
  // A body of the wrong size is given length 0 and so falls to the same check as a bad length
  // prefix.
  const size_t length = body.size() == kReplyFrameSize
                            ? (size_t{body[0]} << 24) | (size_t{body[1]} << 16) |
                                  (size_t{body[2]} << 8) | size_t{body[3]}
                            : 0;
  if (length < 1 || length > kMaxReplyResponseSize) {
    base::Wipe(body);
    co_return base::Fail(ErrRelayControlUnavailable);
  }
  base::SecureBytes frame(body.begin(), body.end());
  base::Wipe(body);
  co_return FixedReply{std::move(frame), now};
}

}  // namespace cspregistryv2
