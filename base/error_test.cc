/*
 * Checks that errors are recognised by identity and by typed detail through copies, wrapping and
 * joining, and that the result macros hand a failure up unchanged. Most cases build a small tree
 * of errors, then ask Is or As about a node deep inside it and compare the composed text.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace base {
namespace {

const Error kSentinel{"thing unavailable"};

// Found by its dynamic type, which As tests with dynamic_cast.
struct ValidityDetail : ErrorDetail {
  bool not_yet_valid = true;
};

TEST(ErrorTest, IdentitySurvivesCopiesAndWrapping) {
  Error copy = kSentinel;
  EXPECT_TRUE(Is(copy, kSentinel));
  // The inner Wrap has already put the sentinel's text into its own message, so the outer one
  // substitutes just its direct cause.
  Error wrapped = Wrap("outer failed: %w", Wrap("middle: %w", kSentinel));
  EXPECT_EQ(wrapped.Message(), "outer failed: middle: thing unavailable");
  EXPECT_TRUE(Is(wrapped, kSentinel));
  // Same text is not the same error.
  EXPECT_FALSE(Is(Error("thing unavailable"), kSentinel));
  // A fixed text that replaces the inner one keeps the cause only when asked to.
  EXPECT_FALSE(Is(Error("outer failed"), kSentinel));
  EXPECT_TRUE(Is(Error("outer failed", kSentinel), kSentinel));
  EXPECT_EQ(Error("outer failed", kSentinel).Message(), "outer failed");
}

TEST(ErrorTest, DetailFoundThroughWrapping) {
  auto detail = std::make_shared<ValidityDetail>();
  Error typed("connection information is not yet valid", detail);
  Error outer = Wrap("verify failed: %w", typed);
  ASSERT_NE(As<ValidityDetail>(outer), nullptr);
  EXPECT_TRUE(As<ValidityDetail>(outer)->not_yet_valid);
  // An error built without a detail holds a null pointer, and the cast of null gives null.
  EXPECT_EQ(As<ValidityDetail>(kSentinel), nullptr);
}

TEST(ErrorTest, CauseAndDetailTogether) {
  auto detail = std::make_shared<ValidityDetail>();
  Error both("partial removal", kSentinel, detail);
  EXPECT_TRUE(Is(both, kSentinel));
  EXPECT_NE(As<ValidityDetail>(both), nullptr);
}

TEST(ErrorTest, JoinedErrorsAreEachRecognised) {
  const Error other{"no space left on device"};
  auto detail = std::make_shared<ValidityDetail>();
  // The three branches differ on purpose: a plain error, one that hides its cause a level down,
  // and one with a detail. A search must go on past branches that do not match.
  Error joined = Join({Error("first failed"), Wrap("second: %w", other), Error("third", detail)});
  EXPECT_EQ(joined.Message(), "first failed\nsecond: no space left on device\nthird");
  EXPECT_TRUE(Is(joined, other));
  EXPECT_FALSE(Is(joined, kSentinel));
  EXPECT_NE(As<ValidityDetail>(Wrap("outer: %w", joined)), nullptr);
  EXPECT_TRUE(Join({kSentinel}).SameAs(kSentinel));
}

Result<int> Half(int x) {
  if (x % 2 != 0) return Fail("odd value rejected");
  return x / 2;
}

Result<int> Quarter(int x) {
  TW_ASSIGN_OR_RETURN(int half, Half(x));
  // Quarter(8) halves to 4, then 2. Quarter(6) gets 3 from the first step, so the failure comes
  // from this second one.
  TW_ASSIGN_OR_RETURN(int quarter, Half(half));
  return quarter;
}

TEST(ErrorTest, ResultMacrosPassErrorsThrough) {
  EXPECT_EQ(*Quarter(8), 2);
  ASSERT_FALSE(Quarter(6));
  EXPECT_EQ(Quarter(6).error().Message(), "odd value rejected");
}

}  // namespace
}  // namespace base
