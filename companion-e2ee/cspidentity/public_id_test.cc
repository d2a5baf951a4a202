#include "companion-e2ee/cspidentity/public_id.h"

#include <gtest/gtest.h>

#include <string>

#include "companion-e2ee/cspwire/exact.h"

namespace cspidentity {
namespace {

TEST(ParsePublicIDTest, Table) {
  struct Case {
    std::string text;
    std::string want;  // the wire text, or the error
  } cases[] = {
      {"123456789", "123456789"},
      {"123 456 789", "123456789"},
      {"100 000 000", "100000000"},
      {"999999999", "999999999"},
      {"123-456-789", "public ID grouping rejected"},
      {"123 456-789", "public ID grouping rejected"},
      {"12345678", "public ID length rejected"},
      {"1234567890", "public ID length rejected"},
      {"123 45 6789", "public ID grouping rejected"},  // 11 bytes, grouped wrongly
      {"123 456 7890", "public ID length rejected"},
      {"", "public ID length rejected"},
      {"12345678a", "public ID digit rejected"},
      {"123 456 78a", "public ID digit rejected"},
      {"+12345678", "public ID digit rejected"},
      {"012345678", "public ID rejected"},
      {"012 345 678", "public ID rejected"},
      // Nine full-width digits are 27 bytes.
      {"\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96\xEF\xBC\x97\xEF"
       "\xBC\x98\xEF\xBC\x99",
       "public ID length rejected"},
      // A two-byte character after seven digits makes nine bytes; it is no digit.
      {"1234567\xC3\xA9", "public ID digit rejected"},
  };
  for (const Case& c : cases) {
    auto id = ParsePublicID(c.text);
    EXPECT_EQ(id ? id->Wire() : id.error().Message(), c.want) << c.text;
  }
  // The errors keep their identity for callers that branch on them.
  EXPECT_TRUE(base::Is(ParsePublicID("12-456-789").error(), ErrPublicIDLength));
  EXPECT_TRUE(base::Is(ParsePublicID("000000001").error(), ErrPublicIDRejected));
}

TEST(PublicIDTest, TextFormsAndValidation) {
  EXPECT_EQ(PublicID(100000000).String(), "100 000 000");
  EXPECT_EQ(PublicID(123456789).String(), "123 456 789");
  EXPECT_EQ(PublicID(999999999).Wire(), "999999999");
  // Neither form validates.
  EXPECT_EQ(PublicID(42).Wire(), "000000042");
  EXPECT_EQ(PublicID(42).String(), "000 000 042");
  EXPECT_EQ(PublicID(4000000000u).String(), "400 000 0000");

  EXPECT_TRUE(PublicID(100000000).Validate());
  EXPECT_TRUE(PublicID(999999999).Validate());
  EXPECT_EQ(PublicID(99999999).Validate().error().Message(), "public ID rejected");
  EXPECT_FALSE(PublicID(1000000000).Validate());
  EXPECT_FALSE(PublicID(0).Validate());
}

TEST(PublicIDTest, IsAnUnsignedIntegerOnTheWire) {
  EXPECT_EQ(*cspwire::MarshalExact(PublicID(123456789)),
            (base::Bytes{0x1A, 0x07, 0x5B, 0xCD, 0x15}));
  PublicID back;
  ASSERT_TRUE(cspwire::UnmarshalExact(base::Bytes{0x1A, 0x07, 0x5B, 0xCD, 0x15}, back));
  EXPECT_EQ(back, PublicID(123456789));
  // More than 32 bits is out of range, not truncated.
  EXPECT_FALSE(cspwire::UnmarshalExact(base::Bytes{0x1B, 0, 0, 0, 1, 0, 0, 0, 0}, back));
}

TEST(RandomPublicIDTest, DiscardsDrawsOutsideFourRanges) {
  struct Case {
    base::Bytes prefix;
    uint32_t want;
  } cases[] = {
      {{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}, 100000000},
      // 0xD693A3FF = 3599999999, the largest accepted draw.
      {{0xD6, 0x93, 0xA3, 0xFF}, 999999999},
      // 0xD693A400 = 3600000000 is discarded; the next draw 0x00000001 gives 100000001.
      {{0xD6, 0x93, 0xA4, 0x00, 0x00, 0x00, 0x00, 0x01}, 100000001},
  };
  for (const Case& c : cases) {
    base::FakeRandom random(c.prefix, 7);
    auto id = randomPublicID(&random);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->value(), c.want);
  }
}

TEST(RandomPublicIDTest, IsRepeatableWithAFakeSourceAndPassesOnErrors) {
  base::FakeRandom a(99), b(99);
  for (int i = 0; i < 50; ++i) {
    auto x = randomPublicID(&a);
    auto y = randomPublicID(&b);
    ASSERT_TRUE(x && y);
    EXPECT_EQ(*x, *y);
    EXPECT_TRUE(x->Validate());
  }
  base::FakeRandom failing(1);
  failing.FailFrom(0);
  auto id = randomPublicID(&failing);
  ASSERT_FALSE(id);
  auto direct = failing.Fill(base::MutableByteSpan());
  ASSERT_FALSE(direct);
  EXPECT_EQ(id.error().Message(), direct.error().Message());

  auto system = randomPublicID();
  ASSERT_TRUE(system);
  EXPECT_TRUE(system->Validate());
}

}  // namespace
}  // namespace cspidentity
