/*
 * Table-driven checks of the header parsers and of the path cleaner relative. The same header text
 * can appear in both range tables with different results, because the diagnostic reader takes a
 * single range with a start while ParseRange also takes suffixes and lists.
 */
#include "stream-tools/internal/webdavgateway/numeric_range.h"

#include <gtest/gtest.h>

#include "stream-tools/internal/webdavgateway/relative.h"

namespace webdavgateway {
namespace {

// A refused value must give -1 in all three fields: "bytes 0-99/x" does not keep its readable 0
// and 99.
TEST(DiagnosticNumericRange, ReadsRequestAndAnswerForms) {
  struct Case {
    std::string_view value, prefix;
    NumericRange want;
  } cases[] = {
      {"bytes=0-99", "bytes=", {0, 99, -1}},        {"bytes=100-", "bytes=", {100, -1, -1}},
      {"bytes=-500", "bytes=", {-1, -1, -1}},       {"bytes=0-1,5-9", "bytes=", {-1, -1, -1}},
      {"bytes=9-3", "bytes=", {-1, -1, -1}},        {"", "bytes=", {-1, -1, -1}},
      {"bytes 0-99/1000", "bytes ", {0, 99, 1000}}, {"bytes 0-99/*", "bytes ", {0, 99, -1}},
      {"bytes */1000", "bytes ", {-1, -1, -1}},     {"bytes 0-99/x", "bytes ", {-1, -1, -1}},
      {"bytes +1-5", "bytes ", {-1, -1, -1}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(diagnosticNumericRange(c.value, c.prefix), c.want) << c.value;
  }
}

TEST(DiagnosticContentLength, AcceptsOnlyPlainNumbers) {
  EXPECT_EQ(diagnosticContentLength("0"), 0);
  EXPECT_EQ(diagnosticContentLength("1234"), 1234);
  EXPECT_EQ(diagnosticContentLength(""), -1);
  EXPECT_EQ(diagnosticContentLength("-1"), -1);
  EXPECT_EQ(diagnosticContentLength("12a"), -1);
  EXPECT_EQ(diagnosticContentLength("12345678901234567890"), -1);  // 20 characters
}

// The tables separate syntax from overlap: "500-" of 500 bytes is well formed but unsatisfiable,
// whereas "5-1" makes the header ignored. The last case has 17 ranges, one over the limit, and is
// ignored as a whole rather than cut to 16.
TEST(ParseRange, ServesSatisfiableRanges) {
  using K = RangeRequest::Kind;
  struct Case {
    std::string_view value;
    int64_t size;
    K kind;
    std::vector<ByteRange> ranges;
  } cases[] = {
      {"bytes=0-99", 500, K::kRanges, {{0, 99}}},
      {"bytes=100-", 500, K::kRanges, {{100, 499}}},
      {"bytes=-50", 500, K::kRanges, {{450, 499}}},
      {"bytes=-900", 500, K::kRanges, {{0, 499}}},
      {"bytes=0-1000", 500, K::kRanges, {{0, 499}}},
      {"bytes=0-1, 5-9", 500, K::kRanges, {{0, 1}, {5, 9}}},
      {"bytes=500-", 500, K::kUnsatisfiable, {}},
      {"bytes=-0", 500, K::kUnsatisfiable, {}},
      {"bytes=0-0", 0, K::kUnsatisfiable, {}},
      {"bytes=5-1", 500, K::kIgnore, {}},
      {"items=0-1", 500, K::kIgnore, {}},
      {"bytes=a-b", 500, K::kIgnore, {}},
      {"bytes=", 500, K::kIgnore, {}},
      {"bytes=0-99999999999999999999", 500, K::kIgnore, {}},
      {"bytes=0-0,1-1,2-2,3-3,4-4,5-5,6-6,7-7,8-8,9-9,10-10,11-11,12-12,13-13,14-14,15-15,16-16",
       500,
       K::kIgnore,
       {}},
  };
  for (const Case& c : cases) {
    RangeRequest r = ParseRange(c.value, c.size);
    EXPECT_EQ(r.kind, c.kind) << c.value;
    EXPECT_EQ(r.ranges, c.ranges) << c.value;
  }
}

// One leading and one trailing slash are dropped and the root becomes "."; empty, "." and ".."
// elements are refused rather than resolved. The string with the NUL byte needs its explicit
// length, or it would end at "a".
TEST(Relative, CleansOrRefuses) {
  EXPECT_EQ(relative("/"), ".");
  EXPECT_EQ(relative(""), ".");
  EXPECT_EQ(relative("/x/"), "x");
  EXPECT_EQ(relative("/a/b/"), "a/b");
  EXPECT_EQ(relative("a/b"), "a/b");
  for (std::string_view bad : std::initializer_list<std::string_view>{
           "x//y", "/a/./b", "/a/../b", "/..", "//", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(relative(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace webdavgateway
