#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_JOIN_SCOPE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_JOIN_SCOPE_H_

// What the product Join and the prepared reconciliation share beside their callbacks: the Join
// client of the attempt, closed with its scope, and the package's Registry time as a wall clock.

#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspjoinflow/client.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace csplinkruntime {

// The Join client of `active` in `mode`, carrying this program's own release.
inline base::Result<std::unique_ptr<cspjoinflow::Client>> newProductJoinClient(
    const activeProductConnection& active, base::ByteSpan private_key, base::RandomSource* random,
    std::string_view mode) {
  cspjoinflow::ClientConfig config;
  config.Agent = active.agent;
  config.AgentPrivate = base::SecureBytes(private_key.begin(), private_key.end());
  config.CompanionPublicID = active.companion.PublicID.value();
  config.ProductRelease = active.productRelease.EnvelopeBytes();
  config.Random = random;
  config.Mode = std::string(mode);
  return cspjoinflow::NewClient(config);
}

struct joinClientScope {
  cspjoinflow::Client* client;
  ~joinClientScope() { client->Close(); }
};

// The latest time it can be by the Registry's account, as the package reads it.
class registryNowClock final : public continuous::WallClock {
 public:
  explicit registryNowClock(LocalPackage& package) : package_(&package) {}
  continuous::WallTime Now() override { return package_->registryNow(); }

 private:
  LocalPackage* package_;
};

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_JOIN_SCOPE_H_
