#include "companion-e2ee/csplinkruntime/product_bootstrap_route.h"

#include <optional>

#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplinkruntime {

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

}  // namespace csplinkruntime
