#include "companion-e2ee/cspregistryv2/client/relay_operations.h"

#include <algorithm>

#include "companion-e2ee/cspconnectioninfo/channel.h"
#include "companion-e2ee/cspregistryv2/client/registry_time.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {

using cspcarrier::Task;
using cspconnectioninfo::VerifiedSecurityNodeTrust;

namespace {

RelayRecommendationRequest RecommendationRequest(std::string_view channel) {
  return {std::string(kRelayRecommendationRequestDomain), std::string(channel)};
}

// The request record of a prepared node trust request, from its prepared values.
SecurityNodeTrustRequest NodeRequest(const PreparedSecurityNodeTrust& p) {
  SecurityNodeTrustRequest r{std::string(kSecurityNodeTrustRequestDomain), p.channel, {}, {}, 0};
  if (p.host.empty()) {
    r.EndpointID = cspwire::ByteString(p.endpointID);
  } else {
    r.Host = p.host;
    r.Port = p.port;
  }
  return r;
}

template <typename Record>
bool StillPrepared(const PreparedRequestPtr& request, std::string_view operation,
                   const Record& record) {
  base::Result<base::Bytes> encoded = cspwire::MarshalExact(record);
  const bool matches = encoded && preparedRequestMatches(request.get(), operation, *encoded);
  if (encoded) base::Wipe(*encoded);
  return matches;
}

base::Result<PreparedSecurityNodeTrust> PrepareNode(const Client& client,
                                                    PreparedSecurityNodeTrust prepared,
                                                    const base::Error& invalid) {
  SecurityNodeTrustRequest request = NodeRequest(prepared);
  if (!request.Validate()) return base::Fail(invalid);
  TW_ASSIGN_OR_RETURN(base::Bytes payload, cspwire::MarshalExact(request));
  TW_ASSIGN_OR_RETURN(prepared.request, client.prepare(kOpSecurityNodeTrust, payload));
  return prepared;
}

}  // namespace

base::Result<PreparedRelayRecommendation> PrepareRelayRecommendation(const Client& client,
                                                                     std::string_view channel) {
  if (!cspconnectioninfo::validChannel(channel)) {
    return base::Fail(ErrRelayRecommendationUnavailable);
  }
  TW_ASSIGN_OR_RETURN(base::Bytes payload, cspwire::MarshalExact(RecommendationRequest(channel)));
  TW_ASSIGN_OR_RETURN(PreparedRequestPtr request, client.prepare(kOpRelayRecommendation, payload));
  return PreparedRelayRecommendation{std::move(request), std::string(channel)};
}

Task<base::Result<RelayRecommendation>> ExecuteRelayRecommendation(
    const Client& client, const base::Context& ctx, const PreparedRelayRecommendation& prepared) {
  const auto unavailable = [] { return base::Fail(ErrRelayRecommendationUnavailable); };
  if (!prepared.request || !StillPrepared(prepared.request, kOpRelayRecommendation,
                                          RecommendationRequest(prepared.channel))) {
    co_return unavailable();
  }
  base::Result<ServiceResponseBody> answer = co_await client.execute(ctx, prepared.request);
  if (!answer) co_return base::Fail(answer.error());
  // Decoding makes a record of its own: nothing is shared with the answer's buffers, and the
  // in-memory members stay empty.
  RelayRecommendation recommendation;
  if (answer->Status != kStatusOK || !cspwire::UnmarshalExact(answer->Result, recommendation) ||
      !recommendation.Validate() || recommendation.Channel != prepared.channel) {
    co_return unavailable();
  }
  co_return recommendation;
}

base::Result<PreparedSecurityNodeTrust> PrepareSecurityNodeTrust(const Client& client,
                                                                 std::string_view channel,
                                                                 base::ByteSpan endpoint_id) {
  PreparedSecurityNodeTrust prepared;
  prepared.channel = std::string(channel);
  if (endpoint_id.size() != prepared.endpointID.size()) {
    return base::Fail(ErrSecurityNodeTrustUnavailable);
  }
  std::copy(endpoint_id.begin(), endpoint_id.end(), prepared.endpointID.begin());
  return PrepareNode(client, std::move(prepared), ErrSecurityNodeTrustUnavailable);
}

base::Result<PreparedSecurityNodeTrust> PrepareSecurityNodeAddressTrust(const Client& client,
                                                                        std::string_view channel,
                                                                        std::string_view host,
                                                                        uint64_t port) {
  PreparedSecurityNodeTrust prepared;
  prepared.channel = std::string(channel);
  prepared.host = std::string(host);
  prepared.port = port;
  if (host.empty()) return base::Fail(ErrSecurityNodeAddressUnavailable);
  return PrepareNode(client, std::move(prepared), ErrSecurityNodeAddressUnavailable);
}

Task<base::Result<VerifiedSecurityNodeTrust>> ExecuteSecurityNodeTrust(
    const Client& client, const base::Context& ctx, const PreparedSecurityNodeTrust& prepared,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& bootstrap) {
  const auto unavailable = [] { return base::Fail(ErrSecurityNodeTrustUnavailable); };
  if (!prepared.request || !bootstrap.RequireCurrentAt(client.wallNow()) ||
      bootstrap.Channel() != prepared.channel) {
    co_return unavailable();
  }
  const bool address_mode = !prepared.host.empty();
  if ((!address_mode && prepared.port != 0) ||
      (address_mode && !base::AllZero(prepared.endpointID))) {
    co_return unavailable();
  }
  if (!StillPrepared(prepared.request, kOpSecurityNodeTrust, NodeRequest(prepared))) {
    co_return unavailable();
  }
  base::Result<ServiceResponseBody> answer = co_await client.execute(ctx, prepared.request);
  if (!answer) co_return base::Fail(answer.error());
  if (answer->Status != kStatusOK) co_return unavailable();
  base::Result<VerifiedSecurityNodeTrust> node =
      client.verifyNodeForResponse(answer->Result, *prepared.request, bootstrap);
  if (!node) co_return unavailable();
  const cspconnectioninfo::FixedServiceEndpoint endpoint = node->Endpoint();
  if (address_mode) {
    // Byte for byte: a host differing in letter case names another node here.
    if (endpoint.Host != prepared.host || endpoint.Port != prepared.port) co_return unavailable();
  } else if (endpoint.EndpointID.size() != prepared.endpointID.size() ||
             !base::ConstantTimeEqual(endpoint.EndpointID, prepared.endpointID)) {
    co_return unavailable();
  }
  co_return std::move(*node);
}

base::Result<VerifiedSecurityNodeTrust> VerifiedSecurityNode(
    const RelayRecommendation& recommendation) {
  if (!recommendation.verifiedTime) return base::Fail(ErrRecommendationNoNodeProof);
  base::Result<TimeBounds> bounds = recommendation.verifiedTime->bounds();
  if (!bounds || !recommendation.verifiedNode.RequireCurrentAt(bounds->lower) ||
      !recommendation.verifiedNode.RequireCurrentAt(bounds->upper)) {
    return base::Fail(ErrRecommendationNodeProofExpired);
  }
  return recommendation.verifiedNode;
}

}  // namespace cspregistryv2
