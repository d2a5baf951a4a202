/*
 * Checks token encoding and failure with a scripted random source, and endpoint parsing with a
 * table of spellings.
 */
#include "companion-e2ee/cmd/tw-link/owner/gui_token.h"

#include <gtest/gtest.h>

#include "base/encoding.h"

namespace twlink {
namespace {

TEST(GuiTokenTest, RandomTokensAreUnpaddedBase64UrlOfTheirBytes) {
  // Base64 turns three bytes into four characters, so 24 bytes give 32 and 15 give 20. Both are
  // multiples of three, where no padding would arise.
  for (const auto& [bytes, characters] : {std::pair{24, 32}, std::pair{15, 20}}) {
    base::FakeRandom random(7);
    base::Result<std::string> token = guiRandomToken(bytes, random);
    ASSERT_TRUE(token) << bytes;
    EXPECT_EQ(token->size(), static_cast<size_t>(characters));
    std::optional<base::Bytes> decoded = base::Base64UrlDecode(*token);
    ASSERT_TRUE(decoded) << *token;
    // A second source with the same seed replays the same bytes, which shows that the token
    // encodes exactly what was drawn.
    base::FakeRandom same(7);
    base::Bytes expected(bytes);
    ASSERT_TRUE(same.Fill(expected));
    EXPECT_EQ(*decoded, expected);
  }
  // Without a source argument the system's randomness is used, so two tokens must differ.
  base::Result<std::string> a = guiRandomToken(24), b = guiRandomToken(24);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

TEST(GuiTokenTest, AFailingRandomSourceGivesNoToken) {
  base::FakeRandom random;
  random.FailFrom(0);
  EXPECT_FALSE(guiRandomToken(24, random));
}

TEST(GuiTokenTest, EndpointComputerID) {
  const struct {
    std::string_view endpoint, id;
  } cases[] = {
      {"companion: companion: 123456789 ", "123456789"},
      {"companion:companion:123456789", "123456789"},
      {"  companion:123456789\t", "123456789"},
      {"mobile: 987654321", "987654321"},
      {"123456789", ""},
      {"", ""},
      {"companion:companion:", ""},
      // Only a Companion's own type is cut from its ID.
      {"mobile:companion:123456789", "companion:123456789"},
      {"companion:x:1", "x:1"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpointComputerID(c.endpoint), c.id) << c.endpoint;
}

}  // namespace
}  // namespace twlink
