#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstring>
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

// What one read may take in: the frames of a sender that writes them back to back go on in one
// write, so the peer is woken once for them rather than once a frame. A frame larger than this
// is read into a buffer of its own.
constexpr size_t kFrameBatch = 262144;

uint32_t LengthAt(const uint8_t* p) {
  uint8_t prefix[relaywire::kFrameLengthSize];
  std::memcpy(prefix, p, sizeof prefix);
  return relaywire::FrameLength(prefix);
}

// Forwards only whole frames, as they came and without keepalives, so the peer sees what a
// frame-by-frame copy would give it even when the sender stops inside a frame or sends one over
// the limit: everything before that frame, then the end. Each frame is read within the idle time
// counted from the moment the frame before it was handed on.
awaitable<void> CopyFrames(std::shared_ptr<Conn> from, std::shared_ptr<Conn> to, int64_t idle,
                           int64_t max_frame, std::function<void()> close_both) {
  base::Bytes batch(kFrameBatch);
  base::Bytes large;
  size_t end = 0;  // batch[0, end) arrived and is not yet handed on
  auto write = [&](base::ByteSpan first, base::ByteSpan second) -> awaitable<bool> {
    to->SetWriteDeadline(to->Now() + idle);
    const bool written = static_cast<bool>(co_await to->Write(first, second));
    to->SetWriteDeadline(0);
    co_return written;
  };
  from->SetReadDeadline(from->Now() + idle);
  for (;;) {
    // The whole frames in the batch, written in runs between the keepalives.
    size_t run = 0, pos = 0;
    bool over_limit = false;
    while (end - pos >= relaywire::kFrameLengthSize) {
      const uint32_t length = LengthAt(batch.data() + pos);
      if (length > max_frame) {
        over_limit = true;
        break;
      }
      if (end - pos - relaywire::kFrameLengthSize < length) break;
      if (length == 0 && pos > run) {
        if (!co_await write(base::ByteSpan(batch).subspan(run, pos - run), {})) {
          close_both();
          co_return;
        }
      }
      pos += relaywire::kFrameLengthSize + length;
      if (length == 0) run = pos;  // a keepalive only restarts this direction's idle time
    }
    if (pos > run && !co_await write(base::ByteSpan(batch).subspan(run, pos - run), {})) break;
    if (over_limit) break;
    if (pos > 0) {
      std::memmove(batch.data(), batch.data() + pos, end - pos);
      end -= pos;
      from->SetReadDeadline(from->Now() + idle);
    }
    if (end >= relaywire::kFrameLengthSize) {
      uint8_t prefix[relaywire::kFrameLengthSize];
      std::memcpy(prefix, batch.data(), sizeof prefix);
      const uint32_t length = relaywire::FrameLength(prefix);
      if (sizeof prefix + size_t{length} > batch.size()) {
        large.resize(length);
        const size_t have = end - relaywire::kFrameLengthSize;
        std::memcpy(large.data(), batch.data() + relaywire::kFrameLengthSize, have);
        end = 0;
        if (!co_await from->ReadFull(base::MutableByteSpan(large).subspan(have))) break;
        if (!co_await write(prefix, large)) break;
        from->SetReadDeadline(from->Now() + idle);
        continue;
      }
    }
    auto n = co_await from->ReadSome(base::MutableByteSpan(batch).subspan(end));
    if (!n) break;
    end += *n;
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
