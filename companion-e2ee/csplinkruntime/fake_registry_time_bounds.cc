/*
 * Serves test-set time bounds and counts refreshes, with one mutex over the bounds, the failure
 * flag and the count. A refresh does not touch the bounds; it counts itself, wakes the waiters and
 * then succeeds or fails as told.
 */
#include "companion-e2ee/csplinkruntime/fake_registry_time_bounds.h"

namespace csplinkruntime {

void FakeRegistryTimeBounds::Set(continuous::WallTime lower, continuous::WallTime upper) {
  std::lock_guard lock(mu_);
  bounds_ = Bounds{lower, upper};
}

void FakeRegistryTimeBounds::Clear() {
  std::lock_guard lock(mu_);
  bounds_.reset();
}

void FakeRegistryTimeBounds::FailRefreshes(bool fail) {
  std::lock_guard lock(mu_);
  fail_ = fail;
}

base::Result<registryTimeBounds::Bounds> FakeRegistryTimeBounds::RegistryTimeBounds() const {
  std::lock_guard lock(mu_);
  if (!bounds_) return base::Fail("Registry time unavailable");
  return *bounds_;
}

cspcarrier::Task<base::Status> FakeRegistryTimeBounds::RefreshRegistryTime(
    const base::Context&) const {
  bool fail = false;
  {
    std::lock_guard lock(mu_);
    // Counted before the outcome is decided, so a failed refresh also satisfies WaitForRefreshes.
    ++refreshes_;
    fail = fail_;
  }
  changed_.notify_all();
  if (fail) co_return base::Fail("Registry time unavailable");
  co_return base::Ok();
}

size_t FakeRegistryTimeBounds::Refreshes() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}

void FakeRegistryTimeBounds::WaitForRefreshes(size_t count) const {
  std::unique_lock lock(mu_);
  // The count is the total since construction, so a wait for a number already reached returns at
  // once.
  changed_.wait(lock, [&] { return refreshes_ >= count; });
}

}  // namespace csplinkruntime
