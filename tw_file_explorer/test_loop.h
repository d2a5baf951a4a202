#ifndef TW_FILE_EXPLORER_TEST_LOOP_H_
#define TW_FILE_EXPLORER_TEST_LOOP_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace tw_file_explorer {

// The UI task of a test: the test thread runs it until what it waits for has happened. The
// bound only ends a test that fails; nothing waits for time to pass.
inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::seconds bound = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs what is ready now, including what that makes ready, without waiting for I/O.
inline void drain(boost::asio::io_context& io) {
  if (io.stopped()) io.restart();
  io.poll();
}

// Starts `op` on the test's UI task; its value lands in the returned holder.
template <typename T>
std::shared_ptr<std::optional<T>> spawnInto(boost::asio::io_context& io,
                                            boost::asio::awaitable<T> op) {
  auto out = std::make_shared<std::optional<T>>();
  boost::asio::co_spawn(
      io,
      [](std::shared_ptr<std::optional<T>> out,
         boost::asio::awaitable<T> op) -> boost::asio::awaitable<void> {
        out->emplace(co_await std::move(op));
      }(out, std::move(op)),
      boost::asio::detached);
  return out;
}

template <typename T>
T runToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
  auto out = spawnInto(io, std::move(op));
  if (!runUntil(io, [&] { return out->has_value(); })) {
    throw std::runtime_error("the operation did not finish");
  }
  return std::move(**out);
}

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_TEST_LOOP_H_
