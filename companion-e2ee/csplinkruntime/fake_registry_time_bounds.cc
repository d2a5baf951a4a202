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

base::Result<registryTimeBounds::Bounds> FakeRegistryTimeBounds::RegistryTimeBounds() const {
  std::lock_guard lock(mu_);
  if (!bounds_) return base::Fail("Registry time unavailable");
  return *bounds_;
}

}  // namespace csplinkruntime
