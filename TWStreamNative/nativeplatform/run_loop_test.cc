/*
 * Drives RunLoop from the test's own thread, which is the loop thread because it constructs the
 * loop; helper threads only post to it. Some tests block in Run until a task or timer calls Quit,
 * others step RunPending by hand so that single passes can be counted. Tests on real time check
 * order and counts, while exact delays are checked on a fake clock.
 */
#include "TWStreamNative/nativeplatform/run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "streaming-worker/continuous/fake_clock.h"

namespace nativeplatform {
namespace {

TEST(RunLoopTest, TasksRunInOrderOnTheLoopThread) {
  RunLoop loop;
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) loop.Post([&order, i] { order.push_back(i); });
    // Posted last from the same thread, so it cannot overtake the 100 pushes.
    loop.Post([&] { loop.Quit(); });
  });
  loop.Run();
  poster.join();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
}

TEST(RunLoopTest, PostAndWaitReturnsAfterTheTaskRan) {
  RunLoop loop;
  std::atomic<bool> ran{false};
  bool seenAfterWait = false;
  std::thread reader([&] {
    loop.PostAndWait([&] { ran = true; });
    // Copied before Quit, at the moment the wait returned; reading `ran` after Run would also pass
    // if the wait had ended too early.
    seenAfterWait = ran;
    loop.Quit();
  });
  loop.Run();
  reader.join();
  EXPECT_TRUE(seenAfterWait);
  // On the loop's own thread it runs at once.
  bool inline_run = false;
  // Nothing runs the loop any more, so a queued task would leave this call waiting forever.
  loop.PostAndWait([&] { inline_run = true; });
  EXPECT_TRUE(inline_run);
}

TEST(RunLoopTest, TasksPostedWhileRunningWaitForTheNextPass) {
  RunLoop loop;
  int runs = 0;
  loop.Post([&] {
    ++runs;
    loop.Post([&] { ++runs; });
  });
  EXPECT_EQ(loop.RunPending(), 1);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(loop.RunPending(), 1);
  EXPECT_EQ(runs, 2);
}

TEST(RunLoopTest, RepeatingTimerFiresUntilQuit) {
  RunLoop loop;
  int fired = 0;
  loop.AddRepeatingTimer(std::chrono::milliseconds(1), [&] {
    if (++fired == 3) loop.Quit();
  });
  loop.Run();
  EXPECT_EQ(fired, 3);
}

TEST(RunLoopTest, DelayedTaskRunsOnceAfterItsDelay) {
  RunLoop loop;
  std::vector<int> order;
  // Posted first, so it is due first however long the second post takes.
  loop.PostAfter(std::chrono::milliseconds(0), [&] { order.push_back(1); });
  loop.PostAfter(std::chrono::milliseconds(2), [&] {
    order.push_back(2);
    loop.Quit();
  });
  loop.Run();
  // One more pass, in which a one-shot timer that had stayed in the list could run again.
  loop.RunPending();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(loop.NextTimerDelay(), std::nullopt);
}

TEST(RunLoopTest, TimersAreMeasuredOnTheLoopsClock) {
  using std::chrono::milliseconds;
  auto clock = std::make_shared<continuous::FakeClock>(1000);
  RunLoop loop(clock);
  int repeating = 0;
  int once = 0;
  loop.AddRepeatingTimer(milliseconds(10), [&] { ++repeating; });
  loop.PostAfter(milliseconds(25), [&] { ++once; });
  EXPECT_EQ(loop.NextTimerDelay(), milliseconds(10));
  loop.RunPending();
  EXPECT_EQ(repeating, 0);
  clock->Advance(milliseconds(10));
  loop.RunPending();
  EXPECT_EQ(repeating, 1);
  // At 10 ms the repeating timer is next due at 20 and the one-shot at 25, so 10 ms remain.
  EXPECT_EQ(loop.NextTimerDelay(), milliseconds(10));
  // Fallen behind by more than an interval: it fires once and is due an interval from now.
  clock->Advance(milliseconds(35));
  // At 45 ms the repeating timer has missed 20, 30 and 40 but fires once, and is next due at 55.
  loop.RunPending();
  EXPECT_EQ(repeating, 2);
  EXPECT_EQ(once, 1);
  EXPECT_EQ(loop.NextTimerDelay(), milliseconds(10));
  // A pass that cannot read the clock fires nothing; the next one catches up.
  clock->Advance(milliseconds(10));
  clock->FailNext();
  loop.RunPending();
  EXPECT_EQ(repeating, 2);
  loop.RunPending();
  EXPECT_EQ(repeating, 3);
}

TEST(RunLoopTest, WakeHookRunsForEveryPost) {
  RunLoop loop;
  std::atomic<int> wakes{0};
  loop.SetWakeHook([&] { ++wakes; });
  loop.Post([] {});
  loop.Post([] {});
  // No pass has run yet, so the hook is called by Post itself.
  EXPECT_EQ(wakes, 2);
}

}  // namespace
}  // namespace nativeplatform
