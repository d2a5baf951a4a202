#include "companion-e2ee/cspidentity/identity_text.h"

#include <gtest/gtest.h>

#include <string>

#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspwire/text.h"

namespace cspidentity {
namespace {

struct TextCase {
  const char* name;
  std::string text;
  bool valid;
};

TEST(RealmTest, IdentityTextTable) {
  const TextCase cases[] = {
      {"128 bytes", std::string(128, 'r'), true},
      {"129 bytes", std::string(129, 'r'), false},
      {"empty", "", false},
      {"leading space", " tarnwick", false},
      {"trailing space", "tarnwick ", false},
      {"space between words", "tarnwick test", true},
      {"no-break space inside", "tarnwick\xC2\xA0test", true},
      // U+00A0 has White_Space, so it may not stand at an end.
      {"no-break space at the end", "tarnwick\xC2\xA0", false},
      {"ideographic space first", "\xE3\x80\x80tarnwick", false},
      {"zero-width space inside", "tarn\xE2\x80\x8Bwick", false},
      {"zero-width space first", "\xE2\x80\x8Btarnwick", false},
      {"soft hyphen", "tarn\xC2\xADwick", false},
      {"right-to-left override", "tarn\xE2\x80\xAEwick", false},
      {"byte order mark", "\xEF\xBB\xBFtarnwick", false},
      {"word joiner", "tarn\xE2\x81\xA0wick", false},
      {"language tag", "tarn\xF3\xA0\x80\x81wick", false},
      {"tag latin small a", "tarn\xF3\xA0\x81\xA1wick", false},
      {"e and combining acute (not NFC)", "Cafe\xCC\x81", false},
      {"precomposed e acute", "Caf\xC3\xA9", true},
      {"tab inside", "tarn\twick", false},
      {"line feed at the end", "tarnwick\n", false},
      {"C1 control NEL", "tarn\xC2\x85wick", false},
      {"DEL", "tarn\x7Fwick", false},
      {"invalid UTF-8", "tarn\xC3wick", false},
      {"non-Latin script", "\xE6\x9D\xB1\xE4\xBA\xAC", true},
      {"emoji", "\xF0\x9F\x94\xA7 Werkstatt", true},
  };
  for (const TextCase& c : cases) {
    EXPECT_EQ(validIdentityText(c.text, 1, 128), c.valid) << c.name;
    auto st = Realm(c.text).Validate();
    EXPECT_EQ(st.has_value(), c.valid) << c.name;
    if (!st) {
      EXPECT_EQ(st.error().Message(), "identity realm rejected") << c.name;
    }
  }
}

TEST(IdentityTextTest, IsStricterThanTheJoinTextRule) {
  // The join bodies' rule accepts format characters and spaces at the ends; this one does not.
  for (std::string text : {std::string("tarn\xE2\x80\x8Bwick"), std::string(" padded ")}) {
    EXPECT_TRUE(cspwire::validText(text, 1, 128));
    EXPECT_FALSE(validIdentityText(text, 1, 128));
  }
  EXPECT_TRUE(validIdentityText("", 0, 4));
  EXPECT_FALSE(validIdentityText("abcde", 0, 4));
  // Bounds count bytes, not characters: three two-byte letters are six bytes.
  EXPECT_FALSE(validIdentityText("\xC3\xA4\xC3\xB6\xC3\xBC", 1, 5));
  EXPECT_TRUE(validIdentityText("\xC3\xA4\xC3\xB6\xC3\xBC", 6, 6));
}

}  // namespace
}  // namespace cspidentity
