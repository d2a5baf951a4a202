/*
 * Tests the name rules with tables of cases and the destination plan with scripted answers. The
 * tables give rules, input and expected text for Suggest, Key and keepBothWithinRules. Asker
 * stands in for the user: it returns prepared decisions and keeps the questions, so a test can
 * check how often and what was asked. The plan tests cover sharing of prefixes, answers for all,
 * skips, cancels, bad answers and limits, and the last tests cover failure kinds and the JSON form
 * of the local rules.
 */
#include "stream-tools/internal/filetransfer/names.h"

#include <cerrno>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/filetransfer/publish.h"
#include "stream-tools/internal/readonlyfs/system_error.h"

namespace filetransfer {
namespace {

using fileservice::Decision;
using fileservice::Question;
using ::testing::ElementsAre;

// The values are system, case folding and maximum length; the 0 for "windows" selects the default
// of 255.
const NameRules kDarwin{"darwin", true, 255};
const NameRules kPlain{"linux", false, 255};
const NameRules kWindows{"windows", true, 0};

std::string Repeat(std::string_view unit, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += unit;
  return out;
}

TEST(NamesTest, SuggestKeyAndKeepBoth) {
  const std::string rule(kNameRulesReason);
  struct SuggestCase {
    NameRules rules;
    std::string name;
    std::string want;
    // Whether a reason is expected, which is the case whenever any byte of the name changes.
    bool reason;
  };
  // Besides the forbidden characters the table covers near misses: COM0 is not a device name, and
  // a colon is fine on "linux". The cut at 200 emoji keeps 127 of them, 254 units, because one
  // more would make 256.
  const SuggestCase suggest[] = {
      {kDarwin, "a:b", "a_b", true},
      {kPlain, "a:b", "a:b", false},
      {kWindows, "con.txt", "_con.txt", true},
      {kWindows, "LPT9.log", "_LPT9.log", true},
      {kWindows, "COM0", "COM0", false},
      {kWindows, "conout$", "_conout$", true},
      {kWindows, "name. ", "name", true},
      {kWindows, "a<b>|c?", "a_b__c_", true},
      {kPlain, "tab\there/\x7f\xc2\x85", "tab_here___", true},
      {kPlain, "bad\xff", "bad\xEF\xBF\xBD", true},
      {kPlain, "e\xCC\x81", "\xC3\xA9", true},  // NFD composes to NFC
      {kPlain, "", "Unbenannt", true},
      {kPlain, "..", "Unbenannt", true},
      {kWindows, ". .", "Unbenannt", true},
      // 301 bytes cut to 255 without splitting a two-byte character.
      {kDarwin, "a" + Repeat("\xC3\xA9", 150), "a" + Repeat("\xC3\xA9", 127), true},
      // On "windows" the limit counts UTF-16 code units: two for a character beyond U+FFFF.
      {kWindows, Repeat("\xF0\x9F\x98\x80", 200), Repeat("\xF0\x9F\x98\x80", 127), true},
      {NameRules{"linux", false, 4}, "abcdef", "abcd", true},
  };
  for (const SuggestCase& c : suggest) {
    auto [name, reason] = Suggest(c.rules, c.name);
    EXPECT_EQ(name, c.want) << c.name;
    EXPECT_EQ(reason, c.reason ? rule : "") << c.name;
  }

  EXPECT_EQ(Key(kDarwin, "\xC3\x84.TXT"), "\xC3\xA4.txt");
  // The decomposed spelling gets the same key as the composed one above, so the two would collide.
  EXPECT_EQ(Key(kDarwin, "A\xCC\x88.txt"), "\xC3\xA4.txt");
  // Without case folding the accent is still composed, but the letters keep their case.
  EXPECT_EQ(Key(kPlain, "A\xCC\x88.TXT"), "\xC3\x84.TXT");
  // The bad byte survives as long as no case folding has to decode it; the next line shows it
  // replaced.
  EXPECT_EQ(Key(kPlain, "A\xFF"), "A\xFF");
  EXPECT_EQ(Key(kDarwin, "A\xFF"), "a\xEF\xBF\xBD");

  struct KeepCase {
    NameRules rules;
    std::string name;
    int number;
    std::string want;
  };
  // A limit of 12 leaves four characters of the stem beside " (2)" and ".txt". A limit of 3 cannot
  // hold the suffix, so the result is empty. In the "windows" case each emoji counts 2: with one
  // left the name is 10 units, over the limit of 9, so both go.
  const KeepCase keep[] = {
      {kDarwin, "x.txt", 2, "x (2).txt"},
      {kDarwin, "archive.tar.gz", 2, "archive.tar (2).gz"},
      {kDarwin, ".profile", 2, ".profile (2)"},
      {kDarwin, "noext", 17, "noext (17)"},
      {NameRules{"darwin", true, 12}, "abcdefgh.txt", 2, "abcd (2).txt"},
      {NameRules{"darwin", true, 6}, "a.longext", 2, " (2).l"},
      {NameRules{"darwin", true, 3}, "a", 2, ""},
      {NameRules{"windows", true, 9}, "\xF0\x9F\x98\x80\xF0\x9F\x98\x80.txt", 2, " (2).txt"},
  };
  for (const KeepCase& c : keep) {
    EXPECT_EQ(keepBothWithinRules(c.name, c.number, c.rules), c.want) << c.name;
  }
}

// An ask callback that answers from a script and records the questions.
struct Asker {
  // Used up from the front, but the last one stays and answers all further questions. With none at
  // all, each question is answered by accepting the suggestion.
  std::vector<Decision> answers;
  std::vector<Question> asked;
  AskCallback Callback() {
    // The callback points back at this object, so the Asker must outlive each call of it.
    return [this](const base::Context&, const Question& q) -> base::Result<Decision> {
      asked.push_back(q);
      if (answers.empty()) return Decision{"rename", "", false};
      Decision d = answers.front();
      if (answers.size() > 1) answers.erase(answers.begin());
      return d;
    };
  }
};

TEST(NamesTest, PlanDestinationNames) {
  const base::Context ctx = base::Context::Background();
  const std::string collision(kCollisionReason);
  {
    // A folder renamed on a collision carries what lies below it along.
    Asker asker;
    // "A" takes the key "a" at the top level, so the folder "a" clashes with it and becomes "a
    // (2)". "a/y" finds that prefix settled, hence the single question.
    auto plan = PlanDestinationNames(ctx, {"A/x", "a/x", "a/y"}, kDarwin, asker.Callback());
    ASSERT_TRUE(plan) << plan.error().Message();
    EXPECT_THAT(*plan, ElementsAre("A/x", "a (2)/x", "a (2)/y"));
    ASSERT_EQ(asker.asked.size(), 1u);
    EXPECT_EQ(asker.asked[0].kind, "name");
    EXPECT_EQ(asker.asked[0].name, "a");
    EXPECT_EQ(asker.asked[0].suggested, "a (2)");
    EXPECT_EQ(asker.asked[0].reason, collision);
    EXPECT_THAT(asker.asked[0].choices, ElementsAre("rename", "skip", "cancel"));
    // The policy leaves the id of its questions empty.
    EXPECT_EQ(asker.asked[0].id, "");
  }
  {
    // "rename" for all answers every later collision with that item's own keep-both name; the
    // keep-both names come from the first repaired name.
    Asker asker;
    asker.answers = {Decision{"rename", "", true}};
    auto plan =
        PlanDestinationNames(ctx, {"x.txt", "X.txt", "X.TXT", "x.TXT"}, kDarwin, asker.Callback());
    ASSERT_TRUE(plan) << plan.error().Message();
    // For "X.TXT" the name "X (2).TXT" has the same key as the second result, so the count goes on
    // to 3; "x.TXT" passes 2 and 3 in the same way and gets 4.
    EXPECT_THAT(*plan, ElementsAre("x.txt", "X (2).txt", "X (3).TXT", "x (4).TXT"));
    EXPECT_EQ(asker.asked.size(), 1u);
  }
  {
    // Without anyone to ask, the first name that must change fails the plan.
    auto plan = PlanDestinationNames(ctx, {"ok", "a:b"}, kDarwin, nullptr);
    ASSERT_FALSE(plan);
    // "ok" needs no decision and passes without a callback.
    EXPECT_EQ(plan.error().Message(), "decision required: name: a:b");
  }
  {
    // A typed name that breaks the rules is asked about again with its repair.
    Asker asker;
    // "b:c" breaks the rule again and is repaired to "b_c"; the second answer has no name and so
    // accepts that repair.
    asker.answers = {Decision{"rename", "b:c", false}, Decision{"rename", "", false}};
    auto plan = PlanDestinationNames(ctx, {"a:b/f"}, kDarwin, asker.Callback());
    ASSERT_TRUE(plan);
    EXPECT_THAT(*plan, ElementsAre("b_c/f"));
    ASSERT_EQ(asker.asked.size(), 2u);
    EXPECT_EQ(asker.asked[0].suggested, "a_b");
    EXPECT_EQ(asker.asked[1].suggested, "b_c");
  }
  {
    Asker asker;
    asker.answers = {Decision{"skip", "", false}};
    // The skip falls on the folder "d:1", so its second file is left out without a question, while
    // "e" goes on as usual.
    auto plan = PlanDestinationNames(ctx, {"d:1/a", "d:1/b", "e"}, kDarwin, asker.Callback());
    ASSERT_TRUE(plan);
    EXPECT_THAT(*plan, ElementsAre("", "", "e"));
    EXPECT_EQ(asker.asked.size(), 1u);
  }
  {
    Asker asker;
    asker.answers = {Decision{"cancel", "", false}};
    auto plan = PlanDestinationNames(ctx, {"a:b"}, kDarwin, asker.Callback());
    ASSERT_FALSE(plan);
    // The cancel answer has an error of its own that wraps ErrCanceled, so callers that test for
    // the general one still recognize it.
    EXPECT_TRUE(base::Is(plan.error(), base::ErrCanceled));
  }
  {
    Asker asker;
    // "overwrite" is not among the offered choices, so the plan fails instead of guessing a
    // meaning.
    asker.answers = {Decision{"overwrite", "", false}};
    auto plan = PlanDestinationNames(ctx, {"f", "F"}, kDarwin, asker.Callback());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Message(), "invalid transfer decision");
  }
  {
    // An answer that keeps colliding ends at the bound, after 999 renames.
    Asker asker;
    asker.answers = {Decision{"rename", "f", false}};
    auto plan = PlanDestinationNames(ctx, {"f", "F"}, kDarwin, asker.Callback());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Message(), "too many destination name collisions");
    EXPECT_EQ(asker.asked.size(), 999u);
  }
  {
    // The temporary Asker lives until the end of this full expression, which is long enough for
    // the callback. The limit of 3 has no room for the four characters of " (2)".
    auto plan =
        PlanDestinationNames(ctx, {"abc", "ABC"}, NameRules{"darwin", true, 3}, Asker().Callback());
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().Message(), "destination filename limit cannot fit a keep-both suffix");
  }
  // The message quotes the source, with control characters and quotes escaped. The NUL case needs
  // an explicit length, since a plain literal would end at that byte.
  for (const auto& [source, text] : std::vector<std::pair<std::string, std::string>>{
           {"", R"(invalid source path "")"},
           {"/a", R"(invalid source path "/a")"},
           {"a//b", R"(invalid source path "a//b")"},
           {"a/./b", R"(invalid source path "a/./b")"},
           {"a/../b", R"(invalid source path "a/../b")"},
           {"a/", R"(invalid source path "a/")"},
           {std::string("a\0b/..", 6), R"(invalid source path "a\x00b/..")"},
           {"t\"\n/..", R"(invalid source path "t\"\n/..")"}}) {
    // The valid first source shows that one bad path fails the whole plan.
    auto plan = PlanDestinationNames(ctx, {"ok", source}, kDarwin, nullptr);
    ASSERT_FALSE(plan) << source;
    EXPECT_EQ(plan.error().Message(), text);
  }
  EXPECT_EQ(PlanDestinationNames(ctx, {}, kDarwin, nullptr).error().Message(),
            "invalid destination name plan size");
  EXPECT_FALSE(PlanDestinationNames(ctx, std::vector<std::string>(1001, "a"), kDarwin, nullptr));
  // 1000 is the last size accepted. The equal sources share one planned path, so they do not clash
  // and nobody has to be asked.
  EXPECT_TRUE(PlanDestinationNames(ctx, std::vector<std::string>(1000, "a"), kDarwin, nullptr));
  auto [ended, cancel] = base::Context::WithCancel(ctx);
  // Canceled before the plan starts; it is noticed at the first component.
  cancel();
  EXPECT_TRUE(
      base::Is(PlanDestinationNames(ended, {"a"}, kDarwin, nullptr).error(), base::ErrCanceled));
}

TEST(NamesTest, FailureKinds) {
  // The marker sits inside a wrapped, joined error next to an errno, and it must be found there
  // and win.
  const base::Error unsupported(
      "wrapped", base::Join({ErrUnsupportedTargetFilesystem, readonlyfs::SystemFailure(EINVAL)}));
  struct Case {
    base::Error err;
    std::string system;
    std::string kind;
  };
  // Numbers are read by system: 32, 112 and 1314 are given with "windows". The entries built from
  // plain text carry no code and test the search in the message, in mixed case.
  const Case cases[] = {
      {unsupported, "linux", "unsupported_target_filesystem"},
      {readonlyfs::SystemFailure(EACCES), "linux", "permission"},
      {readonlyfs::SystemFailure(EPERM), "linux", "permission"},
      {readonlyfs::SystemFailure(EROFS), "linux", "permission"},
      {readonlyfs::SystemFailure(EBUSY), "linux", "locked"},
      {readonlyfs::SystemFailure(ETXTBSY), "linux", "locked"},
      {readonlyfs::SystemFailure(ENOSPC), "linux", "space"},
      {readonlyfs::SystemFailure(EDQUOT), "linux", "space"},
      {readonlyfs::SystemFailure(EIO), "linux", "io"},
      {readonlyfs::SystemFailure(32), "windows", "locked"},
      {readonlyfs::SystemFailure(112), "windows", "space"},
      {readonlyfs::SystemFailure(1314), "windows", "permission"},
      {base::Error("write failed: Disk FULL"), "linux", "space"},
      {base::Error("No space left"), "darwin", "space"},
      {base::Error("the file is used by another process"), "windows", "locked"},
      {base::Error("Sharing violation"), "windows", "locked"},
      {base::Error("something else"), "linux", "io"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failureKindForOS(c.err, c.system), c.kind) << c.err.Message();
  }
}

TEST(NamesTest, RulesJson) {
  // The text is compared as a whole, so the member names and their order are fixed along with the
  // values.
  EXPECT_EQ(jsonrecord::Write(LocalNameRules()),
            R"({"os":"linux","caseInsensitive":false,"maxBytes":255})");
}

}  // namespace
}  // namespace filetransfer
