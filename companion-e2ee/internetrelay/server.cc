#include <exception>
#include <vector>

#include "base/host_port.h"
#include "companion-e2ee/internal/relaywire/wire.h"
#include "companion-e2ee/internetrelay/hooks.h"
#include "companion-e2ee/internetrelay/server_internal.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace internetrelay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

std::shared_ptr<Server> Server::New(Config config) {
  auto clock = continuous::NewSystemClock();
  std::shared_ptr<continuous::Clock> c = clock ? *clock : nullptr;
  // The system's wall clock lives as long as the process: the pointer does not own it.
  return NewWithClocks(std::move(config), std::move(c),
                       std::shared_ptr<continuous::WallClock>(std::shared_ptr<void>(),
                                                              &continuous::SystemWallClock()));
}

std::shared_ptr<Server> Server::NewWithClocks(Config config,
                                              std::shared_ptr<continuous::Clock> clock,
                                              std::shared_ptr<continuous::WallClock> wall_clock) {
  return std::shared_ptr<Server>(
      new Server(Normalize(std::move(config)), std::move(clock), std::move(wall_clock)));
}

namespace {
// Stands in when the system clock cannot be read: every reading fails, so every deadline counts
// as reached and every rate check refuses.
class FailingClock : public continuous::Clock {
 public:
  base::Result<int64_t> Now() override { return base::Fail("continuous clock unavailable"); }
};
}  // namespace

Server::Server(Config config, std::shared_ptr<continuous::Clock> clock,
               std::shared_ptr<continuous::WallClock> wall_clock)
    : config_(std::move(config)),
      continuous_(clock ? std::move(clock) : std::make_shared<FailingClock>()),
      wall_clock_(std::move(wall_clock)) {
  if (config_.RegistryV2Authority) {
    proof_pool_ = std::make_unique<base::WorkerPool>(kProofExecutionSlots);
  }
}

Server::~Server() {
  Close();
  if (!server_) return;
  // The connections' coroutines use this server's members.
  (void)server_->WaitIdle(base::Context::Background());
  // What holds a timer or a strand of the TCP server's I/O goes before that I/O does.
  {
    std::lock_guard lock(mu_);
    waiting_.clear();
    locators_.clear();
    locator_controllers_.clear();
  }
  done_.reset();
  clock_.reset();
  server_.reset();
}

void Server::SetProductAcknowledgement(base::Bytes acknowledgement) {
  std::lock_guard lock(mu_);
  product_acknowledgement_ = std::move(acknowledgement);
}

// ---- lifecycle -------------------------------------------------------------------------------

base::Status Server::Listen(std::string_view address, bool allow_non_loopback) {
  // The relay's own refusals come first: they keep their texts, and a name such as "localhost",
  // which the TCP server would take, is no IP address here.
  auto split = base::SplitHostPort(address);
  if (!split) return base::Fail("listen address rejected");
  boost::system::error_code ec;
  const asio::ip::address ip = asio::ip::make_address(split->host, ec);
  if (ec) return base::Fail("listen address rejected");
  if (!ip.is_loopback() && !allow_non_loopback) return base::Fail("listen address not loopback");
  if (server_) return base::Fail("relay already listening");
  const base::TcpServer::Settings settings{
      .io_threads = 1,
      .workers = kRegistryCallWorkers,
      .loopback_only = !allow_non_loopback,
      .admit = [this](const base::TcpServer::Peer&) { return Admit(); },
  };
  TW_ASSIGN_OR_RETURN(server_, base::TcpServer::Listen(address, settings));
  address_ = server_->address();
  clock_ = std::make_shared<DeadlineClock>(server_->Executor(), continuous_);
  done_ = Event::Create(clock_->executor());
  server_->Start([this](tcp::socket& socket, base::Context ctx) {
    return ServeAdmitted(socket, std::move(ctx));
  });
  return base::Ok();
}

base::Status Server::Admit() {
  if (Draining()) return base::Fail(ErrRelayDraining);
  if (pending_admission_.fetch_add(1) >= kPendingAdmissionSlots) {
    pending_admission_.fetch_sub(1);
    return base::Fail(ErrRelayCapacityReached);
  }
  return base::Ok();
}

awaitable<void> Server::ServeAdmitted(tcp::socket& socket, base::Context ctx) {
  auto slot = std::make_shared<AdmissionSlot>(pending_admission_);
  auto conn = std::make_shared<Conn>(std::move(socket), clock_);
  // The connection holds the socket now, so the end of `ctx` (Close) closes it instead.
  const base::Subscription closing = ctx.OnDone([conn] { conn->CloseSoon(); });
  // One connection's fault ends that connection, never the server.
  try {
    co_await Dispatch(conn, slot);
  } catch (...) {
  }
  conn->Close();
  slot->Release();
}

base::Status Server::Drain(const base::Context& ctx) {
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    std::vector<std::shared_ptr<WaitingPeer>> peers;
    for (const auto& [handle, peer] : waiting_) peers.push_back(peer);
    for (const auto& peer : peers) {
      removeWaiting(peer);
      deliver(peer, PairResult{nullptr, nullptr, ErrRelayDraining});
    }
  }
  if (!server_) return base::Ok();
  return server_->WaitIdle(ctx);
}

void Server::Close() {
  if (closed_.exchange(true)) return;
  if (done_) done_->Fire();
  {
    std::lock_guard lock(mu_);
    draining_ = true;
    std::vector<std::shared_ptr<WaitingPeer>> peers;
    for (const auto& [handle, peer] : waiting_) peers.push_back(peer);
    for (const auto& peer : peers) {
      removeWaiting(peer);
      peer->conn->CloseSoon();
      deliver(peer, PairResult{nullptr, nullptr, ErrConnClosed});
    }
  }
  // Ends every connection's context, which closes its socket.
  if (server_) server_->Close();
}

bool Server::Draining() {
  std::lock_guard lock(mu_);
  return draining_;
}

void Server::ClockStepped(std::function<void()> done) {
  // Before Listen no wait exists to look again.
  if (!clock_) {
    if (done) done();
    return;
  }
  clock_->Recheck(std::move(done));
}

// ---- rate ------------------------------------------------------------------------------------

bool Server::allow(const Conn& conn) {
  std::lock_guard lock(mu_);
  if (!rates_.Allow(conn.RemoteHost(), clock_->Now(), config_.MaxConnectionsPerMin)) return false;
  return !draining_;
}

// ---- dispatch --------------------------------------------------------------------------------

awaitable<void> Server::Dispatch(std::shared_ptr<Conn> conn, std::shared_ptr<AdmissionSlot> slot) {
  const int64_t start = clock_->Now();
  conn->SetReadDeadline(start + Ns(config_.HandshakeTimeout));
  auto first = co_await conn->PeekByte();
  if (!first) co_return;
  if (*first == 0x16) {
    co_await ServeTls(conn, slot);
    co_return;
  }
  auto raw_line = co_await conn->ReadLine(relaywire::kMaxLineBytes);
  if (!raw_line) co_return;
  const std::string line(relaywire::TrimLine(*raw_line));

  if (line.starts_with(relaywire::kRegistryLinePrefix)) {
    if (config_.RegistryV2) {
      (void)co_await config_.RegistryV2->ServePreparedConnection(conn, line + "\n", start);
    }
    co_return;
  }
  if (config_.RegistryOnly) co_return;
  if (line.starts_with(relaywire::kRelayV2LinePrefix)) {
    // A failed registration is charged to its source and reported; nothing is written back.
    base::Status registered = co_await handleRelayV2(conn, line, start, slot);
    if (!registered) {
      (void)allow(*conn);
      if (config_.ProtocolError) config_.ProtocolError(registered.error());
    }
    co_return;
  }
  if (!allow(*conn)) co_return;

  relaywire::RelayV1Line parsed = relaywire::ParseRelayV1Line(line);
  if (std::holds_alternative<relaywire::IdentityRequestLine>(parsed)) {
    co_await ServeIdentity(conn);
  } else if (auto* resolve = std::get_if<relaywire::ResolveLine>(&parsed)) {
    co_await ServeResolve(conn, std::move(resolve->locator));
  } else if (auto* refused = std::get_if<relaywire::RefusedLine>(&parsed)) {
    (void)co_await conn->Write(base::AsBytes(refused->reply));
  } else {
    co_await ServeRegistration(conn, slot,
                               std::move(std::get<relaywire::RegistrationLine>(parsed)));
  }
}

}  // namespace internetrelay
