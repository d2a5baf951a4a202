/*
 * Runs a Unix socket server with one I/O thread and one coroutine per connection. Start spawns the
 * accept loop, which registers each socket in a shared map and removes it when its coroutine ends.
 * Destruction stops accepting, cancels the contexts, closes the sockets and waits for the map to
 * empty before it stops the thread. The state is shared, so coroutines and handlers can hold it
 * for as long as they run.
 */
#include "companion-e2ee/cmd/tw-link/owner_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace twlink {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

struct OwnerServer::State {
  State(int workers)
      : guard(asio::make_work_guard(io)), acceptor(asio::make_strand(io)), pool(workers) {}

  // Declared before the members that use it, and therefore destroyed after them.
  asio::io_context io;
  // Keeps the thread running between connections and after the listener is shut, so that work
  // posted later still runs.
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  local::acceptor acceptor;
  base::WorkerPool pool;
  Connection connection;
  std::thread thread;
  base::Context ctx;
  base::CancelFunc cancel;

  // Guards closed, next_id and sockets; changed is signalled after a socket leaves the map.
  std::mutex mu;
  std::condition_variable changed;
  bool closed = false;
  uint64_t next_id = 0;
  std::map<uint64_t, std::shared_ptr<Socket>> sockets;
};

namespace {

using State = OwnerServer::State;

// The pointers are taken by value so that the coroutine's frame keeps state and socket alive while
// the handler uses a reference to the socket.
asio::awaitable<void> RunConnection(std::shared_ptr<State> s,
                                    std::shared_ptr<OwnerServer::Socket> socket,
                                    base::Context ctx) {
  co_await s->connection(*socket, std::move(ctx));
}

asio::awaitable<void> Accept(std::shared_ptr<State> s) {
  for (;;) {
    auto [ec, accepted] = co_await s->acceptor.async_accept(asio::make_strand(s->io),
                                                            asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // A closed acceptor ends the loop; after another error it accepts again.
      if (!s->acceptor.is_open()) co_return;
      continue;
    }
    auto socket = std::make_shared<OwnerServer::Socket>(std::move(accepted));
    uint64_t id;
    {
      std::lock_guard lock(s->mu);
      // Tested under the same lock as the insertion: a socket is either in the map before the
      // destructor copies it, or is dropped here.
      if (s->closed) continue;
      id = s->next_id++;
      s->sockets.emplace(id, socket);
    }
    auto [ctx, cancel] = base::Context::WithCancel(s->ctx);
    // The completion handler runs for a normal end and for an exception alike, and discards the
    // exception. It erases the socket last, because the destructor takes an empty map as the sign
    // that all connections are done.
    asio::co_spawn(socket->get_executor(), RunConnection(s, socket, ctx),
                   [s, socket, id, cancel](std::exception_ptr) {
                     cancel();
                     boost::system::error_code ignored;
                     socket->close(ignored);
                     {
                       std::lock_guard lock(s->mu);
                       s->sockets.erase(id);
                     }
                     s->changed.notify_all();
                   });
  }
}

}  // namespace

// Release() passes the descriptor's ownership to the acceptor. The context made here is the parent
// of each connection's own.
OwnerServer::OwnerServer(base::UniqueFd listener, int workers)
    : state_(std::make_shared<State>(workers)) {
  boost::system::error_code ignored;
  state_->acceptor.assign(local(), listener.Release(), ignored);
  std::tie(state_->ctx, state_->cancel) = base::Context::WithCancel(base::Context::Background());
}

// Must not run on the I/O thread, which it waits for and joins.
OwnerServer::~OwnerServer() {
  StopAccepting();
  std::map<uint64_t, std::shared_ptr<Socket>> sockets;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    sockets = state_->sockets;
  }
  state_->cancel();
  for (auto& [id, socket] : sockets) {
    // Each close is posted to the socket's own strand, so it never runs at the same time as that
    // connection's coroutine.
    asio::post(socket->get_executor(), [socket] {
      boost::system::error_code ignored;
      socket->close(ignored);
    });
  }
  {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->sockets.empty(); });
  }
  state_->guard.reset();
  state_->io.stop();
  if (state_->thread.joinable()) state_->thread.join();
  // Handlers still queued when the thread stopped are run here on the calling thread. The pool is
  // joined last, so it outlives the connections that may use it.
  state_->io.restart();
  state_->io.poll();
  state_->pool.Join();
}

base::WorkerPool& OwnerServer::workers() { return state_->pool; }

// The handler is stored before the accept loop is spawned and the thread started, since both rely
// on it without a lock.
void OwnerServer::Start(Connection connection) {
  state_->connection = std::move(connection);
  asio::co_spawn(state_->acceptor.get_executor(), Accept(state_), asio::detached);
  state_->thread = std::thread([s = state_] { s->io.run(); });
}

void OwnerServer::StopAccepting() {
  std::promise<void> shut;
  std::future<void> done = shut.get_future();
  asio::post(state_->acceptor.get_executor(), [s = state_, &shut] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
    shut.set_value();
  });
  // Without a running thread nobody else would run the posted close.
  if (!state_->thread.joinable()) {
    state_->io.restart();
    state_->io.poll();
  }
  // The posted handler refers to the local promise, so this must not return before it has run.
  done.wait();
}

}  // namespace twlink
