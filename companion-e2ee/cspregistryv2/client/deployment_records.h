#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_DEPLOYMENT_RECORDS_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_DEPLOYMENT_RECORDS_H_

// What the Registry answers about the signed test deployment, for the tests of the clients that
// ask for relays and nodes.

#include <string>

#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"
#include "testing/registry/responder.h"
#include "testing/trust/deployment.h"

namespace cspregistryv2::clienttest {

// The recommendation of the deployment's Relay, with the deployment's statement of its node.
inline RelayRecommendation Recommended(const trust::Deployment& d) {
  RelayRecommendation r;
  r.Domain = std::string(kRelayRecommendationDomain);
  r.Channel = d.channel;
  r.SecurityRelay = d.relay_endpoint;
  r.MediaRelay.Status = std::string(cspconnectioninfo::kMediaRelayUnavailable);
  r.SecurityNodeStatement = d.node_statement_bytes;
  return r;
}

// A handler that answers every request with `result`, or with a signed `status` and no result.
inline registry::Handler Answer(base::Bytes result, std::string status = "ok") {
  return [result, status](const ServiceRequest&) {
    return registry::Reply{.status = status, .result = status == "ok" ? result : base::Bytes{}};
  };
}

}  // namespace cspregistryv2::clienttest

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_DEPLOYMENT_RECORDS_H_
