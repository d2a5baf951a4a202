/*
 * Checks a service endpoint once, in New, and then opens connections to it in layers: resolution
 * to allowed addresses, a TCP connection whose peer is compared with the address chosen, TLS, and
 * last the HTTPS Registry connection or the media WebSocket. An endpoint without a carrier stops
 * after TCP and gets the bare connection. The TCP, TLS and WebSocket steps ask `alive` again after
 * they have waited, and close the connection they hold if it no longer agrees. Dialing changes no
 * member.
 */
#include "companion-e2ee/cspregistryv2/client/fixed_endpoint_dialer.h"

#include <string>

#include "companion-e2ee/cspcarrier/endpoint_dial.h"
#include "companion-e2ee/cspcarrier/https_registry.h"
#include "companion-e2ee/cspcarrier/tls.h"
#include "companion-e2ee/cspcarrier/websocket.h"

namespace cspregistryv2 {

using cspcarrier::ConnectionPtr;
using cspcarrier::Task;
namespace ci = cspconnectioninfo;

base::Result<FixedRegistryEndpointDialer> FixedRegistryEndpointDialer::New(
    Allows allows, cspcarrier::Resolver* resolver, cspcarrier::NetworkDialer* dialer,
    const ci::FixedServiceEndpoint& endpoint) {
  auto rejected = [] { return base::Fail(ErrRegistryEndpointRejected); };
  base::Result<std::array<uint8_t, 32>> id = ci::EndpointID(endpoint);
  if (!id || !allows || resolver == nullptr || dialer == nullptr) return rejected();
  // The sizes are compared first, so the constant-time comparison only sees two values of 32
  // bytes.
  bool same_id = endpoint.EndpointID.size() == id->size() &&
                 base::ConstantTimeEqual(endpoint.EndpointID, *id);
  // The port bound also makes the cast to uint16_t in DialTCPContext lossless: 65536 would turn
  // into 0 there.
  if (endpoint.Service != ci::kServicePublicIdentity || !same_id || endpoint.Port < 1 ||
      endpoint.Port > 65535 || endpoint.Host.empty() || endpoint.AllowedTargets.empty() ||
      endpoint.AllowedTargets.size() > ci::kMaxAllowedTargets ||
      (!endpoint.Carrier.empty() && endpoint.Carrier != ci::kCarrierHTTPS)) {
    return rejected();
  }
  // A literal host is never looked up, so it can be judged here; the addresses of a DNS name are
  // judged at each dial, in Resolve.
  if (endpoint.HostKind == ci::kHostKindIPLiteral) {
    std::optional<IPAddress> literal = IPAddress::Parse(endpoint.Host);
    if (!literal || literal->HasZone() || literal->Is4In6() || !allows(*literal)) {
      return rejected();
    }
  } else if (endpoint.HostKind != ci::kHostKindDNS) {
    return rejected();
  }
  FixedRegistryEndpointDialer built;
  built.endpoint_ = endpoint;
  built.allows_ = std::move(allows);
  built.resolver_ = resolver;
  built.dialer_ = dialer;
  return built;
}

FixedRegistryEndpointDialer FixedRegistryEndpointDialer::WithTLSClock(
    continuous::WallClock* clock) const {
  // Setters work on a copy, so a dial running on the original keeps its clock; the copy shares the
  // same resolver and network dialer.
  FixedRegistryEndpointDialer copy = *this;
  copy.tls_clock_ = clock;
  return copy;
}

FixedRegistryEndpointDialer FixedRegistryEndpointDialer::WithContinuousClock(
    std::shared_ptr<continuous::Clock> clock) const {
  FixedRegistryEndpointDialer copy = *this;
  // Null keeps the clock already set, so `continuous_` is not replaced by an empty pointer.
  if (clock != nullptr) copy.continuous_ = std::move(clock);
  return copy;
}

Task<base::Result<std::vector<IPAddress>>> FixedRegistryEndpointDialer::Resolve(
    const base::Context& ctx) const {
  if (endpoint_.HostKind == ci::kHostKindIPLiteral) {
    std::optional<IPAddress> literal = IPAddress::Parse(endpoint_.Host);
    // `allows_` is asked again at each dial, so a rule whose answer has changed since New takes
    // effect.
    if (!literal || !allows_(*literal)) co_return base::Fail(ErrRegistryTargetRejected);
    // The mapped form holds its IPv4 address in the last 4 of 16 bytes, so skipping 12 leaves
    // plain IPv4, the form in which RemoteIP reports a peer.
    if (literal->Is4In6()) literal = IPAddress::FromBytes(literal->Bytes().subspan(12));
    co_return std::vector<IPAddress>{*literal};
  }
  base::Result<std::vector<IPAddress>> found = co_await resolver_->LookupIP(ctx, endpoint_.Host);
  if (!found) co_return base::Fail(ErrRegistryResolutionRejected);
  std::optional<std::vector<IPAddress>> sorted =
      cspcarrier::SortedAllowedAddresses(*found, allows_);
  if (!sorted) co_return base::Fail(ErrRegistryResolutionRejected);
  co_return std::move(*sorted);
}

base::Result<std::pair<IPAddress, uint16_t>> RemoteIP(
    const std::optional<cspcarrier::Address>& address) {
  if (!address) return base::Fail(ErrRegistryRemoteAddressUnavailable);
  IPAddress ip = cspcarrier::IPOf(*address);
  if (!ip.IsValid() || ip.HasZone() || address->port() == 0) {
    return base::Fail(ErrRegistryRemoteAddressRejected);
  }
  return std::pair<IPAddress, uint16_t>{ip, address->port()};
}

Task<base::Result<ConnectionPtr>> FixedRegistryEndpointDialer::DialTCPContext(
    const base::Context& ctx, const CheckFunc& alive) const {
  auto unavailable = [] { return base::Fail(ErrRegistryEndpointUnavailable); };
  // Nothing touches the network until the caller's context and `alive` have both agreed.
  if (!alive || !allows_ || resolver_ == nullptr || dialer_ == nullptr || ctx.Done() ||
      !alive()) {
    co_return unavailable();
  }
  base::Result<std::vector<IPAddress>> addresses = co_await Resolve(ctx);
  if (!addresses || addresses->empty() || !alive()) co_return unavailable();
  // Only the first address is tried: if three are allowed and the first does not answer, the dial
  // fails without trying the other two.
  const IPAddress chosen = addresses->front();
  const auto port = static_cast<uint16_t>(endpoint_.Port);
  if (!alive()) co_return unavailable();
  base::Result<ConnectionPtr> tcp =
      co_await dialer_->Dial(ctx, cspcarrier::ToAddress(chosen, port));
  // A successful result may still hold a null pointer, so both are tested before the connection is
  // used.
  if (!tcp || !*tcp) co_return unavailable();
  base::Result<std::pair<IPAddress, uint16_t>> remote = RemoteIP((*tcp)->RemoteAddress());
  // Port and address must both equal what was dialled; a peer address that cannot be read counts
  // as a mismatch.
  if (!remote || !alive() || remote->first != chosen || remote->second != port) {
    (void)(*tcp)->Close();
    co_return unavailable();
  }
  co_return std::move(*tcp);
}

Task<base::Result<ConnectionPtr>> FixedRegistryEndpointDialer::Secured(
    const base::Context& ctx, const CheckFunc& alive, const base::Error& tls_failure) const {
  base::Result<ConnectionPtr> tcp = co_await DialTCPContext(ctx, alive);
  // A TCP failure passes through with its own error; `tls_failure` is kept for what goes wrong
  // from here on.
  if (!tcp || endpoint_.Carrier != ci::kCarrierHTTPS) co_return tcp;
  // Secure is given the endpoint's host, not the address dialled, and takes over the TCP
  // connection, so there is none left to close here when it fails.
  base::Result<ConnectionPtr> tls =
      co_await cspcarrier::Secure(ctx, std::move(*tcp), endpoint_.Host, tls_clock_);
  if (!tls) co_return base::Fail(tls_failure);
  if (!alive()) {
    (void)(*tls)->Close();
    co_return base::Fail(tls_failure);
  }
  co_return tls;
}

Task<base::Result<ConnectionPtr>> FixedRegistryEndpointDialer::DialContext(
    const base::Context& ctx, const CheckFunc& alive) const {
  base::Result<ConnectionPtr> conn = co_await Secured(ctx, alive, ErrRegistryHTTPSUnavailable);
  if (!conn || endpoint_.Carrier != ci::kCarrierHTTPS) co_return conn;
  co_return cspcarrier::HTTPSRegistry(
      ctx, std::move(*conn), cspcarrier::JoinHostPort(endpoint_.Host, endpoint_.Port), continuous_);
}

Task<base::Result<ConnectionPtr>> FixedRegistryEndpointDialer::DialMediaContext(
    const base::Context& ctx, const CheckFunc& alive) const {
  base::Result<ConnectionPtr> conn =
      co_await Secured(ctx, alive, ErrRegistryMediaHTTPSUnavailable);
  if (!conn || endpoint_.Carrier != ci::kCarrierHTTPS) co_return conn;
  base::Result<ConnectionPtr> stream = co_await cspcarrier::DialWebSocket(
      ctx, std::move(*conn), cspcarrier::JoinHostPort(endpoint_.Host, endpoint_.Port),
      std::string(cspcarrier::kMediaPath), std::string(cspcarrier::kMediaSubprotocol), continuous_);
  if (!stream) co_return base::Fail(ErrRegistryMediaWSSUnavailable);
  // The WebSocket handshake may outlast the caller's interest, so a finished stream is closed
  // rather than handed over late.
  if (ctx.Done() || !alive()) {
    (void)(*stream)->Close();
    co_return base::Fail(ErrRegistryMediaWSSUnavailable);
  }
  co_return stream;
}

DialFunc FixedRegistryEndpointDialer::AsDialFunc() const {
  // Captures the dialer by pointer, so a function taken from the temporary that WithTLSClock
  // returns must not be kept beyond that expression.
  return [this](const base::Context& ctx, const CheckFunc& alive) {
    return DialContext(ctx, alive);
  };
}

}  // namespace cspregistryv2
