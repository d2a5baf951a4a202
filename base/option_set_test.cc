#include "base/option_set.h"

#include <gtest/gtest.h>

namespace base {
namespace {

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
  Status Parse(std::vector<std::string> args) { return set.Parse(args); }
};

TEST(OptionSetTest, AcceptsOneOrTwoDashesAndBothValueForms) {
  Parsed p;
  ASSERT_TRUE(p.Parse({"--json", "-session", "abc", "--n=7", "rest", "-json=false"}));
  EXPECT_TRUE(p.json);
  EXPECT_EQ(p.session, "abc");
  EXPECT_EQ(p.count, 7);
  EXPECT_EQ(p.set.Args(), (std::vector<std::string>{"rest", "-json=false"}));
  EXPECT_TRUE(p.set.WasSet("session"));
  EXPECT_TRUE(p.out.Text().empty());

  Parsed q;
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
  bool v;
  std::string s;
  set.Bool("v", &v, true, "verbose");
  set.String("mode", &s, "fast", "line one\nline two");
  set.PrintDefaults();
  EXPECT_EQ(out.Text(),
            "  -mode string\n    \tline one\n    \tline two (default \"fast\")\n"
            "  -v\tverbose (default true)\n");
}

}  // namespace
}  // namespace base
