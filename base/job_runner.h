#ifndef BASE_JOB_RUNNER_H_
#define BASE_JOB_RUNNER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"

namespace base {

// What a runner answers once its owner has begun to stop: the owner is going away, so work
// handed to it now would run on into what it is tearing down.
inline const Error& ErrStopping = Sentinel("stopping: no new background work is taken");

// The one way to run background work under a service: each job runs on a thread the runner
// owns, with a context that ends when the runner stops. The owner declares the runner after
// everything its jobs use, so that the runner, destroyed first, joins them before that goes.
class JobRunner {
 public:
  using Work = std::function<void(const Context&)>;

  // Jobs' contexts are children of `parent`; once it ends the runner takes no more work.
  explicit JobRunner(const Context& parent);
  // Stops within `kStopBound`, then joins every job: a job that outlives its owner is worse than
  // a stop that waits longer, because what it uses would already be gone.
  ~JobRunner();
  JobRunner(const JobRunner&) = delete;
  JobRunner& operator=(const JobRunner&) = delete;

  static constexpr std::chrono::seconds kStopBound{30};

  // Runs `work` on a thread of its own. Its context is `ctx` narrowed to also end when the runner
  // stops. Fails with ErrStopping once stop has begun or the parent has ended.
  Status Start(const Context& ctx, Work work);
  Status Start(Work work) { return Start(ctx_, std::move(work)); }

  // Ends every job's context, refuses new work, and waits up to `bound` for the running jobs to
  // return; fails naming how many still run when the bound passes first. Called from one of the
  // runner's own jobs it waits for the others; the destructor, which must run on a thread of
  // none of them, joins that one too.
  Status Stop(std::chrono::nanoseconds bound);

  bool Stopping() const;
  // Jobs started whose work has not yet returned.
  size_t Running() const;

 private:
  // Joins the threads of finished jobs; under no lock.
  void Reap();

  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::thread> running_;
  std::vector<std::thread> finished_;
};

}  // namespace base

#endif  // BASE_JOB_RUNNER_H_
