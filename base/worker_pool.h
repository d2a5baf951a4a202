#ifndef BASE_WORKER_POOL_H_
#define BASE_WORKER_POOL_H_

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace base {

// A fixed number of threads for the blocking calls that a server's coroutines must not make on
// their I/O thread (file systems, back ends that wait). Work beyond the threads waits its turn.
class WorkerPool {
 public:
  explicit WorkerPool(int threads) : pool_(static_cast<size_t>(threads)) {}
  ~WorkerPool() { Join(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `work()` on a worker and resumes the awaiting coroutine on its own executor with the
  // result; what `work` throws is rethrown there. Pass a named object rather than a lambda
  // written in the co_await expression: g++ 12 destroys such temporaries twice.
  template <typename Work>
  boost::asio::awaitable<std::invoke_result_t<Work&>> Run(Work work) {
    return boost::asio::co_spawn(pool_, Call(std::move(work)), boost::asio::use_awaitable);
  }

  // Waits for the work already handed over, then ends the threads.
  void Join() { pool_.join(); }

 private:
  // The work is an argument, not a capture: it must live in the coroutine frame.
  template <typename Work>
  static boost::asio::awaitable<std::invoke_result_t<Work&>> Call(Work work) {
    co_return work();
  }

  boost::asio::thread_pool pool_;
};

}  // namespace base

#endif  // BASE_WORKER_POOL_H_
