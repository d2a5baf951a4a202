#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_RELAY_CONTROL_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_RELAY_CONTROL_H_

// The relay nodes connected right now, as their control sessions and health records show them.
// Accepting node connections, admitting and binding sessions, heartbeats, status reports and
// health probes belong to the node control side; it keeps this service's maps current through
// `registerSession`, `removeSession` and `setHealth`, and the Registry reads them here to decide
// which nodes are fresh enough to recommend.
//
// Lock order: the service's `mu`, then a session's `mu`.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "companion-e2ee/cspregistryv2/server/relay_health.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistryv2 {

inline constexpr uint8_t kRelayRoleSecurity = 1;
inline constexpr uint8_t kRelayRoleMedia = 2;
inline constexpr std::string_view kMediaIssueCredentials = "media.issue_credentials";

struct NodeHello {
  std::string NodeID;
  uint8_t Roles = 0;
  cspwire::List<std::string> Capabilities;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "NodeID", &NodeHello::NodeID),
      cspwire::Field(2, "Roles", &NodeHello::Roles),
      cspwire::Field(3, "Capabilities", &NodeHello::Capabilities),
  };
};

struct NodeStatus {
  bool DataReady = false;
  uint64_t ActiveSessions = 0;
  uint64_t WaitingSessions = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "DataReady", &NodeStatus::DataReady),
      cspwire::Field(2, "ActiveSessions", &NodeStatus::ActiveSessions),
      cspwire::Field(3, "WaitingSessions", &NodeStatus::WaitingSessions),
  };
};

struct RelayControlConfig {
  // The longest age of a heartbeat, a status report or a ready probe that is still fresh.
  std::chrono::nanoseconds HeartbeatTimeout = std::chrono::seconds(15);
};

class RelayControlService;

// One connected node. The control side writes its fields under `mu`.
class relayControlSession {
 public:
  relayControlSession(std::array<uint8_t, 32> key, NodeHello hello, std::function<bool()> done)
      : key_(key), hello_(std::move(hello)), done_(std::move(done)) {}

  std::mutex mu;
  bool bound = false;
  std::vector<std::string> subscriptions;
  std::optional<int64_t> lastSeen;
  NodeStatus status;
  std::optional<int64_t> statusObservedAt;

  const std::array<uint8_t, 32>& key() const { return key_; }
  const NodeHello& hello() const { return hello_; }
  // Whether the node's control connection has ended; never blocks.
  bool peerDone() const { return done_ && done_(); }

 private:
  const std::array<uint8_t, 32> key_;
  const NodeHello hello_;
  std::function<bool()> done_;
};

class RelayControlService {
 public:
  RelayControlService(RelayControlConfig config, std::shared_ptr<continuous::Clock> clock)
      : config_(config), clock_(std::move(clock)) {}
  RelayControlService(const RelayControlService&) = delete;
  RelayControlService& operator=(const RelayControlService&) = delete;

  // The control side's writers. A session replaces an earlier one of the same node.
  void registerSession(std::shared_ptr<relayControlSession> session);
  void removeSession(const std::string& node_id);
  void setHealth(const std::string& node_id, relayNodeHealth health);
  void Close();

  // A snapshot of the sessions.
  std::vector<std::shared_ptr<relayControlSession>> sessions();
  // A connected security relay that may be recommended now.
  bool recommendationEligible(const std::string& node_id, const std::array<uint8_t, 32>& key);
  std::vector<std::string> securityRecommendationCandidates();
  bool mediaNodeState(const std::shared_ptr<relayControlSession>& session);
  std::vector<std::string> mediaRecommendationCandidates();
  // Whether the node of this key and ID is a ready media node right now.
  bool recommendedMediaNodeCurrent(const std::string& node_id, const std::array<uint8_t, 32>& key,
                                   uint8_t roles, bool operator_blocked);

 private:
  // Fresh: a reading at most HeartbeatTimeout old (or from the future of a stepped clock, which
  // cannot be older).
  bool fresh(const std::optional<int64_t>& at, int64_t now) const;
  std::optional<int64_t> now() const;

  const RelayControlConfig config_;
  std::shared_ptr<continuous::Clock> clock_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<relayControlSession>> nodes_;
  std::map<std::string, relayNodeHealth> health_;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_RELAY_CONTROL_H_
