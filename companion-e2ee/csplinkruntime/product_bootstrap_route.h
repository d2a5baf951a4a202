#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_BOOTSTRAP_ROUTE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_BOOTSTRAP_ROUTE_H_

// Where a Companion's bootstrap relay is, as the Registry named it over authenticated discovery,
// and the check that connection information fetched over that relay is the one the Registry's
// target route describes.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspregistryv2/operations/target_route.h"
#include "companion-e2ee/framedrelay/connection.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace csplinkruntime {

inline const base::Error& ErrBootstrapRelayRoute =
    base::Sentinel("Link bootstrap Relay route unavailable");
inline const base::Error& ErrBootstrapRelayCarrier =
    base::Sentinel("Link bootstrap Relay carrier unavailable");
inline const base::Error& ErrDiscoveredCopy =
    base::Sentinel("downloaded ConnectionInfo differs from the discovered target route");

// "host:port", the host in square brackets when it holds a colon.
std::string bootstrapRelayAddress(const cspconnectioninfo::FixedServiceEndpoint& endpoint);

class ProductBootstrapRoute {
 public:
  ProductBootstrapRoute() = default;

  const std::string& Address() const { return address_; }
  const cspconnectioninfo::FixedServiceEndpoint& endpoint() const { return endpoint_; }
  continuous::WallTime registryTime() const { return registryTime_; }

  // None for a plain relay; for "wss" one carrier that judges the relay's credentials at the
  // discovery time however long the fetch takes. The carriers read the route's clock: the route
  // outlives them.
  base::Result<std::vector<framedrelay::Carrier>> RelayCarriers() const;

 private:
  friend base::Result<ProductBootstrapRoute> newProductBootstrapRoute(
      continuous::WallTime registry_time, const cspconnectioninfo::FixedServiceEndpoint& endpoint);
  std::string address_;
  cspconnectioninfo::FixedServiceEndpoint endpoint_;
  continuous::WallTime registryTime_{};
  std::shared_ptr<continuous::WallClock> discoveryClock_;
};

base::Result<ProductBootstrapRoute> newProductBootstrapRoute(
    continuous::WallTime registry_time, const cspconnectioninfo::FixedServiceEndpoint& endpoint);

// The fetched copy text is signed by the route's target, names its channel, its relay endpoint
// and the expected manifest audience, and its receipt is valid at `registry_time`.
base::Status requireDiscoveredProductCopy(std::string_view copy_text, std::string_view audience,
                                          continuous::WallTime registry_time,
                                          const cspregistryv2::TargetRoute& route);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_BOOTSTRAP_ROUTE_H_
