#include "companion-e2ee/csplinkruntime/product_bootstrap_route.h"

#include <charconv>
#include <optional>
#include <utility>

#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/csplinkruntime/embedded_material.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplinkruntime {
namespace {

struct hostPort {
  std::string host;
  uint16_t port = 0;
};

// "host:port" or "[host]:port" with a decimal port of at most 16 bits. A host without brackets
// holds no colon, and none is empty.
std::optional<hostPort> splitRelayAddress(std::string_view address) {
  std::string_view host;
  std::string_view rest;
  if (address.starts_with('[')) {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (!rest.starts_with(':')) return std::nullopt;
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = address.substr(0, colon);
    rest = address.substr(colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  rest.remove_prefix(1);
  if (host.empty() || rest.empty() || rest.find_first_not_of("0123456789") != rest.npos) {
    return std::nullopt;
  }
  uint16_t port = 0;
  const auto [end, failed] = std::from_chars(rest.data(), rest.data() + rest.size(), port);
  if (failed != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return hostPort{std::string(host), port};
}

}  // namespace

std::string bootstrapRelayAddress(const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
  const std::string host =
      endpoint.Host.find(':') != std::string::npos ? "[" + endpoint.Host + "]" : endpoint.Host;
  return host + ":" + std::to_string(endpoint.Port);
}

base::Result<ProductBootstrapRoute> newProductBootstrapRoute(
    continuous::WallTime registry_time, const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
  if (endpoint.Host.empty() || registry_time == continuous::WallTime() ||
      endpoint.Service != cspconnectioninfo::kServiceRelayFrame ||
      (!endpoint.Carrier.empty() && endpoint.Carrier != cspconnectioninfo::kCarrierWSS)) {
    return base::Fail(ErrBootstrapRelayRoute);
  }
  ProductBootstrapRoute route;
  route.address_ = bootstrapRelayAddress(endpoint);
  route.endpoint_ = endpoint;
  // A wall time carries no monotonic reading; the instant alone is kept.
  route.registryTime_ = registry_time;
  route.discoveryClock_ = continuous::WallClockAt(registry_time);
  return route;
}

base::Result<std::vector<framedrelay::Carrier>> ProductBootstrapRoute::RelayCarriers() const {
  if (registryTime_ == continuous::WallTime() || !discoveryClock_ ||
      address_ != bootstrapRelayAddress(endpoint_)) {
    return base::Fail(ErrBootstrapRelayCarrier);
  }
  if (endpoint_.Carrier.empty()) return std::vector<framedrelay::Carrier>{};
  if (endpoint_.Carrier != cspconnectioninfo::kCarrierWSS) {
    return base::Fail(ErrBootstrapRelayCarrier);
  }
  return std::vector<framedrelay::Carrier>{
      framedrelay::Carrier{.Endpoint = endpoint_, .Now = discoveryClock_.get()}};
}

base::Status requireDiscoveredProductCopy(std::string_view copy_text, std::string_view audience,
                                          continuous::WallTime registry_time,
                                          const cspregistryv2::TargetRoute& route) {
  base::Result<cspconnectioninfo::DecodedCopy> copy = cspconnectioninfo::DecodeCopy(copy_text);
  std::optional<uint64_t> at_ms = continuous::UsableUnixMS(registry_time);
  if (!copy || !route.Validate() || !at_ms || !copy->body.ValidateReceipt(*at_ms)) {
    return base::Fail(ErrDiscoveredCopy);
  }
  const cspconnectioninfo::Body& body = copy->body;
  if (!body.Companion.Equal(route.Target) || route.Channel != body.ProducerArtifactChannel ||
      audience != body.ServiceManifest.Audience ||
      body.RelayEndpoint.EndpointID != route.SecurityRelay.EndpointID) {
    return base::Fail(ErrDiscoveredCopy);
  }
  return base::Ok();
}

cspcarrier::Task<base::Result<std::string>> discoverProductConnectionInfo(
    const productLinkRuntime& runtime, const base::Context& ctx, uint32_t computer_id,
    const productConnectionInfoFetch& fetch) {
  if (runtime.package == nullptr || (runtime.role != kLinkRole && runtime.role != kMobileRole) ||
      ctx.Done() || computer_id < cspidentity::kMinPublicID ||
      computer_id > cspidentity::kMaxPublicID || !fetch) {
    co_return base::Fail(ErrIDRouteDiscovery);
  }
  LocalPackage& package = *runtime.package;
  base::Result<authenticatedRegistry> registry = co_await runtime.authenticatedDiscovery(ctx);
  if (!registry) co_return base::Fail(registry.error());
  base::Result<cspregistryv2::TargetRoute> target =
      co_await registry->discovery->client().LookupTargetRoute(ctx, computer_id);
  if (!target) co_return base::Fail(target.error());
  base::Result<ProductBootstrapRoute> route =
      newProductBootstrapRoute(package.registryNow(), target->SecurityRelay);
  if (!route) co_return base::Fail(route.error());
  base::Result<std::string> copy = co_await fetch(ctx, *route);
  if (!copy) co_return base::Fail(copy.error());
  // Judged at the time after the fetch, however long it took.
  if (auto same = requireDiscoveredProductCopy(*copy, registry->trust.Root().Audience,
                                               package.registryNow(), *target);
      !same) {
    co_return base::Fail(same.error());
  }
  if (package.trustStore() == nullptr) co_return base::Fail(ErrIDRouteDiscovery);
  if (auto current = package.trustStore()->RequireCurrentBootstrapVerified(registry->trust);
      !current) {
    co_return base::Fail(current.error());
  }
  co_return std::move(*copy);
}

namespace {

// The route of the node at `address` on the opened runtime.
cspcarrier::Task<base::Result<ProductBootstrapRoute>> invitationRouteOn(
    const productLinkRuntime& runtime, const base::Context& ctx, std::string_view exact_address,
    const hostPort& address) {
  LocalPackage& package = *runtime.package;
  base::Result<authenticatedRegistry> registry = co_await runtime.authenticatedDiscovery(ctx);
  if (!registry) co_return base::Fail(registry.error());
  base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust> node =
      co_await registry->discovery->client().LookupSecurityNodeAddress(ctx, address.host,
                                                                       address.port);
  if (!node) co_return base::Fail(node.error());
  const continuous::WallTime at = package.registryNow();
  const cspconnectioninfo::FixedServiceEndpoint endpoint = node->Endpoint();
  // The Registry matched the host and port it was asked for; only the exact text it rebuilds to
  // names the same relay, so another spelling of the address is not this node.
  if (!node->RequireCurrentAt(at) || bootstrapRelayAddress(endpoint) != exact_address ||
      package.trustStore() == nullptr ||
      !package.trustStore()->RequireCurrentBootstrapVerified(registry->trust)) {
    co_return base::Fail(ErrInvitationBootstrapCarrier);
  }
  co_return newProductBootstrapRoute(at, endpoint);
}

}  // namespace

cspcarrier::Task<base::Result<ProductBootstrapRoute>> LookupProductInvitationBootstrapRoute(
    const base::Context& ctx, const LocalPackageConfig& config, std::string_view exact_address,
    const cspproductrelease::Verified& release) {
  co_return co_await lookupProductInvitationBootstrapRouteWith(ctx, config, exact_address, release,
                                                               {});
}

cspcarrier::Task<base::Result<ProductBootstrapRoute>> lookupProductInvitationBootstrapRouteWith(
    const base::Context& ctx, const LocalPackageConfig& config, std::string_view exact_address,
    const cspproductrelease::Verified& release, const productLinkSeams& seams) {
  const std::string exact(exact_address);
  const std::optional<hostPort> address = splitRelayAddress(exact);
  if (!address || address->port == 0 || ctx.Done() || release.Product() != kLinkRole) {
    co_return base::Fail(ErrInvitationBootstrapRoute);
  }
  base::Result<openedProductLink> opened = openProductLinkWith(config, release, seams);
  if (!opened) co_return base::Fail(opened.error());
  base::Result<ProductBootstrapRoute> route =
      co_await invitationRouteOn(opened->runtime, ctx, exact, *address);
  // The package serves this one lookup; a failed close is reported only when nothing failed
  // before it.
  base::Status closed = opened->package->Close();
  if (route && !closed) co_return base::Fail(closed.error());
  co_return route;
}

}  // namespace csplinkruntime
