#include "base/job_runner.h"

#include <string>
#include <utility>

namespace base {

JobRunner::JobRunner(const Context& parent) {
  std::tie(ctx_, cancel_) = Context::WithCancel(parent);
}

JobRunner::~JobRunner() {
  (void)Stop(kStopBound);
  std::vector<std::thread> all;
  {
    std::unique_lock lock(mu_);
    // A job that ends now moves its own thread to `finished_`; wait for all of them to do so,
    // so that no job touches the runner after it is gone.
    cv_.wait(lock, [&] { return running_.empty(); });
    all.swap(finished_);
  }
  for (auto& t : all) t.join();
}

Status JobRunner::Start(const Context& ctx, Work work) {
  Reap();
  auto [job_ctx, job_cancel] = Context::WithCancel(ctx);
  std::lock_guard lock(mu_);
  if (stopping_ || ctx_.Done()) {
    job_cancel();
    return Fail(ErrStopping);
  }
  uint64_t id = next_id_++;
  // The runner's end reaches the job through this link; the job drops it when it returns.
  auto link = std::make_shared<Subscription>(ctx_.OnDone(job_cancel));
  running_.emplace(
      id, std::thread([this, id, job_ctx, job_cancel, link, work = std::move(work)]() mutable {
        work(job_ctx);
        // What the work holds goes before the job counts as ended.
        work = nullptr;
        link->Reset();
        job_cancel();
        std::lock_guard done(mu_);
        auto it = running_.find(id);
        finished_.push_back(std::move(it->second));
        running_.erase(it);
        cv_.notify_all();
      }));
  return Ok();
}

Status JobRunner::Stop(std::chrono::nanoseconds bound) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cancel_();
  // A job that stops its own runner waits for the others, not for itself.
  const std::thread::id self = std::this_thread::get_id();
  size_t others = 0;
  auto ended = [&] {
    others = 0;
    for (const auto& [id, thread] : running_) others += thread.get_id() != self;
    return others == 0;
  };
  std::unique_lock lock(mu_);
  if (cv_.wait_for(lock, bound, ended)) return Ok();
  return Fail(Error(std::to_string(others) + " background jobs did not end within the stop bound"));
}

bool JobRunner::Stopping() const {
  std::lock_guard lock(mu_);
  return stopping_ || ctx_.Done();
}

size_t JobRunner::Running() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void JobRunner::Reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    done.swap(finished_);
  }
  for (auto& t : done) t.join();
}

}  // namespace base
