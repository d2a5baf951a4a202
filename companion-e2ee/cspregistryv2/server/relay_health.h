#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_RELAY_HEALTH_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_RELAY_HEALTH_H_

#include <array>
#include <cstdint>
#include <optional>

namespace cspregistryv2 {

// What the health probes found out about one node. The probing itself belongs to the node control
// side; the Registry reads the key, the quarantine flag and when a probe last found the node
// ready. Times are readings of the service's continuous clock.
struct relayNodeHealth {
  std::array<uint8_t, 32> key{};
  bool quarantined = false;
  uint8_t failures = 0;
  uint8_t successes = 0;
  std::optional<int64_t> lastSample;
  std::optional<int64_t> touched;
  std::optional<int64_t> lastProbeReady;
  std::optional<int64_t> lastProbeObserved;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_RELAY_HEALTH_H_
