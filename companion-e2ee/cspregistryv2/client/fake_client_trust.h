#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_FAKE_CLIENT_TRUST_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_FAKE_CLIENT_TRUST_H_

#include <mutex>
#include <optional>

#include "companion-e2ee/cspregistryv2/client/client.h"

namespace cspregistryv2 {

// A trust source that holds the bundle a test gave it: swapped, withdrawn or made to refuse the
// current-bundle check at any time, from any thread.
class FakeClientTrust final : public ClientTrust {
 public:
  static inline const base::Error& ErrNotCurrent = base::Sentinel("fake Registry trust changed");

  explicit FakeClientTrust(RegistryTrustBundle bundle) : bundle_(std::move(bundle)) {}

  base::Result<std::optional<RegistryTrustBundle>> Load(continuous::WallTime now) override {
    std::lock_guard lock(mu_);
    ++loads_;
    last_load_ = now;
    return bundle_;
  }
  base::Status RequireCurrent(const RegistryTrustBundle& bundle, continuous::WallTime) override {
    std::lock_guard lock(mu_);
    if (refuse_ || !bundle_ || !sameRegistryBundle(bundle, *bundle_)) {
      return base::Fail(ErrNotCurrent);
    }
    return base::Ok();
  }

  void Set(std::optional<RegistryTrustBundle> bundle) {
    std::lock_guard lock(mu_);
    bundle_ = std::move(bundle);
  }
  void RefuseCurrent(bool refuse) {
    std::lock_guard lock(mu_);
    refuse_ = refuse;
  }
  int loads() const {
    std::lock_guard lock(mu_);
    return loads_;
  }
  // The wall time of the latest Load.
  continuous::WallTime last_load() const {
    std::lock_guard lock(mu_);
    return last_load_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<RegistryTrustBundle> bundle_;
  bool refuse_ = false;
  int loads_ = 0;
  continuous::WallTime last_load_{};
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_FAKE_CLIENT_TRUST_H_
