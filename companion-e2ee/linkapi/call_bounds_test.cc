#include "companion-e2ee/linkapi/call_bounds.h"

#include <gtest/gtest.h>

#include "streaming-worker/continuous/fake_clock.h"

namespace linkapi {
namespace {

using namespace std::chrono_literals;

TEST(LinkApiService, CallBoundsEndEachContextAtItsOwnDeadline) {
  auto clock = std::make_shared<continuous::FakeClock>(1000);
  CallBounds bounds(clock);
  auto late = bounds.Bound(base::Context(), 10s);
  ASSERT_TRUE(late);
  ASSERT_TRUE(clock->WaitForPending({100ms})) << "the watcher sleeps in slices";
  // An earlier bound wakes the watcher from its longer sleep.
  auto early = bounds.Bound(base::Context(), 50ms);
  ASSERT_TRUE(early);
  ASSERT_TRUE(clock->WaitForPending({50ms}));
  clock->Advance(50ms);
  EXPECT_TRUE(early->first.WaitFor(60s));
  EXPECT_FALSE(late->first.Done());
  clock->Advance(10s - 50ms - 1ns);
  ASSERT_TRUE(clock->WaitForPending({1ns}));
  EXPECT_FALSE(late->first.Done());
  clock->Advance(1ns);
  EXPECT_TRUE(late->first.WaitFor(60s));
  early->second();
  late->second();

  // A bound withdrawn before its time ends its context at once.
  auto withdrawn = bounds.Bound(base::Context(), 1s);
  ASSERT_TRUE(withdrawn);
  withdrawn->second();
  EXPECT_TRUE(withdrawn->first.Done());

  auto [ended, cancel] = base::Context::WithCancel(base::Context());
  cancel();
  EXPECT_FALSE(bounds.Bound(ended, 1s));
  EXPECT_FALSE(bounds.Bound(base::Context(), 0ns));
}

}  // namespace
}  // namespace linkapi
