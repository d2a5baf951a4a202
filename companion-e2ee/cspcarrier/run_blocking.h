#ifndef COMPANION_E2EE_CSPCARRIER_RUN_BLOCKING_H_
#define COMPANION_E2EE_CSPCARRIER_RUN_BLOCKING_H_

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "companion-e2ee/cspcarrier/connection.h"

namespace cspcarrier {

// Runs one coroutine to its end on an event loop of its own, on the calling thread: for blocking
// callers (a worker job, an interface whose callers do not run coroutines) that need one exchange.
template <typename T>
T RunBlocking(Task<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

// The same on a loop the caller keeps between calls, for a blocking client whose connection
// lives on that loop from one exchange to the next.
template <typename T>
T RunBlocking(boost::asio::io_context& io, Task<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

}  // namespace cspcarrier

#endif  // COMPANION_E2EE_CSPCARRIER_RUN_BLOCKING_H_
