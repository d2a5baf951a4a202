/*
 * Checks OptionSet through its observable results: target values, leftover arguments, returned
 * errors and the exact text written. Most cases register options on a set that writes to a
 * StringWriter, parse a small argument list and compare. The duration tests cover both directions,
 * reading text into nanoseconds and printing defaults.
 */
#include "base/option_set.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// A set with three options and their targets. `out` is declared before `set`, which keeps a
// reference to it and so must be destroyed first.
struct Parsed {
  StringWriter out;
  OptionSet set{"demo", out};
  bool json = false;
  std::string session;
  int64_t count = 0;
  Parsed() {
    set.Bool("json", &json, false, "print machine-readable output");
    set.String("session", &session, "", "authenticated session ID");
    set.Int("n", &count, 3, "how many");
  }
  // `args` lives only for this call; that is enough, because Parse copies the leftovers into the
  // set.
  Status Parse(std::vector<std::string> args) { return set.Parse(args); }
};

TEST(OptionSetTest, AcceptsOneOrTwoDashesAndBothValueForms) {
  Parsed p;
  // "rest" ends the options, so the "-json=false" after it is left over and `json` stays true.
  ASSERT_TRUE(p.Parse({"--json", "-session", "abc", "--n=7", "rest", "-json=false"}));
  EXPECT_TRUE(p.json);
  EXPECT_EQ(p.session, "abc");
  EXPECT_EQ(p.count, 7);
  EXPECT_EQ(p.set.Args(), (std::vector<std::string>{"rest", "-json=false"}));
  EXPECT_TRUE(p.set.WasSet("session"));
  EXPECT_TRUE(p.out.Text().empty());

  Parsed q;
  // "--" is dropped and "-n" is kept as an argument, so it doesn't fail for want of a value.
  ASSERT_TRUE(q.Parse({"-json=false", "--", "-n"}));
  EXPECT_FALSE(q.json);
  EXPECT_EQ(q.count, 3);
  EXPECT_EQ(q.set.Args(), (std::vector<std::string>{"-n"}));
}

TEST(OptionSetTest, HelpPrintsSummaryAndReturnsErrHelp) {
  Parsed p;
  auto st = p.Parse({"-h"});
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), ErrHelp));
  EXPECT_EQ(p.out.Text(),
            "Usage of demo:\n"
            "  -json\n    \tprint machine-readable output\n"
            "  -n int\n    \thow many (default 3)\n"
            "  -session string\n    \tauthenticated session ID\n");
}

TEST(OptionSetTest, ErrorsAreWrittenThenReturned) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"---json"}, "bad flag syntax: ---json"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"-session"}, "flag needs an argument: -session"},
      {{"-json=maybe"}, "invalid boolean value \"maybe\" for -json: parse error"},
      {{"-n", "seven"}, "invalid value \"seven\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
  };
  for (const auto& c : cases) {
    // A fresh set per case keeps the output of one failure out of the next comparison.
    Parsed p;
    auto st = p.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
    EXPECT_TRUE(p.out.Text().starts_with(c.message + "\nUsage of demo:\n")) << p.out.Text();
  }
}

TEST(OptionSetTest, StringDefaultsAreQuotedAndShortBooleansStayOnOneLine) {
  StringWriter out;
  OptionSet set("x", out);
  // Left uninitialised on purpose of the call below: registering writes the default.
  bool v;
  std::string s;
  set.Bool("v", &v, true, "verbose");
  set.String("mode", &s, "fast", "line one\nline two");
  set.PrintDefaults();
  EXPECT_EQ(out.Text(),
            "  -mode string\n    \tline one\n    \tline two (default \"fast\")\n"
            "  -v\tverbose (default true)\n");
}

TEST(OptionSetTest, DurationsAreSignedSumsOfNumbersWithUnits) {
  using std::chrono::nanoseconds;
  using namespace std::chrono_literals;
  struct Case {
    std::string text;
    nanoseconds want;
  };
  // The last two entries are the ends of the range. The maximum is 9223372036 whole seconds plus
  // 854775807 ns; the minimum has a magnitude one larger and passes only with its minus.
  const Case good[] = {
      {"10s", 10s},
      {"500ms", 500ms},
      {"1m30s", 90s},
      {"0", 0s},
      {"-1.5h", -90min},
      {"+.5s", 500ms},
      {"1.s", 1s},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"2\u00b5s", 2us},
      {"2\u03bcs", 2us},
      {"0.000000001s", 1ns},
      {"9223372036.854775807s", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
  };
  for (const Case& c : good) {
    StringWriter out;
    OptionSet set("wait", out);
    nanoseconds value{};
    set.Duration("timeout", &value, 5s, "how long");
    // Passing the value as its own argument also shows that "-1.5h" is not taken for an option.
    ASSERT_TRUE(set.Parse(std::vector<std::string>{"-timeout", c.text})) << c.text << out.Text();
    EXPECT_EQ(value, c.want) << c.text;
  }
  // Two entries are exactly 2^63 ns, one past the maximum. "1..5s" fails because the second point
  // leaves an empty unit, and "1e3s" because "e" is no unit.
  for (const char* bad : {"", "1", "s", "-", "1x", "1sec", ".s", "1..5s", "s1",
                          "9223372036.854775808s", "9223372036854775808ns", "1e3s", " 1s"}) {
    StringWriter out;
    OptionSet set("wait", out);
    nanoseconds value = 5s;
    set.Duration("timeout", &value, 5s, "how long");
    // With "=", the empty entry still arrives as a value, so the error comes from the duration
    // parser and not from a missing argument.
    auto st = set.Parse(std::vector<std::string>{"-timeout=" + std::string(bad)});
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().Message(),
              "invalid value \"" + std::string(bad) + "\" for flag -timeout: parse error");
    // A rejected value must leave the target as it was.
    EXPECT_EQ(value, 5s) << bad;
  }
}

TEST(OptionSetTest, DurationDefaultsAreWrittenInTheirShortestForm) {
  using namespace std::chrono_literals;
  StringWriter out;
  OptionSet set("x", out);
  std::chrono::nanoseconds a, b, c, d, zero;
  set.Duration("a", &a, 90s, "a");
  set.Duration("b", &b, 500ms, "b");
  set.Duration("c", &c, 2h, "c");
  set.Duration("d", &d, -1500ns, "d");
  // Its default prints as "0s", which the summary leaves out.
  set.Duration("zero", &zero, 0s, "zero");
  set.PrintDefaults();
  EXPECT_EQ(out.Text(),
            "  -a duration\n    \ta (default 1m30s)\n"
            "  -b duration\n    \tb (default 500ms)\n"
            "  -c duration\n    \tc (default 2h0m0s)\n"
            "  -d duration\n    \td (default -1.5\u00b5s)\n"
            "  -zero duration\n    \tzero\n");
}

}  // namespace
}  // namespace base
