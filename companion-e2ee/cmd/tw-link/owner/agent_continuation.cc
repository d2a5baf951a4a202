#include <chrono>
#include <utility>

#include "base/bytes.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_ipc_reply.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "companion-e2ee/cmd/tw-link/owner/terminal_delivery.h"

namespace twlink {
namespace {

constexpr size_t kMaxBatch = 32;
constexpr size_t kMaxPresentedToken = 128;
constexpr size_t kMaxBatchBytes = 0xC000;

struct waitingReply {
  std::string state = "waiting_for_human";
  std::string expires_at;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &waitingReply::state),
      jsonrecord::Member("expires_at", &waitingReply::expires_at),
  };
};

struct continuationConnected {
  std::string state = "connected";
  std::string channel = "local_continuation";
  std::string endpoint;
  std::string transport;
  std::string expires_at;
  std::string target_ref;
  std::string continuation_expires_at;
  jsonrecord::Verbatim local_fast_start;
  std::string continuation_token;
  jsonrecord::Verbatim discovery;
  jsonrecord::Verbatim context_delta;
  std::string bootstrap_state;
  static constexpr auto kOmit = jsonrecord::kOmitEmpty;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("state", &continuationConnected::state),
      jsonrecord::Member("channel", &continuationConnected::channel),
      jsonrecord::Member("endpoint", &continuationConnected::endpoint),
      jsonrecord::Member("transport", &continuationConnected::transport),
      jsonrecord::Member("expires_at", &continuationConnected::expires_at),
      jsonrecord::Member("target_ref", &continuationConnected::target_ref),
      jsonrecord::Member("continuation_expires_at",
                         &continuationConnected::continuation_expires_at),
      jsonrecord::Member("local_fast_start", &continuationConnected::local_fast_start),
      jsonrecord::Member("continuation_token", &continuationConnected::continuation_token, kOmit),
      jsonrecord::Member("discovery", &continuationConnected::discovery, kOmit),
      jsonrecord::Member("context_delta", &continuationConnected::context_delta, kOmit),
      jsonrecord::Member("bootstrap_state", &continuationConnected::bootstrap_state, kOmit),
  };
};

bool SameDigest(const tokenDigest& a, const tokenDigest& b) {
  return base::ConstantTimeEqual(a, b);
}

}  // namespace

base::Result<bool> validateContinuationRequests(const std::vector<jsonrecord::Verbatim>& requests) {
  size_t total = 0;
  for (size_t i = 0; i < requests.size(); ++i) {
    const std::string& text = requests[i].text;
    total += text.size();
    if (text.empty() || total > kMaxBatchBytes ||
        !jsonrecord::ReadRaw(text, jsonrecord::Policy::kStrict)) {
      return base::Fail("bounded_json_required");
    }
    if (i + 1 < requests.size() && semanticAgentOperation(text) == "session_end") {
      return base::Fail("session_end_must_be_last");
    }
  }
  return !requests.empty() && semanticAgentOperation(requests.back().text) == "session_end";
}

void agentBroker::bindClaim(const std::shared_ptr<agentClaim>& claim,
                            const std::shared_ptr<OwnerSession>& session) {
  const continuous::WallTime now = wallNow();
  const std::string id = session->Fields().ID;
  {
    std::lock_guard lock(mu_);
    if (direct_ == claim) direct_.reset();
    if (directProbe_ == claim) {
      directProbe_.reset();
      directSession_.clear();
    }
    auto entry = sessions_.find(id);
    if (claimed_.contains(id) || entry == sessions_.end() || entry->second != session) {
      claim->offerResult({.err = "direct claim changed"});
      return;
    }
    const std::chrono::nanoseconds remaining = guiSessionRemaining(session.get(), now);
    if (remaining <= std::chrono::nanoseconds{}) {
      claim->offerResult({.err = "prepared session expired or time reference unavailable"});
      return;
    }
    claim->session = id;
    claim->targetRef = "t" + std::to_string(++nextCLITarget_);
    claimed_[id] = claim;
    claim->continuationExpires = std::min(claim->continuationExpires, now + remaining);
    continuations_[claim->continuationHash] =
        std::make_shared<agentContinuation>(agentContinuation{.session = id,
                                                              .targetRef = claim->targetRef,
                                                              .expires = claim->continuationExpires,
                                                              .owner = claim});
  }
  claim->offerResult({.session = session});
}

agentBroker::AfterDelivery agentBroker::handleContinue(const agentIPCRequest& request,
                                                       base::Writer& out) {
  const std::string& token = request.continuation_token;
  if (token.empty() || token.size() > kMaxPresentedToken || request.requests.size() > kMaxBatch) {
    writeRejected(out, "rejected", "invalid_continuation");
    return {};
  }
  base::Result<bool> ends_session = validateContinuationRequests(request.requests);
  if (!ends_session) {
    writeRejected(out, "rejected", ends_session.error().Message());
    return {};
  }
  std::string next_token;
  if (!*ends_session) {
    base::Result<std::string> drawn = guiRandomToken(kContinuationTokenBytes, random());
    if (!drawn) {
      writeRejected(out, "unavailable", "continuation_unavailable");
      return {};
    }
    next_token = std::move(*drawn);
  }
  const tokenDigest presented = continuationDigest(token);

  std::shared_ptr<agentContinuation> taken;
  std::shared_ptr<OwnerSession> session;
  std::shared_ptr<agentClaim> cut_off;
  {
    std::lock_guard lock(mu_);
    const continuous::WallTime now = wallNow();
    expireLocked(now);
    if (direct_ && direct_->continuationExpires > now &&
        SameDigest(direct_->continuationHash, presented)) {
      writeAgentJSON(out, waitingReply{.expires_at = agentTime(direct_->expires)});
      return {};
    }
    auto found = continuations_.find(presented);
    if (found == continuations_.end() || found->second->expires <= now ||
        !sessions_.contains(found->second->session) ||
        continuationActive_.contains(found->second->session) ||
        agentEnding_.contains(found->second->session)) {
      writeRejected(out, "unavailable", "continuation_unavailable");
      return {};
    }
    taken = found->second;
    session = sessions_[taken->session];
    dropConfirmationsLocked(taken->session, "superseded by continuation");
    auto holder = claimed_.find(taken->session);
    if (holder != claimed_.end() && holder->second != taken->owner) {
      writeRejected(out, "unavailable", "continuation_unavailable");
      return {};
    }
    continuations_.erase(found);
    continuationActive_[taken->session] = taken;
    if (holder != claimed_.end()) {
      cut_off = holder->second;
      claimed_.erase(holder);
    }
    if (*ends_session) {
      agentEnding_.insert(taken->session);
      std::erase_if(continuations_,
                    [&](const auto& entry) { return entry.second->session == taken->session; });
    } else {
      continuations_[continuationDigest(next_token)] =
          std::make_shared<agentContinuation>(agentContinuation{
              .session = taken->session, .targetRef = taken->targetRef, .expires = taken->expires});
    }
  }
  // The pipe that held the session is cut off before the batch waits for its execution lock.
  if (cut_off) cut_off->closeConnection();
  AfterDelivery after = runContinuation(taken, session, next_token, request, *ends_session, out);
  base::Wipe(next_token);
  std::lock_guard lock(mu_);
  auto active = continuationActive_.find(taken->session);
  if (active != continuationActive_.end() && active->second == taken) {
    continuationActive_.erase(active);
  }
  return after;
}

agentBroker::AfterDelivery agentBroker::runContinuation(
    const std::shared_ptr<agentContinuation>& taken, const std::shared_ptr<OwnerSession>& session,
    const std::string& next_token, const agentIPCRequest& request, bool ends_session,
    base::Writer& out) {
  std::lock_guard execution(session->agentExecution());
  {
    std::lock_guard lock(mu_);
    auto active = continuationActive_.find(taken->session);
    auto entry = sessions_.find(taken->session);
    if (active == continuationActive_.end() || active->second != taken ||
        entry == sessions_.end() || entry->second != session) {
      writeRejected(out, "unavailable", "continuation_unavailable");
      return {};
    }
  }
  const guiSessionFields fields = session->Fields();
  continuationConnected connected{.endpoint = fields.Endpoint,
                                  .transport = fields.Transport,
                                  .expires_at = fields.ExpiresAt,
                                  .target_ref = taken->targetRef,
                                  .continuation_expires_at = agentTime(taken->expires),
                                  .local_fast_start = {localAgentFastStart(settings_.executable)},
                                  .continuation_token = next_token};
  base::Result<agentBootstrapResult> bootstrap = agentBootstrap(session.get(), random());
  if (bootstrap) {
    connected.discovery.text = std::move(bootstrap->discovery);
    connected.context_delta.text = std::move(bootstrap->context_delta);
  } else {
    connected.bootstrap_state = "discovery_unavailable";
  }
  writeAgentJSON(out, connected);
  base::Wipe(connected.continuation_token);

  for (const jsonrecord::Verbatim& item : request.requests) {
    bool terminal = false;
    base::Result<std::string> reply = executeAgentRequest(session.get(), item.text, terminal);
    if (!reply) {
      if (ends_session) {
        std::lock_guard lock(mu_);
        agentEnding_.insert(taken->session);
        std::erase_if(continuations_,
                      [&](const auto& entry) { return entry.second->session == taken->session; });
      }
      if (base::Is(reply.error(), ErrUnknownLocalAgentCommand)) {
        writeRejected(out, "rejected", "unknown_local_command");
      } else {
        writeRejected(out, "ended", "session_unavailable");
      }
      return {};
    }
    std::string line = *reply + "\n";
    (void)out.Write(base::AsBytes(line));
    if (terminal) {
      return [session, delivered = std::move(*reply)] {
        completeTerminalAfterDelivery(session->Application(), delivered);
      };
    }
  }
  return {};
}

}  // namespace twlink
