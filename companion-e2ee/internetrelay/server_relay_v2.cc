#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/random.h"
#include "companion-e2ee/internal/relaywire/frame.h"
#include "companion-e2ee/internal/relaywire/relay_v2.h"
#include "companion-e2ee/internal/relaywire/wire.h"
#include "companion-e2ee/internetrelay/relay_v2.h"
#include "companion-e2ee/internetrelay/server_internal.h"

// The relay v2 steps that both kinds of registration take, and the choice between the kinds.

namespace internetrelay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

awaitable<base::Result<RelayV2Object>> readRelayV2Object(std::shared_ptr<Conn> conn,
                                                         size_t maximum) {
  uint8_t prefix[relaywire::kFrameLengthSize];
  if (!co_await conn->ReadFullBuffered(prefix)) co_return base::Fail(ErrRelayV2ObjectUnavailable);
  const uint32_t length = relaywire::FrameLength(prefix);
  if (length == 0 || length > maximum) co_return base::Fail(ErrRelayV2ObjectLength);
  RelayV2Object object;
  object.bare.resize(length);
  if (!co_await conn->ReadFullBuffered(object.bare)) {
    co_return base::Fail(ErrRelayV2ObjectUnavailable);
  }
  object.framed = relaywire::framedObject(object.bare);
  co_return object;
}

awaitable<base::Result<RelayV2Possession>> relayV2Possession(std::shared_ptr<Conn> conn) {
  RelayV2Possession p;
  if (!base::SystemRandom().Fill(p.challenge)) co_return base::Fail(ErrRelayV2Challenge);
  const std::string line = relaywire::challengeLine(p.challenge);
  if (!co_await conn->Write(base::AsBytes(line))) co_return base::Fail(ErrRelayV2Challenge);
  if (!co_await conn->ReadFullBuffered(p.signature.span()) || conn->Buffered() > 0) {
    base::Wipe(p.challenge);
    co_return base::Fail(ErrRelayV2Possession);
  }
  co_return p;
}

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
    auto wake = Event::Create(executor());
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
  base::Status result = co_await proof_pool_->Run(std::move(call));
  releaseProofSlot();
  co_return result;
}

awaitable<base::Status> Server::handleRelayV2(std::shared_ptr<Conn> conn, std::string line,
                                              int64_t accepted_at,
                                              std::shared_ptr<AdmissionSlot> slot) {
  if (!config_.RegistryV2Authority) co_return base::Fail(ErrRelayV2Unavailable);
  const std::vector<std::string_view> f = relaywire::SplitFields(line);
  if (f.size() != 4 || f[0] != relaywire::kRelayV2) co_return base::Fail(ErrRelayV2Registration);
  const int64_t proof_deadline = accepted_at + Ns(config_.HandshakeTimeout);
  const std::string role(f[2]), route(f[3]);
  if (f[1] == relaywire::kKindFrame) {
    co_return co_await handleInitialRelayV2(conn, line, role, route, proof_deadline, slot);
  }
  if (f[1] == relaywire::kKindPostJoin) {
    co_return co_await handlePostJoinRelayV2(conn, line, role, route, proof_deadline, slot);
  }
  co_return base::Fail(ErrRelayV2Registration);
}

}  // namespace internetrelay
