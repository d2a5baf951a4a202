/*
 * Tests the Registry front end with fake clocks, scripted randomness and a fake connection, so
 * that replies, refusals and release times can be checked to the exact byte and nanosecond. Some
 * tests send a whole connection through `Serve`, opening line and length prefix included; others
 * enter behind the framing through `Process`. Both run the service's coroutine to its end on the
 * calling thread, so a test that must act while a request is blocked puts that request on a second
 * thread. It then waits for the request's timer to appear on the fake continuous clock before it
 * moves time. A refusal takes one of two forms, and the tests keep them apart: a successful result
 * without a frame, or an error.
 */
#include "companion-e2ee/cspregistryv2/server/service.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <thread>

#include "companion-e2ee/cspcarrier/fake_connection.h"
#include "companion-e2ee/cspregistryv2/server/test_support.h"
#include "companion-e2ee/cspregistryv2/server/time_health.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "streaming-worker/continuous/test_support.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using testing::EngineFixture;
using testing::FakeServiceClock;
using testing::kNowMS;

// How long a request may run after its receipt.
constexpr std::chrono::nanoseconds kRunWindow = milliseconds(200);

// The prefix is 21 bytes, so 21 + 64 + 1 gives the 86 bytes of kRegistryLineSize. The line is
// valid for a lower-case hexadecimal `digit` only.
std::string Line(char digit = 'a') {
  return "TW-REGISTRY/2 client " + std::string(64, digit) + "\n";
}

// Puts the request's size in front of it as four bytes, highest first: 9 bytes of request start
// with 0, 0, 0, 9. No limit is applied here.
base::Bytes Frame(base::ByteSpan request) {
  const size_t n = request.size();
  base::Bytes out{static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                  static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  out.insert(out.end(), request.begin(), request.end());
  return out;
}

// Dereferences the conversion unchecked, so `ms` must be a time that WallTimeOfMS can represent.
continuous::WallTime AtMS(uint64_t ms) { return *continuous::WallTimeOfMS(ms); }

// Blocks the calling thread until the coroutine has finished: `io.run()` returns once no work is
// left, so the future is ready when it is read. An exception thrown in the task comes out of
// `get()`.
template <typename T>
T RunTask(asio::awaitable<T> task) {
  asio::io_context io;
  auto future = asio::co_spawn(io, std::move(task), asio::use_future);
  io.run();
  return future.get();
}

// Stands in for the control node: keeps what it was sent and answers with whatever the test put in
// `reply`.
class ForwardNode final : public NodeClient {
 public:
  asio::awaitable<base::Result<Reply>> Call(base::Context ctx, std::string method,
                                            base::ByteSpan body) override {
    this->method = method;
    // Copied because the caller keeps `body` valid only until the call returns, while the tests
    // look at it afterwards.
    sent = base::ToBytes(body);
    // The hook runs before the context is checked, so a hook that lets the deadline pass makes
    // this call fail instead of answering.
    if (during) during(ctx);
    if (auto err = ctx.Err()) co_return base::Fail(*err);
    co_return reply;
  }
  // Left alone, this is an answer with an empty body and no code, which the service reports as
  // success without a frame.
  base::Result<Reply> reply = Reply{};
  // Runs while the call is made, with its context.
  std::function<void(const base::Context&)> during;
  std::string method;
  base::Bytes sent;
};

// Builds a service whose dependencies the test can steer. Passing `node` switches it to
// forwarding; passing `continuous` puts its read window, lock wait and forward limit on a clock
// the test moves by hand.
struct ServiceFixture {
  explicit ServiceFixture(int inflight = 1, std::shared_ptr<NodeClient> node = nullptr,
                          std::shared_ptr<continuous::Clock> continuous = nullptr) {
    ServiceSettings settings;
    settings.continuous = std::move(continuous);
    settings.engine = engine.engine.get();
    settings.forward_node = std::move(node);
    settings.clock = clock;
    settings.bucket_random = &bucket;
    settings.padding_random = &padding;
    settings.rates = rates;
    settings.inflight = inflight;
    // Asked while requests are processed, so a test can change `healthy` after the service has
    // been built.
    settings.time_health = [this]() -> base::Status {
      if (healthy) return base::Ok();
      return base::Fail("clock stepped");
    };
    // Requests may log from a second thread, hence the mutex around `logged`.
    settings.log = [this](const std::string& line) {
      std::lock_guard lock(log_mu);
      logged.push_back(line);
    };
    service = *Service::New(std::move(settings));
  }

  // Received now, or at `receipt_ms`.
  base::Result<Service::FixedReply> Process(base::ByteSpan request,
                                            std::optional<uint64_t> receipt_ms = std::nullopt) {
    // By default the receipt equals the service clock's reading. An explicit receipt can lie ahead
    // of that clock, which looks to the service like time running backwards.
    const continuous::WallTime receipt = receipt_ms ? AtMS(*receipt_ms) : clock->Now();
    // The source is the same address on each call, so the calls made on one fixture add up in one
    // rate window.
    return RunTask(service->processFixedRequestFromSource(
        request, receipt, SourceAddress::FromIP(base::Bytes{127, 0, 0, 1})));
  }

  struct Served {
    base::Status status;
    base::Bytes written;
    bool closed = false;
  };
  // Dispatches a connection whose peer sent `input`, `chunk` bytes per read.
  Served Serve(base::Bytes input, std::string line = Line(), size_t chunk = SIZE_MAX,
               std::optional<cspcarrier::Address> remote =
                   cspcarrier::Address(asio::ip::make_address("127.0.0.1"), 40000)) {
    asio::io_context io;
    // The opening line and the input form one stream, so with a large `chunk` a single receive
    // brings in both. The service must therefore go on with the reader that read the line, as that
    // reader may already hold the request.
    base::Bytes wire = base::ToBytes(base::AsBytes(line));
    wire.insert(wire.end(), input.begin(), input.end());
    cspcarrier::FakeConnection connection(io.get_executor(), remote, wire, chunk);
    PreparedReader reader(connection);
    // The closure has a name because the coroutine reaches its captures through it until
    // `io.run()` returns; a temporary closure would be gone by then.
    auto task = [&]() -> asio::awaitable<base::Status> {
      // The limit is far above 86 bytes so that a line that is too long still reaches the service
      // and is refused there, not by the reader.
      auto got = co_await reader.ReadLine(4096);
      if (!got) co_return base::Fail(got.error());
      // The start is read from the system's continuous clock, so `Serve` goes with fixtures that
      // were given no fake continuous clock.
      co_return co_await service->ServePreparedConnection(&connection, &reader, *got,
                                                          *continuous::SystemClock()->Now());
    };
    auto future = asio::co_spawn(io, task(), asio::use_future);
    io.run();
    return Served{future.get(), connection.written(), *connection.closed()};
  }

  EngineFixture engine;
  // Starts at kNowMS and records the waits asked of it, which lets a release be stated as kNowMS
  // plus the bucket.
  std::shared_ptr<FakeServiceClock> clock = std::make_shared<FakeServiceClock>(kNowMS);
  base::FakeRandom bucket{base::Bytes(256, 1), 3};  // 250 ms each
  base::FakeRandom padding{9};
  std::shared_ptr<RegistryRateLimiter> rates = std::make_shared<RegistryRateLimiter>();
  std::atomic<bool> healthy{true};
  std::mutex log_mu;
  std::vector<std::string> logged;
  // Declared last so that it is destroyed first: its settings hold plain pointers to the engine
  // and both random sources, and its callbacks use this fixture.
  std::unique_ptr<Service> service;
};

base::Bytes TimeRequest() { return *EncodeRequest(testing::SampleRequest(kOpTimeReference)); }

TEST(ServiceTest, RegistryLines) {
  EXPECT_TRUE(validRegistryLine(Line('0')));
  EXPECT_TRUE(
      validRegistryLine("TW-REGISTRY/2 client 0123456789abcdef0123456789abcdef"
                        "0123456789abcdef0123456789abcdef\n"));
  const std::string good = Line();
  // The first two lines are wrong in length only. The other four have the full 86 bytes and break
  // one rule each, so checking the length alone would let them through.
  for (const std::string& bad : {
           good.substr(0, 84) + "\n",                         // 85 bytes
           good.substr(0, 85) + "a\n",                        // 87 bytes
           good.substr(0, 21) + std::string(64, 'A') + "\n",  // upper-case hex
           good.substr(0, 85) + "\r",                         // no line feed
           "TW-REGISTRY/2 client " + std::string(63, 'a') + "g\n",
           "TW-REGISTRY/3 client " + std::string(64, 'a') + "\n",
       }) {
    EXPECT_FALSE(validRegistryLine(bad)) << bad;
  }
}

TEST(ServiceTest, BucketsAreDrawnWithoutBias) {
  struct Case {
    base::Bytes bytes;
    std::string want;
  };
  // A byte gives 225 + 25 * (byte % 4) ms: 251 leaves 3, hence 300. The bytes 252 to 255 are
  // discarded and another is drawn, so the last case is decided by its 5, which leaves 1 and gives
  // 250. The 252 accepted values split into 63 for each bucket.
  for (const Case& c : std::vector<Case>{{{0}, "225"},
                                         {{1}, "250"},
                                         {{2}, "275"},
                                         {{3}, "300"},
                                         {{251}, "300"},
                                         {{252, 253, 254, 255, 5}, "250"}}) {
    base::FakeRandom random(c.bytes, 1);
    auto bucket = chooseRegistryBucket(&random);
    ASSERT_TRUE(bucket);
    EXPECT_EQ(std::to_string(bucket->count()), c.want);
  }
  // A source that yields nothing but discarded bytes must end in an error, not in an endless draw.
  base::FakeRandom rejecting(base::Bytes(128, 252), 1);
  EXPECT_EQ(chooseRegistryBucket(&rejecting).error().Message(),
            "Registry v2 bucket rejection limit reached");
  EXPECT_EQ(chooseRegistryBucket(nullptr).error().Message(),
            "Registry v2 bucket entropy unavailable");
}

// One time query through the whole front end: one frame of 8196 bytes, its length, the signed
// answer and random padding behind it, released at receipt + the drawn bucket.
TEST(ServiceTest, OneRequestOneFixedReplyAtItsReleaseTime) {
  ServiceFixture f;
  base::Bytes request = TimeRequest();
  auto served = f.Serve(Frame(request));
  ASSERT_TRUE(served.status) << served.status.error().Message();
  ASSERT_EQ(served.written.size(), kReplyFrameSize);
  // Two bytes are enough for the length, since the largest response is 8192 (0x2000); the two
  // upper bytes of the prefix must be zero.
  const size_t length = (size_t{served.written[2]} << 8) | served.written[3];
  EXPECT_EQ(served.written[0], 0);
  EXPECT_EQ(served.written[1], 0);
  ASSERT_GE(length, 1u);
  base::ByteSpan response(served.written.data() + 4, length);
  ServiceResponseBody body = f.engine.Verify(request, response);
  EXPECT_EQ(body.Status, kStatusOK);
  EXPECT_EQ(body.IssuedAtMS, kNowMS);
  // What follows the response, 8192 - length bytes, has to come from the padding source; a tail
  // left at zero fails here.
  EXPECT_FALSE(base::AllZero(base::ByteSpan(served.written).subspan(4 + length)));
  // Exactly one wait is expected, for the receipt plus the bucket that the scripted byte 1
  // selects.
  EXPECT_EQ(f.clock->waits(), std::vector<continuous::WallTime>{AtMS(kNowMS + 250)});
}

// Everything wrong with what a client sends ends the call with nothing written; broken framing
// is charged to the sender's source window, a bad opening line is not.
TEST(ServiceTest, MalformedInputGetsNoBytes) {
  base::Bytes request = TimeRequest();
  base::Bytes extra = Frame(request);
  // One byte beyond the announced size. It arrives in the same receive as the request, so the
  // reader still has it buffered once the request has been taken.
  extra.push_back(0);
  // 0x4001 is 16385, one above kMaxFixedRequestSize. The body is supplied in full, so the refusal
  // can come only from the announced length and not from missing bytes.
  base::Bytes too_long{0, 0, 0x40, 0x01};
  too_long.resize(4 + 16385, 0xA1);
  struct Case {
    std::string name;
    base::Bytes input;
    std::string line;
    std::string error;
    size_t charged;
  };
  const std::string upper = "TW-REGISTRY/2 client " + std::string(64, 'A') + "\n";
  for (const Case& c : std::vector<Case>{
           {"upper-case line", Frame(request), upper, "Registry v2 connection rejected", 0},
           {"87-byte line", Frame(request), Line().substr(0, 85) + "aa\n",
            "Registry v2 connection rejected", 0},
           {"zero length", {0, 0, 0, 0}, Line(), "Registry v2 request length rejected", 1},
           {"16385", too_long, Line(), "Registry v2 request length rejected", 1},
           {"short prefix", {0, 0}, Line(), "Registry v2 request length unavailable", 1},
           {"short request", base::Bytes{0, 0, 0, 9, 1, 2}, Line(),
            "Registry v2 request framing rejected", 1},
           {"bytes after the request", extra, Line(), "Registry v2 request framing rejected", 1},
       }) {
    // A new fixture for each case, so the count of source windows starts from zero.
    ServiceFixture f;
    auto served = f.Serve(c.input, c.line);
    ASSERT_FALSE(served.status) << c.name;
    EXPECT_EQ(served.status.error().Message(), c.error) << c.name;
    EXPECT_TRUE(served.written.empty()) << c.name;
    EXPECT_EQ(f.rates->windows(RegistryRateLimiter::AddressWindow::kSource), c.charged) << c.name;
  }
  ServiceFixture f;
  // Without a remote address there is no source to charge, and the request is refused with an
  // error of its own.
  auto served = f.Serve(Frame(request), Line(), SIZE_MAX, std::nullopt);
  EXPECT_EQ(served.status.error().Message(), "Registry v2 source unavailable");
}

// The chunk size makes the first receive end exactly where the first request does, so nothing is
// left in the reader's buffer. Had part of the second request come along in that receive, the
// framing would be refused, as in the case of bytes after the request.
TEST(ServiceTest, SecondRequestOnTheConnectionIsNeverRead) {
  ServiceFixture f;
  base::Bytes request = TimeRequest();
  base::Bytes first = Frame(request);
  base::Bytes twice = first;
  twice.insert(twice.end(), first.begin(), first.end());
  // The peer's second request arrives after the first: it is not waited for.
  auto served = f.Serve(twice, Line(), Line().size() + first.size());
  ASSERT_TRUE(served.status) << served.status.error().Message();
  EXPECT_EQ(served.written.size(), kReplyFrameSize);
}

TEST(ServiceTest, ByteIdenticalRepeatWrittenOnce) {
  ServiceFixture f;
  base::Bytes raw = EngineFixture::Request(kOpMediaTransport, base::Bytes(40, 0xA0), 0x50);
  auto first = f.Process(raw);
  auto second = f.Process(raw);
  ASSERT_TRUE(first && second && first->frame && second->frame);
  const size_t length = (size_t{(*first->frame)[2]} << 8) | (*first->frame)[3];
  // Only the prefix and the response are compared, because the padding behind them is drawn
  // separately for each reply.
  EXPECT_TRUE(std::equal(first->frame->begin(), first->frame->begin() + 4 + length,
                         second->frame->begin()));
  // One write for two replies shows that the repeat did not store anything again.
  EXPECT_EQ(f.engine.store->writes(), 1);
}

// With every slot taken, a request is not executed, counted, and still waits for its release.
// A request that waits for the execution lock past its run window, as the continuous clock
// measures it, gets nothing either.
TEST(ServiceTest, CapacityAndLockDeadline) {
  auto mono = std::make_shared<continuous::FakeClock>();
  ServiceFixture f(/*inflight=*/1, nullptr, mono);
  base::Bytes raw = EngineFixture::Request(kOpMediaTransport, base::Bytes(40, 0xA0), 0x50);
  // With the lock held here, the first request keeps the only slot and cannot finish.
  std::unique_lock held(f.service->execution_mutex());
  base::Result<Service::FixedReply> waiting = base::Fail("not run");
  std::thread first([&] { waiting = f.Process(raw); });
  // Once the 200 ms timer is pending, the request has its slot and is waiting for the lock. Going
  // on earlier could let the second request take the slot, or move the clock before the window had
  // begun.
  ASSERT_TRUE(mono->WaitForPending(continuous::testing::PendingWith(kRunWindow)));

  // Runs on the thread that holds the lock, so it can return only because the slot check comes
  // before any wait for the lock.
  auto refused = f.Process(EngineFixture::Request(kOpMediaTransport, base::Bytes(40, 0xA0), 0x51));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->frame);
  EXPECT_EQ(f.service->rejected_execution_capacity(), 1u);
  EXPECT_EQ(refused->release, AtMS(kNowMS + 250));

  // The waiting request's run window ends while it still waits for the lock.
  mono->Advance(kRunWindow - std::chrono::nanoseconds(1));
  EXPECT_EQ(mono->Pending(), std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(1)});
  mono->Advance(std::chrono::nanoseconds(1));
  // Joined while the lock is still held: the thread can have ended only through its deadline, not
  // by getting the lock.
  first.join();
  held.unlock();
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->frame);
  EXPECT_EQ(f.service->rejected_deadline(), 1u);
  EXPECT_EQ(f.engine.store->writes(), 0);
  // The refused request never counted as executing, so the peak stays at the one slot.
  EXPECT_EQ(f.service->most_executing(), 1);
  std::lock_guard lock(f.log_mu);
  // The one line comes from the missed deadline; the refusal for capacity shows in its counter but
  // is not logged.
  EXPECT_EQ(f.logged, std::vector<std::string>{
                          "registry_protocol_rejected: Registry v2 response deadline exceeded"});
}

// The lock's release wakes a request waiting for it within its run window, which then executes.
TEST(ServiceTest, LockReleaseWakesWaitingRequest) {
  auto mono = std::make_shared<continuous::FakeClock>();
  ServiceFixture f(/*inflight=*/1, nullptr, mono);
  base::Bytes raw = EngineFixture::Request(kOpMediaTransport, base::Bytes(40, 0xA0), 0x50);
  std::unique_lock held(f.service->execution_mutex());
  base::Result<Service::FixedReply> waiting = base::Fail("not run");
  std::thread first([&] { waiting = f.Process(raw); });
  ASSERT_TRUE(mono->WaitForPending(continuous::testing::PendingWith(kRunWindow)));
  // Stops one nanosecond short of the window's end. The fake clock then stands still, so only the
  // unlock can wake the request.
  mono->Advance(kRunWindow - std::chrono::nanoseconds(1));
  held.unlock();
  first.join();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->frame);
  EXPECT_EQ(f.engine.store->writes(), 1);
  EXPECT_EQ(f.service->rejected_deadline(), 0u);
  // A request that got the lock must not leave its timer behind on the clock.
  EXPECT_TRUE(mono->Pending().empty());
}

TEST(ServiceTest, UnhealthyOrBackwardsTimeGetsNoReply) {
  base::Bytes raw = EngineFixture::Request(kOpMediaTransport, base::Bytes(40, 0xA0), 0x50);
  {
    // The wall clock stepped back after receipt.
    ServiceFixture f;
    // The clock reads 5 ms before the receipt passed below, so the elapsed time would be negative.
    // The request is dropped without touching the store.
    f.clock->Set(AtMS(kNowMS - 5));
    auto reply = f.Process(raw, kNowMS);
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->frame);
    EXPECT_EQ(f.engine.store->writes(), 0);
  }
  {
    ServiceFixture f;
    f.healthy = false;
    auto time = f.Process(TimeRequest());
    ASSERT_TRUE(time);
    EXPECT_FALSE(time->frame);
  }
  {
    ServiceFixture f;
    // Unlike the two cases above, a release that cannot be waited for is an error and not a
    // success without a frame.
    f.clock->fail_waits();
    EXPECT_EQ(f.Process(raw).error().Message(), "Registry v2 release wait failed");
  }
}

TEST(ServiceTest, TimeQueriesAreChargedToTheSource) {
  ServiceFixture f;
  base::Bytes raw = TimeRequest();
  // The source's window admits 60 time queries and the next one is refused. Identical bytes are
  // charged each time, so repeating a query is not free.
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(f.Process(raw)->frame) << i;
  auto refused = f.Process(raw);
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->frame);
  EXPECT_EQ(f.service->rejected_source_rate(), 1u);
}

TEST(ServiceTest, ForwardMode) {
  base::Bytes request = TimeRequest();
  struct Case {
    std::string name;
    size_t size;
    size_t length;
    bool sent;
  };
  // A node's frame is accepted only at exactly 8196 bytes with a length from 1 to 8192; the cases
  // sit on both sides of those limits.
  for (const Case& c : std::vector<Case>{{"whole frame", 8196, 100, true},
                                         {"largest response", 8196, 8192, true},
                                         {"8195 bytes", 8195, 100, false},
                                         {"length 0", 8196, 0, false},
                                         {"length 8193", 8196, 8193, false}}) {
    auto node = std::make_shared<ForwardNode>();
    // The filler is not zero, so the comparison below also proves that the bytes behind the
    // response are passed on unchanged.
    base::Bytes body(c.size, 0x11);
    body[0] = 0;
    body[1] = 0;
    // 8193 is 0x2001 and is stored as 0x20, 0x01.
    body[2] = static_cast<uint8_t>(c.length >> 8);
    body[3] = static_cast<uint8_t>(c.length);
    node->reply = NodeClient::Reply{body, ""};
    ServiceFixture f(1, node);
    auto reply = RunTask(f.service->processFixedRequestFromSource(
        request, AtMS(kNowMS),
        SourceAddress::FromIP(base::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 2, 3})));
    if (!c.sent) {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error().Message(), "Registry Relay control unavailable") << c.name;
      continue;
    }
    ASSERT_TRUE(reply && reply->frame) << c.name;
    EXPECT_EQ(base::ToBytes(*reply->frame), body);
    // Forwarding adds no bucket of its own: the release is the present moment and the service
    // clock is never waited on.
    EXPECT_EQ(reply->release, AtMS(kNowMS));
    EXPECT_TRUE(f.clock->waits().empty());
    EXPECT_EQ(node->method, "registry.forward_request");
    nodeRegistryForward sent;
    ASSERT_TRUE(cspwire::UnmarshalExact(node->sent, sent));
    // The 16-byte IPv4-mapped source given above reaches the node as plain IPv4 text.
    EXPECT_EQ(sent.Source, "10.1.2.3");
    EXPECT_EQ(base::ToBytes(sent.Request), request);
  }
  auto node = std::make_shared<ForwardNode>();
  ServiceFixture f(1, node);
  auto nothing = f.Process(request);
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(nothing->frame);
  node->reply = NodeClient::Reply{base::Bytes(8196, 0), "busy"};
  EXPECT_FALSE(f.Process(request));
  // The unspecified address is no source to forward for.
  EXPECT_FALSE(RunTask(
      f.service->forwardFixedRequest(request, SourceAddress::FromIP(base::Bytes{0, 0, 0, 0}))));
}

// A control node that has not answered when the forward's 3 s have passed on the service's
// continuous clock: the call ends there and the request gets no reply.
TEST(ServiceTest, AForwardIsBoundedOnTheServicesContinuousClock) {
  auto continuous = std::make_shared<continuous::FakeClock>();
  auto node = std::make_shared<ForwardNode>();
  node->during = [&](const base::Context& ctx) {
    EXPECT_FALSE(ctx.Deadline().has_value());  // kept on the clock, not on real time
    // The hook runs inside the call, so time moves while the service is waiting for the node. One
    // nanosecond before 3 s the context is still live, and at 3 s it is done.
    continuous->Advance(std::chrono::seconds(3) - std::chrono::nanoseconds(1));
    EXPECT_FALSE(ctx.Done());
    continuous->Advance(std::chrono::nanoseconds(1));
    ASSERT_TRUE(ctx.Done());
    EXPECT_TRUE(base::Is(*ctx.Err(), base::ErrDeadlineExceeded));
  };
  ServiceFixture f(1, node, continuous);
  auto reply = f.Process(TimeRequest());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().Message(), "Registry Relay control unavailable");
  EXPECT_EQ(node->method, "registry.forward_request");
  EXPECT_TRUE(continuous->Pending().empty());
}

// The system service clock lets the time until a release pass on its continuous clock and
// then reads the wall clock again; a moment more than a second away is refused, not waited for.
TEST(ServiceTest, SystemServiceClockWaitsOnTheContinuousClock) {
  continuous::FakeWallClock wall(AtMS(kNowMS));
  auto mono = std::make_shared<continuous::FakeClock>();
  auto clock = NewSystemServiceClock(wall, mono);
  struct Case {
    std::chrono::nanoseconds from_now;
    bool ok;
  };
  // A moment that is past or present returns at once, and one a nanosecond over the limit is
  // refused at once; none of them leaves a timer pending.
  for (const Case& c : {Case{-milliseconds(1), true}, Case{std::chrono::nanoseconds(0), true},
                        Case{std::chrono::seconds(1) + std::chrono::nanoseconds(1), false}}) {
    EXPECT_EQ(RunTask(clock->WaitUntil(wall.Now() + c.from_now)).has_value(), c.ok)
        << c.from_now.count();
    EXPECT_TRUE(mono->Pending().empty());
  }

  constexpr std::chrono::nanoseconds kRelease = milliseconds(250);
  base::Status waited = base::Fail("not run");
  std::thread waiter([&] { waited = RunTask(clock->WaitUntil(AtMS(kNowMS) + kRelease)); });
  ASSERT_TRUE(mono->WaitForPending(continuous::testing::PendingWith(kRelease)));
  mono->Advance(kRelease - std::chrono::nanoseconds(1));
  EXPECT_EQ(mono->Pending(), std::vector<std::chrono::nanoseconds>{std::chrono::nanoseconds(1)});
  // Both clocks reach the release together.
  wall.Advance(kRelease);
  // The wall clock has to be moved before this. The waiter reads it again on waking, and if it
  // still showed kNowMS the waiter would find 250 ms left, wait once more, and the join would not
  // return.
  mono->Advance(std::chrono::nanoseconds(1));
  waiter.join();
  EXPECT_TRUE(waited) << waited.error().Message();
  EXPECT_TRUE(mono->Pending().empty());
}

TEST(ServiceTest, WallStepHealth) {
  continuous::FakeWallClock wall(AtMS(kNowMS));
  continuous::FakeClock mono(1000);
  WallStepHealth health(wall, mono);
  ASSERT_TRUE(health.Check());
  // A step of exactly a second is an adjustment, not a step.
  wall.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(health.Check());
  wall.Advance(std::chrono::milliseconds(1001));
  EXPECT_FALSE(health.Check());
  // Moving both clocks by the same amount is no step, so only the time since the last step counts:
  // still unhealthy after 29 s, healthy again after 30 s.
  mono.Advance(std::chrono::seconds(29));
  wall.Advance(std::chrono::seconds(29));
  EXPECT_FALSE(health.Check());
  mono.Advance(std::chrono::seconds(1));
  wall.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(health.Check());
  // A step backwards counts as well: the wall clock loses 2 s while the continuous clock stands
  // still.
  wall.Advance(-std::chrono::seconds(2));
  EXPECT_FALSE(health.Check());
}

}  // namespace
}  // namespace cspregistryv2
