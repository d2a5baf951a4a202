#include <chrono>
#include <utility>

#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_reply.h"

namespace twlink {
namespace {

constexpr std::chrono::seconds kConfirmationLifetime{120};

struct resumeCodeReply {
  std::string state;
  std::string confirmation_code;
  std::string expires_at;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &resumeCodeReply::state),
      jsonrecord::Member("confirmation_code", &resumeCodeReply::confirmation_code),
      jsonrecord::Member("expires_at", &resumeCodeReply::expires_at),
  };
};

}  // namespace

continuous::WallTime agentBroker::wallNow() {
  return settings_.wall ? settings_.wall->Now() : continuous::SystemWallClock().Now();
}

base::RandomSource& agentBroker::random() {
  return settings_.random != nullptr ? *settings_.random : base::SystemRandom();
}

void agentBroker::expireLocked(continuous::WallTime now) {
  if (direct_ && direct_->expires <= now) {
    direct_->offerResult({.err = "expired"});
    direct_.reset();
  }
  for (auto it = confirmations_.begin(); it != confirmations_.end();) {
    if (it->second.expires > now) {
      ++it;
      continue;
    }
    if (it->second.waiter) it->second.waiter->offerResult({.err = "expired"});
    it = confirmations_.erase(it);
  }
  std::erase_if(continuations_, [&](const auto& entry) { return entry.second->expires <= now; });
}

void agentBroker::dropConfirmationsLocked(std::string_view session, std::string_view why) {
  std::erase_if(confirmations_, [&](const auto& entry) {
    if (entry.second.activeID != session) return false;
    if (entry.second.waiter) entry.second.waiter->offerResult({.err = std::string(why)});
    return true;
  });
}

bool agentBroker::holdsLocked(const agentClaim* claim, const std::string& session) {
  auto held = claimed_.find(session);
  return held != claimed_.end() && held->second.get() == claim &&
         !continuationActive_.contains(session);
}

std::vector<std::shared_ptr<OwnerSession>> agentBroker::preparedSessionsLocked(
    continuous::WallTime now) {
  std::vector<std::shared_ptr<OwnerSession>> prepared;
  for (const auto& [id, session] : sessions_) {
    if (claimed_.contains(id) || continuationActive_.contains(id)) continue;
    if (guiSessionRemaining(session.get(), now) <= std::chrono::nanoseconds{}) continue;
    prepared.push_back(session);
  }
  return prepared;
}

base::Result<agentConfirmation> agentBroker::issueConfirmation(continuous::WallTime now) {
  std::lock_guard lock(mu_);
  expireLocked(now);
  std::vector<std::shared_ptr<OwnerSession>> prepared = preparedSessionsLocked(now);
  if (prepared.size() > 1) return base::Fail("multiple prepared sessions");
  if (prepared.empty()) return base::Fail("no prepared session");
  const std::shared_ptr<OwnerSession>& session = prepared.front();
  const guiSessionFields fields = session->Fields();
  dropConfirmationsLocked(fields.ID, "superseded");

  base::Result<std::string> code = confirmationCode(random());
  if (!code) return base::Fail("confirmation code unavailable");
  const std::chrono::nanoseconds remaining = guiSessionRemaining(session.get(), now);
  if (remaining <= std::chrono::nanoseconds{}) return base::Fail("prepared session expired");

  // Asking for a code means the person hands this session over: a pending direct request
  // would otherwise take the next connection instead.
  if (direct_) {
    direct_->offerResult({.err = "fallback requested"});
    direct_.reset();
  }
  if (directProbe_) {
    directProbe_->offerResult({.err = "fallback requested"});
    directProbe_.reset();
    directSession_.clear();
  }
  agentConfirmation confirmation{
      .code = *code,
      .instance = settings_.instance,
      .activeID = fields.ID,
      .authenticatedSessionID = fields.SessionID,
      .expires = now + std::min<std::chrono::nanoseconds>(kConfirmationLifetime, remaining)};
  confirmations_[*code] = confirmation;
  return confirmation;
}

agentBroker::AfterDelivery agentBroker::handleResumeCode(const agentIPCRequest&,
                                                         base::Writer& out) {
  base::Result<agentConfirmation> confirmation = issueConfirmation(wallNow());
  if (!confirmation) {
    writeRejected(out, "unavailable", confirmation.error().Message());
    return {};
  }
  writeAgentJSON(out, resumeCodeReply{.state = "confirmation_available",
                                      .confirmation_code = confirmation->code,
                                      .expires_at = agentTime(confirmation->expires)});
  return {};
}

}  // namespace twlink
