#ifndef STREAMING_WORKER_CONTINUOUS_ASYNC_SLEEP_H_
#define STREAMING_WORKER_CONTINUOUS_ASYNC_SLEEP_H_

// Waits on a continuous clock from Asio coroutines. Apart from clock.h so that components
// without Asio do not compile it.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>

#include "base/context.h"
#include "base/result.h"
#include "streaming-worker/continuous/clock.h"

namespace continuous {

// Clock::SleepUntil for a coroutine: suspends it, not its thread, until `clock` has reached
// `deadline`, and returns the reading that showed it; ends early with the context's error once
// `ctx` ends (which wins when both come together), and with the reading's failure when the clock
// cannot be read. The coroutine's executor must run its handlers one at a time (a strand, or an
// io_context run by one thread).
boost::asio::awaitable<base::Result<int64_t>> AsyncSleepUntil(Clock& clock,
                                                              const base::Context& ctx,
                                                              int64_t deadline);
boost::asio::awaitable<base::Result<int64_t>> AsyncSleepFor(Clock& clock, const base::Context& ctx,
                                                            std::chrono::nanoseconds d);

// Ticker::Wait for a coroutine: true for a tick, false once `ctx` has ended or the clock cannot
// be read.
boost::asio::awaitable<bool> AsyncTick(Ticker& ticker, const base::Context& ctx);

}  // namespace continuous

#endif  // STREAMING_WORKER_CONTINUOUS_ASYNC_SLEEP_H_
