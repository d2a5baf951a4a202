#ifndef COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_TICKER_H_
#define COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_TICKER_H_

#include <chrono>
#include <memory>

#include "base/context.h"
#include "companion-e2ee/cspcarrier/connection.h"

namespace csprelayclientv2 {

// What a periodic task of a relay v2 channel waits on between its rounds: the stream's keepalive
// (every 10 s) and the attempt's continuous-clock watch (every 10 ms). Tests hand in a FakeTicker
// and let each round go explicitly, so nothing they check depends on how long anything takes.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // True when the next round is due; false once `ctx` has ended. Runs on the caller's executor;
  // one task waits on a ticker at a time.
  virtual cspcarrier::Task<bool> Wait(const base::Context& ctx) = 0;
};

// A round every `period` on the executor's steady timer.
std::shared_ptr<Ticker> SteadyTicker(std::chrono::steady_clock::duration period);

}  // namespace csprelayclientv2

#endif  // COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_TICKER_H_
