/*
 * Binds the shared stream server core to local sockets: Adopt wraps a caller's listening
 * descriptor in a State, and the other methods pass that State to the matching core function or
 * read it directly.
 */
#include "base/local_server.h"

#include "base/stream_server_core.h"

namespace base {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

struct LocalServer::State : stream_server::Core<local> {
  explicit State(const Settings& s) : Core(s.io_threads, s.workers, s.fault) {}
};

Result<std::unique_ptr<LocalServer>> LocalServer::Adopt(UniqueFd listener, Settings settings) {
  if (settings.io_threads < 1 || settings.workers < 1) return Fail("server needs threads");
  auto s = std::make_shared<State>(settings);
  boost::system::error_code ec;
  // The acceptor owns the descriptor only once assign succeeds. Until then `listener` keeps it;
  // afterwards Release must follow, or two owners would close the same descriptor.
  s->acceptor.assign(local(), listener.get(), ec);
  if (ec) return Fail(Error("serve local socket: " + ec.message()));
  (void)listener.Release();
  return std::unique_ptr<LocalServer>(new LocalServer(std::move(s)));
}

LocalServer::~LocalServer() { stream_server::Finish<local>(state_); }

WorkerPool& LocalServer::workers() { return state_->workers; }

// Makes a new strand per call, so work that must not overlap has to share one returned executor.
asio::any_io_executor LocalServer::Executor() { return asio::make_strand(state_->io); }

void LocalServer::Start(Connection connection) {
  stream_server::Start<local>(state_, std::move(connection));
}

void LocalServer::StopAccepting() { stream_server::StopAccepting<local>(state_); }

void LocalServer::Close() { stream_server::Close<local>(state_); }

int LocalServer::open_connections() const { return stream_server::OpenConnections<local>(*state_); }

Status LocalServer::WaitIdle(const Context& ctx) {
  return stream_server::WaitIdle<local>(state_, ctx);
}

}  // namespace base
