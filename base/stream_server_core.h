#ifndef BASE_STREAM_SERVER_CORE_H_
#define BASE_STREAM_SERVER_CORE_H_

// What every stream server shares, whatever its sockets: the listener, the I/O threads, a
// coroutine per connection on a strand of its own, the set of open connections that Close ends
// and the waits on it. TcpServer and LocalServer are this core over TCP and over local stream
// sockets; only their sources include it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/worker_pool.h"

namespace base::stream_server {

inline Error FaultOf(std::exception_ptr e, const std::string& what) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(what + ": " + ex.what());
  } catch (...) {
    return Error(what);
  }
}

template <typename Protocol>
struct Core {
  using Socket = typename Protocol::socket;
  using Connection = std::function<boost::asio::awaitable<void>(Socket& socket, Context ctx)>;
  struct Conn {
    explicit Conn(Socket s) : socket(std::move(s)) {}
    Socket socket;
  };

  Core(int io_thread_count, int worker_count, std::function<void(const Error&)> report)
      : io_threads(io_thread_count),
        fault(std::move(report)),
        acceptor(boost::asio::make_strand(io)),
        workers(worker_count) {
    std::tie(ctx, cancel) = Context::WithCancel(Context::Background());
  }

  const int io_threads;
  const std::function<void(const Error&)> fault;
  // Consulted for every accepted connection before its coroutine runs; false refuses it.
  std::function<bool(Socket&)> admit;
  boost::asio::io_context io;
  typename Protocol::acceptor acceptor;
  WorkerPool workers;
  Connection connection;
  std::vector<std::thread> threads;
  Context ctx;
  CancelFunc cancel;

  mutable std::mutex mu;
  std::condition_variable changed;
  bool closed = false;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  int open = 0;
};

// Gives up a connection's place in the set; its coroutine has ended or never ran.
template <typename Protocol>
void Forget(Core<Protocol>& s, uint64_t id) {
  {
    std::lock_guard lock(s.mu);
    s.conns.erase(id);
    --s.open;
  }
  s.changed.notify_all();
}

// Arguments, not captures: they must live in the coroutine frame.
template <typename Protocol>
boost::asio::awaitable<void> RunConnection(std::shared_ptr<Core<Protocol>> s,
                                           std::shared_ptr<typename Core<Protocol>::Conn> conn,
                                           Context ctx) {
  co_await s->connection(conn->socket, std::move(ctx));
}

template <typename Protocol>
boost::asio::awaitable<void> Accept(std::shared_ptr<Core<Protocol>> s) {
  namespace asio = boost::asio;
  using Conn = typename Core<Protocol>::Conn;
  for (;;) {
    auto [ec, socket] = co_await s->acceptor.async_accept(asio::make_strand(s->io),
                                                          asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (!s->acceptor.is_open()) co_return;
      continue;
    }
    auto conn = std::make_shared<Conn>(std::move(socket));
    uint64_t id;
    {
      std::lock_guard lock(s->mu);
      if (s->closed) {
        boost::system::error_code ignored;
        conn->socket.close(ignored);
        continue;
      }
      id = s->next_id++;
      s->conns.emplace(id, conn);
      ++s->open;
    }
    if (s->admit && !s->admit(conn->socket)) {
      boost::system::error_code ignored;
      conn->socket.close(ignored);
      Forget(*s, id);
      continue;
    }
    auto [ctx, cancel] = Context::WithCancel(s->ctx);
    auto executor = conn->socket.get_executor();
    asio::co_spawn(executor, RunConnection(s, conn, ctx),
                   [s, conn, id, cancel](std::exception_ptr e) {
                     cancel();
                     boost::system::error_code ignored;
                     conn->socket.close(ignored);
                     if (e && s->fault) s->fault(FaultOf(e, "connection failed"));
                     Forget(*s, id);
                   });
  }
}

template <typename Protocol>
void Start(const std::shared_ptr<Core<Protocol>>& s,
           typename Core<Protocol>::Connection connection) {
  s->connection = std::move(connection);
  boost::asio::co_spawn(s->acceptor.get_executor(), Accept(s), boost::asio::detached);
  for (int i = 0; i < s->io_threads; ++i) {
    s->threads.emplace_back([s] { s->io.run(); });
  }
}

template <typename Protocol>
void StopAccepting(const std::shared_ptr<Core<Protocol>>& s) {
  boost::asio::post(s->acceptor.get_executor(), [s] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
  });
}

template <typename Protocol>
void Close(const std::shared_ptr<Core<Protocol>>& s) {
  StopAccepting(s);
  std::map<uint64_t, std::shared_ptr<typename Core<Protocol>::Conn>> conns;
  {
    std::lock_guard lock(s->mu);
    s->closed = true;
    conns = s->conns;
  }
  s->cancel();
  for (auto& [id, conn] : conns) {
    boost::asio::post(conn->socket.get_executor(), [conn] {
      boost::system::error_code ignored;
      conn->socket.close(ignored);
    });
  }
}

// Close, then wait until every connection's coroutine has ended and the threads are stopped.
template <typename Protocol>
void Finish(const std::shared_ptr<Core<Protocol>>& s) {
  Close(s);
  {
    std::unique_lock lock(s->mu);
    s->changed.wait(lock, [&] { return s->open == 0; });
  }
  for (std::thread& t : s->threads) t.join();
  // Handlers posted after the threads ended (or without them, when Start never ran) still hold
  // the state; running them lets it go.
  s->io.restart();
  s->io.poll();
  s->workers.Join();
}

template <typename Protocol>
int OpenConnections(const Core<Protocol>& s) {
  std::lock_guard lock(s.mu);
  return s.open;
}

template <typename Protocol>
Status WaitIdle(const std::shared_ptr<Core<Protocol>>& s, const Context& ctx) {
  const Subscription wake = ctx.OnDone([s] {
    std::lock_guard lock(s->mu);
    s->changed.notify_all();
  });
  std::unique_lock lock(s->mu);
  s->changed.wait(lock, [&] { return s->open == 0 || ctx.Done(); });
  if (s->open == 0) return Ok();
  return Fail(ctx.Err().value_or(ErrCanceled));
}

}  // namespace base::stream_server

#endif  // BASE_STREAM_SERVER_CORE_H_
