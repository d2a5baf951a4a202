#include "stream-tools/internal/fileservice/share_args.h"

#include <gtest/gtest.h>

#include <string>

#include "stream-tools/internal/readonlyfs/errors.h"

namespace fileservice {
namespace {

std::string Repeated(std::string_view piece, size_t times, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < times; ++i) {
    if (i > 0) out += separator;
    out += piece;
  }
  return out;
}

// The local API hands the read-only calls their arguments decoded; they must read exactly as the
// compact text of those arguments reads, the bound on that text included.
TEST(ShareArgsTest, DecodedArgumentsReadAsTheirCompactText) {
  const std::string at_bound = R"({"path":")" + std::string(8192 - 11, 'a') + R"("})";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"null", true},
      {R"({"Share":"s","PATH":"p","version":"v","offset":2,"limit":3,"other":[1]})", true},
      {R"({"share":"s","offset":"2"})", false},
      {"[1]", false},
      {"\"text\"", false},
      {at_bound, true},
      {R"({"path":")" + std::string(8192 - 10, 'a') + R"("})", false},
      // Escapes that the compact text writes shorter, and numbers that it writes longer than
      // they came: "1e14" is written with its fifteen digits and a fraction.
      {R"({"path":")" + Repeated("\\u0061", 2000, "") + R"("})", true},
      {R"({"x":[)" + Repeated("1e14", 454, ",") + "]}", true},
      {R"({"x":[)" + Repeated("1e14", 455, ",") + "]}", false},
  };
  for (const Case& c : cases) {
    base::Result<Json> tree = DecodeFirstValue(c.text);
    ASSERT_TRUE(tree) << c.text.substr(0, 60);
    const std::string compact = EncodeJson(*tree);
    base::Result<ReadOnlyArgs> from_tree = ReadOnlyArgsFromTree(&*tree);
    base::Result<ReadOnlyArgs> from_text = DecodeReadOnlyArgs(compact);
    ASSERT_EQ(static_cast<bool>(from_tree), c.ok) << c.text.substr(0, 60);
    ASSERT_EQ(static_cast<bool>(from_text), c.ok) << c.text.substr(0, 60);
    if (!c.ok) {
      EXPECT_TRUE(from_tree.error().SameAs(readonlyfs::ErrInvalidPath));
      continue;
    }
    EXPECT_EQ(jsonrecord::Write(*from_tree), jsonrecord::Write(*from_text));
  }
  base::Result<ReadOnlyArgs> absent = ReadOnlyArgsFromTree(nullptr);
  ASSERT_TRUE(absent);
  EXPECT_EQ(jsonrecord::Write(*absent), jsonrecord::Write(ReadOnlyArgs{}));
  base::Result<Json> read = DecodeFirstValue(cases[1].text);
  base::Result<ReadOnlyArgs> full = ReadOnlyArgsFromTree(&*read);
  EXPECT_EQ(jsonrecord::Write(*full),
            R"({"share":"s","path":"p","version":"v","offset":2,"limit":3})");
}

}  // namespace
}  // namespace fileservice
