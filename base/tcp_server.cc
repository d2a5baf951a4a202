#include "base/tcp_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/host_port.h"

namespace base {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct Conn {
  explicit Conn(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
};

}  // namespace

struct TcpServer::State {
  explicit State(Settings s)
      : settings(std::move(s)), acceptor(asio::make_strand(io)), workers(settings.workers) {}

  Settings settings;
  asio::io_context io;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::string address;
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

namespace {

using State = TcpServer::State;

Error FaultOf(std::exception_ptr e, const std::string& what) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Error(what + ": " + ex.what());
  } catch (...) {
    return Error(what);
  }
}

// Gives up a connection's place in the set; its coroutine has ended or never ran.
void Forget(State& s, uint64_t id) {
  {
    std::lock_guard lock(s.mu);
    s.conns.erase(id);
    --s.open;
  }
  s.changed.notify_all();
}

// What the admission hook says of an accepted connection; a peer already gone, or a hook that
// throws, refuses it.
bool Admitted(State& s, tcp::socket& socket) {
  if (!s.settings.admit) return true;
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return false;
  try {
    return s.settings.admit({.address = remote.address().to_string(), .port = remote.port()})
        .has_value();
  } catch (...) {
    if (s.settings.fault) s.settings.fault(FaultOf(std::current_exception(), "admission failed"));
    return false;
  }
}

// Arguments, not captures: they must live in the coroutine frame.
asio::awaitable<void> RunConnection(std::shared_ptr<State> s, std::shared_ptr<Conn> conn,
                                    Context ctx) {
  co_await s->connection(conn->socket, std::move(ctx));
}

asio::awaitable<void> Accept(std::shared_ptr<State> s) {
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
    if (!Admitted(*s, conn->socket)) {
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
                     if (e && s->settings.fault) {
                       s->settings.fault(FaultOf(e, "connection failed"));
                     }
                     Forget(*s, id);
                   });
  }
}

Result<tcp::endpoint> ListenEndpoint(std::string_view host_port, bool loopback_only) {
  TW_ASSIGN_OR_RETURN(HostPort split, SplitHostPort(host_port));
  if (split.host == "localhost") split.host = "127.0.0.1";
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(split.host, ec);
  auto refused = [&](const char* why) {
    return Fail(Error("address " + std::string(host_port) + ": " + why));
  };
  if (ec) return refused("host must be an IP address");
  if (loopback_only && !ip.is_loopback()) return refused("not a loopback address");
  return tcp::endpoint(ip, split.port);
}

}  // namespace

Result<std::unique_ptr<TcpServer>> TcpServer::Listen(std::string_view host_port,
                                                     Settings settings) {
  if (settings.io_threads < 1 || settings.workers < 1) return Fail("server needs threads");
  if (settings.backlog < 0) return Fail("server backlog must not be negative");
  auto endpoint = ListenEndpoint(host_port, settings.loopback_only);
  if (!endpoint) return Fail(Wrap("listen: %w", endpoint.error()));
  const int backlog =
      settings.backlog > 0 ? settings.backlog : asio::socket_base::max_listen_connections;
  auto s = std::make_shared<State>(std::move(settings));
  boost::system::error_code ec;
  s->acceptor.open(endpoint->protocol(), ec);
  // A restarted server takes its port back while connections of the last run linger.
  if (!ec) s->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(*endpoint, ec);
  if (!ec) s->acceptor.listen(backlog, ec);
  if (!ec) s->port = s->acceptor.local_endpoint(ec).port();
  if (ec) return Fail(Error("listen tcp " + std::string(host_port) + ": " + ec.message()));
  s->address = JoinHostPort(endpoint->address().to_string(), s->port);
  std::tie(s->ctx, s->cancel) = Context::WithCancel(Context::Background());
  return std::unique_ptr<TcpServer>(new TcpServer(std::move(s)));
}

Result<std::unique_ptr<TcpServer>> TcpServer::ListenLoopback(Settings settings) {
  settings.loopback_only = true;
  return Listen("127.0.0.1:0", std::move(settings));
}

TcpServer::~TcpServer() {
  Close();
  {
    std::unique_lock lock(state_->mu);
    state_->changed.wait(lock, [&] { return state_->open == 0; });
  }
  for (std::thread& t : state_->threads) t.join();
  // Handlers posted after the threads ended (or without them, when Start never ran) still hold
  // the state; running them lets it go.
  state_->io.restart();
  state_->io.poll();
  state_->workers.Join();
}

uint16_t TcpServer::port() const { return state_->port; }

const std::string& TcpServer::address() const { return state_->address; }

WorkerPool& TcpServer::workers() { return state_->workers; }

asio::any_io_executor TcpServer::Executor() { return asio::make_strand(state_->io); }

void TcpServer::Start(Connection connection) {
  state_->connection = std::move(connection);
  asio::co_spawn(state_->acceptor.get_executor(), Accept(state_), asio::detached);
  for (int i = 0; i < state_->settings.io_threads; ++i) {
    state_->threads.emplace_back([s = state_] { s->io.run(); });
  }
}

void TcpServer::StopAccepting() {
  asio::post(state_->acceptor.get_executor(), [s = state_] {
    boost::system::error_code ignored;
    s->acceptor.close(ignored);
  });
}

void TcpServer::Close() {
  StopAccepting();
  std::map<uint64_t, std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    conns = state_->conns;
  }
  state_->cancel();
  for (auto& [id, conn] : conns) {
    asio::post(conn->socket.get_executor(), [conn] {
      boost::system::error_code ignored;
      conn->socket.close(ignored);
    });
  }
}

int TcpServer::open_connections() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

Status TcpServer::WaitIdle(const Context& ctx) {
  const Subscription wake = ctx.OnDone([s = state_] {
    std::lock_guard lock(s->mu);
    s->changed.notify_all();
  });
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return state_->open == 0 || ctx.Done(); });
  if (state_->open == 0) return Ok();
  return Fail(ctx.Err().value_or(ErrCanceled));
}

}  // namespace base
