#ifndef COMPANION_E2EE_CSPPOSTJOIN_TEST_FIXTURE_H_
#define COMPANION_E2EE_CSPPOSTJOIN_TEST_FIXTURE_H_

// One post-Join enrolment as the tests of this component start from it: the signed test
// deployment taken through the controller's verification, the agent's and the Companion's
// bindings, an enrolment consent that the test Companion sent, and the RouteSet that the test
// Companion's post-Join signer made for it from its own view. A test changes the Companion's
// plan and signs again with Resign, so that every digest and signature follows the change.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/connection_snapshot.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csppostjoin/route_capability.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/login/records.h"
#include "testing/companion/postjoin/post_join_signer.h"
#include "testing/trust/deployment.h"
#include "testing/trust/verified_deployment.h"

namespace csppostjoin::testing {

// The refusal's text; empty when there is none.
inline std::string Text(const base::Status& st) { return st ? "" : st.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "" : r.error().Message();
}

// The Unix ms of a wall time; the tests' shorthand for routes that live in milliseconds.
uint64_t MS(continuous::WallTime t);

struct ScenarioOptions {
  // Seeds the Companion's enrolment run: another seed is another Join and enrolment.
  uint64_t seed = 27;
  // The continuous reading at which the copy text was received and the snapshot taken.
  int64_t continuous_reading = 1;
  // When the capabilities were issued, relative to the deployment's time.
  int64_t issued_offset_ms = 0;
  // Changes the Companion's plan before it signs.
  std::function<void(companionpostjoin::Capabilities&)> edit;
  // The deployment the enrolment runs in (where its fixed endpoints listen, say).
  trust::DeploymentOptions deployment;
};

struct Scenario {
  trust::Deployment d;
  trust::VerifiedDeployment v;
  cspconnectioninfo::IssuanceSnapshot snapshot;
  cspidentity::Binding agent, companion;
  std::shared_ptr<companionpostjoin::PostJoinSigner> signer;
  companionpostjoin::Issue issue;
  companionpostjoin::Capabilities caps;
  base::Bytes primary_envelope, retry_envelope, route_set;
  // The consent as the agent decoded it, carrying `route_set`.
  cspenroll::EnrollmentConsent consent;
  parentRouteContext parent;

  // Plans from `issue` again, applies `edit`, signs and puts the new RouteSet into the consent.
  void Resign(const std::function<void(companionpostjoin::Capabilities&)>& edit = nullptr);
  // A consent that carries `route_set` in place of this one's.
  cspenroll::EnrollmentConsent ConsentWith(base::ByteSpan route_set) const;
};

Scenario MakeScenario(const ScenarioOptions& options = {});

// A verified route set of the scenario, bound to its parent; aborts when the scenario is not one.
parentBoundRouteSet BoundRouteSet(const Scenario& s);

// The status-2 answer of one primary login over the scenario's retry route: the Companion's core,
// the relay's observation of the retry registration waiting at `waiting_at_ms`, and the
// Companion's release for them, issued and expiring at the given times.
struct Status2Answer {
  companionpostjoin::Status2Core core_record;
  companionpostjoin::WaitingObservation observation_record;
  companionpostjoin::ReleaseBody release_record;
  base::Bytes core, observation, release;

  // Signs `release_record` again after a test changed it or the other two.
  void Resign(const Scenario& s);
};
Status2Answer MakeStatus2Answer(const Scenario& s, uint64_t waiting_at_ms, uint64_t issued_at_ms,
                                uint64_t expires_at_ms);

}  // namespace csppostjoin::testing

#endif  // COMPANION_E2EE_CSPPOSTJOIN_TEST_FIXTURE_H_
