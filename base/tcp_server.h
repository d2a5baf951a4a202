#ifndef BASE_TCP_SERVER_H_
#define BASE_TCP_SERVER_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "base/worker_pool.h"

namespace base {

// The one shape of a server: a loopback listener, a few I/O threads, a coroutine per connection
// on a strand of its own, and a worker pool for blocking calls. What a connection's coroutine
// throws ends that connection and is reported, never the process.
//
//   auto server = TcpServer::ListenLoopback({.workers = 8, .fault = report});
//   (*server)->Start([](tcp::socket& socket, Context ctx) -> awaitable<void> { ... });
//   ...
//   (*server)->Close();  // from any thread; the connections see `ctx` end
//   server.reset();      // waits for the connections' coroutines to end
//
// A connection keeps using the socket it is given (it must not move it away), so that Close can
// close it; its operations bound to `ctx` (UnderContext) end with it.
class TcpServer {
 public:
  struct Settings {
    int io_threads = 1;
    int workers = 8;
    // Receives the text of what a connection's coroutine threw; the connection is closed.
    std::function<void(const Error&)> fault;
  };
  using Connection = std::function<boost::asio::awaitable<void>(
      boost::asio::ip::tcp::socket& socket, Context ctx)>;

  // Listens on 127.0.0.1 with a port chosen by the system.
  static Result<std::unique_ptr<TcpServer>> ListenLoopback(Settings settings);
  // Close, then wait until every connection's coroutine has ended and the threads are stopped.
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  uint16_t port() const;
  WorkerPool& workers();
  // A strand of the server's I/O threads, for a coroutine of the server's own (not a connection).
  boost::asio::any_io_executor Executor();
  // Starts accepting; `connection` runs for every accepted connection. Call once.
  void Start(Connection connection);
  // Stops accepting new connections; those already open go on. From any thread.
  void StopAccepting();
  // Stops accepting and ends every open connection: its context ends and its socket is closed.
  // From any thread, any number of times; does not wait.
  void Close();
  // The number of connections whose coroutine has not ended.
  int open_connections() const;

  struct State;

 private:
  explicit TcpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace base

#endif  // BASE_TCP_SERVER_H_
