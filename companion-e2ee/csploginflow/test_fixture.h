#ifndef COMPANION_E2EE_CSPLOGINFLOW_TEST_FIXTURE_H_
#define COMPANION_E2EE_CSPLOGINFLOW_TEST_FIXTURE_H_

// The world of the login tests: the test Companion and an agent enrolled with it twice, once
// completely and once interrupted before its acknowledgement, the stored-credential configurations
// the agent's vault would hold for each, and the post-Join routes of a status-2 retry.

#include <cstdint>
#include <memory>

#include "base/random.h"
#include "companion-e2ee/cspenroll/test_fixture.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csploginflow/client.h"
#include "companion-e2ee/csploginflow/fake_agent_commit_store.h"
#include "companion-e2ee/csppostjoin/prepared_route_set.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/login_answers.h"

namespace csploginflow::testing {

inline constexpr uint64_t kNowMS = 1700000100000;
continuous::WallTime AtMS(uint64_t ms);

// The bindings that an agent's vault holds for `agent` and for `companion`, the latter with
// `public_key` in place of the Companion's own key when given.
cspidentity::Binding AgentBindingOf(const cspenroll::testing::Agent& agent);
cspidentity::Binding CompanionBindingOf(const companionlogin::LoginCompanion& companion);
cspidentity::Binding CompanionBindingOf(const companionlogin::LoginCompanion& companion,
                                        base::ByteSpan public_key);

class World {
 public:
  World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  companionlogin::LoginCompanion& companion() { return *companion_; }
  base::RandomSource& random() { return random_; }
  FakeAgentCommitStore& store() { return *store_; }
  const cspidentity::Binding& companion_binding() const { return companion_binding_; }

  // The completed credential, without recovery.
  ClientConfig Config() const;
  // The interrupted credential, continuing its enrolment.
  ClientConfig RecoveryConfig() const;
  const cspenroll::testing::EnrollmentRun& completed() const { return completed_; }
  const cspenroll::testing::EnrollmentRun& interrupted() const { return interrupted_; }
  RecoveryReference InterruptedRecovery() const;

  // The post-Join routes whose retry route a relay status-2 answer releases.
  csppostjoin::PreparedRouteSet RouteSet();
  companionanswers::RetryRoute RetryRoute();
  // An application whose adoption target names this Companion.
  companionanswers::AdoptedApplication Application() const;

 private:
  ClientConfig ConfigFor(const cspenroll::testing::EnrollmentRun& run) const;
  const csppostjoin::testing::Scenario& Scenario();

  base::FakeRandom random_{21};
  std::unique_ptr<companionlogin::LoginCompanion> companion_;
  cspenroll::testing::Agent agent_;
  cspidentity::Binding agent_binding_, companion_binding_;
  cspenroll::testing::EnrollmentRun completed_, interrupted_;
  std::shared_ptr<FakeAgentCommitStore> store_ = std::make_shared<FakeAgentCommitStore>();
  std::unique_ptr<csppostjoin::testing::Scenario> scenario_;
};

}  // namespace csploginflow::testing

#endif  // COMPANION_E2EE_CSPLOGINFLOW_TEST_FIXTURE_H_
