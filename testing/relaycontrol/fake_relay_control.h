#ifndef TESTING_RELAYCONTROL_FAKE_RELAY_CONTROL_H_
#define TESTING_RELAYCONTROL_FAKE_RELAY_CONTROL_H_

// Stands in for the node control side: what a node's control connection, its heartbeats, status
// reports and health probes would have written into a RelayControlService, at moments of a fake
// continuous clock.

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "companion-e2ee/cspregistryv2/server/relay_control.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace fakerelaycontrol {

class FakeRelayControl {
 public:
  explicit FakeRelayControl(std::chrono::nanoseconds heartbeat_timeout = std::chrono::seconds(15));

  std::shared_ptr<cspregistryv2::RelayControlService> service() const { return service_; }
  continuous::FakeClock& clock() { return *clock_; }

  struct Node {
    std::string id;
    std::array<uint8_t, 32> key{};
    uint8_t roles = cspregistryv2::kRelayRoleSecurity;
    std::vector<std::string> capabilities;
    bool data_ready = true;
    // Whether the health probe has found it ready.
    bool probed_ready = true;
    bool quarantined = false;
  };
  // A bound node whose heartbeat, status and probe are all taken now.
  std::shared_ptr<cspregistryv2::relayControlSession> Connect(const Node& node);
  // A heartbeat, status report and ready probe of the node now.
  void Refresh(const std::string& id);
  // Its control connection ends.
  void Disconnect(const std::string& id);

 private:
  std::shared_ptr<continuous::FakeClock> clock_;
  std::shared_ptr<cspregistryv2::RelayControlService> service_;
  std::map<std::string, Node> nodes_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> ended_;
  std::map<std::string, std::shared_ptr<cspregistryv2::relayControlSession>> sessions_;
};

}  // namespace fakerelaycontrol

#endif  // TESTING_RELAYCONTROL_FAKE_RELAY_CONTROL_H_
