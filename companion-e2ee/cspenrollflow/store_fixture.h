#ifndef COMPANION_E2EE_CSPENROLLFLOW_STORE_FIXTURE_H_
#define COMPANION_E2EE_CSPENROLLFLOW_STORE_FIXTURE_H_

// The agent credential store over a real portable vault for the enrolment tests, and the peers
// that every test of a program shares, since a join's keys are costly to make.

#include <gtest/gtest.h>

#include <memory>

#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspenrollflow/agent.h"
#include "companion-e2ee/cspenrollflow/test_fixture.h"
#include "companion-e2ee/cspvault/store.h"
#include "companion-e2ee/cspvault/store_fixture.h"

namespace cspenrollflow::testing {

class AgentStoreFixture : public cspvault::StoreFixture {
 public:
  static void SetUpTestSuite() {
    StoreFixture::SetUpTestSuite();
    if (peers_ == nullptr) peers_ = new Peers();
  }
  void SetUp() override {
    StoreFixture::SetUp();
    vault_ = MustOpen();
    ASSERT_NE(vault_, nullptr);
    auto store = cspagentvault::Store::New(vault_.get());
    ASSERT_TRUE(store);
    store_ = *store;
  }
  void TearDown() override {
    agent_.reset();
    store_.reset();
    if (vault_) EXPECT_TRUE(vault_->Close());
  }

  Peers& peers() { return *peers_; }
  bool Has(const cspagentvault::Id& id) const { return vault_->Get(id).has_value(); }

  inline static Peers* peers_ = nullptr;
  std::unique_ptr<cspvault::Store> vault_;
  std::shared_ptr<cspagentvault::Store> store_;
  std::unique_ptr<Agent> agent_;
};

}  // namespace cspenrollflow::testing

#endif  // COMPANION_E2EE_CSPENROLLFLOW_STORE_FIXTURE_H_
