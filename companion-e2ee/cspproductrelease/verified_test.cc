/*
 * Exercises the partner check between claims that went through real signing and verification. The
 * cases cover a partner at, above and below the minimum, a partner the claim does not name, and
 * pairs that cannot be compared at all. Failures are checked both by message and by whether a
 * PartnerError can be found in the error.
 */
#include "companion-e2ee/cspproductrelease/verified.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "companion-e2ee/cspproductrelease/partner_error.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"

namespace cspproductrelease {
namespace {

using testing::NewBody;
using testing::ReleaseKey;
using testing::SignBody;

// Signs and verifies a claim rather than building one directly, since the filling constructor is
// private to Verify. The same key supplies the body's key identifier and the signature, so both
// checks pass.
Verified Claim(std::string_view product, uint64_t release, std::vector<Requirement> reqs = {}) {
  const ReleaseKey key = ReleaseKey::FromByte(5);
  auto verified = Verify(SignBody(NewBody(product, release, base::Bytes(32, 1), key, reqs), key),
                         key.public_key);
  EXPECT_TRUE(verified);
  return *verified;
}

TEST(RequirePartnerTest, MinimumIsInclusive) {
  Verified link = Claim("tw-link", 1, {{"tw-companion", 7}});
  EXPECT_TRUE(link.RequirePartner(Claim("tw-companion", 7)));
  EXPECT_TRUE(link.RequirePartner(Claim("tw-companion", 8)));
}

TEST(RequirePartnerTest, OlderPartnerGivesPartnerError) {
  auto status = Claim("tw-link", 1, {{"tw-companion", 7}}).RequirePartner(Claim("tw-companion", 6));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "tw-link requires tw-companion release 7 or newer; received 6");
  // Found by type, also through a wrapping error.
  base::Error wrapped = base::Wrap("connect: %w", status.error());
  const PartnerError* partner = base::As<PartnerError>(wrapped);
  ASSERT_NE(partner, nullptr);
  EXPECT_EQ(partner->LocalProduct, "tw-link");
  EXPECT_EQ(partner->RemoteProduct, "tw-companion");
  EXPECT_EQ(partner->Minimum, 7u);
  EXPECT_EQ(partner->Actual, 6u);
  EXPECT_FALSE(partner->Missing);
}

TEST(RequirePartnerTest, UnnamedPartnerIsMissing) {
  // The claim has a requirement, but for another product, so the lookup finds nothing and release
  // 9 does not help.
  auto status = Claim("tw-link", 1, {{"tw-relay", 1}}).RequirePartner(Claim("tw-companion", 9));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "tw-link does not support partner tw-companion");
  const PartnerError* partner = base::As<PartnerError>(status.error());
  ASSERT_NE(partner, nullptr);
  EXPECT_TRUE(partner->Missing);
  // The partner's release is recorded even when no minimum exists to compare it with.
  EXPECT_EQ(partner->Actual, 9u);
  EXPECT_EQ(PartnerErrorText(partner), status.error().Message());
  EXPECT_EQ(PartnerErrorText(nullptr), "product partner release rejected");
}

TEST(RequirePartnerTest, NeedsTwoDifferentVerifiedProducts) {
  Verified link = Claim("tw-link", 1, {{"tw-companion", 1}});
  // In turn: the same product on both sides, an empty partner, and an empty local claim.
  for (const auto& [local, partner] : {std::pair{link, Claim("tw-link", 2)},
                                       std::pair{link, Verified()}, std::pair{Verified(), link}}) {
    auto status = local.RequirePartner(partner);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), "product partner release unavailable");
    // These failures come from the sentinel, so callers looking for a PartnerError must handle
    // null.
    EXPECT_EQ(base::As<PartnerError>(status.error()), nullptr);
  }
}

}  // namespace
}  // namespace cspproductrelease
