#ifndef COMPANION_E2EE_CSPAGENTVAULT_TEST_WORLD_H_
#define COMPANION_E2EE_CSPAGENTVAULT_TEST_WORLD_H_

// The agent vault tests' world: one agent enrolled with the test Companion twice (generation 2
// completed, generation 3 interrupted before its acknowledgement, so that its credential is
// recovery-pending), the credentials the vault would hold for each, and their head graphs.

#include <memory>

#include "base/random.h"
#include "companion-e2ee/cspagentvault/credential.h"
#include "companion-e2ee/cspcredentialhead/head.h"
#include "companion-e2ee/cspenroll/test_fixture.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csploginflow/client.h"
#include "testing/companion/login/login_companion.h"

namespace cspagentvault::testing {

inline constexpr uint64_t kNowMS = 1700000100000;

// A present field of `size` bytes, each `value`.
inline cspwire::ByteString Filled(size_t size, uint8_t value) {
  return cspwire::ByteString(base::Bytes(size, value));
}

class World {
 public:
  // One per test program: the enrolments run once.
  static World& Get();

  // Generation 2, logged in with before: no recovery, no channel.
  Credential First() const;
  // Generation 3, activated from prepared records: recovery-pending with its attachment.
  Credential Second() const;
  // The head graph of a credential, with a channel slot when `slot` is not zero.
  cspcredentialhead::Graph GraphOf(const Credential& credential, uint8_t slot) const;
  // A commit of a login of `credential` on channel `slot`.
  csploginflow::AgentCommit CommitFor(const Credential& credential, uint8_t slot,
                                      uint64_t channel_generation = 1) const;
  csploginflow::RecoveryReference SecondRecovery() const;
  companionlogin::LoginCompanion& login_companion() { return *companion_; }
  const cspidentity::Binding& agent() const { return agent_binding_; }
  const cspidentity::Binding& companion() const { return companion_binding_; }
  // A valid Companion binding of another key.
  const cspidentity::Binding& other_companion() const { return other_companion_; }
  const base::Bytes& second_receipt() const { return second_.receipt_bytes; }
  base::Bytes ClientIdentity() const { return first_.binding.ClientIdentity; }
  base::Bytes ServerIdentity() const { return first_.binding.ServerIdentity; }

 private:
  World();
  Credential From(const cspenroll::testing::EnrollmentRun& run) const;

  base::FakeRandom random_{35};
  std::unique_ptr<companionlogin::LoginCompanion> companion_;
  cspenroll::testing::Agent agent_;
  cspidentity::Binding agent_binding_, companion_binding_, other_companion_;
  cspenroll::testing::EnrollmentRun first_, second_;
};

}  // namespace cspagentvault::testing

#endif  // COMPANION_E2EE_CSPAGENTVAULT_TEST_WORLD_H_
