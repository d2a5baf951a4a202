/*
 * Puts a TCP listener on the shared stream server core. Listen checks the settings, binds the
 * address and fills in a State; Start then launches the accept loop and the I/O threads, so until
 * then clients only queue in the kernel. The core's coroutines and handlers share ownership of the
 * State with the TcpServer. Destruction closes everything and waits for the connections to end.
 */
#include "base/tcp_server.h"

#include <string>

#include "base/host_port.h"
#include "base/stream_server_core.h"

namespace base {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct TcpServer::State : stream_server::Core<tcp> {
  // The base is built before the member, so it copies the fault hook before `s` is moved from.
  explicit State(Settings s) : Core(s.io_threads, s.workers, s.fault), settings(std::move(s)) {}

  Settings settings;
  uint16_t port = 0;
  std::string address;
};

namespace {

using State = TcpServer::State;

// What the admission hook says of an accepted connection; a peer already gone, or a hook that
// throws, refuses it.
bool Admitted(State& s, tcp::socket& socket) {
  if (!s.settings.admit) return true;
  boost::system::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return false;
  // An exception escaping from here would end the accept loop and leave the connection counted as
  // open, so Finish would wait forever.
  try {
    return s.settings.admit({.address = remote.address().to_string(), .port = remote.port()})
        .has_value();
  } catch (...) {
    if (s.settings.fault) {
      s.settings.fault(stream_server::FaultOf(std::current_exception(), "admission failed"));
    }
    return false;
  }
}

Result<tcp::endpoint> ListenEndpoint(std::string_view host_port, bool loopback_only) {
  TW_ASSIGN_OR_RETURN(HostPort split, SplitHostPort(host_port));
  // make_address parses only numeric addresses and looks nothing up, so this one name is mapped by
  // hand, to IPv4.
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
  // Zero asks for the system's maximum. This is read before the settings are moved into the state.
  const int backlog =
      settings.backlog > 0 ? settings.backlog : asio::socket_base::max_listen_connections;
  auto s = std::make_shared<State>(std::move(settings));
  // The state owns the hook, so the hook may hold the state by its address.
  s->admit = [raw = s.get()](tcp::socket& socket) { return Admitted(*raw, socket); };
  boost::system::error_code ec;
  // Each step runs only if the one before it succeeded, so `ec` keeps the first failure.
  s->acceptor.open(endpoint->protocol(), ec);
  // A restarted server takes its port back while connections of the last run linger.
  if (!ec) s->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) s->acceptor.bind(*endpoint, ec);
  if (!ec) s->acceptor.listen(backlog, ec);
  // Port 0 lets the kernel choose, so the real port is known only after binding.
  if (!ec) s->port = s->acceptor.local_endpoint(ec).port();
  if (ec) return Fail(Error("listen tcp " + std::string(host_port) + ": " + ec.message()));
  s->address = JoinHostPort(endpoint->address().to_string(), s->port);
  return std::unique_ptr<TcpServer>(new TcpServer(std::move(s)));
}

Result<std::unique_ptr<TcpServer>> TcpServer::ListenLoopback(Settings settings) {
  settings.loopback_only = true;
  return Listen("127.0.0.1:0", std::move(settings));
}

// Must not run on one of the server's own I/O threads, which Finish joins.
TcpServer::~TcpServer() { stream_server::Finish<tcp>(state_); }

uint16_t TcpServer::port() const { return state_->port; }

const std::string& TcpServer::address() const { return state_->address; }

WorkerPool& TcpServer::workers() { return state_->workers; }

// Each call makes a new strand: work on one is serialized, work on two may overlap.
asio::any_io_executor TcpServer::Executor() { return asio::make_strand(state_->io); }

void TcpServer::Start(Connection connection) {
  // Call it once, as the handler is stored without a lock before the threads start.
  stream_server::Start<tcp>(state_, std::move(connection));
}

// Connections already open carry on; Close ends those too, without waiting for them.
void TcpServer::StopAccepting() { stream_server::StopAccepting<tcp>(state_); }

void TcpServer::Close() { stream_server::Close<tcp>(state_); }

// Counts a connection from before its admission check until its coroutine has ended.
int TcpServer::open_connections() const { return stream_server::OpenConnections<tcp>(*state_); }

// Does not stop accepting, so call StopAccepting first if the server is to stay idle. Fails if
// `ctx` ends while connections are open.
Status TcpServer::WaitIdle(const Context& ctx) { return stream_server::WaitIdle<tcp>(state_, ctx); }

}  // namespace base
