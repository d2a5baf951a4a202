/*
 * Checks the domain, channel and field pairings of relay recommendations and node trust requests,
 * with a separate error for each kind of mismatch. A node statement is checked here for presence
 * and size, not for its signature.
 */
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"

#include "companion-e2ee/cspconnectioninfo/channel.h"
#include "companion-e2ee/cspconnectioninfo/host_rules.h"
#include "companion-e2ee/cspregistryv2/operations/target_route.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"

namespace cspregistryv2 {

base::Status RelayRecommendationRequest::Validate() const {
  if (Domain != kRelayRecommendationRequestDomain || !cspconnectioninfo::validChannel(Channel)) {
    return base::Fail(ErrRelayRecommendationRequest);
  }
  return base::Ok();
}

base::Status RelayRecommendation::Validate() const {
  if (Domain != kRelayRecommendationDomain || !cspconnectioninfo::validChannel(Channel) ||
      MediaRelay.Status != kMediaRelayUnavailable || !MediaRelay.Address.empty() ||
      !SecurityRelay.validate(Channel, cspconnectioninfo::kServiceRelayFrame)) {
    return base::Fail(ErrRelayRecommendation);
  }
  // The digest decides the pairing. With one, the statement must have 1 to 4096 bytes, so 4097
  // bytes give the same "missing" error as none; without one, any statement is a mismatch.
  if (!SecurityRelay.NodeKeySHA256.empty()) {
    if (!SizedBytes(SecurityNodeStatement, 1, kMaxSecurityNodeStatementSize)) {
      return base::Fail(ErrRelayNodeProofMissing);
    }
  } else if (!SecurityNodeStatement.empty()) {
    return base::Fail(ErrRelayNodeProofMismatch);
  }
  return base::Ok();
}

base::Status SecurityNodeTrustRequest::Validate() const {
  if (Domain != kSecurityNodeTrustRequestDomain || !cspconnectioninfo::validChannel(Channel)) {
    return base::Fail(ErrSecurityNodeTrustRequest);
  }
  // An ID excludes host and port. A request with no selector at all falls through to the address
  // check and gets its error.
  if (!EndpointID.empty()) {
    if (!IsNonZero32(EndpointID) || !Host.empty() || Port != 0) {
      return base::Fail(ErrSecurityNodeTrustSelector);
    }
    return base::Ok();
  }
  if (!cspconnectioninfo::ValidateFixedServiceAddress(Host, Port)) {
    return base::Fail(ErrSecurityNodeTrustAddress);
  }
  return base::Ok();
}

}  // namespace cspregistryv2
