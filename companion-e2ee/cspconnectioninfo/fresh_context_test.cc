/*
 * Drives a FreshContext obtained through VerifyCopyAt and checks which readings it accepts and
 * what each check leaves in its state. The fixture makes a new receipt for each test, and within a
 * test the checks build on one another, so continuous readings mostly rise from line to line.
 * Refusals are told apart by message text, and snapshots taken through state() show that they
 * change nothing. The last test runs many threads against one context with clocks that advance on
 * every reading.
 */
#include "companion-e2ee/cspconnectioninfo/fresh_context.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "companion-e2ee/cspconnectioninfo/test_support.h"
#include "companion-e2ee/cspconnectioninfo/verified_connection.h"
#include "gtest/gtest.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "testing/trust/deployment.h"

namespace cspconnectioninfo {
namespace {

using testing::kMsNs;
using testing::Text;

using trust::WallMS;

constexpr int64_t kFreshK0 = 7'000'000'000;

// These repeat the sentinel texts of the header, so a change of wording there fails these tests.
const std::string kRejected = "phone-free connection freshness rejected";
const std::string kUnavailable = "phone-free connection freshness unavailable";

// Compares field by field; a field added to State has to be added here too, or the tests for
// unchanged state would overlook it.
bool SameState(const FreshContext::State& a, const FreshContext::State& b) {
  return a.connectionInfoID == b.connectionInfoID &&
         a.firstReceivedWallMS == b.firstReceivedWallMS &&
         a.greatestSeenWallMS == b.greatestSeenWallMS && a.expiresAtMS == b.expiresAtMS &&
         a.firstReceivedContinuous == b.firstReceivedContinuous &&
         a.greatestSeenContinuous == b.greatestSeenContinuous &&
         a.effectiveContinuousDeadline == b.effectiveContinuousDeadline;
}

// A connection information received at the deployment's time and kFreshK0.
class FreshContextTest : public ::testing::Test {
 protected:
  // Assertions stop the set-up on failure, before connection_ is used for a context it would not
  // have.
  void SetUp() override {
    auto c = VerifyCopyAt(d_.copy_text, d_.now_ms, kFreshK0);
    ASSERT_TRUE(c) << c.error().Message();
    connection_ = *c;
    fresh_ = connection_.fresh();
    id_ = base::Bytes(d_.connection.ConnectionInfoID.begin(), d_.connection.ConnectionInfoID.end());
    // The deadline is read back from the context, so the boundary tests work with the value that
    // is actually enforced.
    deadline_ = fresh_->state().effectiveContinuousDeadline;
  }

  // Passes the matching id, which leaves the two readings as the only possible reason for a
  // refusal.
  base::Status At(uint64_t now_ms, int64_t continuous) {
    return fresh_->requireCurrent(id_, now_ms, continuous);
  }

  trust::Deployment d_ = trust::MakeDeployment();
  VerifiedConnection connection_;
  std::shared_ptr<FreshContext> fresh_;
  base::Bytes id_;
  int64_t deadline_ = 0;
};

TEST_F(FreshContextTest, ContinuousDeadlineEndsFreshnessForGood) {
  ASSERT_EQ(deadline_, kFreshK0 + 300000 * kMsNs);
  // Accepting the deadline makes it the greatest continuous reading seen, which is why the same
  // value can be accepted again at the end while anything lower could not.
  EXPECT_EQ(Text(At(d_.now_ms, deadline_)), "ok");
  EXPECT_EQ(Text(At(d_.now_ms, deadline_ + 1)), kRejected);
  EXPECT_EQ(Text(At(d_.now_ms, deadline_ + 1000 * kMsNs)), kRejected);
  // At the deadline itself it still holds, since the reading does not go back.
  EXPECT_EQ(Text(At(d_.now_ms, deadline_)), "ok");
}

TEST_F(FreshContextTest, WallClockMayStepBackAtMost120Seconds) {
  const uint64_t t = d_.now_ms + 60000;
  // Moves the greatest wall time to t, 60 s after receipt, so that the steps back below are
  // measured from t and not from the receipt.
  ASSERT_TRUE(At(t, kFreshK0 + 1));
  // A step of exactly 120000 ms is still allowed, and t stays the greatest value although the
  // accepted reading was lower.
  EXPECT_EQ(Text(At(t - 120000, kFreshK0 + 2)), "ok");
  EXPECT_EQ(fresh_->state().greatestSeenWallMS, t);
  FreshContext::State before = fresh_->state();
  EXPECT_EQ(Text(At(t - 120001, kFreshK0 + 3)), kRejected);
  EXPECT_TRUE(SameState(before, fresh_->state()));
  // The step back is measured from the greatest time seen, not from the last one.
  EXPECT_EQ(Text(At(t - 60000, kFreshK0 + 4)), "ok");
  // The check before this accepted t - 60000. Measured from there the step would be 60001 ms and
  // pass; measured from t it is 120001 ms and is refused.
  EXPECT_EQ(Text(At(t - 120001, kFreshK0 + 5)), kRejected);
}

// The cases share one context and run in order: the first raises the greatest readings to the
// expiry time and kFreshK0 + 10, and later cases are judged against those.
TEST_F(FreshContextTest, Rules) {
  base::Bytes other_id = id_;
  // Flipping one bit of the last byte keeps the length at 32, so the refusal comes from the
  // comparison and not from the size check.
  other_id[31] ^= 1;
  const uint64_t e = d_.connection.ExpiresAtMS;
  struct Case {
    std::string name;
    base::Bytes id;
    uint64_t now_ms;
    int64_t continuous;
    std::string error;
  } cases[] = {
      {"at expiry", id_, e, kFreshK0 + 10, "ok"},
      {"after expiry", id_, e + 1, kFreshK0 + 20, kRejected},
      {"continuous reading went back", id_, e, kFreshK0 + 9, kRejected},
      {"same continuous reading", id_, e, kFreshK0 + 10, "ok"},
      {"other connection information", other_id, e, kFreshK0 + 30, kRejected},
      {"id of 31 bytes", base::Bytes(id_.begin(), id_.end() - 1), e, kFreshK0 + 30, kUnavailable},
      {"now beyond int64", id_, uint64_t{1} << 63, kFreshK0 + 30, kUnavailable},
      {"negative reading", id_, e, -1, kUnavailable},
  };
  for (const Case& c : cases) {
    FreshContext::State before = fresh_->state();
    base::Status s = fresh_->requireCurrent(c.id, c.now_ms, c.continuous);
    EXPECT_EQ(Text(s), c.error) << c.name;
    if (!s) {
      EXPECT_TRUE(SameState(before, fresh_->state())) << c.name;
    }
  }
  // Only the accepted checks moved the context.
  EXPECT_EQ(fresh_->state().greatestSeenWallMS, d_.connection.ExpiresAtMS);
  // Refused cases offered readings up to kFreshK0 + 30, so a check that stored its reading before
  // deciding would show here.
  EXPECT_EQ(fresh_->state().greatestSeenContinuous, kFreshK0 + 10);
}

TEST_F(FreshContextTest, SampledReadings) {
  continuous::FakeClock clock(kFreshK0 + 100);
  const uint64_t wall_ms = d_.now_ms + 1000;
  continuous::FakeWallClock fake_wall(WallMS(wall_ms));
  continuous::WallClock* wall = &fake_wall;

  EXPECT_EQ(Text(fresh_->requireCurrentSample(id_, wall, &clock)), "ok");
  EXPECT_EQ(fresh_->state().greatestSeenWallMS, wall_ms);
  EXPECT_EQ(fresh_->state().greatestSeenContinuous, kFreshK0 + 100);

  FreshContext::State before = fresh_->state();
  // Covers a clock that returns an error; the -1 set next covers one that succeeds with a value
  // out of range. Both count as unavailable.
  clock.FailNext();
  EXPECT_EQ(Text(fresh_->requireCurrentSample(id_, wall, &clock)), kUnavailable);
  clock.Set(-1);
  EXPECT_EQ(Text(fresh_->requireCurrentSample(id_, wall, &clock)), kUnavailable);
  // Puts back a usable continuous reading, so the refusals that follow are due to the wall time or
  // the null pointer alone.
  clock.Set(kFreshK0 + 200);
  for (continuous::WallTime bad :
       {continuous::WallTime(), continuous::WallTime(std::chrono::milliseconds(-1))}) {
    continuous::FakeWallClock bad_wall(bad);
    EXPECT_EQ(Text(fresh_->requireCurrentSample(id_, &bad_wall, &clock)), kUnavailable);
  }
  EXPECT_EQ(Text(fresh_->requireCurrentSample(id_, nullptr, &clock)), kUnavailable);
  EXPECT_EQ(Text(fresh_->requireCurrentSample(id_, wall, nullptr)), kUnavailable);
  EXPECT_TRUE(SameState(before, fresh_->state()));

  // The rules are those of requireCurrent: a wall clock turned back more than 120 s is a
  // rollback, and the continuous deadline ends freshness.
  fake_wall.Set(WallMS(wall_ms - 120001));
  EXPECT_EQ(Text(fresh_->requireCurrentSample(id_, wall, &clock)), kRejected);
  fake_wall.Set(WallMS(wall_ms - 120000));
  // The clock still stands at kFreshK0 + 200. The refusal just before did not record that reading,
  // and an equal one would be accepted anyway.
  EXPECT_EQ(Text(fresh_->requireCurrentSample(id_, wall, &clock)), "ok");
  clock.Set(deadline_ + 1);
  EXPECT_EQ(Text(fresh_->requireCurrentSample(id_, wall, &clock)), kRejected);
}

// A continuous clock whose every reading is one nanosecond later than the one before.
class TickingClock final : public continuous::Clock {
 public:
  explicit TickingClock(int64_t start) : next_(start) {}
  // fetch_add returns the value before the increment, so the first reading is `start` itself, and
  // no two threads receive the same one.
  base::Result<int64_t> Now() override { return next_.fetch_add(1); }

 private:
  std::atomic<int64_t> next_;
};

// A wall clock whose every reading is one millisecond later than the one before.
class TickingWallClock final : public continuous::WallClock {
 public:
  explicit TickingWallClock(uint64_t start_ms) : next_ms_(start_ms) {}
  continuous::WallTime Now() override { return WallMS(next_ms_.fetch_add(1)); }

 private:
  std::atomic<uint64_t> next_ms_;
};

// With the readings taken under the context's lock, tasks that check at once never overtake one
// another, so none is refused; with readings taken before the lock, some would be.
TEST_F(FreshContextTest, SampledChecksFromManyTasksAllHold) {
  // Starts one nanosecond above the receipt reading, so reading number k is kFreshK0 + k.
  TickingClock clock(kFreshK0 + 1);
  TickingWallClock ticking_wall(d_.now_ms);
  continuous::WallClock* wall = &ticking_wall;
  constexpr int kTasks = 8;
  constexpr int kChecks = 200;
  std::atomic<int> refused = 0;
  std::vector<std::thread> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.emplace_back([&] {
      for (int j = 0; j < kChecks; ++j) {
        // Refusals are counted in an atomic and asserted after the join, which keeps the worker
        // threads free of test assertions.
        if (!fresh_->requireCurrentSample(id_, wall, &clock)) refused.fetch_add(1);
      }
    });
  }
  for (std::thread& t : tasks) t.join();
  EXPECT_EQ(refused.load(), 0);
  // Eight tasks of 200 checks take 1600 readings, so the last is kFreshK0 + 1600. A larger or
  // smaller value would mean that a check read the clock twice or not at all.
  EXPECT_EQ(fresh_->state().greatestSeenContinuous, kFreshK0 + kTasks * kChecks);
}

}  // namespace
}  // namespace cspconnectioninfo
