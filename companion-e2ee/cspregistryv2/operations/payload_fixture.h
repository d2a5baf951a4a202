#ifndef COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_PAYLOAD_FIXTURE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_PAYLOAD_FIXTURE_H_

// A valid request for every Registry operation, signed by real test identities, for the tests of
// the payload rules and for the seeds of their fuzz target.

#include <string_view>

#include "base/bytes.h"
#include "companion-e2ee/cspregistryv2/operations/target_route.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "testing/trust/deployment.h"

namespace cspregistryv2::testing {

class PayloadFixture {
 public:
  PayloadFixture();

  // A request for `operation` whose payload passes its rule; for "time_reference" the fixed
  // form of a time query.
  ServiceRequest Request(std::string_view operation) const;
  // A "challenge" asked for in the agent's own name, with its ownership signature.
  ServiceRequest OwnedChallenge() const;
  // The same request with `payload`.
  ServiceRequest WithPayload(std::string_view operation, base::ByteSpan payload) const;

  // Encodings of the payloads, whole or changed.
  base::Bytes ChallengePayload(uint32_t public_id) const;
  base::Bytes ClaimPayload(std::string_view audience) const;
  base::Bytes LookupPayload(std::string_view audience) const;
  base::Bytes JoinLookupPayload(std::string_view audience) const;
  base::Bytes RendezvousPayload(std::string_view audience) const;
  base::Bytes RouteLookupPayload(bool with_owner) const;
  base::Bytes RoutePublication(uint64_t expected_revision, uint64_t revision) const;
  TargetRoute Route() const;

  const TestIdentity& agent() const { return agent_; }
  const TestIdentity& companion() const { return companion_; }
  const trust::Deployment& deployment() const { return deployment_; }

 private:
  TestIdentity agent_;
  TestIdentity companion_;
  trust::Deployment deployment_;
};

}  // namespace cspregistryv2::testing

#endif  // COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_PAYLOAD_FIXTURE_H_
