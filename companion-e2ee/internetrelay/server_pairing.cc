#include <boost/asio/experimental/awaitable_operators.hpp>
#include <vector>

#include "companion-e2ee/internal/relaywire/frame.h"
#include "companion-e2ee/internal/relaywire/wire.h"
#include "companion-e2ee/internetrelay/server_internal.h"

// The tables registrations wait in, pairing, and the frame forwarding of paired sides.

namespace internetrelay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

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
    auto end = Event::Create(executor());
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
  const bool controller = role == relaywire::kRoleController;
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
    if (same && same->mode == mode && same->role == relaywire::kRoleEndpoint &&
        same->locator.empty()) {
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
  peer->ready = Event::Create(executor());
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
  if (it == waiting_.end() || it->second->role != relaywire::kRoleEndpoint ||
      it->second->mode != mode) {
    return base::Fail(ErrEndpointUnavailable);
  }
  std::shared_ptr<WaitingPeer> peer = it->second;
  removeWaiting(peer);
  auto end = Event::Create(executor());
  deliver(peer, PairResult{nullptr, end, std::nullopt});
  return TakenEndpoint{peer->conn, end, peer->acknowledgement};
}

// ---- forwarding --------------------------------------------------------------------------------

namespace {

awaitable<void> CopyFrames(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to, int64_t idle,
                           int64_t max_frame, std::function<void()> close_both) {
  base::Bytes payload;
  uint8_t prefix[relaywire::kFrameLengthSize];
  for (;;) {
    from->SetReadDeadline(from->Now() + idle);
    if (!co_await from->ReadFull(prefix)) break;
    const uint32_t length = relaywire::FrameLength(prefix);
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

}  // namespace internetrelay
