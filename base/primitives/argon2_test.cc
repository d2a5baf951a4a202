/*
 * Pins the Argon2id wrapper to the RFC's published tag and checks that out-of-range costs and
 * lengths come back as ErrArgon2Parameters. The costs are kept tiny so that the tests run fast.
 */
#include "base/primitives/argon2.h"

#include <gtest/gtest.h>

#include "base/primitives/test_hex.h"

namespace primitives {
namespace {

// RFC 9106 section 5.3: Argon2id, version 0x13, with a secret and associated data.
TEST(Argon2Test, Rfc9106Vector) {
  // 32 KiB is the least that four lanes allow, at 8 KiB each.
  const Argon2idParams params{.time_cost = 3, .memory_kib = 32, .lanes = 4, .output_length = 32};
  auto tag = Argon2id(base::Bytes(32, 0x01), base::Bytes(16, 0x02), base::Bytes(8, 0x03),
                      base::Bytes(12, 0x04), params);
  ASSERT_TRUE(tag.has_value());
  EXPECT_EQ(HexOf(*tag), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");

  // The secret and the associated data both enter the result.
  auto without_secret =
      Argon2id(base::Bytes(32, 0x01), base::Bytes(16, 0x02), {}, base::Bytes(12, 0x04), params);
  auto without_ad =
      Argon2id(base::Bytes(32, 0x01), base::Bytes(16, 0x02), base::Bytes(8, 0x03), {}, params);
  ASSERT_TRUE(without_secret.has_value());
  ASSERT_TRUE(without_ad.has_value());
  EXPECT_NE(*without_secret, *tag);
  EXPECT_NE(*without_ad, *tag);
  // The two must also differ from each other, which shows that each input enters in its own place.
  EXPECT_NE(*without_ad, *without_secret);
}

TEST(Argon2Test, RefusesParametersOutOfRange) {
  const base::Bytes password(8, 1), salt(16, 2);
  // Each row breaks one limit and keeps the other fields valid, so a refusal can be put down to
  // that field. The last asks for 3 output bytes where the minimum is 4.
  const Argon2idParams cases[] = {
      {.time_cost = 0, .memory_kib = 32, .lanes = 4, .output_length = 32},
      {.time_cost = 1, .memory_kib = 31, .lanes = 4, .output_length = 32},  // below 8 KiB a lane
      {.time_cost = 1, .memory_kib = 32, .lanes = 0, .output_length = 32},
      {.time_cost = 1, .memory_kib = 32, .lanes = 4, .output_length = 3},
  };
  for (const Argon2idParams& params : cases) {
    auto tag = Argon2id(password, salt, {}, {}, params);
    ASSERT_FALSE(tag.has_value());
    EXPECT_TRUE(base::Is(tag.error(), ErrArgon2Parameters));
  }
  // A salt of 7 bytes is one short of the library's minimum of 8; the parameters themselves are
  // valid here.
  auto short_salt = Argon2id(password, base::Bytes(7, 2), {}, {},
                             {.time_cost = 1, .memory_kib = 32, .lanes = 4, .output_length = 32});
  ASSERT_FALSE(short_salt.has_value());
  EXPECT_TRUE(base::Is(short_salt.error(), ErrArgon2Parameters));
}

}  // namespace
}  // namespace primitives
