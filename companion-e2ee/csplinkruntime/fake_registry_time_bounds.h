#ifndef COMPANION_E2EE_CSPLINKRUNTIME_FAKE_REGISTRY_TIME_BOUNDS_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_FAKE_REGISTRY_TIME_BOUNDS_H_

#include <mutex>
#include <optional>

#include "companion-e2ee/csplinkruntime/local_package.h"

namespace csplinkruntime {

// A bound Registry time whose bounds the test sets, or which fails with the Registry client's
// text while none are set.
class FakeRegistryTimeBounds final : public registryTimeBounds {
 public:
  void Set(continuous::WallTime lower, continuous::WallTime upper);
  void Clear();
  base::Result<Bounds> RegistryTimeBounds() const override;

 private:
  mutable std::mutex mu_;
  std::optional<Bounds> bounds_;
};

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_FAKE_REGISTRY_TIME_BOUNDS_H_
