#ifndef COMPANION_E2EE_CSPENROLLFLOW_POSTJOIN_FIXTURE_H_
#define COMPANION_E2EE_CSPENROLLFLOW_POSTJOIN_FIXTURE_H_

// Post-Join enrolments with the test Companion: the post-Join scenario's trust installed in a real
// authority store, the agent's route-set authority over it, the agent credential store over the
// same vault, the peers of one Companion identity whose key is the scenario's Companion key, and
// the RouteSet that the Companion's post-Join signer plans from each consent's own fields.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "base/bytes.h"
#include "base/primitives/hash.h"
#include "base/result.h"
#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspenrollflow/agent.h"
#include "companion-e2ee/cspenrollflow/test_fixture.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csppostjoin/agent_route_set_authority.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"
#include "companion-e2ee/cspregistrytrust/authority/test_support.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/postjoin/post_join_signer.h"
#include "testing/companion/test_companion.h"
#include "testing/trust/deployment.h"

namespace cspenrollflow::testing {

// Checks that the route set is current at the time it vouches for, then commits once.
class RecheckingCommits : public PostJoinCommitAuthority {
 public:
  base::Status WithCurrentPostJoinCommit(WallTime t,
                                         const std::function<base::Status(WallTime)>& current,
                                         const CommitStep& commit) override {
    ++calls;
    TW_RETURN_IF_ERROR(current(t));
    return commit(t);
  }
  int calls = 0;
};

class PostJoinFixture : public cspregistrytrust::AuthorityStoreTest {
 protected:
  void SetUp() override {
    AuthorityStoreTest::SetUp();
    s_ = csppostjoin::testing::MakeScenario({.continuous_reading = 1});
    ASSERT_TRUE(store_.InstallVerified(s_.v.trust));
    auto authority = csppostjoin::NewAgentRouteSetAuthority(s_.v.connection, continuous_, &store_,
                                                            s_.d.Now(), s_.v.trust);
    ASSERT_TRUE(authority) << Text(authority);
    authority_ = std::move(*authority);
    ASSERT_NO_FATAL_FAILURE(OpenAgentVault());
    companion::CompanionIdentity identity;
    identity.Realm = s_.companion.Realm.text();
    identity.PublicID = s_.companion.PublicID.Wire();
    identity.DisplayName = s_.companion.DisplayName;
    identity.Generation = s_.companion.Generation;
    identity.RegisteredAtMS = s_.companion.RegisteredAtMS;
    const trust::TestKey key = trust::KeyFor(trust::DeploymentOptions{}.seed, trust::kCompanionKey);
    std::copy_n(key.secret.data(), 32, identity.KeySeed.begin());
    companion_seed_ = base::Bytes(key.secret.data(), key.secret.data() + 32);
    peers_ = std::make_unique<Peers>(identity, s_.agent, s_.companion);
  }
  void TearDown() override {
    agent_vault_.reset();
    AuthorityStoreTest::TearDown();
  }

  // A new agent credential store over the vault, as a restarted process builds it.
  void OpenAgentVault() {
    auto agent_vault = cspagentvault::Store::New(vault_.get());
    ASSERT_TRUE(agent_vault);
    agent_vault_ = *agent_vault;
  }

  // The Companion's RouteSet for one consent, as its post-Join signer plans it.
  void SignRouteSet(companionlogin::Consent& c) const {
    companionpostjoin::Issue issue = s_.issue;
    auto& e = issue.enrollment;
    e.JoinTranscriptSHA256 = c.TranscriptHash;
    e.EnrollmentID = c.EnrollmentID;
    e.ConsentRecordSHA256 = c.ConsentRecordHash;
    e.EffectiveGrantSHA256 = c.EffectiveGrantDigest;
    issue.binding = companionpostjoin::PreparedBindingOf(c, s_.agent.Realm.text(),
                                                         PartyOf(s_.agent), PartyOf(s_.companion));
    const companionpostjoin::Capabilities caps = companionpostjoin::Plan(issue);
    const base::Bytes route_set = s_.signer->RouteSet(s_.signer->SignCapability(caps.primary),
                                                      s_.signer->SignCapability(caps.retry));
    c.RouteSet = route_set;
    c.RouteSetSHA256 = primitives::Sha256(route_set);
  }

  csppostjoin::testing::Scenario s_;
  std::unique_ptr<csppostjoin::AgentRouteSetAuthority> authority_;
  std::shared_ptr<cspagentvault::Store> agent_vault_;
  std::unique_ptr<Peers> peers_;
  // The Companion's identity key seed.
  base::Bytes companion_seed_;
  RecheckingCommits commits_;

 private:
  static companionpostjoin::Party PartyOf(const cspidentity::Binding& b) {
    companionpostjoin::Party p;
    p.public_id = b.PublicID.value();
    p.display_name = b.DisplayName;
    std::copy_n(b.Fingerprint.begin(), 32, p.fingerprint.begin());
    return p;
  }
};

}  // namespace cspenrollflow::testing

#endif  // COMPANION_E2EE_CSPENROLLFLOW_POSTJOIN_FIXTURE_H_
