/*
 * Checks the word table against the list in the Python wormhole package, the alternation of the
 * two lists in new codes, and the parsing of a code's nameplate. The table check runs a Python
 * child process that prints its list as JSON, and is skipped where /usr/bin/wormhole is not
 * executable.
 */
#include "stream-tools/wormhole/words.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "testing/nativestream/child_process.h"

namespace wormhole {
namespace {

TEST(WordsTest, TheTableIsTheStandardClientsList) {
  if (access("/usr/bin/wormhole", X_OK) != 0) GTEST_SKIP() << "magic-wormhole is not installed";
  nativestream::ChildOptions options;
  options.argv = {"/usr/bin/python3", "-c",
                  "import json\n"
                  "from wormhole import _wordlist as w\n"
                  "print(json.dumps([[w.byte_to_even_word[bytes([i])].lower(),"
                  " w.byte_to_odd_word[bytes([i])].lower()] for i in range(256)]))\n"};
  options.pipeStdin = false;
  auto child = nativestream::ChildProcess::Start(options);
  ASSERT_TRUE(child);
  ASSERT_EQ((*child)->Wait(std::chrono::seconds(30)), 0) << (*child)->Stderr();
  auto list = nlohmann::json::parse((*child)->Stdout());
  ASSERT_EQ(list.size(), 256u);
  for (int i = 0; i < 256; ++i) {
    EXPECT_EQ(WordsFor(i).Even, list[i][0].get<std::string>()) << i;
    EXPECT_EQ(WordsFor(i).Odd, list[i][1].get<std::string>()) << i;
  }
}

TEST(WordsTest, CodesAlternateLists) {
  base::FakeRandom random(base::Bytes{0, 1, 2, 3}, 7);
  // Bytes 0, 1 and 2 become the odd word of 0, the even word of 1 and the odd word of 2, so a code
  // starts with a three-syllable word.
  EXPECT_EQ(ChooseWords(3, random), "adroitness-absurd-aftermath");
  // Counts below the minimum still give two words.
  for (int count : {0, 1}) {
    std::string words = ChooseWords(count);
    EXPECT_TRUE(std::regex_match(words, std::regex("[a-z]+-[a-z]+"))) << words;
  }
  EXPECT_TRUE(std::regex_match(ChooseWords(5), std::regex("([a-z]+-){4}[a-z]+")));
}

TEST(WordsTest, NameplateFromCode) {
  EXPECT_EQ(*nameplateFromCode("7-guitarist-revenge"), "7");
  EXPECT_EQ(*nameplateFromCode("7"), "7");
  // The result stays text, so leading zeros survive.
  EXPECT_EQ(*nameplateFromCode("0042-a-b"), "0042");
  // Digits alone must fill the part before the first dash: empty text, a sign or a single letter
  // there is refused.
  for (const char* bad : {"", "x7-a-b", "-a-b", "7a-b", "+7-a"}) {
    auto r = nameplateFromCode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(base::Is(r.error(), ErrNonNumericNameplate));
  }
}

}  // namespace
}  // namespace wormhole
