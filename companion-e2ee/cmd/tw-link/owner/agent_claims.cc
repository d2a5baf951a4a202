#include <chrono>
#include <iostream>
#include <utility>

#include "base/bytes.h"
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"
#include "companion-e2ee/cmd/tw-link/text_trim.h"

namespace twlink {
namespace {

constexpr size_t kClaimIDBytes = 18;
constexpr size_t kChallengeBytes = 12;
constexpr std::chrono::seconds kDirectLifetime{120};
constexpr std::chrono::seconds kContinuationLifetime{600};
constexpr std::chrono::seconds kProbeAnswer{3};

const char* const kRouteRejected = "relay, endpoint type or Computer ID rejected";

bool SameBytes(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

// Whether a start went to the target a claim waits for; two empty LAN routes are equal.
bool SameTarget(const agentClaim& claim, const ownerLaunchTarget& launch) {
  return claim.relay == launch.relay && claim.endpoint == launch.endpoint_type &&
         claim.computer == launch.computer_id &&
         SameBytes(claim.lanRoute.descriptor, launch.descriptor) &&
         claim.lanRoute.lan_discovery == launch.lan_discovery &&
         claim.lanRoute.lan_fallback_relay == launch.lan_fallback_relay &&
         SameBytes(claim.lanRoute.lan_authentication, launch.lan_authentication);
}

ownerLaunchTarget CopyRoute(const ownerLaunchTarget& route) {
  ownerLaunchTarget copy;
  copy.relay = route.relay;
  copy.endpoint_type = route.endpoint_type;
  copy.computer_id = route.computer_id;
  copy.descriptor.assign(route.descriptor.begin(), route.descriptor.end());
  copy.lan_discovery = route.lan_discovery;
  copy.lan_authentication =
      base::SecureBytes(route.lan_authentication.begin(), route.lan_authentication.end());
  copy.lan_fallback_relay = route.lan_fallback_relay;
  return copy;
}

}  // namespace

continuous::Clock& agentBroker::clock() {
  return settings_.clock ? *settings_.clock : *continuous::SystemClock();
}

base::Result<std::shared_ptr<agentClaim>> agentBroker::registerWaiter(
    std::string_view kind, continuous::WallTime now, const agentIPCRequest& request) {
  const bool resume = kind == "resume";
  if (resume && (!request.descriptor.empty() || !request.lan_discovery.empty() ||
                 !request.lan_authentication.empty() || request.lan_fallback_relay)) {
    return base::Fail("prepared LAN route requires a new direct connection request");
  }
  auto claim = std::make_shared<agentClaim>();
  base::Result<std::string> id = guiRandomToken(kClaimIDBytes, random());
  if (!id) return base::Fail("local request unavailable");
  claim->id = std::move(*id);
  claim->kind = std::string(kind);
  claim->code = std::string(TrimSpace(request.confirmation_code));
  claim->relay = std::string(TrimSpace(request.relay));
  claim->endpoint = std::string(TrimSpace(request.endpoint_type));
  claim->computer = std::string(TrimSpace(request.computer_id));
  claim->created = now;
  claim->expires = now + kDirectLifetime;
  claim->lastSeen = now;
  claim->lockstep = request.lockstep;
  claim->passwordStdin = request.password_stdin;
  if (!resume) {
    base::Result<std::string> token = guiRandomToken(kContinuationTokenBytes, random());
    if (!token) return base::Fail("local continuation unavailable");
    claim->continuationToken = std::move(*token);
    claim->continuationHash = continuationDigest(claim->continuationToken);
    claim->continuationExpires = now + kContinuationLifetime;
  }

  std::lock_guard lock(mu_);
  expireLocked(wallNow());
  if (closed_) return base::Fail("local GUI unavailable");
  if (resume) {
    auto found = confirmations_.find(claim->code);
    if (found == confirmations_.end() || found->second.instance != settings_.instance ||
        found->second.expires <= now) {
      return base::Fail("confirmation code unavailable");
    }
    agentConfirmation& confirmation = found->second;
    if (confirmation.waiter) return base::Fail("confirmation code already has a waiting pipe");
    auto session = sessions_.find(confirmation.activeID);
    if (session == sessions_.end() ||
        !confirmationMatchesSession(&confirmation, session->second.get(), now) ||
        claimed_.contains(confirmation.activeID)) {
      return base::Fail("prepared session unavailable");
    }
    claim->session = confirmation.activeID;
    claim->expires = confirmation.expires;
    confirmation.waiter = claim;
    return claim;
  }
  if (!request.descriptor.empty()) {
    if (settings_.manager == nullptr) return base::Fail(kRouteRejected);
    base::Result<ownerLaunchTarget> route = settings_.manager->preparedMobileLAN(
        base::AsBytes(request.descriptor.text), request.lan_discovery, request.lan_authentication,
        request.lan_fallback_relay);
    if (!route || !claim->relay.empty() || claim->endpoint != route->endpoint_type ||
        claim->computer != route->computer_id) {
      return base::Fail(kRouteRejected);
    }
    claim->lanRoute = std::move(*route);
  } else {
    if (!request.lan_discovery.empty() || !request.lan_authentication.empty() ||
        request.lan_fallback_relay) {
      return base::Fail("LAN material requires its prepared descriptor");
    }
    base::Result<std::string> computer =
        settings_.manager == nullptr
            ? base::Result<std::string>(base::Fail(kRouteRejected))
            : settings_.manager->validatePrefill(claim->relay, claim->endpoint, claim->computer);
    if (!computer) return base::Fail(kRouteRejected);
    claim->computer = std::move(*computer);
  }
  if (direct_) return base::Fail("another direct request is already waiting");
  direct_ = claim;
  // The window only takes the values to its event loop; the broker lock keeps a second
  // registration from prefilling in between.
  if (settings_.manager != nullptr) {
    settings_.manager->prefillForClaim(claim->relay, claim->endpoint, claim->computer);
  }
  return claim;
}

void agentBroker::releaseClaim(const std::shared_ptr<agentClaim>& claim) {
  std::lock_guard lock(mu_);
  if (direct_ == claim) direct_.reset();
  if (directProbe_ == claim) {
    directProbe_.reset();
    directSession_.clear();
  }
  auto held = claimed_.find(claim->session);
  if (held != claimed_.end() && held->second == claim) claimed_.erase(held);
  auto confirmation = confirmations_.find(claim->code);
  if (confirmation != confirmations_.end() && confirmation->second.waiter == claim) {
    confirmations_.erase(confirmation);
  }
}

bool agentBroker::submitDirectPassword(const std::shared_ptr<agentClaim>& claim,
                                       base::ByteSpan password) {
  base::SecureBytes copy(password.begin(), password.end());
  ownerLaunchTarget target;
  {
    std::lock_guard lock(mu_);
    if (closed_ || direct_ != claim || !claim->submission.empty() || claim->expires <= wallNow() ||
        settings_.manager == nullptr) {
      return false;
    }
    claim->submission = "agent";
    target = CopyRoute(claim->lanRoute);
  }
  target.relay = claim->relay;
  target.endpoint_type = claim->endpoint;
  target.computer_id = claim->computer;
  target.agent_claim_id = claim->id;
  std::thread launch([this, claim, target = std::move(target), copy = std::move(copy)]() mutable {
    base::Status started = settings_.manager->startForClaim(std::move(target), std::move(copy));
    if (!started) {
      std::cerr << "tw-link: GUI connection failed: " << started.error().Message() << "\n";
      failDirectSubmission(claim, started.error().Message());
    }
  });
  std::lock_guard lock(launches_mu_);
  launches_.push_back(std::move(launch));
  return true;
}

void agentBroker::failDirectSubmission(const std::shared_ptr<agentClaim>& claim, std::string err) {
  {
    std::lock_guard lock(mu_);
    if (direct_ == claim) direct_.reset();
  }
  claim->offerResult({.err = std::move(err)});
}

void agentBroker::failDirectSubmissionByID(std::string_view claim_id, const base::Error& err) {
  std::shared_ptr<agentClaim> claim;
  {
    std::lock_guard lock(mu_);
    if (!direct_ || claim_id.empty() || direct_->id != claim_id) return;
    claim = direct_;
  }
  failDirectSubmission(claim, err.Message());
}

void agentBroker::directProgress(std::string_view claim_id, std::string_view state) {
  if (claim_id.empty()) return;
  std::lock_guard lock(mu_);
  if (direct_ && direct_->id == claim_id) direct_->offerProgress(std::string(state));
}

void agentBroker::sessionConnected(std::shared_ptr<OwnerSession> session,
                                   const ownerLaunchTarget& launch) {
  if (!session) return;
  const std::string id = session->Fields().ID;
  std::shared_ptr<agentClaim> claim;
  {
    std::lock_guard lock(mu_);
    const continuous::WallTime now = wallNow();
    expireLocked(now);
    sessions_[id] = session;
    signalAgentStreamsLocked();
    if (!direct_ || directProbe_ || !SameTarget(*direct_, launch) || direct_->expires <= now) {
      return;
    }
    // A person connecting in the window binds without a claim ID; a start for the agent's
    // own password binds only its own claim.
    if (!direct_->submission.empty() && launch.agent_claim_id != direct_->id) return;
    claim = direct_;
    directProbe_ = claim;
    directSession_ = id;
  }
  if (!probeClaim(claim)) {
    {
      std::lock_guard lock(mu_);
      if (direct_ == claim) direct_.reset();
      if (directProbe_ == claim && directSession_ == id) {
        directProbe_.reset();
        directSession_.clear();
      }
    }
    claim->offerResult({.err = "pipe acknowledgement failed"});
    return;
  }
  {
    std::lock_guard lock(mu_);
    auto entry = sessions_.find(id);
    const bool unchanged = direct_ == claim && directProbe_ == claim && directSession_ == id &&
                           !claimed_.contains(id) && entry != sessions_.end() &&
                           entry->second == session;
    if (!unchanged) {
      if (directProbe_ == claim && directSession_ == id) {
        directProbe_.reset();
        directSession_.clear();
      }
      claim->offerResult({.err = "direct claim changed"});
      return;
    }
  }
  bindClaim(claim, session);
}

bool agentBroker::probeClaim(const std::shared_ptr<agentClaim>& claim) {
  base::Result<std::string> challenge = guiRandomToken(kChallengeBytes, random());
  if (!challenge) return false;
  auto probe = std::make_shared<agentClaimProbe>();
  probe->challenge = std::move(*challenge);
  if (!claim->offerProbe(probe)) return false;
  // The conversation takes the probe within one poll and the pipe has 1.5 s to echo it.
  std::optional<bool> answered = probe->result.waitFor(clock(), kProbeAnswer);
  if (!answered) claim->withdrawProbe(probe);
  return answered.value_or(false);
}

}  // namespace twlink
