#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_DISCOVERY_CLIENT_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_DISCOVERY_CLIENT_H_

// The Registry client the link program asks, under authenticated Registry time, for the target
// route of a Computer ID, the security relay to use and the statements of security nodes. Every
// node it hands out was verified against its packaged bootstrap trust at the response time of
// the answer that carried it.

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspconnectioninfo/security_node_trust.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"
#include "companion-e2ee/cspregistryv2/operations/target_route.h"

namespace cspregistryv2 {

inline const base::Error& ErrDiscoveryUnavailable =
    base::Sentinel("Registry discovery unavailable");
inline const base::Error& ErrDiscoveryTargetNode =
    base::Sentinel("Registry discovery target node rejected");
inline const base::Error& ErrDiscoveryRecommendedNode =
    base::Sentinel("Registry discovery recommended node rejected");
inline const base::Error& ErrRegistryTimeUnavailable = base::Sentinel("Registry time unavailable");

class DiscoveryClient {
 public:
  DiscoveryClient() = default;
  // The production client: judged by `store` at its own wall time, dialling the bootstrap's
  // Registry endpoint with the system resolver and dialer on the addresses the endpoint allows.
  static base::Result<DiscoveryClient> New(
      const cspregistrytrust::Store* store,
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust& verified);
  // The same client on `continuous` instead of the system's continuous clock: the seam through
  // which a test runs the whole road on the one clock its trust store and Registry also read.
  static base::Result<DiscoveryClient> newWithClock(
      const cspregistrytrust::Store* store,
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust& verified,
      std::shared_ptr<continuous::Clock> continuous);
  // Over a client already built for this bootstrap trust.
  static base::Result<DiscoveryClient> withClient(
      std::shared_ptr<Client> client, cspconnectioninfo::VerifiedRegistryBootstrapTrust verified);

  cspcarrier::Task<base::Result<TargetRoute>> LookupTargetRoute(const base::Context& ctx,
                                                                uint32_t computer_id) const;
  // The recommendation, carrying the verified node and the response time when its relay names a
  // node key.
  cspcarrier::Task<base::Result<RelayRecommendation>> RecommendSecurityRelay(
      const base::Context& ctx) const;
  cspcarrier::Task<base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust>> LookupSecurityNode(
      const base::Context& ctx, base::ByteSpan endpoint_id) const;
  cspcarrier::Task<base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust>>
  LookupSecurityNodeAddress(const base::Context& ctx, std::string_view host, uint64_t port) const;

  base::Result<TimeBounds> RegistryTimeBounds() const;
  cspcarrier::Task<base::Status> RefreshRegistryTime(const base::Context& ctx) const;

  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  std::shared_ptr<Client> client_;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust verified_;
};

inline base::Result<DiscoveryClient> NewDiscoveryClient(
    const cspregistrytrust::Store* store,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& verified) {
  return DiscoveryClient::New(store, verified);
}

// The node's verified endpoint and `endpoint` encode to the same bytes.
bool securityNodeMatchesEndpoint(const cspconnectioninfo::VerifiedSecurityNodeTrust& node,
                                 const cspconnectioninfo::FixedServiceEndpoint& endpoint);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_DISCOVERY_CLIENT_H_
