/*
 * Pins the display code format from several sides: the exact bytes of the word list, known
 * expansions, the error for each kind of malformed code, and the forms the recognisers accept. The
 * last test compares expandCode with a separate Python script over generated codes. Two tests need
 * software on the machine, the diceware package and Python, and fail without it.
 */
#include "companion-e2ee/cspwormhole/code.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/primitives/hash.h"

namespace cspwormhole {
namespace {

constexpr const char* kDicewareList =
    "/usr/lib/python3/dist-packages/diceware/wordlists/wordlist_en_eff.txt";

// Uses at(), so an index past the list throws instead of reading outside it.
std::string Word(size_t i) { return std::string(usableMobileWords().at(i)); }

TEST(WormholeDisplayCode, TheWordTextIsDebiansEffList) {
  std::string_view text = displayWordText();
  // Size and hash hold the carried text to exact bytes. One changed, added or moved word could
  // shift indexes and make codes expand differently from those of the sender.
  EXPECT_EQ(text.size(), 62144u);
  EXPECT_EQ(base::HexEncode(primitives::Sha256(base::AsBytes(text))),
            "6d557f0693958fb5e650b68b5bee585eb82cf4da32965505c789e924743bc522");
  std::ifstream in(kDicewareList);
  ASSERT_TRUE(in) << "Debian's diceware package is not installed";
  // The word is what follows the tab. A line without a tab is kept whole, since npos + 1 wraps to
  // 0.
  std::string expected, line;
  while (std::getline(in, line)) expected += line.substr(line.find('\t') + 1) + "\n";
  EXPECT_EQ(text, expected);

  const auto& words = usableMobileWords();
  // The last index is therefore 7,771, which belongs to "zoom".
  ASSERT_EQ(words.size(), 7772u);
  EXPECT_EQ(words.front(), "abacus");
  EXPECT_EQ(words.back(), "zoom");
  EXPECT_EQ(std::count(words.begin(), words.end(), "drop-down"), 0);
}

TEST(WormholeDisplayCode, Expansion) {
  // Indexes 0, 0 and 1 make the number 1, so four zero bytes come before a final 1. The zero bytes
  // show the two PGP lists taking turns.
  auto expanded = expandCode("7-" + Word(0) + "-" + Word(0) + "-" + Word(1));
  ASSERT_TRUE(expanded);
  EXPECT_EQ(*expanded, "7-adroitness-aardvark-adroitness-aardvark-adviser");
  // The largest number: every index 7,771.
  auto last = expandCode("12-zoom-zoom-zoom");
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "12-hazardous-dreadful-wichita-minnow-rebellion");
  // Outer white space and letter case must not change the expansion.
  EXPECT_EQ(*expandCode("  42-ZOOM-Abacus-zen\t"), *expandCode("42-zoom-abacus-zen"));
}

TEST(WormholeDisplayCode, Refusals) {
  struct Case {
    std::string code;
    const base::Error* error;  // null: accepted
  } cases[] = {
      {"0-abacus-zoom-zen", nullptr},
      {"18446744073709551615-abacus-zoom-zen", nullptr},
      {"07-abacus-zoom-zen", &ErrCodeFormat},
      {"18446744073709551616-abacus-zoom-zen", &ErrCodeFormat},
      {"123456789012345678901-abacus-zoom-zen", &ErrCodeFormat},
      {"x7-abacus-zoom-zen", &ErrCodeFormat},
      {"7-abacus-zoom", &ErrCodeFormat},
      {"7-abacus-zoom-zen-zit", &ErrCodeFormat},
      {"7-abacus--zen", &ErrCodeFormat},
      {"7-drop-down-zen-zoom", &ErrCodeFormat},
      {"7-abacus-zoom-", &ErrCodeFormat},
      {"", &ErrCodeFormat},
      {"7-abacus-zoom-zeen", &ErrUnknownWord},
      {"7-abacus-zoom-zen1", &ErrUnknownWord},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    auto expanded = expandCode(c.code);
    EXPECT_EQ(expanded.has_value(), c.error == nullptr);
    if (!expanded && c.error) {
      EXPECT_TRUE(base::Is(expanded.error(), *c.error));
    }
    // ValidDisplayCode has to agree with expandCode on all of these, as none comes near 80 bytes.
    EXPECT_EQ(ValidDisplayCode(c.code), c.error == nullptr);
  }
  // The code has 17 characters, so 63 spaces fill it up to the limit. One more space is refused
  // although the trimmed code is the same.
  std::string code = "7-abacus-zoom-zen";
  code.resize(80, ' ');
  EXPECT_TRUE(ValidDisplayCode(code));
  code += ' ';
  EXPECT_FALSE(ValidDisplayCode(code));
}

TEST(WormholeDisplayCode, Recognisers) {
  // "a", "b" and "c" are not in question here: the form alone decides, without looking up the
  // words.
  for (const char* yes : {"07-a-b-c", " 0123-X-Y-Z ", "00-abacus-zoom-zen"}) {
    EXPECT_TRUE(IsMobileCode(yes)) << yes;
  }
  for (const char* no : {"0-a-b-c", "7-a-b-c", "07-a-b", "07-a-b-c-d", "007-a-b-c", "0x-a-b-c"}) {
    EXPECT_FALSE(IsMobileCode(no)) << no;
  }
  for (const char* yes : {"abacus-123-zoom", "zen-000-zit"}) {
    EXPECT_TRUE(IsMobileStylePassword(base::AsBytes(std::string_view(yes)))) << yes;
  }
  // "ab-123-c" has 8 bytes, one below the minimum. The others each break one rule of form,
  // spelling, case or spacing.
  for (const char* no :
       {"ab-123-c", "abacus-12-zoom", "abacus-1234-zoom", "Abacus-123-zoom", "abacus-123-zooom",
        "abacus-123-zoom-zen", " abacus-123-zoom", "abacus-12a-zoom"}) {
    EXPECT_FALSE(IsMobileStylePassword(base::AsBytes(std::string_view(no)))) << no;
  }
}

TEST(WormholeDisplayCode, PythonFromThePublishedListsAgrees) {
  std::vector<std::string> codes;
  // A fixed seed for the xorshift steps below, so each run tests the same 64 codes. It must not be
  // zero, because xorshift never leaves zero.
  uint64_t x = 88172645463325252ull;
  for (int i = 0; i < 64; ++i) {
    std::string code = std::to_string(x % 1000);
    for (int w = 0; w < 3; ++w) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      code += "-" + Word(x % usableMobileWords().size());
    }
    codes.push_back(code);
  }
  // The smallest and largest word numbers, which the generated codes may miss.
  codes.push_back("1-abacus-abacus-abacus");
  codes.push_back("2-zoom-zoom-zoom");
  std::string input;
  for (const auto& c : codes) input += c + "\n";
  // An array and not a pointer to a literal, because mkstemp writes the chosen name into it.
  char path[] = "/tmp/tw-display-codes-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(fd);
  std::string command =
      std::string("/usr/bin/python3 ") + CSPWORMHOLE_TESTDATA + "/expand_codes.py < " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof(buf), pipe)) out.append(buf, n);
  // pclose waits for the script and returns its exit status, so a script that fails is noticed
  // even if it printed some lines.
  EXPECT_EQ(pclose(pipe), 0);
  unlink(path);
  std::istringstream lines(out);
  // The script must print one line per code in input order; the lines are matched by position.
  for (const auto& c : codes) {
    std::string theirs;
    ASSERT_TRUE(std::getline(lines, theirs)) << c;
    auto ours = expandCode(c);
    ASSERT_TRUE(ours) << c;
    EXPECT_EQ(*ours, theirs) << c;
  }
}

}  // namespace
}  // namespace cspwormhole
