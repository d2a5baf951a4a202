#ifndef COMPANION_E2EE_CSPCARRIER_TEST_SUPPORT_H_
#define COMPANION_E2EE_CSPCARRIER_TEST_SUPPORT_H_

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <utility>

#include "companion-e2ee/cspcarrier/connection.h"

namespace cspcarrier {

// Runs one coroutine on a fresh single-threaded io_context until it and all it started are done.
template <typename T>
T RunTask(boost::asio::io_context& io, Task<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

}  // namespace cspcarrier

#endif  // COMPANION_E2EE_CSPCARRIER_TEST_SUPPORT_H_
