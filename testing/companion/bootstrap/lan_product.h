#ifndef TESTING_COMPANION_BOOTSTRAP_LAN_PRODUCT_H_
#define TESTING_COMPANION_BOOTSTRAP_LAN_PRODUCT_H_

// The test Companion's product side on the LAN, behind its bootstrap: the Join and the enrolment
// on the bootstrap's connection once its reply is out, and on each later connection a Login, its
// application end following a committed one. Blocking, on the listener's workers, over the
// connections' own sockets.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/result.h"
#include "testing/companion/bootstrap/companion_bootstrap.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/test_companion.h"

namespace companionbootstrap {

// How long the test Companion's waits last.
inline constexpr std::chrono::seconds kWaitBound{60};
inline const base::Error& ErrTimedOut = base::Sentinel("test Companion wait timed out");

class LanProductSide {
 public:
  LanProductSide(LanProduct options, companion::CompanionIdentity identity);

  // Both on a socket in blocking mode that the caller closes afterwards; `now_ms` is the
  // Companion's time.
  base::Status ServeJoin(int fd, const base::Context& ctx, uint64_t now_ms);
  base::Status ServeLogin(int fd, const base::Context& ctx, uint64_t now_ms);

  // The side as it stands once `ready` holds of it, or ErrTimedOut after a minute.
  base::Result<Companion::ProductSide> Wait(
      const std::function<bool(const Companion::ProductSide&)>& ready);

 private:
  void Update(const std::function<void(Companion::ProductSide&)>& change);

  const LanProduct options_;
  const companion::CompanionIdentity identity_;
  // One Join or Login at a time uses the Companion's keys and credentials.
  std::mutex serving_;
  companion::TestCompanion join_;
  companionlogin::LoginCompanion login_;
  int logins_begun_ = 0;

  std::mutex mu_;
  std::condition_variable cv_;
  Companion::ProductSide side_;
};

}  // namespace companionbootstrap

#endif  // TESTING_COMPANION_BOOTSTRAP_LAN_PRODUCT_H_
