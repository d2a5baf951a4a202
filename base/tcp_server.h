#ifndef BASE_TCP_SERVER_H_
#define BASE_TCP_SERVER_H_

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/worker_pool.h"

namespace base {

// The one shape of a server: a listener, a few I/O threads, a coroutine per connection on a
// strand of its own, and a worker pool for blocking calls. What a connection's coroutine throws
// ends that connection and is reported, never the process. It listens on loopback only unless
// told otherwise, and may refuse a connection before its coroutine runs.
//
//   auto server = TcpServer::ListenLoopback({.workers = 8, .fault = report});
//   auto server = TcpServer::Listen("[::]:4001", {.loopback_only = false, .admit = limit});
//   (*server)->Start([](tcp::socket& socket, Context ctx) -> awaitable<void> { ... });
//   ...
//   (*server)->Close();  // from any thread; the connections see `ctx` end
//   server.reset();      // waits for the connections' coroutines to end
//
// A connection keeps using the socket it is given, so that Close can close it; its operations
// bound to `ctx` (UnderContext) end with it. One that moves the socket into a stream of its own
// closes that stream when `ctx` ends instead, for Close then finds the socket empty.
class TcpServer {
 public:
  // Where an accepted connection comes from.
  struct Peer {
    std::string address;  // the IP address as text, without brackets
    uint16_t port = 0;
  };
  struct Settings {
    int io_threads = 1;
    int workers = 8;
    // Receives the text of what a connection's coroutine (or `admit`) threw; the connection is
    // closed.
    std::function<void(const Error&)> fault;
    // Refuses every address but a loopback one: on for the local APIs, which only this machine
    // may reach.
    bool loopback_only = true;
    // Connections the system queues before they are accepted; 0 takes the system's most.
    int backlog = 0;
    // When set, consulted on the accepting strand for every accepted connection before its
    // coroutine runs (a per-source rate, a cap on connections not yet admitted further); it must
    // not block, for no connection is accepted meanwhile. A failure refuses the connection: its
    // socket is closed and its coroutine never runs. A connection it admits is counted in
    // open_connections() already and its coroutine always runs, even when Close comes first, so
    // what the hook took the coroutine can give back.
    std::function<Status(const Peer& peer)> admit;
  };
  using Connection = std::function<boost::asio::awaitable<void>(
      boost::asio::ip::tcp::socket& socket, Context ctx)>;

  // Listens on `host_port`: an IP address (or "localhost") and a port, 0 for one the system
  // chooses. A malformed address, a host that is not an IP address and, under `loopback_only`,
  // an address that is not loopback are refused before any socket is opened.
  static Result<std::unique_ptr<TcpServer>> Listen(std::string_view host_port, Settings settings);
  // Listens on 127.0.0.1 with a port chosen by the system.
  static Result<std::unique_ptr<TcpServer>> ListenLoopback(Settings settings);
  // Close, then wait until every connection's coroutine has ended and the threads are stopped.
  ~TcpServer();
  TcpServer(const TcpServer&) = delete;
  TcpServer& operator=(const TcpServer&) = delete;

  uint16_t port() const;
  // The address listened on, as "host:port" with the port the system chose.
  const std::string& address() const;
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
  // Blocks until no connection's coroutine is running, or until `ctx` ends, whose error it then
  // returns. Accepting goes on meanwhile; a caller that wants the server to wind down stops it
  // first. Not from one of the server's I/O threads while a connection is open.
  Status WaitIdle(const Context& ctx);

  struct State;

 private:
  explicit TcpServer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace base

#endif  // BASE_TCP_SERVER_H_
