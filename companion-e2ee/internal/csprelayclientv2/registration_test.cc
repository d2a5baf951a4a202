/*
 * Checks the address rules of `resolveOnce` and how `runAttempt` gives up when its continuous
 * clock runs out or cannot be read. The address test hands over a fixed answer and looks at
 * whether it is accepted and which address comes first. The attempt tests run a body that waits on
 * a silent socket, so it ends when the watch has that socket closed through the aborter. Two fake
 * clocks are kept apart: one is watched for the 10 s limit, the other paces the watch's rounds.
 */
#include "companion-e2ee/internal/csprelayclientv2/registration.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspconnectioninfo/ip_address.h"
#include "companion-e2ee/internal/csprelayclientv2/test_support.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"

namespace csprelayclientv2 {
namespace {

using cspcarrier::Task;
using cspconnectioninfo::IPAddress;

// Gives the same answer whatever name is asked, so no real lookup takes place and the list alone
// decides a case.
class ListResolver final : public cspcarrier::Resolver {
 public:
  std::vector<IPAddress> answer;
  Task<base::Result<std::vector<IPAddress>>> LookupIP(const base::Context&,
                                                      const std::string&) override {
    co_return answer;
  }
};

cspconnectioninfo::FixedServiceEndpoint RelayByName() {
  cspconnectioninfo::FixedServiceEndpoint e;
  e.Service = std::string(cspconnectioninfo::kServiceRelayFrame);
  e.HostKind = std::string(cspconnectioninfo::kHostKindDNS);
  e.Host = "relay.test";
  e.Port = 7442;
  e.NetworkPolicy = std::string(cspconnectioninfo::kPolicyTestLoopback);
  e.AllowedTargets = {
      cspconnectioninfo::IPPrefixOf(*cspconnectioninfo::Prefix::Parse("127.0.0.0/8"))};
  return e;
}

IPAddress V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IPAddress::V4({a, b, c, d}); }

TEST(ResolveOnceTest, AnswersOutsideTheRulesAreRefusedWhole) {
  std::vector<IPAddress> sixteen, seventeen;
  for (uint8_t i = 1; i <= 17; ++i) (i <= 16 ? sixteen : seventeen).push_back(V4(127, 0, 0, i));
  seventeen.insert(seventeen.begin(), sixteen.begin(), sixteen.end());
  struct Case {
    const char* name;
    std::vector<IPAddress> answer;
    // The address expected at the front of the sorted result; empty when the whole answer must be
    // refused.
    std::optional<IPAddress> lowest;
  };
  const std::vector<Case> cases = {
      {"sixteen, unsorted", {V4(127, 0, 0, 9), V4(127, 0, 0, 2)}, V4(127, 0, 0, 2)},
      {"the most it may be", sixteen, V4(127, 0, 0, 1)},
      {"seventeen", seventeen, std::nullopt},
      {"one outside the targets", {V4(127, 0, 0, 2), V4(10, 0, 0, 1)}, std::nullopt},
      {"a repeat", {V4(127, 0, 0, 2), V4(127, 0, 0, 2)}, std::nullopt},
      {"none", {}, std::nullopt},
  };
  boost::asio::io_context io;
  for (const Case& c : cases) {
    ListResolver resolver;
    resolver.answer = c.answer;
    auto found = RunUntilDone(io, resolveOnce(base::Context(), resolver, RelayByName()));
    EXPECT_EQ(found.has_value(), c.lowest.has_value()) << c.name;
    if (found && c.lowest) EXPECT_EQ(found->front(), *c.lowest) << c.name;
  }
  cspconnectioninfo::FixedServiceEndpoint literal = RelayByName();
  literal.HostKind = std::string(cspconnectioninfo::kHostKindIPLiteral);
  literal.Host = "::ffff:127.0.0.1";
  ListResolver unused;
  EXPECT_FALSE(RunUntilDone(io, resolveOnce(base::Context(), unused, literal)));
  literal.Host = "127.0.0.3";
  auto one = RunUntilDone(io, resolveOnce(base::Context(), unused, literal));
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, std::vector<IPAddress>{V4(127, 0, 0, 3)});
}

// A socket whose reads wait until it is closed, from any thread.
class SilentConnection final : public cspcarrier::Connection {
 public:
  // The timer is set to the latest possible time and serves only as a wake-up: a wait on it ends
  // by being cancelled.
  explicit SilentConnection(cspcarrier::Executor executor)
      : executor_(executor), wake_(executor, boost::asio::steady_timer::time_point::max()) {}
  cspcarrier::Executor executor() override { return executor_; }
  Task<base::IoResult> Read(base::MutableByteSpan) override {
    while (!closed_) co_await wake_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return base::IoResult{0, cspcarrier::ErrClosed};
  }
  Task<base::IoResult> Write(base::ByteSpan data) override {
    co_return base::IoResult{static_cast<int64_t>(data.size())};
  }
  Task<base::Status> CloseWrite() override { co_return base::Ok(); }
  base::Status Close() override {
    // The timer must not be used from two threads at once, so the flag and the cancel are handed
    // to the executor that Read waits on. `closed()` therefore turns true when this step has run,
    // not when Close returns.
    boost::asio::post(executor_, [this] {
      closed_ = true;
      wake_.cancel();
    });
    return base::Ok();
  }
  std::optional<cspcarrier::Address> LocalAddress() override { return std::nullopt; }
  std::optional<cspcarrier::Address> RemoteAddress() override { return std::nullopt; }
  base::Status SetReadDeadline(std::optional<cspcarrier::TimePoint>) override { return base::Ok(); }
  base::Status SetWriteDeadline(std::optional<cspcarrier::TimePoint>) override {
    return base::Ok();
  }
  bool closed() const { return closed_; }

 private:
  cspcarrier::Executor executor_;
  boost::asio::steady_timer wake_;
  bool closed_ = false;
};

class AttemptDeadlineTest : public ::testing::Test {
 protected:
  // One attempt whose body binds a silent socket and waits on it; the test moves the clock and
  // lets the watch's rounds go from `during`, which runs once the body waits.
  std::string Attempt(std::function<void()> during) {
    clientConfig config;
    config.continuous = clock_;
    // The wall clock stands still, so an attempt that runs out of time here does so by the
    // continuous clock.
    config.wall = std::make_shared<continuous::FakeWallClock>(
        continuous::WallTime(std::chrono::milliseconds(1767225600000)));
    config.watch = ticker_;
    const cspconnectioninfo::VerifiedTrust trust;
    auto result = RunUntilDone(
        io_, runAttempt(base::Context(), config, trust, {clock_->Peek(), config.wall->Now()},
                        [&](attemptScope& scope) -> Task<base::Result<cspcarrier::ConnectionPtr>> {
                          auto socket = std::make_shared<SilentConnection>(io_.get_executor());
                          // Kept by the fixture too, so the test can look at the socket after the
                          // attempt has let go of it.
                          socket_ = socket;
                          if (!scope.aborter->bind(socket)) co_return base::Fail("bind");
                          // Posted rather than called, so that it runs once this coroutine is
                          // suspended in the read below.
                          boost::asio::post(io_, during);
                          base::Bytes one(1);
                          base::IoResult r = co_await socket->Read(one);
                          co_return base::Fail(r.err.value_or(base::Error("read")));
                        }));
    return result ? "ok" : result.error().Message();
  }

  // Lets the watch's rounds go one by one from a task of their own: each waits until the watch
  // waits for it, runs its step (which may move the watched clock) and moves the ticker's clock
  // on to it.
  void Rounds(std::vector<std::function<void()>> steps) {
    // The lambda itself is passed, not the task it returns, so co_spawn keeps the captured steps
    // alive while the coroutine is suspended.
    boost::asio::co_spawn(
        io_,
        [this, steps = std::move(steps)]() -> Task<void> {
          for (const auto& step : steps) {
            while (ticks_->Pending().empty()) {
              co_await boost::asio::post(io_, boost::asio::use_awaitable);
            }
            if (step) step();
            ticks_->Advance(kWatchPeriod);
          }
        },
        boost::asio::detached);
  }

  boost::asio::io_context io_;
  std::shared_ptr<continuous::FakeClock> clock_ = std::make_shared<continuous::FakeClock>(1000);
  // The clock the watch's rounds tick on, apart from the one it watches.
  std::shared_ptr<continuous::FakeClock> ticks_ = std::make_shared<continuous::FakeClock>();
  // Ticks on `ticks_`, so moving `clock_` by 11 s does not start a round by itself.
  std::shared_ptr<continuous::Ticker> ticker_ =
      std::make_shared<continuous::Ticker>(ticks_, kWatchPeriod);
  std::shared_ptr<SilentConnection> socket_;
};

// The first round has an empty step and finds no time gone; before the second, 11 s pass against
// the 10 s allowed.
TEST_F(AttemptDeadlineTest, ASuspendOfElevenSecondsAbortsAtTheNextRoundWhateverTheWallClockSays) {
  const std::string result = Attempt([&] {
    Rounds({{}, [&] { clock_->Advance(std::chrono::seconds(11)); }});
  });
  EXPECT_EQ(result, "authenticated Relay v2 channel unavailable");
  ASSERT_NE(socket_, nullptr);
  EXPECT_TRUE(socket_->closed());
}

// No time has passed here, so the failed reading alone ends the attempt, in its first round.
TEST_F(AttemptDeadlineTest, AClockThatCannotBeReadAbortsAtOnce) {
  const std::string result = Attempt([&] { Rounds({[&] { clock_->FailNext(); }}); });
  EXPECT_EQ(result, "authenticated Relay v2 channel unavailable");
  EXPECT_TRUE(socket_->closed());
}

}  // namespace
}  // namespace csprelayclientv2
