#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <exception>
#include <vector>

#include "companion-e2ee/internal/relaywire/wire.h"
#include "companion-e2ee/internetrelay/hooks.h"
#include "companion-e2ee/internetrelay/server_internal.h"

namespace internetrelay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;

std::shared_ptr<Server> Server::New(Config config) {
  auto clock = continuous::NewSystemClock();
  std::shared_ptr<continuous::Clock> c = clock ? *clock : nullptr;
  return NewWithClocks(std::move(config), std::move(c), [] {
    return continuous::WallTime(std::chrono::system_clock::now().time_since_epoch());
  });
}

std::shared_ptr<Server> Server::NewWithClocks(Config config,
                                              std::shared_ptr<continuous::Clock> clock,
                                              std::function<continuous::WallTime()> wall_clock) {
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
               std::function<continuous::WallTime()> wall_clock)
    : config_(std::move(config)),
      clock_(std::make_shared<DeadlineClock>(
          io_.get_executor(), clock ? std::move(clock) : std::make_shared<FailingClock>())),
      wall_clock_(std::move(wall_clock)),
      done_(Event::Create(io_.get_executor())) {
  if (config_.RegistryV2Authority) {
    proof_pool_ = std::make_unique<asio::thread_pool>(kProofExecutionSlots);
  }
}

Server::~Server() {
  Close();
  pool_.join();
  if (proof_pool_) proof_pool_->join();
}

void Server::SetProductAcknowledgement(base::Bytes acknowledgement) {
  std::lock_guard lock(mu_);
  product_acknowledgement_ = std::move(acknowledgement);
}

// ---- lifecycle -------------------------------------------------------------------------------

base::Status Server::Serve(Listener& listener) {
  const int fd = ::dup(listener.fd());
  if (fd < 0) {
    Close();
    return base::Fail(base::ErrnoError(errno));
  }
  tcp::acceptor acceptor(io_);
  boost::system::error_code ec;
  acceptor.assign(listener.IPv6() ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    Close();
    return base::Fail(ec.message());
  }
  base::Status result = base::Ok();
  asio::co_spawn(io_, AcceptLoop(acceptor), [&result](std::exception_ptr e, base::Status st) {
    result = e ? base::Status(base::Fail("relay accept loop failed")) : st;
  });
  io_.run();
  return result;
}

awaitable<base::Status> Server::AcceptLoop(tcp::acceptor& acceptor) {
  base::Status result = base::Ok();
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(use_awaitable));
    if (ec) {
      if (!closed_) result = base::Fail("accept: " + ec.message());
      break;
    }
    if (pending_admission_.fetch_add(1) >= kPendingAdmissionSlots) {
      pending_admission_.fetch_sub(1);
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto slot = std::make_shared<AdmissionSlot>(pending_admission_);
    auto conn = std::make_shared<Conn>(std::move(socket), clock_);
    {
      std::lock_guard lock(mu_);
      if (draining_) {
        conn->Close();
        continue;  // the slot goes back with `slot`
      }
      connections_.insert(conn);
      ++workers_;
    }
    asio::co_spawn(io_, ServeAdmitted(std::move(conn), std::move(slot)), asio::detached);
  }
  Close();
  boost::system::error_code ignored;
  acceptor.close(ignored);
  co_return result;
}

awaitable<void> Server::ServeAdmitted(std::shared_ptr<Conn> conn,
                                      std::shared_ptr<AdmissionSlot> slot) {
  // One connection's fault ends that connection, never the server.
  try {
    co_await Dispatch(conn, slot);
  } catch (...) {
  }
  conn->Close();
  {
    std::lock_guard lock(mu_);
    connections_.erase(conn);
    --workers_;
  }
  workers_cv_.notify_all();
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
  base::Subscription wake = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    workers_cv_.notify_all();
  });
  bool idle;
  {
    std::unique_lock lock(mu_);
    workers_cv_.wait(lock, [&] { return workers_ == 0 || ctx.Done(); });
    idle = workers_ == 0;
  }
  if (idle) return base::Ok();
  return base::Fail(ctx.Err().value_or(base::ErrCanceled));
}

void Server::Close() {
  if (closed_.exchange(true)) return;
  done_->Fire();
  std::lock_guard lock(mu_);
  draining_ = true;
  for (const auto& conn : connections_) conn->CloseSoon();
  std::vector<std::shared_ptr<WaitingPeer>> peers;
  for (const auto& [handle, peer] : waiting_) peers.push_back(peer);
  for (const auto& peer : peers) {
    removeWaiting(peer);
    peer->conn->CloseSoon();
    deliver(peer, PairResult{nullptr, nullptr, ErrConnClosed});
  }
}

bool Server::Draining() {
  std::lock_guard lock(mu_);
  return draining_;
}

void Server::ClockStepped(std::function<void()> done) { clock_->Recheck(std::move(done)); }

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
