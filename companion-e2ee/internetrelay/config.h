#ifndef COMPANION_E2EE_INTERNETRELAY_CONFIG_H_
#define COMPANION_E2EE_INTERNETRELAY_CONFIG_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/random.h"

namespace internetrelay {

class IdentityRegistry;
class JoinIdentityRegistry;
class RegistryService;
class ControlHandler;
class RelayV2Authority;

// The relay server's configuration. Every field may be left at its zero value; the server
// normalises a copy (`Normalize`) and never reports a value it replaced.
struct Config {
  std::string SNISuffix;
  int64_t MaxWaitingSessions = 0;
  int64_t MaxFrameBytes = 0;
  int64_t MaxConnectionsPerMin = 0;
  std::chrono::nanoseconds RegistrationTTL{0};
  std::chrono::nanoseconds IdleTimeout{0};
  std::chrono::nanoseconds HandshakeTimeout{0};
  std::shared_ptr<internetrelay::IdentityRegistry> IdentityRegistry;
  std::shared_ptr<internetrelay::JoinIdentityRegistry> JoinIdentityRegistry;
  std::shared_ptr<RegistryService> RegistryV2;
  // Without it every relay v2 line is refused.
  std::shared_ptr<RelayV2Authority> RegistryV2Authority;
  bool RegistryOnly = false;
  std::string ControlTLSName;
  std::string ControlProxyAddress;
  std::shared_ptr<internetrelay::ControlHandler> ControlHandler;
  int64_t MaxControlConnections = 0;
  std::chrono::nanoseconds IdentityRetention{0};
  std::chrono::nanoseconds IdentityResponseDelay{0};
  std::chrono::nanoseconds IdentityResponseBucket{0};
  std::chrono::nanoseconds IdentityResponseJitter{0};
  std::shared_ptr<base::RandomSource> IdentityResponseRandom;
  bool AllowPublicOpaqueLocator = false;
  std::function<void(const base::Error&)> ProtocolError;
};

// The copy the server works with: defaults in place of zero and out-of-range values, the suffix
// and control name in lower case, and the capacity of the control semaphore in
// `MaxControlConnections`.
Config Normalize(Config config);

// Public locator mode: any well-formed locator is accepted without proof.
bool publicLocatorMode(const Config& config);

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_CONFIG_H_
