/*
 * Runs a table of texts through Quote, from the empty one to ill-formed UTF-8, and compares each
 * result with the exact quoted form.
 */
#include "base/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace base {
namespace {

TEST(QuoteTest, WritesGosQuotedForm) {
  struct Case {
    std::string text;
    std::string quoted;
  };
  // Raw literals show the backslashes just as Quote emits them. The text with a NUL passes its
  // length, 4, because construction from a bare literal would stop at the NUL.
  const Case cases[] = {
      {"", R"("")"},
      {"plain name.txt", R"("plain name.txt")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"back\\slash", R"("back\\slash")"},
      {"line\nfeed", R"("line\nfeed")"},
      {"tab\there", R"("tab\there")"},
      {"\r\a\b\f\v", R"("\r\a\b\f\v")"},
      {"ctl\x01", R"("ctl\x01")"},
      {"del\x7f", R"("del\x7f")"},
      {std::string("nul\0", 4), R"("nul\x00")"},
      {"Grüße ✓ 😀", R"("Grüße ✓ 😀")"},
      {"c1\u0085", R"("c1\u0085")"},
      {"sep\u2028", R"("sep\u2028")"},
      {"nbsp\u00a0", R"("nbsp\u00a0")"},
      {"zw\u200b", R"("zw\u200b")"},
      {"tag\U000e0001", R"("tag\U000e0001")"},
      {"\xff", R"("\xff")"},
      {"cut\xc3", R"("cut\xc3")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\xed\xa0\x80")"},
      {"overlong\xc0\xaf", R"("overlong\xc0\xaf")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // U+FFFD as such is printable
  };
  // The expected form is printed on failure to tell which row broke.
  for (const Case& c : cases) EXPECT_EQ(Quote(c.text), c.quoted) << c.quoted;
}

}  // namespace
}  // namespace base
