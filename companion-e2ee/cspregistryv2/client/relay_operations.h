#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_RELAY_OPERATIONS_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_RELAY_OPERATIONS_H_

// The Registry client's two security relay operations: which relay the Registry recommends for a
// channel, and the Registry-signed statement of one relay node, named by its endpoint ID or by
// its host and port. Each prepares one request and executes it once.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspconnectioninfo/security_node_trust.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"

namespace cspregistryv2 {

inline const base::Error& ErrRelayRecommendationUnavailable =
    base::Sentinel("Registry Relay recommendation unavailable");
inline const base::Error& ErrSecurityNodeTrustUnavailable =
    base::Sentinel("Registry Security node trust unavailable");
inline const base::Error& ErrSecurityNodeAddressUnavailable =
    base::Sentinel("Registry Security node address unavailable");
inline const base::Error& ErrRecommendationNoNodeProof =
    base::Sentinel("Relay recommendation has no authenticated node/time proof");
inline const base::Error& ErrRecommendationNodeProofExpired =
    base::Sentinel("Relay recommendation node/time proof expired");

struct PreparedRelayRecommendation {
  PreparedRequestPtr request;
  std::string channel;
};

// Endpoint mode carries the endpoint ID and no host; address mode a host and port and an all-zero
// endpoint ID.
struct PreparedSecurityNodeTrust {
  PreparedRequestPtr request;
  std::string channel;
  std::array<uint8_t, 32> endpointID{};
  std::string host;
  uint64_t port = 0;
};

base::Result<PreparedRelayRecommendation> PrepareRelayRecommendation(const Client& client,
                                                                     std::string_view channel);
// A copy of the recommendation as decoded: no verified node, no response time.
cspcarrier::Task<base::Result<RelayRecommendation>> ExecuteRelayRecommendation(
    const Client& client, const base::Context& ctx, const PreparedRelayRecommendation& prepared);

base::Result<PreparedSecurityNodeTrust> PrepareSecurityNodeTrust(const Client& client,
                                                                 std::string_view channel,
                                                                 base::ByteSpan endpoint_id);
base::Result<PreparedSecurityNodeTrust> PrepareSecurityNodeAddressTrust(const Client& client,
                                                                        std::string_view channel,
                                                                        std::string_view host,
                                                                        uint64_t port);
// The statement of the node asked for, verified under `bootstrap` at the answer's response time.
cspcarrier::Task<base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust>>
ExecuteSecurityNodeTrust(const Client& client, const base::Context& ctx,
                         const PreparedSecurityNodeTrust& prepared,
                         const cspconnectioninfo::VerifiedRegistryBootstrapTrust& bootstrap);

// The node attached to `recommendation`, while it is current at both bounds of the attached
// response time.
base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust> VerifiedSecurityNode(
    const RelayRecommendation& recommendation);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_RELAY_OPERATIONS_H_
