/*
 * Checks how Registry time is bound to a package, renewed in the background and read through a
 * session clock. The tests step a fake clock by hand, and a shared fake source supplies a lower
 * and an upper time bound, counts refreshes and can be told to fail them. Because renewals run
 * concurrently with the test, a test first waits until the next wait is armed, then advances the
 * clock, then waits for the refresh count. Advancing earlier could step past a wait that did not
 * exist yet.
 */
#include "companion-e2ee/csplinkruntime/registry_time.h"

#include <gtest/gtest.h>

#include <thread>

#include "companion-e2ee/csplinkruntime/fake_registry_time_bounds.h"
#include "companion-e2ee/csplinkruntime/identity_fixture.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace csplinkruntime {
namespace {

using std::chrono::seconds;
using testing::AtPackageMS;
using testing::Said;

const std::array<uint8_t, 32> kEndpoint = [] {
  std::array<uint8_t, 32> e{};
  e.fill(0x11);
  return e;
}();

class PackageRegistryTime : public testing::PackageFixture {
 protected:
  void SetUp() override {
    PackageFixture::SetUp();
    auto opened = Open();
    ASSERT_TRUE(opened) << Said(opened);
    package_ = std::move(*opened);
    // The bounds lie unevenly around the package's own time, 200 ms below and 300 ms above, so an
    // expected value shows which bound was read or whether the coarse clock was.
    bounds_->Set(AtPackageMS(testing::kPackageNowMS - 200),
                 AtPackageMS(testing::kPackageNowMS + 300));
  }
  void TearDown() override {
    // The pointer is null when SetUp stopped at a failed open. In the test that closes the package
    // itself this is a second Close, which must succeed as well.
    if (package_) EXPECT_TRUE(package_->Close());
  }
  // Blocks until the renewal has armed its next wait of `wait`; the clock is stepped only then.
  void WaitForArmed(std::chrono::nanoseconds wait) {
    ASSERT_TRUE(clock_->WaitForPending(std::vector<std::chrono::nanoseconds>{wait}));
  }

  std::shared_ptr<FakeRegistryTimeBounds> bounds_ = std::make_shared<FakeRegistryTimeBounds>();
  std::unique_ptr<LocalPackage> package_;
};

TEST_F(PackageRegistryTime, BindingSwitchesBothClocks) {
  EXPECT_EQ(package_->registryNow(), AtPackageMS(testing::kPackageNowMS));
  EXPECT_EQ(package_->registryRequestNow(), continuous::WallTime());
  ASSERT_TRUE(package_->bindRegistryTime(bounds_, kEndpoint));
  // Once bound, the two readings move apart: registryNow takes the upper bound, +300 ms, and
  // registryRequestNow the lower one, -200 ms. Before the binding the first came from the
  // package's clock and the second was the empty WallTime.
  EXPECT_EQ(package_->registryNow(), AtPackageMS(testing::kPackageNowMS + 300));
  EXPECT_EQ(package_->registryRequestNow(), AtPackageMS(testing::kPackageNowMS - 200));
  // The one operation is the renewal task that the binding started.
  EXPECT_EQ(package_->operationsInFlight(), 1);
  // A reference that aged out gives no time at all, not the coarse clock.
  bounds_->Clear();
  EXPECT_EQ(package_->registryNow(), continuous::WallTime());
  EXPECT_EQ(package_->registryRequestNow(), continuous::WallTime());
}

TEST_F(PackageRegistryTime, RefusedBindings) {
  auto unbound = std::make_shared<FakeRegistryTimeBounds>();
  struct Case {
    const char* name;
    std::shared_ptr<const registryTimeBounds> client;
    base::Bytes endpoint;
    const char* want;
  };
  // The short endpoint comes with a client that has bounds, so only its length can cause the
  // refusal. The last client was never given bounds, and its error lacks the "Link" prefix of the
  // other two.
  const Case cases[] = {
      {"no client", nullptr, base::ToBytes(kEndpoint), "Link Registry time unavailable"},
      {"a 31-byte endpoint", bounds_, base::Bytes(31, 0x11), "Link Registry time unavailable"},
      {"a client without time", unbound, base::ToBytes(kEndpoint), "Registry time unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Said(package_->bindRegistryTime(c.client, c.endpoint)), c.want);
  }
  // A refused binding must leave no renewal task behind and no request time set.
  EXPECT_EQ(package_->operationsInFlight(), 0);
  EXPECT_EQ(package_->registryRequestNow(), continuous::WallTime());
}

TEST_F(PackageRegistryTime, OnlyTheFirstEndpointBindsAgain) {
  ASSERT_TRUE(package_->bindRegistryTime(bounds_, kEndpoint));
  auto second = std::make_shared<FakeRegistryTimeBounds>();
  second->Set(AtPackageMS(testing::kPackageNowMS + 1000),
              AtPackageMS(testing::kPackageNowMS + 2000));
  std::array<uint8_t, 32> other = kEndpoint;
  // One flipped bit, 0x11 to 0x10 in the first byte, is enough to make it another endpoint.
  other[0] ^= 1;
  EXPECT_EQ(Said(package_->bindRegistryTime(second, other)), "Link Registry time endpoint changed");
  // The refused client had +2000 ms as its upper bound; reading +300 ms shows that the first
  // client is still in place.
  EXPECT_EQ(package_->registryNow(), AtPackageMS(testing::kPackageNowMS + 300));

  // The same endpoint replaces the client and leaves one renewal task.
  ASSERT_TRUE(package_->bindRegistryTime(second, kEndpoint));
  EXPECT_EQ(package_->registryNow(), AtPackageMS(testing::kPackageNowMS + 2000));
  while (package_->operationsInFlight() != 1) std::this_thread::yield();
  // With the replaced renewal gone from the count, the wait seen here belongs to the second
  // client's task.
  WaitForArmed(seconds(300));
  clock_->Advance(seconds(300));
  second->WaitForRefreshes(1);
  // The interval has passed, yet the replaced client was not asked: its renewal really ended.
  EXPECT_EQ(bounds_->Refreshes(), 0u);
}

TEST_F(PackageRegistryTime, TheRenewalRunsOnItsScheduleAndEndsWithClose) {
  ASSERT_TRUE(package_->bindRegistryTime(bounds_, kEndpoint));
  WaitForArmed(seconds(300));
  // The interval is stepped as 299 s and then 1 s, to show that no refresh comes a second early.
  clock_->Advance(seconds(299));
  EXPECT_EQ(bounds_->Refreshes(), 0u);
  clock_->Advance(seconds(1));
  bounds_->WaitForRefreshes(1);
  // After a failed refresh it tries again sooner.
  bounds_->FailRefreshes(true);
  WaitForArmed(seconds(300));
  clock_->Advance(seconds(300));
  bounds_->WaitForRefreshes(2);
  WaitForArmed(seconds(60));
  // Cleared before the clock moves, so the retry after 60 s succeeds and the next wait is back at
  // 300 s.
  bounds_->FailRefreshes(false);
  clock_->Advance(seconds(60));
  bounds_->WaitForRefreshes(3);
  WaitForArmed(seconds(300));
  EXPECT_EQ(package_->operationsInFlight(), 1);
  // Close waits for the renewal, which it ends.
  ASSERT_TRUE(package_->Close());
  EXPECT_EQ(package_->operationsInFlight(), 0);
  // Still the three refreshes from above: closing ends the renewal without a last one.
  EXPECT_EQ(bounds_->Refreshes(), 3u);
  EXPECT_EQ(Said(package_->bindRegistryTime(bounds_, kEndpoint)),
            "Link Registry time owner closed");
}

// The refresh's 3 s bound is on the loop's clock: a refresh that has not finished at 1 ns before
// it still runs, and one that reaches it ends.
TEST(RegistryRefreshLoop, ARefreshEndsAtItsBoundOnTheLoopsClock) {
  continuous::FakeClock clock(1);
  auto [ctx, cancel] = base::Context::WithCancel({});
  int refreshes = 0;
  // With both delays zero the first refresh needs no clock step from outside, and the callback
  // itself can advance the clock while it runs. The zero delays also mean that the loop would go
  // straight on to another refresh if the callback did not cancel.
  runRefreshLoop(ctx, clock, seconds(0), seconds(0),
                 [&](const base::Context& bounded) -> cspcarrier::Task<base::Status> {
                   ++refreshes;
                   EXPECT_FALSE(bounded.Deadline().has_value());  // kept on the clock
                   clock.Advance(kRegistryRefreshTimeout - std::chrono::nanoseconds(1));
                   EXPECT_FALSE(bounded.Done());
                   clock.Advance(std::chrono::nanoseconds(1));
                   EXPECT_TRUE(bounded.Done());
                   EXPECT_TRUE(base::Is(*bounded.Err(), base::ErrDeadlineExceeded));
                   cancel();  // the loop ends after this one
                   co_return base::Fail(*bounded.Err());
                 });
  EXPECT_EQ(refreshes, 1);
  // Neither the refresh's bound nor a next wait may stay armed on the clock after the loop
  // returns.
  EXPECT_TRUE(clock.Pending().empty());
}

// A session clock's source that the test drives.
class FakeSessionSource final : public sessionTimeSource {
 public:
  explicit FakeSessionSource(std::shared_ptr<FakeRegistryTimeBounds> bounds)
      : bounds_(std::move(bounds)) {}
  base::Result<registryTimeBounds::Bounds> Bounds() override {
    return bounds_->RegistryTimeBounds();
  }
  cspcarrier::Task<base::Status> Refresh(const base::Context& ctx) override {
    return bounds_->RefreshRegistryTime(ctx);
  }

 private:
  // Shared with the fixture, so setting, clearing or failing the bounds there also affects a
  // session clock that is already running.
  std::shared_ptr<FakeRegistryTimeBounds> bounds_;
};

class SessionTime : public ::testing::Test {
 protected:
  base::Result<std::unique_ptr<sessionTime>> Start(std::chrono::nanoseconds refresh = seconds(300),
                                                   std::chrono::nanoseconds failure = seconds(60),
                                                   base::Context ctx = {}) {
    return testing::Run(startSessionTime(ctx, source_, clock_, refresh, failure));
  }
  std::shared_ptr<continuous::FakeClock> clock_ = std::make_shared<continuous::FakeClock>(1);
  std::shared_ptr<FakeRegistryTimeBounds> bounds_ = std::make_shared<FakeRegistryTimeBounds>();
  // Must stay declared after bounds_, since members are initialized in declaration order and this
  // one copies that pointer.
  std::shared_ptr<FakeSessionSource> source_ = std::make_shared<FakeSessionSource>(bounds_);
};

TEST_F(SessionTime, RefusedStarts) {
  auto [ended, cancel] = base::Context::WithCancel({});
  cancel();
  // Usable bounds are set first, so the next three refusals come from the zero interval, the zero
  // retry delay and the ended context alone.
  bounds_->Set(AtPackageMS(testing::kPackageNowMS), AtPackageMS(testing::kPackageNowMS + 5));
  EXPECT_EQ(Said(Start(seconds(0))), "session Registry time unavailable");
  EXPECT_EQ(Said(Start(seconds(300), seconds(0))), "session Registry time unavailable");
  EXPECT_EQ(Said(Start(seconds(300), seconds(60), ended)), "session Registry time unavailable");
  // Those arguments are refused before the source is asked for anything.
  EXPECT_EQ(bounds_->Refreshes(), 0u);
  bounds_->FailRefreshes(true);
  // Here the source's own refresh error comes through, although its bounds are still set.
  EXPECT_EQ(Said(Start()), "Registry time unavailable");
  bounds_->FailRefreshes(false);
  // Now the refresh succeeds but leaves no bounds to read, which gives the session's own error
  // instead.
  bounds_->Clear();
  EXPECT_EQ(Said(Start()), "session Registry time unavailable");
}

TEST_F(SessionTime, ReadsTheUpperBoundUntilClosed) {
  bounds_->Set(AtPackageMS(testing::kPackageNowMS), AtPackageMS(testing::kPackageNowMS + 5));
  auto clock = Start();
  ASSERT_TRUE(clock) << Said(clock);
  EXPECT_EQ((*clock)->Now(), AtPackageMS(testing::kPackageNowMS + 5));
  ASSERT_TRUE(clock_->WaitForPending(std::vector<std::chrono::nanoseconds>{seconds(300)}));
  clock_->Advance(seconds(300));
  // The count is two after a single interval because starting the clock already made one refresh.
  bounds_->WaitForRefreshes(2);
  ASSERT_TRUE(clock_->WaitForPending(std::vector<std::chrono::nanoseconds>{seconds(300)}));
  // Close returns once the task has stopped: nothing waits on the clock any more.
  (*clock)->Close();
  EXPECT_TRUE(clock_->Pending().empty());
  // The source still holds its bounds; the closed clock gives the empty time regardless.
  EXPECT_EQ((*clock)->Now(), continuous::WallTime());
  (*clock)->Close();
  // Two full intervals pass after a repeated Close, and the count must not move.
  clock_->Advance(seconds(600));
  EXPECT_EQ(bounds_->Refreshes(), 2u);
}

}  // namespace
}  // namespace csplinkruntime
