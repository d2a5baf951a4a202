#include "companion-e2ee/csplinkruntime/prepared_reconciliation.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspagentvault/prepared_fixture.h"
#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/csplinkruntime/identity_fixture.h"

namespace csplinkruntime {
namespace {

using testing::Said;
using Ids = std::vector<std::array<uint8_t, 32>>;

std::array<uint8_t, 32> Id(uint8_t first, uint8_t last) {
  std::array<uint8_t, 32> id{};
  id[0] = first;
  id[31] = last;
  return id;
}

// A decision that records its prompts and gives one answer.
struct Recorder {
  base::Result<bool> answer = true;
  std::vector<ProductPreparedRecoveryPrompt> prompts;
  ProductPreparedRecoveryDecision Decision() {
    return [this](const ProductPreparedRecoveryPrompt& p) {
      prompts.push_back(p);
      return answer;
    };
  }
};

TEST(PreparedReconciliationDecision, Answers) {
  struct Case {
    const char* name;
    Ids candidates;
    bool with_callback;
    base::Result<bool> answer;
    const char* want;
    size_t prompts;
  };
  const Case cases[] = {
      {"none, without a callback", {}, false, true, "ok", 0},
      {"none, with a callback", {}, true, true, "ok", 0},
      {"two, without a callback",
       {Id(1, 2), Id(3, 4)},
       false,
       true,
       "portable Link prepared reconciliation requires an explicit local decision",
       0},
      {"an all-zero candidate",
       {Id(1, 2), Id(0, 0)},
       true,
       true,
       "portable Link prepared reconciliation candidate rejected",
       0},
      {"reconcile now", {Id(1, 2), Id(3, 4)}, true, true, "ok", 1},
      {"not now",
       {Id(1, 2), Id(3, 4)},
       true,
       false,
       "portable Link prepared reconciliation batch retained",
       1},
      {"the decision fails",
       {Id(1, 2)},
       true,
       base::Fail("person unavailable"),
       "person unavailable",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder{c.answer};
    auto got = resolvePreparedReconciliationDecision(
        c.candidates, c.with_callback ? recorder.Decision() : nullptr);
    EXPECT_EQ(Said(got), c.want);
    if (got) EXPECT_EQ(*got, !c.candidates.empty());
    EXPECT_EQ(recorder.prompts.size(), c.prompts);
  }
}

TEST(PreparedReconciliationDecision, ThePromptListsLowerCaseHexInOrder) {
  Recorder recorder;
  Ids ids = {Id(0xAB, 0x01), Id(0x01, 0xEF)};
  ASSERT_TRUE(resolvePreparedReconciliationDecision(ids, recorder.Decision()));
  ASSERT_EQ(recorder.prompts.size(), 1u);
  EXPECT_EQ(recorder.prompts[0].EnrollmentIDs,
            (std::vector<std::string>{
                "ab00000000000000000000000000000000000000000000000000000000000001",
                "01000000000000000000000000000000000000000000000000000000000000ef"}));
}

// The package's own inventory: enrolments of the test Companion cut after their upload.
class PackagePreparedReconciliation : public testing::PackageFixture {
 protected:
  cspagentvault::testing::Enrolments& enrolments() {
    return cspagentvault::testing::Enrolments::Get();
  }
  std::unique_ptr<LocalPackage> OpenPackage() {
    auto opened = Open();
    EXPECT_TRUE(opened) << Said(opened);
    return opened ? std::move(*opened) : nullptr;
  }
  cspvault::WallTime Now() { return wall_.Now(); }
};

TEST_F(PackagePreparedReconciliation, TheStoresInventory) {
  std::vector<std::array<uint8_t, 32>> saved;
  {
    auto package = OpenPackage();
    ASSERT_NE(package, nullptr);
    // Nothing waits: false without a callback.
    EXPECT_EQ(Said(package->confirmPreparedReconciliation(nullptr)), "ok");
    EXPECT_FALSE(*package->confirmPreparedReconciliation(nullptr));
    for (int i = 0; i < 2; ++i) {
      const auto chain = enrolments().Make();
      ASSERT_TRUE(package->agentStore()->SavePreparedRequest(chain.request, Now()));
      ASSERT_TRUE(
          package->agentStore()->SavePreparedUpload(chain.enrollment_id, chain.upload, Now()));
      saved.push_back(chain.enrollment_id);
    }
    // A join of this process still holds its prepared records live.
    Recorder recorder;
    EXPECT_EQ(Said(package->confirmPreparedReconciliation(recorder.Decision())),
              "portable Link prepared reconciliation inventory rejected");
    EXPECT_TRUE(recorder.prompts.empty());
    ASSERT_TRUE(package->Close());
  }
  auto package = OpenPackage();
  ASSERT_NE(package, nullptr);
  std::sort(saved.begin(), saved.end());
  Recorder declines{false};
  EXPECT_EQ(Said(package->confirmPreparedReconciliation(declines.Decision())),
            "portable Link prepared reconciliation batch retained");
  ASSERT_EQ(declines.prompts.size(), 1u);
  EXPECT_EQ(declines.prompts[0].EnrollmentIDs.size(), 2u);
  // Both stay for the next decision.
  auto still = package->agentStore()->PreparedRecoveryCandidates();
  ASSERT_TRUE(still) << Said(still);
  EXPECT_EQ(*still, saved);
  Recorder accepts;
  EXPECT_EQ(Said(package->confirmPreparedReconciliation(accepts.Decision())), "ok");
  ASSERT_TRUE(package->Close());
  EXPECT_EQ(Said(package->confirmPreparedReconciliation(accepts.Decision())),
            "portable Link prepared reconciliation unavailable");
}

}  // namespace
}  // namespace csplinkruntime
