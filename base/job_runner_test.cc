/*
 * Exercises the start, stop and teardown of JobRunner with real threads. Gates hold jobs at known
 * points, so the tests can look at a runner while a job is certainly still running, without
 * sleeping. Results that jobs write are read after Stop, a gate or the runner's destruction has
 * made the writes visible to the test thread.
 */
#include "base/job_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace base {
namespace {

// A one-shot gate a job waits on until the test opens it.
class Gate {
 public:
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    // The flag stays set, so a Wait that comes after Open returns at once.
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

TEST(JobRunnerTest, RefusesWorkOnceStopHasBegun) {
  struct Case {
    const char* name;
    bool stop_runner;
  } cases[] = {{"runner stopped", true}, {"owner's context ended", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [owner, end_owner] = Context::WithCancel(Context::Background());
    JobRunner runner(owner);
    // Needs no atomic: a Stop that succeeds takes the runner's mutex after the job has released
    // it.
    bool ran = false;
    ASSERT_TRUE(runner.Start([&](const Context&) { ran = true; }));
    if (c.stop_runner) {
      ASSERT_TRUE(runner.Stop(JobRunner::kStopBound));
    } else {
      end_owner();
    }
    EXPECT_TRUE(runner.Stopping());
    Status late = runner.Start([](const Context&) { ADD_FAILURE() << "refused job ran"; });
    ASSERT_FALSE(late);
    EXPECT_TRUE(Is(late.error(), ErrStopping));
    EXPECT_EQ(late.error().Message(), "stopping: no new background work is taken");
    // With the owner's context ended this is the first Stop, and it waits for the job before `ran`
    // is read.
    ASSERT_TRUE(runner.Stop(JobRunner::kStopBound));
    EXPECT_TRUE(ran);
  }
}

TEST(JobRunnerTest, StopEndsTheJobsContextAndWaitsForIt) {
  JobRunner runner(Context::Background());
  Gate canceled, release;
  std::atomic<bool> finished = false;
  // Not derived from the runner's context, so only the link made in Start can end the job's
  // context when the runner stops.
  auto [narrow, unused] = Context::WithCancel(Context::Background());
  ASSERT_TRUE(runner.Start(narrow, [&](const Context& ctx) {
    ctx.Wait();
    canceled.Open();
    release.Wait();
    finished = true;
  }));
  EXPECT_EQ(runner.Running(), 1u);
  std::atomic<bool> stop_returned = false;
  std::optional<Status> stopped;
  std::thread stopper([&] {
    stopped = runner.Stop(JobRunner::kStopBound);
    stop_returned = true;
  });
  // The job has seen stop begin and still holds its latch, so stop cannot have returned.
  canceled.Wait();
  EXPECT_FALSE(stop_returned);
  release.Open();
  stopper.join();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(*stopped);
  EXPECT_TRUE(finished);
  EXPECT_EQ(runner.Running(), 0u);
}

TEST(JobRunnerTest, StopGivesUpAtItsBoundAndTheRunnerStillJoins) {
  Gate release;
  std::atomic<bool> finished = false;
  {
    JobRunner runner(Context::Background());
    ASSERT_TRUE(runner.Start([&](const Context&) {
      release.Wait();
      finished = true;
    }));
    // A bound of zero leaves no time to wait, and the job is still held by its gate.
    Status stopped = runner.Stop(std::chrono::nanoseconds(0));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().Message(), "1 background jobs did not end within the stop bound");
    EXPECT_EQ(runner.Running(), 1u);
    // Must open before the scope ends, because the destructor waits for the job without a bound.
    release.Open();
  }
  // Destroying the runner joined the job rather than leaving it to run on.
  EXPECT_TRUE(finished);
}

TEST(JobRunnerTest, AJobThatStopsItsRunnerWaitsForTheOthersOnly) {
  Gate other_canceled, stopped;
  std::optional<Status> from_job;
  bool other_finished = false;
  {
    JobRunner runner(Context::Background());
    ASSERT_TRUE(runner.Start([&](const Context& ctx) {
      ctx.Wait();
      other_finished = true;
      other_canceled.Open();
    }));
    ASSERT_TRUE(runner.Start([&](const Context&) {
      from_job = runner.Stop(JobRunner::kStopBound);
      stopped.Open();
    }));
    // Makes the job's own Stop, not the destructor's, the one that ends the other job's context.
    stopped.Wait();
    other_canceled.Wait();
  }
  ASSERT_TRUE(from_job.has_value());
  EXPECT_TRUE(*from_job);
  EXPECT_TRUE(other_finished);
}

TEST(JobRunnerTest, FinishedJobsAreJoinedWhileTheRunnerServes) {
  JobRunner runner(Context::Background());
  for (int i = 0; i < 3; ++i) {
    Gate done;
    ASSERT_TRUE(runner.Start([&](const Context& ctx) {
      EXPECT_FALSE(ctx.Done());
      done.Open();
    }));
    done.Wait();
  }
  // The gate opens inside the work, so the last job may still be listed until Stop has waited for
  // it.
  ASSERT_TRUE(runner.Stop(JobRunner::kStopBound));
  EXPECT_EQ(runner.Running(), 0u);
}

}  // namespace
}  // namespace base
