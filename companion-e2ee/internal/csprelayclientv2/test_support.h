#ifndef COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_TEST_SUPPORT_H_
#define COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_TEST_SUPPORT_H_

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>

#include "companion-e2ee/cspcarrier/connection.h"

namespace csprelayclientv2 {

// Runs `task` on `io` until it is done, leaving tasks it started (a stream's keepalive, which
// waits on its ticker) where they are.
template <typename T>
T RunUntilDone(boost::asio::io_context& io, cspcarrier::Task<T> task) {
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.restart();
  while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) io.run_one();
  return future.get();
}

}  // namespace csprelayclientv2

#endif  // COMPANION_E2EE_INTERNAL_CSPRELAYCLIENTV2_TEST_SUPPORT_H_
