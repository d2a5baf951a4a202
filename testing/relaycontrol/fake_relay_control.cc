/*
 * Builds control sessions by hand and stamps them from a fake clock shared with the service, so a
 * test decides how old a heartbeat looks. Connect files a node under its id in three maps and
 * registers its session. Refresh and Disconnect look the id up there with at(), which throws for
 * one that was never connected.
 */
#include "testing/relaycontrol/fake_relay_control.h"

namespace fakerelaycontrol {

FakeRelayControl::FakeRelayControl(std::chrono::nanoseconds heartbeat_timeout)
    : clock_(std::make_shared<continuous::FakeClock>(int64_t{1000000000})) {
  cspregistryv2::RelayControlConfig config;
  config.HeartbeatTimeout = heartbeat_timeout;
  service_ = std::make_shared<cspregistryv2::RelayControlService>(config, clock_);
}

std::shared_ptr<cspregistryv2::relayControlSession> FakeRelayControl::Connect(const Node& node) {
  cspregistryv2::NodeHello hello;
  hello.NodeID = node.id;
  hello.Roles = node.roles;
  hello.Capabilities = cspwire::List<std::string>(node.capabilities);
  // Shared with the session's callback: Disconnect only sets the flag, and the session sees it
  // when it next calls back.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto session = std::make_shared<cspregistryv2::relayControlSession>(
      node.key, hello, [ended] { return ended->load(); });
  nodes_[node.id] = node;
  ended_[node.id] = ended;
  sessions_[node.id] = session;
  service_->registerSession(session);
  Refresh(node.id);
  return session;
}

void FakeRelayControl::Refresh(const std::string& id) {
  const Node& node = nodes_.at(id);
  const int64_t now = *clock_->Now();
  auto& session = sessions_.at(id);
  {
    std::lock_guard lock(session->mu);
    session->bound = true;
    session->lastSeen = now;
    session->status.DataReady = node.data_ready;
    session->statusObservedAt = now;
  }
  cspregistryv2::relayNodeHealth health;
  health.key = node.key;
  health.quarantined = node.quarantined;
  if (node.probed_ready) health.lastProbeReady = now;
  service_->setHealth(id, health);
}

void FakeRelayControl::Disconnect(const std::string& id) { ended_.at(id)->store(true); }

}  // namespace fakerelaycontrol
