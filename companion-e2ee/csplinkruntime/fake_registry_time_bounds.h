#ifndef COMPANION_E2EE_CSPLINKRUNTIME_FAKE_REGISTRY_TIME_BOUNDS_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_FAKE_REGISTRY_TIME_BOUNDS_H_

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

#include "companion-e2ee/csplinkruntime/local_package.h"

namespace csplinkruntime {

// A bound Registry time whose bounds the test sets, or which fails with the Registry client's
// text while none are set. Refreshes are counted and succeed unless the test fails them.
class FakeRegistryTimeBounds final : public registryTimeBounds {
 public:
  void Set(continuous::WallTime lower, continuous::WallTime upper);
  void Clear();
  void FailRefreshes(bool fail);
  base::Result<Bounds> RegistryTimeBounds() const override;
  cspcarrier::Task<base::Status> RefreshRegistryTime(const base::Context& ctx) const override;

  size_t Refreshes() const;
  // Blocks until `count` refreshes have run; a refresh comes only when its test steps the clock.
  void WaitForRefreshes(size_t count) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::optional<Bounds> bounds_;
  bool fail_ = false;
  mutable size_t refreshes_ = 0;
};

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_FAKE_REGISTRY_TIME_BOUNDS_H_
