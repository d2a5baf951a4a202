/*
 * Checks byte comparison, the all-zero test and wiping, then two random sources: the fake one must
 * repeat itself for equal arguments and fail on demand, the system one must differ between calls.
 */
#include "base/bytes.h"

#include <gtest/gtest.h>

#include "base/random.h"

namespace base {
namespace {

TEST(BytesTest, ConstantTimeEqualNeedsEqualLengths) {
  EXPECT_TRUE(ConstantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 3}));
  EXPECT_FALSE(ConstantTimeEqual(Bytes{1, 2, 3}, Bytes{1, 2, 4}));
  EXPECT_FALSE(ConstantTimeEqual(Bytes{1, 2}, Bytes{1, 2, 3}));
  EXPECT_TRUE(ConstantTimeEqual(Bytes{}, Bytes{}));
}

TEST(BytesTest, AllZeroLooksAtEveryByte) {
  EXPECT_TRUE(AllZero({}));
  EXPECT_TRUE(AllZero(Bytes(32, 0)));
  Bytes last(32, 0);
  // The only non-zero byte is the last, so a scan that stopped early would miss it.
  last.back() = 1;
  EXPECT_FALSE(AllZero(last));
  EXPECT_FALSE(AllZero(Bytes{0x80}));
}

TEST(BytesTest, WipeClears) {
  SecretArray<4> secret(Bytes{1, 2, 3, 4});
  EXPECT_EQ(secret.data()[3], 4);
  Wipe(secret.span());
  EXPECT_EQ(ToBytes(secret), (Bytes{0, 0, 0, 0}));
  std::string text = "passphrase";
  Wipe(text);
  EXPECT_TRUE(text.empty());
}

TEST(RandomTest, FakeRandomIsRepeatableAndCanFail) {
  // a and b get equal arguments and must agree; c is made differently and must not.
  FakeRandom a(Bytes{9, 9}, 7), b(Bytes{9, 9}, 7), c(8);
  Bytes x(40), y(40), z(40);
  ASSERT_TRUE(a.Fill(x));
  ASSERT_TRUE(b.Fill(y));
  ASSERT_TRUE(c.Fill(z));
  EXPECT_EQ(x, y);
  EXPECT_EQ(x[0], 9);
  EXPECT_EQ(x[1], 9);
  EXPECT_NE(x, z);
  a.FailFrom(0);
  EXPECT_FALSE(a.Fill(x));
  Bytes s1(32), s2(32);
  ASSERT_TRUE(SystemRandom().Fill(s1));
  ASSERT_TRUE(SystemRandom().Fill(s2));
  // Two equal 32-byte draws from a working source are too unlikely to ever be seen.
  EXPECT_NE(s1, s2);
}

}  // namespace
}  // namespace base
