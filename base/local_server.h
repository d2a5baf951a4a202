#ifndef BASE_LOCAL_SERVER_H_
#define BASE_LOCAL_SERVER_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "base/worker_pool.h"

namespace base {

// The server shape of TcpServer over a local (Unix) stream socket: the same I/O threads,
// coroutine per connection on a strand of its own, worker pool, Close and waits. It serves a
// listener its caller has bound, since where a local socket lives and who may reach it is the
// caller's to check; a connection checks its peer itself (SO_PEERCRED) before reading.
class LocalServer {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;
  using Connection = std::function<boost::asio::awaitable<void>(Socket& socket, Context ctx)>;
  struct Settings {
    int io_threads = 1;
    int workers = 8;
    // Receives the text of what a connection's coroutine threw; the connection is closed.
    std::function<void(const Error&)> fault;
  };

  // Serves `listener`, a local stream socket that listens already.
  static Result<std::unique_ptr<LocalServer>> Adopt(UniqueFd listener, Settings settings);
  // Close, then wait until every connection's coroutine has ended and the threads are stopped.
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  WorkerPool& workers();
  boost::asio::any_io_executor Executor();
  // As TcpServer's.
  void Start(Connection connection);
  void StopAccepting();
  void Close();
  int open_connections() const;
  Status WaitIdle(const Context& ctx);

  struct State;

 private:
  explicit LocalServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace base

#endif  // BASE_LOCAL_SERVER_H_
