#include "companion-e2ee/internetrelay/server.h"

#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <vector>

#include "companion-e2ee/cspidentity/service_records.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internetrelay/client_hello.h"
#include "companion-e2ee/internetrelay/frame.h"
#include "companion-e2ee/internetrelay/hooks.h"
#include "companion-e2ee/internetrelay/identity_registry.h"
#include "companion-e2ee/internetrelay/identity_timing.h"
#include "companion-e2ee/internetrelay/relay_v2.h"
#include "base/encoding.h"
#include "base/random.h"
#include "companion-e2ee/cspregistryv2/node_authority_failure.h"
#include "companion-e2ee/cspregistryv2/post_join_registration.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace internetrelay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kIdentityRequestDomain = "TW public identity service request v1";
constexpr std::string_view kIdentityResponseDomain = "TW public identity service response v1";
constexpr size_t kMaxIdentityRequest = 16384;
constexpr size_t kIdentityBlock = 8192;
constexpr size_t kMaxJoinLookup = 4096;
constexpr size_t kRawCopyBuffer = 32768;

int64_t Ns(std::chrono::nanoseconds d) { return d.count(); }

}  // namespace

struct Server::PairResult {
  std::shared_ptr<Conn> peer;  // null when the peer forwards from its own task
  std::shared_ptr<Event> end;
  std::optional<base::Error> err;
};

struct Server::WaitingPeer {
  std::shared_ptr<Conn> conn;
  std::string mode;
  std::string role;
  std::string handle;
  std::string locator;
  int64_t expires_at = 0;
  // What a post-join endpoint receives once a controller takes it; the server's own copy.
  base::Bytes acknowledgement;
  std::shared_ptr<Event> ready;
  std::optional<PairResult> result;  // under mu_
};

struct Server::Registered {
  std::shared_ptr<WaitingPeer> waiting;  // set when the registration waits
  std::shared_ptr<Conn> peer;
  std::shared_ptr<Event> end;
};

struct Server::TakenEndpoint {
  std::shared_ptr<Conn> conn;
  std::shared_ptr<Event> end;
  base::Bytes acknowledgement;
};

// A connection's hold on one of the pending-admission slots, given back at most once.
class Server::AdmissionSlot {
 public:
  explicit AdmissionSlot(std::atomic<int>& pending) : pending_(pending) {}
  ~AdmissionSlot() { Release(); }
  void Release() {
    if (!released_.exchange(true)) pending_.fetch_sub(1);
  }

 private:
  std::atomic<int>& pending_;
  std::atomic<bool> released_{false};
};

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

template <typename R>
awaitable<R> Server::Blocking(std::function<R()> work) {
  // The work travels as an argument, so it lives in the coroutine frame until it has run.
  auto run = [](std::function<R()> w) -> awaitable<R> { co_return w(); };
  co_return co_await asio::co_spawn(pool_, run(std::move(work)), use_awaitable);
}

template <typename R>
awaitable<R> Server::BlockingOn(asio::thread_pool& pool, std::function<R()> work) {
  auto run = [](std::function<R()> w) -> awaitable<R> { co_return w(); };
  co_return co_await asio::co_spawn(pool, run(std::move(work)), use_awaitable);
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
  auto raw_line = co_await conn->ReadLine(kMaxLineBytes);
  if (!raw_line) co_return;
  const std::string line(TrimLine(*raw_line));

  if (line.starts_with(kRegistryLinePrefix)) {
    if (config_.RegistryV2) {
      (void)co_await config_.RegistryV2->ServePreparedConnection(conn, line + "\n", start);
    }
    co_return;
  }
  if (config_.RegistryOnly) co_return;
  if (line.starts_with(kRelayV2LinePrefix)) {
    // A failed registration is charged to its source and reported; nothing is written back.
    base::Status registered = co_await handleRelayV2(conn, line, start, slot);
    if (!registered) {
      (void)allow(*conn);
      if (config_.ProtocolError) config_.ProtocolError(registered.error());
    }
    co_return;
  }
  if (!allow(*conn)) co_return;

  RelayV1Line parsed = ParseRelayV1Line(line);
  if (std::holds_alternative<IdentityRequestLine>(parsed)) {
    co_await ServeIdentity(conn);
  } else if (auto* resolve = std::get_if<ResolveLine>(&parsed)) {
    co_await ServeResolve(conn, std::move(resolve->locator));
  } else if (auto* refused = std::get_if<RefusedLine>(&parsed)) {
    (void)co_await conn->Write(base::AsBytes(refused->reply));
  } else {
    co_await ServeRegistration(conn, slot, std::move(std::get<RegistrationLine>(parsed)));
  }
}

awaitable<void> Server::ServeRegistration(std::shared_ptr<Conn> conn,
                                          std::shared_ptr<AdmissionSlot> slot,
                                          RegistrationLine line) {
  if (!line.locator.empty() &&
      !co_await authorizeLocatorRegistration(line.role, line.locator, line.proof)) {
    (void)co_await conn->Write(base::AsBytes(kReplyRegistrationUnavailable));
    co_return;
  }
  if (conn->Buffered() > 0) {
    (void)co_await conn->Write(base::AsBytes(kReplyEarlyPayload));
    co_return;
  }
  auto registered = registerPeer(conn, line.mode, line.role, line.handle, line.locator, 0);
  if (!registered) {
    (void)co_await conn->Write(base::AsBytes(ErrLine(registered.error().Message())));
    co_return;
  }
  slot->Release();
  conn->SetReadDeadline(0);
  (void)co_await conn->Write(base::AsBytes(kPlainAcknowledgement));
  if (registered->waiting) {
    auto paired = co_await waitForPair(registered->waiting);
    if (!paired || paired->err) co_return;
    co_await paired->end->Wait();
    co_return;
  }
  // Paired at once: this side forwards, and the waiting side's task ends with the pair.
  co_await proxyFrames(conn, registered->peer, line.role == kRoleController);
  registered->end->Fire();
}

awaitable<void> Server::ServeTls(std::shared_ptr<Conn> conn, std::shared_ptr<AdmissionSlot> slot) {
  ClientHelloReader hello;
  base::Bytes piece;
  while (!hello.Done()) {
    piece.resize(hello.Want());
    if (!co_await conn->ReadFull(piece)) co_return;
    if (!hello.Take(piece)) co_return;
  }
  if (!config_.ControlTLSName.empty() && hello.ServerName() == config_.ControlTLSName) {
    co_await ServeControl(conn, slot, hello.Records());
    co_return;
  }
  if (config_.RegistryOnly) co_return;
  if (!allow(*conn)) co_return;
  std::optional<std::string> handle = handleFromSNI(hello.ServerName(), config_.SNISuffix);
  if (!handle) co_return;
  auto endpoint = takeEndpoint(*handle, std::string(kModeRaw));
  if (!endpoint) co_return;
  slot->Release();
  conn->SetReadDeadline(0);
  co_await proxyRaw(conn, endpoint->conn, hello.Records());
  endpoint->end->Fire();
}

// ---- registration ------------------------------------------------------------------------------

void Server::removeWaiting(const std::shared_ptr<WaitingPeer>& peer) {
  auto drop = [&peer](std::map<std::string, std::shared_ptr<WaitingPeer>>& table,
                      const std::string& key) {
    auto it = table.find(key);
    if (it != table.end() && it->second == peer) table.erase(it);
  };
  drop(waiting_, peer->handle);
  if (!peer->locator.empty()) {
    drop(locators_, peer->locator);
    drop(locator_controllers_, peer->locator);
  }
}

void Server::deliver(const std::shared_ptr<WaitingPeer>& peer, PairResult result) {
  if (peer->result) return;
  peer->result = std::move(result);
  peer->ready->Fire();
}

void Server::sweepExpired(int64_t now) {
  std::vector<std::shared_ptr<WaitingPeer>> expired;
  for (const auto& [handle, peer] : waiting_) {
    if (peer->expires_at <= now) expired.push_back(peer);
  }
  for (const auto& peer : expired) {
    removeWaiting(peer);
    peer->conn->CloseSoon();
    deliver(peer, PairResult{nullptr, nullptr, ErrRegistrationExpired});
  }
}

base::Result<Server::Registered> Server::registerPeer(std::shared_ptr<Conn> conn,
                                                      const std::string& mode,
                                                      const std::string& role,
                                                      const std::string& handle,
                                                      const std::string& locator, int64_t expiry,
                                                      base::Bytes acknowledgement) {
  std::lock_guard lock(mu_);
  if (draining_) return base::Fail(ErrRelayDraining);
  const int64_t now = clock_->Now();
  sweepExpired(now);
  auto pair = [&](const std::shared_ptr<WaitingPeer>& peer) {
    removeWaiting(peer);
    auto end = Event::Create(io_.get_executor());
    deliver(peer, PairResult{conn, end, std::nullopt});
    return Registered{nullptr, peer->conn, end};
  };
  auto replace = [&](const std::shared_ptr<WaitingPeer>& peer) {
    removeWaiting(peer);
    peer->conn->CloseSoon();
    deliver(peer, PairResult{nullptr, nullptr, ErrRegistrationReplaced});
  };
  auto find = [](std::map<std::string, std::shared_ptr<WaitingPeer>>& table,
                 const std::string& key) -> std::shared_ptr<WaitingPeer> {
    auto it = table.find(key);
    return it == table.end() ? nullptr : it->second;
  };
  const bool controller = role == kRoleController;
  if (controller && !locator.empty()) {
    if (find(waiting_, handle)) return base::Fail(ErrRouteAlreadyRegistered);
    if (find(locator_controllers_, locator)) return base::Fail(ErrLocatorUnavailable);
    if (auto endpoint = find(locators_, locator)) return pair(endpoint);
  }
  if (!controller && !locator.empty()) {
    if (auto waiting_controller = find(locator_controllers_, locator)) {
      return pair(waiting_controller);
    }
    if (auto endpoint = find(locators_, locator)) {
      if (endpoint->mode != mode || endpoint->handle != handle) {
        return base::Fail(ErrLocatorUnavailable);
      }
      replace(endpoint);
    }
  }
  if (!controller && locator.empty()) {
    auto same = find(waiting_, handle);
    if (same && same->mode == mode && same->role == kRoleEndpoint && same->locator.empty()) {
      replace(same);
    }
  }
  if (auto other = find(waiting_, handle)) {
    if (other->mode == mode && other->role != role) return pair(other);
    return base::Fail(ErrRouteAlreadyRegistered);
  }
  if (static_cast<int64_t>(waiting_.size()) >= config_.MaxWaitingSessions) {
    return base::Fail(ErrRelayCapacityReached);
  }
  const int64_t expires_at = expiry != 0 ? expiry : now + Ns(config_.RegistrationTTL);
  if (expires_at <= now) return base::Fail(ErrRegistrationExpired);
  auto peer = std::make_shared<WaitingPeer>();
  peer->conn = conn;
  peer->mode = mode;
  peer->role = role;
  peer->handle = handle;
  peer->locator = locator;
  peer->expires_at = expires_at;
  peer->acknowledgement = std::move(acknowledgement);
  peer->ready = Event::Create(io_.get_executor());
  waiting_[handle] = peer;
  if (!locator.empty()) (controller ? locator_controllers_ : locators_)[locator] = peer;
  return Registered{peer, nullptr, nullptr};
}

awaitable<base::Result<Server::PairResult>> Server::waitForPair(std::shared_ptr<WaitingPeer> peer) {
  Alarm expiry(clock_, [ready = peer->ready] { ready->Fire(); });
  expiry.Arm(peer->expires_at);
  co_await peer->ready->Wait();
  std::lock_guard lock(mu_);
  if (peer->result) {
    if (peer->result->err) co_return base::Fail(*peer->result->err);
    co_return *peer->result;
  }
  removeWaiting(peer);
  if (expiry.Expired()) co_return base::Fail(ErrRegistrationExpired);
  co_return base::Fail(ErrConnClosed);
}

base::Result<Server::TakenEndpoint> Server::takeEndpoint(const std::string& handle,
                                                         const std::string& mode) {
  std::lock_guard lock(mu_);
  if (draining_) return base::Fail(ErrRelayDraining);
  sweepExpired(clock_->Now());
  auto it = waiting_.find(handle);
  if (it == waiting_.end() || it->second->role != kRoleEndpoint || it->second->mode != mode) {
    return base::Fail(ErrEndpointUnavailable);
  }
  std::shared_ptr<WaitingPeer> peer = it->second;
  removeWaiting(peer);
  auto end = Event::Create(io_.get_executor());
  deliver(peer, PairResult{nullptr, end, std::nullopt});
  return TakenEndpoint{peer->conn, end, peer->acknowledgement};
}

awaitable<bool> Server::authorizeLocatorRegistration(const std::string& role,
                                                     const std::string& locator,
                                                     const base::Bytes& proof) {
  if (!validLocator(locator)) co_return false;
  if (publicLocatorMode(config_)) co_return true;
  if (!config_.IdentityRegistry || proof.empty()) co_return false;
  cspidentity::SignedLookup lookup;
  if (!cspwire::UnmarshalExact(proof, lookup)) co_return false;
  const std::string_view action =
      role == kRoleEndpoint ? "rendezvous_endpoint" : "rendezvous_controller";
  if (lookup.Challenge.Action != action) co_return false;
  auto registry = config_.IdentityRegistry;
  auto wall = wall_clock_;
  auto binding = co_await Blocking<base::Result<cspidentity::Binding>>(
      [registry, wall, lookup] { return registry->LookupWithProof(lookup, wall()); });
  if (!binding || !binding->Equal(lookup.Target)) co_return false;
  auto binding_locator = cspidentity::BindingLocator(*binding);
  co_return binding_locator&& locator == "sha256:" + *binding_locator;
}

// ---- forwarding --------------------------------------------------------------------------------

namespace {

awaitable<void> CopyRaw(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to, int64_t idle) {
  base::Bytes buffer(kRawCopyBuffer);
  for (;;) {
    from->SetReadDeadline(from->Now() + idle);
    auto n = co_await from->ReadSome(buffer);
    if (!n) {
      to->CloseWrite();
      co_return;
    }
    to->SetWriteDeadline(to->Now() + idle);
    if (!co_await to->Write(base::ByteSpan(buffer).first(*n))) co_return;
    to->SetWriteDeadline(0);
  }
}

awaitable<void> CopyFrames(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to, int64_t idle,
                           int64_t max_frame, std::function<void()> close_both) {
  base::Bytes payload;
  uint8_t prefix[kFrameLengthSize];
  for (;;) {
    from->SetReadDeadline(from->Now() + idle);
    if (!co_await from->ReadFull(prefix)) break;
    const uint32_t length = FrameLength(prefix);
    if (length > max_frame) break;
    if (length == 0) continue;  // a keepalive only restarts this direction's idle time
    payload.resize(length);
    if (!co_await from->ReadFull(payload)) break;
    to->SetWriteDeadline(to->Now() + idle);
    if (!co_await to->Write(prefix, payload)) break;
    to->SetWriteDeadline(0);
  }
  close_both();
}

}  // namespace

awaitable<void> Server::proxyRaw(std::shared_ptr<Conn> controller, std::shared_ptr<Conn> endpoint,
                                 base::Bytes replay) {
  if (!replay.empty()) {
    endpoint->SetWriteDeadline(endpoint->Now() + Ns(config_.HandshakeTimeout));
    const bool written = static_cast<bool>(co_await endpoint->Write(replay));
    endpoint->SetWriteDeadline(0);
    if (!written) {
      endpoint->Close();
      co_return;
    }
  }
  // Bytes the controller sent behind its ClientHello may sit in its buffer already; reading
  // through the connection passes them on before anything read later.
  const int64_t idle = Ns(config_.IdleTimeout);
  co_await (CopyRaw(controller, endpoint, idle) && CopyRaw(endpoint, controller, idle));
  endpoint->Close();
}

awaitable<void> Server::proxyFrames(std::shared_ptr<Conn> self, std::shared_ptr<Conn> peer,
                                    bool self_is_controller) {
  std::shared_ptr<Conn> controller = self_is_controller ? self : peer;
  std::shared_ptr<Conn> endpoint = self_is_controller ? peer : self;
  auto closed = std::make_shared<bool>(false);
  std::function<void()> close_both = [controller, endpoint, closed] {
    if (*closed) return;
    *closed = true;
    controller->Close();
    endpoint->Close();
  };
  const int64_t idle = Ns(config_.IdleTimeout);
  co_await (CopyFrames(controller, endpoint, idle, config_.MaxFrameBytes, close_both) &&
            CopyFrames(endpoint, controller, idle, config_.MaxFrameBytes, close_both));
  close_both();
}

// ---- identity service --------------------------------------------------------------------------

awaitable<void> Server::ServeIdentity(std::shared_ptr<Conn> conn) {
  const int64_t start = clock_->Now();
  cspidentity::ServiceResponse response;
  response.Domain = std::string(kIdentityResponseDomain);
  response.Version = 1;
  response.Status = "unavailable";

  if (config_.IdentityRegistry || config_.JoinIdentityRegistry) {
    uint8_t prefix[kFrameLengthSize];
    std::optional<cspidentity::ServiceRequest> request;
    if (co_await conn->ReadFull(prefix)) {
      const uint32_t length = FrameLength(prefix);
      if (length >= 1 && length <= kMaxIdentityRequest) {
        base::SecureBytes body(length);
        cspidentity::ServiceRequest decoded;
        if (co_await conn->ReadFull(body) && cspwire::UnmarshalExact(body, decoded) &&
            decoded.Domain == kIdentityRequestDomain && decoded.Version == 1) {
          request = std::move(decoded);
        }
      }
    }
    if (request) {
      auto identity = config_.IdentityRegistry;
      auto join = config_.JoinIdentityRegistry;
      auto wall = wall_clock_;
      const auto retention = config_.IdentityRetention;
      response = co_await Blocking<cspidentity::ServiceResponse>(
          [identity, join, wall, retention, request = std::move(*request),
           response]() mutable -> cspidentity::ServiceResponse {
            const auto& r = request;
            const bool no_challenge_args =
                r.Realm.text().empty() && r.Action.empty() && r.PublicID.value() == 0;
            const continuous::WallTime now = wall();
            if (r.Operation == "commit" && identity && r.Claim && !r.Lookup &&
                r.JoinLookup.empty() && no_challenge_args) {
              if (auto b = identity->Commit(*r.Claim, now, retention)) response.Binding = *b;
            } else if (r.Operation == "lookup" && identity && r.Lookup && !r.Claim &&
                       r.JoinLookup.empty() && no_challenge_args) {
              if (auto b = identity->LookupWithProof(*r.Lookup, now)) response.Binding = *b;
            } else if (r.Operation == "challenge" && identity && !r.Claim && !r.Lookup &&
                       r.JoinLookup.empty()) {
              if (auto c = identity->Challenge(r.Realm, r.Action, r.PublicID, now)) {
                response.Challenge = *c;
              }
            } else if (r.Operation == "join_lookup" && join && !r.Claim && !r.Lookup &&
                       no_challenge_args && !r.JoinLookup.empty() &&
                       r.JoinLookup.size() <= kMaxJoinLookup) {
              auto answer = join->Resolve(r.JoinLookup, now);
              if (answer && !answer->empty() && answer->size() <= kMaxJoinLookup) {
                response.JoinLookup = cspwire::ByteString(*answer);
              }
            }
            if (response.Binding || response.Challenge || !response.JoinLookup.IsNull()) {
              response.Status = "ok";
            }
            return response;
          });
    }
  }

  base::Result<std::chrono::nanoseconds> wait;
  {
    std::lock_guard lock(identity_random_mu_);
    wait =
        IdentityResponseTime(std::chrono::nanoseconds(clock_->Now() - start),
                             config_.IdentityResponseDelay, config_.IdentityResponseBucket,
                             config_.IdentityResponseJitter, config_.IdentityResponseRandom.get());
  }
  if (!wait) co_return;
  auto due = Event::Create(io_.get_executor());
  Alarm alarm(clock_, [due] { due->Fire(); });
  alarm.Arm(start + wait->count());
  co_await (due->Wait() || done_->Wait());
  if (done_->Fired() || !alarm.Expired()) co_return;

  auto encoded = cspwire::MarshalExact(response);
  if (!encoded || encoded->empty() || encoded->size() > kIdentityBlock) co_return;
  base::SecureBytes block(kIdentityBlock);
  std::copy(encoded->begin(), encoded->end(), block.begin());
  base::Wipe(*encoded);
  if (!base::SystemRandom().Fill(base::MutableByteSpan(block).subspan(encoded->size()))) {
    co_return;
  }
  uint8_t length[kFrameLengthSize];
  PutFrameLength(static_cast<uint32_t>(encoded->size()), length);
  (void)co_await conn->Write(length, block);
}

// ---- resolve -----------------------------------------------------------------------------------

awaitable<void> Server::ServeResolve(std::shared_ptr<Conn> conn, std::string locator) {
  std::string reply(kReplyLocatorUnavailable);
  if (publicLocatorMode(config_) && validLocator(locator)) {
    std::lock_guard lock(mu_);
    sweepExpired(clock_->Now());
    auto it = locators_.find(locator);
    if (it != locators_.end() && it->second->mode == kModeFrame &&
        it->second->role == kRoleEndpoint) {
      const std::string handle =
          locator.starts_with("public:") ? std::string(kOpaqueResolveHandle) : it->second->handle;
      reply = "OK " + handle + "\n";
    }
  }
  (void)co_await conn->Write(base::AsBytes(reply));
}

// ---- control connections -----------------------------------------------------------------------

awaitable<std::shared_ptr<Conn>> Server::dialControlProxy() {
  const std::string& address = config_.ControlProxyAddress;
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) co_return nullptr;
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  tcp::resolver resolver(io_);
  tcp::socket socket(io_);
  Alarm limit(clock_, [&resolver, &socket] {
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  limit.Arm(clock_->Now() + Ns(config_.HandshakeTimeout));
  auto [rec, endpoints] = co_await resolver.async_resolve(host, address.substr(colon + 1),
                                                          asio::as_tuple(use_awaitable));
  if (rec || limit.Expired()) co_return nullptr;
  auto [cec, ignored] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(use_awaitable));
  if (cec || limit.Expired()) co_return nullptr;
  limit.Disarm();
  co_return std::make_shared<Conn>(std::move(socket), clock_);
}

awaitable<void> Server::ServeControl(std::shared_ptr<Conn> conn,
                                     std::shared_ptr<AdmissionSlot> slot, base::Bytes records) {
  if (control_connections_.fetch_add(1) >= config_.MaxControlConnections) {
    control_connections_.fetch_sub(1);
    co_return;
  }
  struct Release {
    std::atomic<int64_t>& count;
    ~Release() { count.fetch_sub(1); }
  } release{control_connections_};
  slot->Release();
  conn->SetReadDeadline(0);
  // The connection now replays what dispatch read, then whatever follows.
  conn->Unread(records);
  if (config_.ControlHandler) {
    (void)co_await config_.ControlHandler->HandleConnection(base::Context::Background(), conn);
    co_return;
  }
  if (config_.ControlProxyAddress.empty()) co_return;
  std::shared_ptr<Conn> upstream = co_await dialControlProxy();
  if (!upstream) co_return;
  auto to_upstream = [](std::shared_ptr<Conn> from, std::shared_ptr<Conn> to) -> awaitable<void> {
    base::Bytes buffer(kRawCopyBuffer);
    bool failed = false;
    for (;;) {
      auto n = co_await from->ReadSome(buffer);
      if (!n) {
        failed = !base::Is(n.error(), base::ErrEOF);
        break;
      }
      if (!co_await to->Write(base::ByteSpan(buffer).first(*n))) {
        failed = true;
        break;
      }
    }
    if (failed) {
      to->Close();
    } else {
      to->CloseWrite();
    }
  };
  auto from_upstream = [](std::shared_ptr<Conn> from, std::shared_ptr<Conn> to) -> awaitable<void> {
    base::Bytes buffer(kRawCopyBuffer);
    for (;;) {
      auto n = co_await from->ReadSome(buffer);
      if (!n || !co_await to->Write(base::ByteSpan(buffer).first(*n))) break;
    }
    to->Close();
    from->Close();
  };
  co_await (to_upstream(conn, upstream) && from_upstream(upstream, conn));
  upstream->Close();
}

// ---- relay v2 ------------------------------------------------------------------------------

namespace {

struct RelayV2Object {
  base::SecureBytes bare;
  base::Bytes framed;
};

awaitable<base::Result<RelayV2Object>> readRelayV2Object(std::shared_ptr<Conn> conn,
                                                         size_t maximum) {
  uint8_t prefix[kFrameLengthSize];
  if (!co_await conn->ReadFullBuffered(prefix)) co_return base::Fail(ErrRelayV2ObjectUnavailable);
  const uint32_t length = FrameLength(prefix);
  if (length == 0 || length > maximum) co_return base::Fail(ErrRelayV2ObjectLength);
  RelayV2Object object;
  object.bare.resize(length);
  if (!co_await conn->ReadFullBuffered(object.bare)) {
    co_return base::Fail(ErrRelayV2ObjectUnavailable);
  }
  object.framed = framedObject(object.bare);
  co_return object;
}

struct RelayV2Possession {
  base::SecretArray<64> signature;
  std::array<uint8_t, 32> challenge{};
};

awaitable<base::Result<RelayV2Possession>> relayV2Possession(std::shared_ptr<Conn> conn) {
  RelayV2Possession p;
  if (!base::SystemRandom().Fill(p.challenge)) co_return base::Fail(ErrRelayV2Challenge);
  const std::string line = "CHALLENGE " + base::Base64UrlEncode(p.challenge) + "\n";
  if (!co_await conn->Write(base::AsBytes(line))) co_return base::Fail(ErrRelayV2Challenge);
  if (!co_await conn->ReadFullBuffered(p.signature.span()) || conn->Buffered() > 0) {
    base::Wipe(p.challenge);
    co_return base::Fail(ErrRelayV2Possession);
  }
  co_return p;
}

bool Equal32(base::ByteSpan got, base::ByteSpan want) {
  return got.size() == 32 && want.size() == 32 && base::ConstantTimeEqual(got, want);
}

uint64_t UnixMS(continuous::WallTime t) { return continuous::UsableUnixMS(t).value_or(0); }

// Fires a pair's end signal on every way out of the side that forwards, so the waiting side's
// handler ends with it.
struct FireOnExit {
  std::shared_ptr<Event> end;
  ~FireOnExit() {
    if (end) end->Fire();
  }
};

}  // namespace

int64_t Server::localExpiry(uint64_t expires_ms, uint64_t now_ms) const {
  const int64_t now = clock_->Now();
  if (expires_ms <= now_ms) return now;
  const uint64_t left_ms = expires_ms - now_ms;
  constexpr uint64_t kMaxLeftMS = uint64_t{1} << 40;  // beyond any route's life
  return now + static_cast<int64_t>(std::min(left_ms, kMaxLeftMS)) * 1000000;
}

void Server::releaseProofSlot() {
  --proof_executions_;
  if (!proof_waiters_.empty()) {
    std::shared_ptr<Event> next = std::move(proof_waiters_.front());
    proof_waiters_.pop_front();
    next->Fire();
  }
}

awaitable<base::Status> Server::verifyRelayAdmission(int64_t deadline,
                                                     std::function<base::Status()> call) {
  const auto refused = [] { return base::Fail("proof execution unavailable"); };
  if (clock_->Now() >= deadline) {
    rejected_proof_capacity_.fetch_add(1);
    co_return refused();
  }
  while (proof_executions_ >= kProofExecutionSlots) {
    if (done_->Fired()) co_return refused();
    auto wake = Event::Create(io_.get_executor());
    proof_waiters_.push_back(wake);
    Alarm alarm(clock_, [wake] { wake->Fire(); });
    alarm.Arm(deadline);
    proof_slot_waiters_.fetch_add(1);
    co_await (wake->Wait() || done_->Wait());
    proof_slot_waiters_.fetch_sub(1);
    std::erase(proof_waiters_, wake);
    if (done_->Fired()) co_return refused();
    if (alarm.Expired() && proof_executions_ >= kProofExecutionSlots) {
      rejected_proof_capacity_.fetch_add(1);
      co_return refused();
    }
  }
  ++proof_executions_;
  if (clock_->Now() >= deadline || closed_) {
    releaseProofSlot();
    co_return refused();
  }
  // The call is not cut off at the deadline; its slot comes back when it returns.
  base::Status result = co_await BlockingOn<base::Status>(*proof_pool_, std::move(call));
  releaseProofSlot();
  co_return result;
}

awaitable<base::Status> Server::handleRelayV2(std::shared_ptr<Conn> conn, std::string line,
                                              int64_t accepted_at,
                                              std::shared_ptr<AdmissionSlot> slot) {
  if (!config_.RegistryV2Authority) co_return base::Fail(ErrRelayV2Unavailable);
  const std::vector<std::string_view> f = SplitFields(line);
  if (f.size() != 4 || f[0] != "TW-RELAY/2") co_return base::Fail(ErrRelayV2Registration);
  const int64_t proof_deadline = accepted_at + Ns(config_.HandshakeTimeout);
  const std::string role(f[2]), route(f[3]);
  if (f[1] == kModeFrame) {
    co_return co_await handleInitialRelayV2(conn, line, role, route, proof_deadline, slot);
  }
  if (f[1] == "post-join") {
    co_return co_await handlePostJoinRelayV2(conn, line, role, route, proof_deadline, slot);
  }
  co_return base::Fail(ErrRelayV2Registration);
}

awaitable<base::Status> Server::handleInitialRelayV2(std::shared_ptr<Conn> conn,
                                                     const std::string& line,
                                                     const std::string& role,
                                                     const std::string& route_field,
                                                     int64_t proof_deadline,
                                                     std::shared_ptr<AdmissionSlot> slot) {
  if (role != kRoleEndpoint && role != kRoleController) co_return base::Fail(ErrRelayV2Role);
  base::Result<std::array<uint8_t, 32>> route = decodeRelayV2Route(route_field);
  if (!route) co_return base::Fail(route.error());
  base::Result<RelayV2Object> proof = co_await readRelayV2Object(conn, kMaxRelayV2Proof);
  if (!proof) co_return base::Fail(proof.error());
  base::Result<RelayV2Object> ticket = co_await readRelayV2Object(conn, kMaxRelayV2Ticket);
  if (!ticket || conn->Buffered() > 0) co_return base::Fail(ErrRelayV2Framing);
  const std::array<uint8_t, 32> transcript =
      relayV2Transcript(line, {proof->framed, ticket->framed});
  base::Result<RelayV2Possession> possession = co_await relayV2Possession(conn);
  if (!possession) co_return base::Fail(possession.error());

  RelayV2Authority& authority = *config_.RegistryV2Authority;
  std::optional<AdmittedRelayRegistration> admitted;
  uint64_t now_ms = 0;
  base::Status verified = co_await verifyRelayAdmission(proof_deadline, [&]() -> base::Status {
    now_ms = UnixMS(wall_clock_());
    base::Result<AdmittedRelayRegistration> r = authority.AdmitRelayRegistration(
        proof->bare, ticket->bare, transcript, possession->challenge, possession->signature,
        now_ms);
    if (!r) return base::Fail(r.error());
    admitted = std::move(*r);
    return base::Ok();
  });
  if (!verified || !admitted) {
    const auto* stage =
        verified ? nullptr : base::As<cspregistryv2::nodeAuthorityFailure>(verified.error());
    if (stage && !stage->stage.empty()) {
      co_return base::Fail("Relay v2 registration unavailable (" + stage->stage + ")");
    }
    co_return base::Fail(ErrRelayV2Admission);
  }
  const cspregistryv2::RelayRegistrationTicketBody& body = admitted->body;
  if (body.Role != role || !Equal32(body.RouteHandle, *route)) {
    co_return base::Fail(ErrRelayV2RouteBinding);
  }
  if (admitted->expiresAtMS <= now_ms || admitted->expiresAtMS > continuous::kMaxUnixMS) {
    co_return base::Fail(ErrRelayV2Expiry);
  }
  slot->Release();
  base::Bytes product_acknowledgement;
  {
    std::lock_guard lock(mu_);
    product_acknowledgement = product_acknowledgement_;
  }
  base::Result<base::Bytes> ack =
      boundRelayV2Acknowledgement(product_acknowledgement, authority,
                                  kRelayV2FrameCompletionLabel, ticket->bare, transcript,
                                  possession->challenge);
  if (!ack) co_return base::Fail(ack.error());
  base::Result<std::string> handle = initialRelayV2PairHandle(body);
  if (!handle) co_return base::Fail(handle.error());
  base::Result<Registered> registered =
      registerPeer(conn, std::string(kModeFrameV2), role, *handle, "",
                   localExpiry(admitted->expiresAtMS, now_ms));
  if (!registered) co_return base::Fail(registered.error());
  FireOnExit fire{registered->waiting ? nullptr : registered->end};

  conn->SetReadDeadline(0);
  if (!co_await conn->Write(*ack)) {
    if (registered->waiting) {
      std::lock_guard lock(mu_);
      removeWaiting(registered->waiting);
    }
    co_return base::Fail(ErrRelayV2Acknowledgement);
  }
  if (registered->waiting) {
    base::Result<PairResult> paired = co_await waitForPair(registered->waiting);
    if (!paired) co_return base::Fail(paired.error());
    co_await paired->end->Wait();
    co_return base::Ok();
  }
  co_await proxyFrames(conn, registered->peer, role == kRoleController);
  co_return base::Ok();
}

awaitable<base::Status> Server::handlePostJoinRelayV2(std::shared_ptr<Conn> conn,
                                                      const std::string& line,
                                                      const std::string& role,
                                                      const std::string& route_field,
                                                      int64_t proof_deadline,
                                                      std::shared_ptr<AdmissionSlot> slot) {
  if (role != kRoleEndpoint && role != kRoleController) co_return base::Fail(ErrPostJoinRole);
  base::Result<std::array<uint8_t, 32>> route = decodeRelayV2Route(route_field);
  if (!route) co_return base::Fail(route.error());
  base::Result<RelayV2Object> object = co_await readRelayV2Object(conn, kMaxRelayV2PostJoinObject);
  if (!object || conn->Buffered() > 0) co_return base::Fail(ErrPostJoinFraming);
  base::Result<cspregistryv2::PostJoinRelayRegistration> registration =
      cspregistryv2::DecodePostJoinRelayRegistration(object->bare);
  if (!registration || registration->RequesterRole != role) {
    co_return base::Fail(ErrPostJoinRegistration);
  }
  const std::array<uint8_t, 32> transcript = relayV2Transcript(line, {object->framed});
  base::Result<RelayV2Possession> possession = co_await relayV2Possession(conn);
  if (!possession) co_return base::Fail(possession.error());

  RelayV2Authority& authority = *config_.RegistryV2Authority;
  std::optional<AdmittedPostJoinRegistration> admitted;
  uint64_t now_ms = 0;
  base::Status verified = co_await verifyRelayAdmission(proof_deadline, [&]() -> base::Status {
    now_ms = UnixMS(wall_clock_());
    base::Result<AdmittedPostJoinRegistration> r = authority.AdmitPostJoinRelayRegistration(
        registration->Proof, registration->Ticket, transcript, possession->challenge,
        possession->signature, now_ms);
    if (!r) return base::Fail(r.error());
    admitted = std::move(*r);
    return base::Ok();
  });
  if (!verified || !admitted) co_return base::Fail(ErrPostJoinAdmission);

  const cspregistryv2::PostJoinRelayTicketBody& body = admitted->body;
  const bool release_bound =
      body.RetryReleaseSHA256.empty()
          ? base::AllZero(registration->RetryReleaseSHA256) &&
                registration->RetryReleaseSHA256.size() == 32
          : Equal32(registration->RetryReleaseSHA256, body.RetryReleaseSHA256);
  if (body.RequesterRole != role || registration->RouteRole != body.RouteRole ||
      !Equal32(body.RouteHandle, *route) ||
      !Equal32(body.CapabilitySHA256, registration->CapabilitySHA256) || !release_bound) {
    co_return base::Fail(ErrPostJoinRouteBinding);
  }
  slot->Release();
  base::Bytes product_acknowledgement;
  {
    std::lock_guard lock(mu_);
    product_acknowledgement = product_acknowledgement_;
  }
  base::Result<base::Bytes> ack = boundRelayV2Acknowledgement(
      product_acknowledgement, authority, kRelayV2PostJoinCompletionLabel,
      registration->Ticket, transcript, possession->challenge);
  if (!ack) co_return base::Fail(ack.error());
  base::Result<std::string> handle = postJoinRelayV2PairHandle(body);
  if (!handle) co_return base::Fail(handle.error());

  if (role == kRoleEndpoint) {
    base::Result<base::Bytes> wire =
        postJoinRelayV2WaitingWire(admitted->routeExpiresAtMS, now_ms, *ack, body);
    if (!wire) co_return base::Fail(wire.error());
    base::Result<Registered> registered =
        registerPeer(conn, std::string(kModePostJoinV2), role, *handle, "",
                     localExpiry(admitted->routeExpiresAtMS, now_ms), *ack);
    if (!registered) co_return base::Fail(registered.error());
    if (!registered->waiting) {
      // Only controllers pair with a waiting endpoint; nothing waits for an endpoint.
      if (registered->end) registered->end->Fire();
      co_return base::Fail(ErrPostJoinWaitingAcknowledgement);
    }
    conn->SetReadDeadline(0);
    const bool written = static_cast<bool>(co_await conn->Write(*wire));
    base::Wipe(*wire);
    if (!written) {
      std::lock_guard lock(mu_);
      removeWaiting(registered->waiting);
      co_return base::Fail(ErrPostJoinWaitingAcknowledgement);
    }
    base::Result<PairResult> paired = co_await waitForPair(registered->waiting);
    if (!paired) co_return base::Fail(paired.error());
    co_await paired->end->Wait();
    co_return base::Ok();
  }

  base::Result<TakenEndpoint> taken = takeEndpoint(*handle, std::string(kModePostJoinV2));
  if (!taken) co_return base::Fail(taken.error());
  FireOnExit fire{taken->end};
  conn->SetReadDeadline(0);
  taken->conn->SetReadDeadline(0);
  bool acknowledged = !taken->acknowledgement.empty();
  if (acknowledged) acknowledged = static_cast<bool>(co_await taken->conn->Write(taken->acknowledgement));
  if (acknowledged) acknowledged = static_cast<bool>(co_await conn->Write(*ack));
  base::Wipe(taken->acknowledgement);
  if (!acknowledged) {
    taken->conn->Close();
    co_return base::Fail(ErrPostJoinPairedAcknowledgement);
  }
  co_await proxyFrames(conn, taken->conn, true);
  co_return base::Ok();
}

}  // namespace internetrelay
