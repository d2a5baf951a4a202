/*
 * Answers which connected relay nodes may be recommended now, from the sessions and health records
 * its writers store by node ID. The candidate lists copy the sessions under `mu_`, then judge each
 * one afresh, so a node that has left or been replaced meanwhile is judged by the current maps.
 * Missing data counts against a node: without a clock reading, a matching health record or a fresh
 * report it is not recommended.
 */
#include "companion-e2ee/cspregistryv2/server/relay_control.h"

#include <algorithm>

namespace cspregistryv2 {

void RelayControlService::registerSession(std::shared_ptr<relayControlSession> session) {
  std::lock_guard lock(mu_);
  // `std::move` is only a cast here; the pointer is emptied inside the assignment, after the node
  // ID has been read through it.
  nodes_[session->hello().NodeID] = std::move(session);
}

void RelayControlService::removeSession(const std::string& node_id) {
  std::lock_guard lock(mu_);
  // The health record stays behind, but it counts only for a session with the same key.
  nodes_.erase(node_id);
}

void RelayControlService::setHealth(const std::string& node_id, relayNodeHealth health) {
  std::lock_guard lock(mu_);
  health_[node_id] = health;
}

void RelayControlService::Close() {
  std::lock_guard lock(mu_);
  // Sets a flag and leaves the maps alone: `sessions()` still answers, while the eligibility
  // checks refuse from now on.
  closed_ = true;
}

std::optional<int64_t> RelayControlService::now() const {
  if (!clock_) return std::nullopt;
  auto reading = clock_->Now();
  if (!reading) return std::nullopt;
  return *reading;
}

bool RelayControlService::fresh(const std::optional<int64_t>& at, int64_t now) const {
  // Both readings are compared as nanoseconds. With the default of 15 s, an age of exactly
  // 15000000000 is fresh and one more is not; an absent reading never is.
  return at && now - *at <= config_.HeartbeatTimeout.count();
}

// Copying the pointers lets callers lock each session without holding `mu_`, and keeps a session
// alive if it is removed meanwhile.
std::vector<std::shared_ptr<relayControlSession>> RelayControlService::sessions() {
  std::lock_guard lock(mu_);
  std::vector<std::shared_ptr<relayControlSession>> out;
  out.reserve(nodes_.size());
  for (const auto& [id, session] : nodes_) out.push_back(session);
  return out;
}

bool RelayControlService::recommendationEligible(const std::string& node_id,
                                                 const std::array<uint8_t, 32>& key) {
  auto t = now();
  if (!t) return false;
  std::shared_ptr<relayControlSession> session;
  relayNodeHealth health;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    auto s = nodes_.find(node_id);
    auto h = health_.find(node_id);
    if (s == nodes_.end() || h == health_.end()) return false;
    session = s->second;
    health = h->second;
    // The key must match both records, so a health record left from another key cannot vouch for
    // this node.
    if (session->key() != key || health.key != key || health.quarantined) return false;
  }
  // `mu_` is already released here; the local `session` pointer keeps the object and its mutex
  // alive.
  std::lock_guard lock(session->mu);
  if (session->peerDone()) return false;
  return session->bound && (session->hello().Roles & kRelayRoleSecurity) != 0 &&
         fresh(session->lastSeen, *t) && session->status.DataReady &&
         fresh(health.lastProbeReady, *t) && fresh(session->statusObservedAt, *t);
}

std::vector<std::string> RelayControlService::securityRecommendationCandidates() {
  std::vector<std::string> out;
  for (const auto& session : sessions()) {
    std::string id;
    std::array<uint8_t, 32> key{};
    {
      // This lock must end before the call below, which takes `mu_` and then the same session
      // mutex. Holding it would deadlock on the session and reverse the lock order.
      std::lock_guard lock(session->mu);
      id = session->hello().NodeID;
      key = session->key();
    }
    if (recommendationEligible(id, key)) out.push_back(id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool RelayControlService::mediaNodeState(const std::shared_ptr<relayControlSession>& session) {
  auto t = now();
  if (!t || !session) return false;
  bool media_fresh = false;
  bool status_fresh = false;
  bool data_ready = false;
  {
    std::lock_guard lock(mu_);
    auto current = nodes_.find(session->hello().NodeID);
    // The session must still be the registered one, so a snapshot entry that a reconnect has
    // replaced is turned down.
    if (closed_ || current == nodes_.end() || current->second != session) return false;
    auto h = health_.find(session->hello().NodeID);
    // A record for another key is treated as no record, so its quarantine does not apply, but
    // neither does its probe.
    const relayNodeHealth* health =
        h != health_.end() && h->second.key == session->key() ? &h->second : nullptr;
    if (health != nullptr && health->quarantined) return false;
    std::lock_guard session_lock(session->mu);
    const NodeHello& hello = session->hello();
    media_fresh = session->bound && (hello.Roles & kRelayRoleMedia) != 0 &&
                  std::find(hello.Capabilities.begin(), hello.Capabilities.end(),
                            kMediaIssueCredentials) != hello.Capabilities.end() &&
                  fresh(session->lastSeen, *t);
    status_fresh = fresh(session->statusObservedAt, *t);
    data_ready = session->status.DataReady;
    // A node that says it is ready must have a fresh probe that agrees.
    if (data_ready && (health == nullptr || !fresh(health->lastProbeReady, *t))) {
      // Clearing this is enough to make the final result false.
      status_fresh = false;
    }
  }
  if (session->peerDone()) return false;
  return media_fresh && status_fresh && data_ready;
}

std::vector<std::string> RelayControlService::mediaRecommendationCandidates() {
  std::vector<std::string> out;
  for (const auto& session : sessions()) {
    if (!mediaNodeState(session)) continue;
    // Taken only after `mediaNodeState` has returned, because that call locks the same mutex.
    std::lock_guard lock(session->mu);
    out.push_back(session->hello().NodeID);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Checks a node chosen earlier against the present state. The `roles` given by the caller must
// include media, and `mediaNodeState` requires the same of the node's own hello.
bool RelayControlService::recommendedMediaNodeCurrent(const std::string& node_id,
                                                      const std::array<uint8_t, 32>& key,
                                                      uint8_t roles, bool operator_blocked) {
  if (operator_blocked || (roles & kRelayRoleMedia) == 0) return false;
  std::shared_ptr<relayControlSession> session;
  {
    std::lock_guard lock(mu_);
    auto s = nodes_.find(node_id);
    if (closed_ || s == nodes_.end() || s->second->key() != key) return false;
    session = s->second;
  }
  // Called with `mu_` released, since it takes that lock itself; it also catches a session
  // replaced in between.
  return mediaNodeState(session);
}

}  // namespace cspregistryv2
