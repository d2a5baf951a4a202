#include "companion-e2ee/e2ee/fake_frame_exchanger.h"

namespace e2ee {

base::Result<Frame> FakeFrameExchanger::Exchange(const base::Context& ctx, const Sealer& seal) {
  // The context's end is delivered by waking the waiters; the subscription goes before the lock.
  base::Subscription done = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  // Sealed where it arrives, so the requests stand in the order they left.
  base::Result<Frame> sealed = seal();
  if (!sealed) return base::Fail(sealed.error());
  const std::string id = sealed->RequestID;
  requests_.push_back(std::move(*sealed));
  cv_.notify_all();
  cv_.wait(lock, [&] { return answers_.contains(id) || ctx.Done(); });
  auto it = answers_.find(id);
  if (it == answers_.end()) return base::Fail(*ctx.Err());
  base::Result<Frame> reply = std::move(it->second);
  answers_.erase(it);
  return reply;
}

std::vector<Frame> FakeFrameExchanger::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool FakeFrameExchanger::WaitForRequests(size_t count, std::chrono::nanoseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

void FakeFrameExchanger::Answer(const std::string& request_id, base::Result<Frame> reply) {
  std::lock_guard lock(mu_);
  answers_.insert_or_assign(request_id, std::move(reply));
  cv_.notify_all();
}

}  // namespace e2ee
