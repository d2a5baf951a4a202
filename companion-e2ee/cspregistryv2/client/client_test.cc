/*
 * Drives the Registry client against a loopback responder in a World whose wall and continuous
 * clocks the tests move by hand, so time limits can be met to the nanosecond. A parameterised test
 * takes a request through prepare, an optional disturbance and execute, then compares error texts,
 * the connection count and the requests the responder received. Other tests vary the answer, the
 * match between a request and its payload, and the attempt window that bounds one execution.
 * Refusals during execute surface as one general message, so tests that need the exact reason call
 * the clock check or the window directly.
 */
#include "companion-e2ee/cspregistryv2/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "companion-e2ee/cspregistryv2/client/attempt_window.h"
#include "companion-e2ee/cspregistryv2/client/test_world.h"

namespace cspregistryv2::clienttest {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Prepare reports this one text for a bad size, a failed random draw and a missing authority
// alike, so the table tells an early refusal from a late one by `fills_id`.
const std::string kRequestUnavailable = "public identity request unavailable";
const std::string kServiceUnavailable = "public identity service unavailable";

// One road through prepare and execute. `between` runs after prepare, before execute.
struct Case {
  std::string name;
  std::string operation = std::string(kOpMediaTransport);
  // An explicit 0 differs from an unset value: 0 prepares an empty payload, while unset falls back
  // to MediaPayload().
  std::optional<size_t> payload_size;  // else the media payload
  bool zero_random = false;
  std::function<void(World&, PreparedRequest&)> between;
  bool other_client = false;
  std::string prepared = "ok";
  bool fills_id = true;  // prepare got as far as drawing the request ID
  std::string executed = "ok";
  // Connections are counted over the whole case, so a case that executes twice expects 2.
  int connections = 1;
  // Executed a second time, 5 s later.
  bool again = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RegistryClientTest : public ::testing::TestWithParam<Case> {};

TEST_P(RegistryClientTest, PrepareAndExecute) {
  const Case& c = GetParam();
  World w;
  base::FakeRandom zeros(base::Bytes(32, 0), 1);
  CountingRandom counted(zeros);
  std::shared_ptr<Client> client = w.client;
  // The replacement client differs from the World's only in its random source. It borrows the same
  // clocks, so advancing the World's time would still reach it.
  if (c.zero_random) {
    ClientParts parts = client->parts();
    parts.random = &counted;
    client =
        Client::newWithClocks(parts, {w.clock, continuous::BorrowedWallClock(w.wall), nullptr});
  }
  base::Bytes payload = c.payload_size ? base::Bytes(*c.payload_size, 0xA1) : MediaPayload();
  auto prepared = client->prepare(c.operation, payload);
  ASSERT_EQ(Text(prepared), c.prepared);
  // Checked before another client is created or anything is executed, so that only draws made up
  // to the end of prepare count. The zero-random case is left out because its draws go to
  // `counted`, not to `w.random`.
  if (!c.zero_random) EXPECT_EQ(w.random.fills > 0, c.fills_id);
  if (!prepared) return;
  if (c.between) c.between(w, **prepared);
  std::shared_ptr<Client> other = w.NewClient();
  // The request was prepared by `client`. Handing it to `other`, built from the same World, shows
  // that a request is bound to the client instance that prepared it and not merely to equal
  // configuration.
  auto body = w.Execute(*prepared, c.other_client ? other.get() : client.get());
  EXPECT_EQ(Text(body), c.executed);
  if (body && c.again) {
    // Five seconds stay well inside the request's thirty, so the second execution tests reuse and
    // not expiry.
    w.clock->Advance(seconds(5));
    body = w.Execute(*prepared);
    EXPECT_EQ(Text(body), c.executed);
  }
  EXPECT_EQ(w.responder->Connections(), c.connections);
  if (body) {
    EXPECT_EQ(body->Status, "ok");
    EXPECT_EQ(base::ToBytes(body->Result), base::Bytes{0xA0});
    // Each execution sends the same request, RequestID included.
    auto received = w.responder->Received();
    // An ASSERT, because the loop below would pass without comparing anything if the list were
    // empty.
    ASSERT_EQ(received.size(), static_cast<size_t>(c.connections));
    for (const ServiceRequest& r : received) {
      EXPECT_TRUE(sameServiceRequest(r, (*prepared)->request()));
    }
  }
}

// Builds a case that prepares normally but is refused by execute. Zero connections means the
// refusal has to come before the client dials, so the responder never sees the request. Values
// that `c` sets for the name, the executed text or the connections are overwritten.
Case Refused(std::string name, Case c) {
  c.name = std::move(name);
  c.executed = kServiceUnavailable;
  c.connections = 0;
  return c;
}

// Limits are tested in pairs. A payload of exactly kMaxPayloadSize passes the size check and fails
// only after the ID is drawn, while one byte more fails before the draw. Likewise a wall clock set
// back by exactly 120 s is accepted, and one nanosecond more is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, RegistryClientTest,
    ::testing::Values(
        Case{.name = "Plain"},
        Case{.name = "EmptyPayload",
             .payload_size = 0,
             .prepared = kRequestUnavailable,
             .fills_id = false},
        Case{.name = "PayloadOfTheLimit",
             .payload_size = kMaxPayloadSize,
             .prepared = kRequestUnavailable,  // the payload rule refuses what is not a record
             .fills_id = true},
        Case{.name = "PayloadAboveTheLimit",
             .payload_size = kMaxPayloadSize + 1,
             .prepared = kRequestUnavailable,
             .fills_id = false},
        Case{.name = "ZeroRandomDraw", .zero_random = true, .prepared = kRequestUnavailable},
        Case{.name = "RendezvousWithoutAuthority",
             .operation = std::string(kOpRendezvousTicket),
             .prepared = kRequestUnavailable,
             .fills_id = false},
        Case{.name = "PostJoinWithoutAuthority",
             .operation = std::string(kOpPostJoinRendezvousTicket),
             .prepared = kRequestUnavailable,
             .fills_id = false},
        Refused("AnotherClientsRequest", {.other_client = true}),
        Case{.name = "TwentySecondsWithTheWallClockStopped",
             .between = [](World& w, PreparedRequest&) { w.clock->Advance(seconds(20)); }},
        Refused("PastThirtySecondsWithTheWallClockStopped", {.between =
                                                                 [](World& w, PreparedRequest&) {
                                                                   // The wall clock stands still here, so by its
                                                                   // reading the request has not aged at all. Only the
                                                                   // continuous clock, one nanosecond past thirty
                                                                   // seconds, can end it.
                                                                   w.clock->Advance(seconds(30) +
                                                                                    nanoseconds(1));
                                                                 }}),
        Case{.name = "WallClockBack120s",
             .between = [](World& w, PreparedRequest&) { w.wall.Advance(-seconds(120)); }},
        Refused("WallClockBackPast120s",
                {.between =
                     [](World& w, PreparedRequest& p) {
                       w.wall.Advance(-seconds(120) - nanoseconds(1));
                       // The clock check itself names the step back; execute says only that
                       // the service is unavailable.
                       EXPECT_EQ(Text(p.checkAndAdvanceClocksLocked(w.wall.Now(), *w.clock->Now())),
                                 "Registry request wall clock rolled back");
                     }}),
        Case{.name = "SecondExecute", .connections = 2, .again = true},
        Refused("AudienceChanged", {.between =
                                        [](World& w, PreparedRequest&) {
                                          // The new bundle carries the same public key under
                                          // another audience, so it is not a key change that makes
                                          // execute refuse.
                                          w.trust->Set(BundleFor("tw-registry-other",
                                                                 w.custody.public_key()));
                                        }})),
    [](const auto& info) { return info.param.name; });

// What the client makes of each kind of answer.
TEST(RegistryClientAnswerTest, EachAnswer) {
  registry::TestKeyCustody other_key(0x33);
  struct Answer {
    std::string name;
    registry::Reply reply;
    std::string expected;
    std::string status = "ok";
  };
  // "Unavailable" is expected to execute as "ok": execute succeeds when the answer is authentic,
  // and the Registry's own verdict is then read from the body's Status. "AnotherKey" is given an
  // authority valid for a day either side of kNowMS, so its refusal comes from the key and not
  // from the dates.
  std::vector<Answer> answers = {
      {"Result", {.result = base::Bytes{0xA0}}, "ok"},
      {"Unavailable", {.status = "unavailable"}, "ok", "unavailable"},
      {"Dropped", {.drop = true}, kServiceUnavailable},
      {"Tampered", {.result = base::Bytes{0xA0}, .tamper = true}, kServiceUnavailable},
      {"AnotherKey",
       {.result = base::Bytes{0xA0},
        .authority = other_key.NewAuthority(kAudience, registry::FromUnixMS(kNowMS - kDayMS),
                                            registry::FromUnixMS(kNowMS + kDayMS)),
        .public_key = other_key.public_key()},
       kServiceUnavailable},
  };
  for (const Answer& a : answers) {
    SCOPED_TRACE(a.name);
    World w;
    // Capturing `a` by reference is sound because the World, and with it the handler, is destroyed
    // at the end of each iteration, before `answers` goes.
    w.responder->Handle(kOpMediaTransport, [&](const ServiceRequest&) { return a.reply; });
    auto prepared = w.client->prepare(kOpMediaTransport, MediaPayload());
    ASSERT_TRUE(prepared);
    auto body = w.Execute(*prepared);
    EXPECT_EQ(Text(body), a.expected);
    if (body) EXPECT_EQ(body->Status, a.status);
  }
}

TEST(RegistryClientMatchTest, PreparedRequestMatches) {
  World w;
  base::Bytes payload = MediaPayload();
  auto prepared = w.client->prepare(kOpMediaTransport, payload);
  ASSERT_TRUE(prepared);
  EXPECT_TRUE(preparedRequestMatches(prepared->get(), kOpMediaTransport, payload));
  EXPECT_FALSE(preparedRequestMatches(prepared->get(), kOpRelayRecommendation, payload));
  base::Bytes changed = payload;
  // Flipping one bit keeps the length equal, so only a comparison of the content can notice the
  // change.
  changed.back() ^= 1;
  EXPECT_FALSE(preparedRequestMatches(prepared->get(), kOpMediaTransport, changed));
  EXPECT_FALSE(preparedRequestMatches(prepared->get(), kOpMediaTransport, {}));
  EXPECT_FALSE(preparedRequestMatches(nullptr, kOpMediaTransport, payload));
  // An encoding that no longer is the stored request.
  ServiceRequest other = (*prepared)->request();
  // Both times move by the same millisecond, which keeps the request's lifetime unchanged. The
  // encoding stays well formed and differs from the stored request only in these two fields.
  other.IssuedAtMS += 1;
  other.ExpiresAtMS += 1;
  (*prepared)->replaceRequest((*prepared)->request(), *EncodeRequest(other));
  EXPECT_FALSE(preparedRequestMatches(prepared->get(), kOpMediaTransport, payload));
  EXPECT_EQ(Text(w.Execute(*prepared)), kServiceUnavailable);
  // The mismatch has to be caught before dialing, so that the altered bytes never reach the
  // network.
  EXPECT_EQ(w.responder->Connections(), 0);
}

// ---- attempt window ---------------------------------------------------------------------

struct WindowWorld : World {
  WindowWorld() {
    prepared = *client->prepare(kOpMediaTransport, MediaPayload());
    bundle = *client->loadCurrentBundle(wall.Now());
  }
  base::Result<std::unique_ptr<ClientAttemptWindow>> Open(
      const base::Context& ctx = base::Context::Background()) {
    // Both clocks are read at the time of the call, not when the World was built. A test can
    // therefore age the request by moving a clock between construction and Open().
    return ClientAttemptWindow::New(*client, ctx, *prepared, bundle, *clock->Now(), wall.Now());
  }
  PreparedRequestPtr prepared;
  RegistryTrustBundle bundle;
};

TEST(AttemptWindowTest, DeadlineIsTheRequestsWhenLessThanTenSecondsAreLeft) {
  WindowWorld w;
  const int64_t prepared_deadline = w.prepared->continuousDeadline();
  // The request lives 30 s, so after 27 s there are 3 s left. That is less than the window's own
  // 10 s, and the window takes over the request's deadline.
  w.clock->Advance(seconds(27));
  auto window = w.Open();
  ASSERT_TRUE(window);
  EXPECT_EQ((*window)->continuousDeadline(), prepared_deadline);
  EXPECT_EQ((*window)->remaining(), seconds(3));

  // Puts the clock 25 s before the deadline, which is 5 s after prepare. Now the window's own
  // limit is the smaller one: min(25 s, 10 s) = 10 s.
  w.clock->Set(prepared_deadline - nanoseconds(seconds(25)).count());
  auto ten = w.Open();
  ASSERT_TRUE(ten);
  EXPECT_EQ((*ten)->remaining(), seconds(10));
}

TEST(AttemptWindowTest, RemainingIsNeverZero) {
  WindowWorld w;
  auto window = w.Open();
  ASSERT_TRUE(window);
  w.clock->Advance(seconds(10));
  // At the deadline and beyond it, remaining() bottoms out at 1 ns. A caller therefore can't
  // detect expiry from this value and has to ask deadlineAlive().
  EXPECT_EQ((*window)->remaining(), nanoseconds(1));
  w.clock->Advance(nanoseconds(1));
  EXPECT_EQ((*window)->remaining(), nanoseconds(1));
  EXPECT_EQ(Text((*window)->deadlineAlive()), "Registry request deadline exceeded");

  auto fresh = WindowWorld();
  auto w2 = fresh.Open();
  ASSERT_TRUE(w2);
  // Only the wall clock moves, past the request's 30 s expiry. The continuous clock would still
  // allow the full 10 s, so remaining() must take both clocks into account.
  fresh.wall.Advance(seconds(31));
  EXPECT_EQ((*w2)->remaining(), nanoseconds(1));
}

TEST(AttemptWindowTest, RefusedToOpen) {
  WindowWorld w;
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  // Tried while the clocks are untouched, so cancellation is the only possible reason for this
  // refusal.
  EXPECT_EQ(Text(w.Open(ended)), "Registry request canceled");
  w.wall.Advance(seconds(30));  // the request's expiry is now, not later
  EXPECT_EQ(Text(w.Open()), "Registry request deadline exceeded");
}

TEST(AttemptWindowTest, AnswerMoreThanTenSecondsAfterTheStartIsRefused) {
  WindowWorld w;
  const continuous::WallTime w0 = w.wall.Now();
  auto window = w.Open();
  ASSERT_TRUE(window);
  ServiceResponseBody body;
  // The body's times equal the request's 30 s span, so the answer has not expired at either check
  // below. The only thing that changes is the wall time since `w0`: 10.000 s is accepted and
  // 10.001 s is refused.
  body.IssuedAtMS = w.prepared->request().IssuedAtMS;
  body.ExpiresAtMS = w.prepared->request().ExpiresAtMS;
  w.wall.Advance(seconds(10));
  EXPECT_EQ(Text((*window)->finalCheck(*w.prepared, w0, w.prepared->request(), body)), "ok");
  w.wall.Advance(milliseconds(1));
  EXPECT_EQ(Text((*window)->finalCheck(*w.prepared, w0, w.prepared->request(), body)),
            "Registry response deadline exceeded");

  // The same through execute: the Registry answers once the wall clock moved on.
  World e;
  // `before` runs while the exchange is under way, so the request is sent in time and the lateness
  // shows only when the answer is examined.
  e.responder->Handle(kOpMediaTransport, [&](const ServiceRequest&) {
    return registry::Reply{.result = base::Bytes{0xA0},
                           .before = [&] { e.wall.Advance(seconds(10) + milliseconds(1)); }};
  });
  auto prepared = e.client->prepare(kOpMediaTransport, MediaPayload());
  ASSERT_TRUE(prepared);
  EXPECT_EQ(Text(e.Execute(*prepared)), kServiceUnavailable);
}

// A connection that keeps no deadline, so only the end of its context (which closes it) can cut
// a blocked read short.
class NoDeadlineConnection final : public cspcarrier::Connection {
 public:
  explicit NoDeadlineConnection(cspcarrier::ConnectionPtr inner) : inner_(std::move(inner)) {}
  cspcarrier::Executor executor() override { return inner_->executor(); }
  cspcarrier::Task<base::IoResult> Read(base::MutableByteSpan out) override {
    return inner_->Read(out);
  }
  cspcarrier::Task<base::IoResult> Write(base::ByteSpan data) override {
    return inner_->Write(data);
  }
  cspcarrier::Task<base::Status> CloseWrite() override { return inner_->CloseWrite(); }
  base::Status Close() override { return inner_->Close(); }
  std::optional<cspcarrier::Address> LocalAddress() override { return inner_->LocalAddress(); }
  std::optional<cspcarrier::Address> RemoteAddress() override { return inner_->RemoteAddress(); }
  // Reports success without setting a timer, so the client carries on as if the deadline were in
  // force.
  base::Status SetReadDeadline(std::optional<cspcarrier::TimePoint>) override { return base::Ok(); }
  base::Status SetWriteDeadline(std::optional<cspcarrier::TimePoint>) override {
    return base::Ok();
  }

 private:
  // Owned by the wrapper. Close() is passed on to it, so closing the wrapper closes the real
  // connection and ends a read blocked on it.
  cspcarrier::ConnectionPtr inner_;
};

TEST(AttemptWindowTest, WallClockPastExpiryEndsTheRunningExchange) {
  World w;
  const uint16_t port = w.responder->port();
  ClientParts parts = w.client->parts();
  // `port` is captured by value, so the dial function does not depend on the responder object
  // staying alive.
  parts.dial =
      [port](const base::Context& ctx,
             const CheckFunc& check) -> cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> {
    auto dialed = co_await LoopbackDial(port)(ctx, check);
    if (!dialed) co_return base::Fail(dialed.error());
    co_return cspcarrier::ConnectionPtr(new NoDeadlineConnection(std::move(*dialed)));
  };
  auto client =
      Client::newWithClocks(parts, {w.clock, continuous::BorrowedWallClock(w.wall), nullptr});

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> answered{false};
  // Moves the wall clock 31 s on, past the request's 30 s, and then holds the answer back.
  // `answered` becomes true only if nobody releases the handler within 60 s, that is, if execute
  // did not return by itself.
  w.responder->Handle(kOpMediaTransport, [&](const ServiceRequest&) {
    return registry::Reply{.result = base::Bytes{0xA0}, .before = [&, released] {
                             w.wall.Advance(seconds(31));
                             // Only a client that was never cut off would see this answer; the
                             // bound is a safety net against a hang, not part of the check.
                             answered = released.wait_for(std::chrono::seconds(60)) ==
                                        std::future_status::timeout;
                           }};
  });
  auto prepared = client->prepare(kOpMediaTransport, MediaPayload());
  ASSERT_TRUE(prepared);
  // The connection keeps no deadline and the Registry holds its answer, so the exchange ends only
  // because the attempt's clock watch cancelled its context.
  EXPECT_EQ(Text(w.Run(client->execute(base::Context::Background(), *prepared))),
            kServiceUnavailable);
  // Release has to come before the responder is destroyed, or the handler would go on waiting for
  // up to 60 s. It also comes after execute has returned, so it can't be what ended the exchange.
  release.set_value();
  w.responder.reset();
  EXPECT_FALSE(answered);
}

TEST(AttemptWindowTest, StopTwice) {
  WindowWorld w;
  auto window = w.Open();
  ASSERT_TRUE(window);
  // The closure is a temporary that lives until Run returns, so its reference captures stay valid
  // for as long as the coroutine runs.
  bool done = w.Run([&]() -> cspcarrier::Task<bool> {
    ClientAttemptWindow::Bound bound =
        co_await (*window)->boundContext(base::Context::Background(), w.prepared);
    // The first Stop leaves the bound context ended. The second must return as well, without
    // hanging or failing, so cleanup code need not track whether Stop was already called.
    co_await bound.Stop();
    EXPECT_TRUE(bound.ctx.Done());
    co_await bound.Stop();
    co_return true;
  }());
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace cspregistryv2::clienttest
