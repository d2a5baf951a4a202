#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_BOOTSTRAP_ROUTE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_BOOTSTRAP_ROUTE_H_

// Where a Companion's bootstrap relay is, as the Registry named it over authenticated discovery,
// and the check that connection information fetched over that relay is the one the Registry's
// target route describes. A Companion is found by its Computer ID (the Registry's target route)
// or by an invitation's exact relay address (the Registry's security node at that address).

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/csplinkruntime/product_link_runtime.h"
#include "companion-e2ee/cspproductrelease/verified.h"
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
inline const base::Error& ErrIDRouteDiscovery =
    base::Sentinel("Link ID route discovery unavailable");
inline const base::Error& ErrInvitationBootstrapRoute =
    base::Sentinel("Link invitation bootstrap route unavailable");
inline const base::Error& ErrInvitationBootstrapCarrier =
    base::Sentinel("Link invitation bootstrap carrier differs from its exact route");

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

// Fetches the Companion's connection information copy text over the route's relay (through the
// route's carriers when it has any).
using productConnectionInfoFetch = std::function<cspcarrier::Task<base::Result<std::string>>(
    const base::Context&, const ProductBootstrapRoute&)>;

// The copy text of the Companion with `computer_id`, fetched through the relay its target route
// names and accepted only when it is that route's Companion, channel and relay, for this
// program's Registry authority. Errors of the Registry, the package and `fetch` pass unchanged.
cspcarrier::Task<base::Result<std::string>> discoverProductConnectionInfo(
    const productLinkRuntime& runtime, const base::Context& ctx, uint32_t computer_id,
    const productConnectionInfoFetch& fetch);

// The route of an invitation's relay address ("host:port", an IPv6 host in brackets), accepted
// only when the Registry's security node at that address is current and rebuilds the address
// byte for byte. Opens the link's package for the lookup and closes it before returning.
cspcarrier::Task<base::Result<ProductBootstrapRoute>> LookupProductInvitationBootstrapRoute(
    const base::Context& ctx, const LocalPackageConfig& config, std::string_view exact_address,
    const cspproductrelease::Verified& release);
// The same on a test's texts and package seams.
cspcarrier::Task<base::Result<ProductBootstrapRoute>> lookupProductInvitationBootstrapRouteWith(
    const base::Context& ctx, const LocalPackageConfig& config, std::string_view exact_address,
    const cspproductrelease::Verified& release, const productLinkSeams& seams);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_BOOTSTRAP_ROUTE_H_
