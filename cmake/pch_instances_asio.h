// Beside pch_instances.h, in the precompiled headers that hold Asio: the coroutine frames, posts
// and timer waits that most of the tree's servers and clients share. Nothing calls these functions.
#ifndef TW_CMAKE_PCH_INSTANCES_ASIO_H_
#define TW_CMAKE_PCH_INSTANCES_ASIO_H_

#include <boost/asio.hpp>
#include <chrono>
#include <functional>

namespace tw_pch_instances {

inline boost::asio::awaitable<void> UseAwaitable(boost::asio::steady_timer& timer) {
  co_await boost::asio::post(boost::asio::use_awaitable);
  co_await boost::asio::dispatch(boost::asio::use_awaitable);
  co_await timer.async_wait(boost::asio::use_awaitable);
  auto [error] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)error;
  (void)co_await boost::asio::this_coro::executor;
}

inline void UseAsio(boost::asio::io_context& io, boost::asio::steady_timer& timer,
                    std::function<void()> work) {
  boost::asio::co_spawn(io, UseAwaitable(timer), boost::asio::detached);
  (void)boost::asio::co_spawn(io, UseAwaitable(timer), boost::asio::use_future);
  boost::asio::post(io, work);
  boost::asio::post(io.get_executor(), work);
  boost::asio::dispatch(io, work);
  boost::asio::any_io_executor executor = io.get_executor();
  boost::asio::post(executor, work);
  boost::asio::steady_timer other(executor);
  timer.expires_after(std::chrono::milliseconds(1));
  timer.async_wait([](const boost::system::error_code&) {});
  (void)timer.cancel();
  io.run();
  (void)io.run_for(std::chrono::milliseconds(1));
  (void)io.poll();
  io.stop();
  io.restart();
}

}  // namespace tw_pch_instances

#endif  // TW_CMAKE_PCH_INSTANCES_ASIO_H_
