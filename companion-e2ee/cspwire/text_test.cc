#include "companion-e2ee/cspwire/text.h"

#include <gtest/gtest.h>

namespace cspwire {
namespace {

TEST(ValidTextTest, Rules) {
  struct Case {
    std::string text;
    size_t min, max;
    bool valid;
  };
  const Case cases[] = {
      {"\u00c4", 1, 128, true},            // precomposed A with diaeresis
      {"A\u0308", 1, 128, false},          // the same, decomposed: not NFC
      {"a\u0085b", 1, 128, false},         // C1 control
      {"a\tb", 1, 128, false},             // tab
      {"a\x7f", 1, 128, false},            // DEL
      {"line\n", 1, 128, false},
      {"", 1, 128, false},
      {"", 0, 128, true},
      {std::string(128, 'x'), 1, 128, true},
      {std::string(129, 'x'), 1, 128, false},
      // 43 characters of 3 bytes each: 129 bytes, fewer characters than the bound.
      {[] { std::string s; for (int i = 0; i < 43; ++i) s += "\u6c34"; return s; }(), 1, 128, false},
      {"\xc3\x28", 1, 128, false},         // not UTF-8
      {"\u00a0 \U0001F600", 1, 128, true}, // above U+009F everything is allowed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validText(c.text, c.min, c.max), c.valid) << c.text;
  }
}

}  // namespace
}  // namespace cspwire
