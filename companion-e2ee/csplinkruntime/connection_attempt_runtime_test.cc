/*
 * Drives the connection operations from begin to finish on the fixture's package and checks which
 * error a refused promotion gives. The refusal tests begin one intake, spoil the promotion's
 * inputs one at a time and then expect the intake count to stay at one. The last test uses a null
 * package and needs no fixture.
 */
#include "companion-e2ee/csplinkruntime/connection_attempt_runtime.h"

#include <gtest/gtest.h>

#include "companion-e2ee/csplinkruntime/promotion_fixture.h"

namespace csplinkruntime::testing {
namespace {

// Written out as literals because the sentinels sit in an unnamed namespace of the runtime source.
// A change of wording there has to be repeated here.
const std::string kAuthority = "portable Link connection promotion authority unavailable";
const std::string kClock = "portable Link connection promotion clock unavailable";

// Gives success a text of its own, so a failed expectation prints the actual error and not just
// false.
std::string Message(const base::Status& s) { return s ? "ok" : s.error().Message(); }

TEST_F(PackagePromotion, PromotesWithAFreshReceiptOfTheSameCompanion) {
  auto h = Begin();
  ASSERT_TRUE(h) << h.error().Message();
  EXPECT_EQ(Intakes(), 1u);
  ASSERT_EQ(Message(Promote(*h, d_.companion)), "ok");
  // Promotion takes the intake out of the intake set, so the count falls from 1 to 0.
  EXPECT_EQ(Intakes(), 0u);
  EXPECT_EQ(Message(requireCurrentConnectionAttempt(package_.get(), package_->registryNow(),
                                                    Continuous(), *h)),
            "ok");
  // The intake is already promoted, so this must be accepted without spoiling the finish that
  // follows with connected set to true.
  EXPECT_EQ(Message(failConnectionIntake(package_.get(), package_->registryNow(), *h)), "ok");
  EXPECT_EQ(Message(finishConnectionAttempt(package_.get(), true, package_->registryNow(),
                                            Continuous(), *h)),
            "ok");
}

TEST_F(PackagePromotion, AReceiptForAnotherBindingLeavesTheIntake) {
  auto h = Begin();
  ASSERT_TRUE(h);
  cspidentity::Binding one_byte_off = d_.companion;
  // Flips one bit in the eighth byte, so a comparison that stopped after the first seven bytes
  // would miss it.
  one_byte_off.IdentityKey.Mutable()[7] ^= 1;
  EXPECT_EQ(Message(Promote(*h, one_byte_off)), kAuthority);
  cspidentity::Binding other_field = d_.companion;
  other_field.Generation += 1;
  EXPECT_EQ(Message(Promote(*h, other_field)), kAuthority);
  // The receipt does match here, so the refusal comes from the null client alone.
  EXPECT_EQ(Message(promoteConnectionIntake(package_.get(), v_.connection, *h, v_.trust, nullptr,
                                            receipt_, d_.companion)),
            kAuthority);
  // The client is present this time, so the refusal comes from Matches turning down a
  // default-constructed receipt.
  EXPECT_EQ(Message(promoteConnectionIntake(package_.get(), v_.connection, *h, v_.trust,
                                            client_.get(), {}, d_.companion)),
            kAuthority);
  // All four refusals came before the trust store was entered.
  EXPECT_EQ(Intakes(), 1u);
}

TEST_F(PackagePromotion, AStaleReceiptLeavesTheIntake) {
  auto h = Begin();
  ASSERT_TRUE(h);
  // The receipt's request lived 30 s; the connection information is still fresh.
  clock_->Advance(std::chrono::seconds(31));
  // The Companion is the right one, so Matches passes and the refusal comes from the freshness
  // check inside the callback.
  EXPECT_EQ(Message(Promote(*h, d_.companion)), kClock);
  EXPECT_EQ(Intakes(), 1u);
}

TEST_F(PackagePromotion, AReplacedRegistryAuthorityLeavesTheIntake) {
  auto h = Begin();
  ASSERT_TRUE(h);
  const trust::Deployment newer =
      trust::MakeDeployment({.edit_bundle = [](auto& b) { b.Revision = 2; }});
  ASSERT_TRUE(
      package_->trustStore()->InstallVerified(trust::VerifyDeployment(newer, Continuous()).trust));
  // None of the runtime's four sentinels has this text, which shows that an inner error is passed
  // on unchanged.
  EXPECT_EQ(Message(Promote(*h, d_.companion)), "Registry authority changed during authorization");
  EXPECT_EQ(Intakes(), 1u);
}

// The null package is refused before the other arguments are looked at, so default-constructed
// ones are enough.
TEST(PackageAttemptOperations, WithoutAPackageTouchNothing) {
  const connectionIntakeHandle h;
  const continuous::WallTime now = trust::WallMS(kPackageNowMS);
  EXPECT_EQ(Message(requireCurrentConnectionAttempt(nullptr, now, 1, h)),
            "portable Link connection attempt unavailable");
  EXPECT_EQ(Message(finishConnectionAttempt(nullptr, true, now, 1, h)),
            "portable Link connection attempt unavailable");
  EXPECT_EQ(Message(failConnectionIntake(nullptr, now, h)),
            "portable Link connection intake unavailable");
  auto begun = beginConnectionIntake(nullptr, {}, now, 1, {});
  ASSERT_FALSE(begun);
  EXPECT_EQ(begun.error().Message(), "portable Link connection intake unavailable");
  EXPECT_EQ(Message(promoteConnectionIntake(nullptr, {}, h, {}, nullptr, {}, {})), kAuthority);
}

}  // namespace
}  // namespace csplinkruntime::testing
