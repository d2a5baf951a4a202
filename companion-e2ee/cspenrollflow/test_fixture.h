#ifndef COMPANION_E2EE_CSPENROLLFLOW_TEST_FIXTURE_H_
#define COMPANION_E2EE_CSPENROLLFLOW_TEST_FIXTURE_H_

// The enrolment tests' peers: the agent of the join tests, the test Companion with its join half
// and its enrolment-and-login half (one identity), whole joins made message by message, and the
// agent configuration for the context a join handed over.

#include <memory>
#include <string>

#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspenrollflow/agent.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspjoinflow/client.h"
#include "testing/companion/companion_join.h"
#include "testing/companion/login/companion_enrollment.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/test_companion.h"

namespace cspenrollflow::testing {

inline constexpr uint64_t kNowMS = 1700000000000;
WallTime AtMS(uint64_t ms);

inline std::string Text(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// The agent's context and the Companion's side of one confirmed join.
struct Joined {
  cspjoinflow::EnrollmentContext context;
  std::unique_ptr<companion::CompanionJoin> join;
};

class Peers {
 public:
  Peers();
  // A Companion of `identity` and the agent `agent`, whose key is the join tests' agent key.
  Peers(companion::CompanionIdentity identity, cspidentity::Binding agent,
        cspidentity::Binding companion);

  companion::TestCompanion& join_peer() { return join_peer_; }
  companionlogin::LoginCompanion& login_peer() { return login_peer_; }
  const cspidentity::Binding& agent() const { return agent_; }
  const cspidentity::Binding& companion() const { return companion_; }
  base::SecureBytes agent_private() const;

  // A whole join in mode "ENROLL" at `now_ms`; aborts when the join fails, which is a fault of the test.
  Joined Join(uint64_t now_ms = kNowMS);
  // The agent's configuration for `joined`'s context over `vault`, without authorities.
  AgentConfig Config(Joined& joined, std::shared_ptr<cspagentvault::Store> vault);
  // The Companion's enrolment that follows `joined`.
  std::unique_ptr<companionlogin::CompanionEnrollment> BeginEnrollment(
      const Joined& joined, companionlogin::EnrollmentOptions options = {});

 private:
  base::FakeRandom random_{41};
  base::FakeRandom companion_random_{42};
  companion::TestCompanion join_peer_;
  companionlogin::LoginCompanion login_peer_;
  cspidentity::Binding agent_, companion_;
};

}  // namespace cspenrollflow::testing

#endif  // COMPANION_E2EE_CSPENROLLFLOW_TEST_FIXTURE_H_
