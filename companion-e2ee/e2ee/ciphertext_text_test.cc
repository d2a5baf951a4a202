/*
 * Checks the frame codec against the general base64url codec: random bytes of each length from 0
 * to 69 are encoded, compared and decoded back, then hand-picked texts go through both decoders
 * with a stated output length.
 */
#include "companion-e2ee/e2ee/ciphertext_text.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/random.h"

namespace e2ee {
namespace {

// The frame codec and the general one agree on every length around the group boundaries, and
// refuse the same texts.
TEST(E2eeChannel, CiphertextTextAgreesWithTheGeneralCodec) {
  base::FakeRandom random(3);
  for (size_t n = 0; n < 70; ++n) {
    base::Bytes bytes(n);
    ASSERT_TRUE(random.Fill(bytes));
    const std::string text = EncodeCiphertext(bytes);
    EXPECT_EQ(text, base::Base64UrlEncode(bytes)) << n;
    base::Bytes back(n);
    EXPECT_TRUE(DecodeCiphertext(text, back)) << n;
    EXPECT_EQ(back, bytes) << n;
  }
  const std::vector<std::pair<std::string, size_t>> texts = {
      {"AAAA", 3}, {"AA", 1},   {"AB", 1},   {"AAA", 2},  {"AAB", 2},   {"A+AA", 3},
      {"A/AA", 3}, {"AA==", 1}, {"AAA=", 2}, {"AA A", 3}, {"AAAAA", 3}, {"_-_-", 3},
      {"AAAA", 2}, {"", 0},     {"AA\n", 2}, {"Zg", 1},   {"Zh", 1},    {"AAAAAAA", 5},
  };
  for (const auto& [text, n] : texts) {
    base::Bytes out(n);
    auto general = base::Base64UrlDecode(text);
    // The general decoder takes no expected length, so a result of another size counts as a
    // refusal: "AAAA" gives three bytes and must fail for an output of 2.
    const bool agreed = general && general->size() == n;
    EXPECT_EQ(DecodeCiphertext(text, out), agreed) << text;
    if (agreed) EXPECT_EQ(out, *general) << text;
  }
}

}  // namespace
}  // namespace e2ee
