#ifndef COMPANION_E2EE_E2EE_CHANNEL_PAIR_H_
#define COMPANION_E2EE_E2EE_CHANNEL_PAIR_H_

// Both sides of one secure channel over stepped clocks, for the tests of the channel and of
// what runs over it.

#include <chrono>
#include <memory>

#include "base/bytes.h"
#include "base/random.h"
#include "companion-e2ee/e2ee/protocol.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace e2ee {

struct ChannelPair {
  static constexpr const char* kSession = "s-1";
  static constexpr int64_t kWallStartMS = 1767225600000;  // 2026-01-01T00:00:00Z
  static constexpr std::chrono::hours kLifetime{1};

  // Both sides bound to kSession, the categories "exec" and "session", and kLifetime, unless
  // `bind` is false.
  explicit ChannelPair(bool bind = true, uint64_t seed = 7) {
    base::FakeRandom random(seed);
    (void)random.Fill(secret);
    (void)random.Fill(transcript);
    ChannelClocks clocks{clock, &wall};
    controller = std::move(*deriveChannel(secret, transcript, true, clocks));
    target = std::move(*deriveChannel(secret, transcript, false, clocks));
    if (bind) {
      (void)controller->BindSessionForDuration(kSession, {"exec", "session"}, kLifetime);
      (void)target->BindSessionForDuration(kSession, {"exec", "session"}, kLifetime);
    }
  }

  // A frame deadline a minute ahead on the wall clock.
  int64_t DeadlineMS() { return continuous::UnixMS(wall.Now()) + 60000; }

  base::Bytes secret = base::Bytes(32);
  base::Bytes transcript = base::Bytes(64);
  std::shared_ptr<continuous::FakeClock> clock =
      std::make_shared<continuous::FakeClock>(1000000000);
  continuous::FakeWallClock wall{continuous::WallTime(std::chrono::milliseconds(kWallStartMS))};
  std::unique_ptr<Channel> controller;
  std::unique_ptr<Channel> target;
};

}  // namespace e2ee

#endif  // COMPANION_E2EE_E2EE_CHANNEL_PAIR_H_
