#include "base/timestamp.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Timestamps, FormatAndParse) {
  struct Case {
    const char* text;
    const char* written;  // null: as read
  } cases[] = {
      {"2026-05-01T10:00:00Z", nullptr},
      {"2026-05-01T10:00:00.5Z", nullptr},
      {"2026-05-01T10:00:00.123456789Z", nullptr},
      {"1969-12-31T23:59:59.999Z", nullptr},
      {"0001-01-01T00:00:00Z", nullptr},
      {"2026-05-01T12:00:00+02:00", nullptr},
      {"2026-05-01T10:00:00.500Z", "2026-05-01T10:00:00.5Z"},
      {"2026-05-01T10:00:00+00:00", "2026-05-01T10:00:00Z"},
  };
  for (const Case& c : cases) {
    auto t = ParseTimestamp(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(FormatTimestamp(*t), c.written ? c.written : c.text);
  }
  EXPECT_EQ(ParseTimestamp("2026-05-01T12:00:00+02:00")->InUTC(),
            *ParseTimestamp("2026-05-01T10:00:00Z"));
  EXPECT_TRUE(ParseTimestamp("0001-01-01T00:00:00Z")->IsZero());
  for (const char* bad : {"2026-05-01 10:00:00Z", "2026-02-30T10:00:00Z", "2026-05-01T10:00:00",
                          "2026-05-01T10:00:00.Z", "2026-05-01T10:00:00.1234567890Z",
                          "2026-05-01T24:00:00Z", "2026-05-01T10:00:00+2:00", ""}) {
    EXPECT_FALSE(ParseTimestamp(bad)) << bad;
  }
}

}  // namespace
}  // namespace base
