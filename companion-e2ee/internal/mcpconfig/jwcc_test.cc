/*
 * Table-driven checks of the parser, the decoder and the patch operations. The tests go from text
 * to spans, from spans to a decoded value, and from a patch back to text. Patch results are
 * compared byte for byte, because keeping the person's layout is part of the contract and
 * comparing decoded values would not notice its loss.
 */
#include "companion-e2ee/internal/mcpconfig/jwcc.h"

#include <gtest/gtest.h>

#include <string>

namespace mcpconfig {
namespace {

using Json = jsonrecord::SortedTree;

TEST(JwccTest, ParsesTheDialectAndTellsPlainJson) {
  struct Case {
    std::string text;
    bool valid;
    bool standard;
  };
  // The standard column counts only for rows that parse; in refused rows it is a filler. The last
  // two rows pin the depth limit from both sides: 129 nested arrays are refused and 128 are
  // accepted.
  const Case cases[] = {
      {R"({"a": [1, -2.5e3, true, false, null], "b": {"c": "\u00e9\ud83d\ude00"}})", true, true},
      {"// lead\n{\"a\": 1 /* inline */}\n", true, false},
      {"{\"a\": [1, 2,],}", true, false},
      {"[1,]", true, false},
      {"{\"a\": 1,,}", false, false},
      {"{,}", false, false},
      {"{\"a\": 1} x", false, false},
      {"{\"a\": 01}", false, false},
      {"{\"a\": 1.}", false, false},
      {"{\"a\": \"\\ud800\"}", false, false},    // a lone surrogate has no UTF-8 form
      {"{\"a\": \"\xc3\"}", false, false},       // cut UTF-8
      {"{\"a\": \"tab\there\"}", false, false},  // raw control character
      {"{\"a\": 1 /* open", false, false},
      {"{'a': 1}", false, false},
      {"", false, false},
      {std::string(kMaxJwccDepth + 1, '[') + std::string(kMaxJwccDepth + 1, ']'), false, false},
      {std::string(kMaxJwccDepth, '[') + std::string(kMaxJwccDepth, ']'), true, true},
  };
  for (const Case& c : cases) {
    auto doc = JwccDocument::Parse(c.text);
    ASSERT_EQ(doc.has_value(), c.valid) << c.text;
    if (doc) EXPECT_EQ(doc->standard(), c.standard) << c.text;
  }
}

TEST(JwccTest, DecodesValuesAndRefusesNamesThatRepeatOnceDecoded) {
  // 18446744073709551615 is the largest unsigned 64-bit integer; going through a double would
  // round it, so the comparison shows that it is kept exactly.
  auto doc = JwccDocument::Parse(R"({"a": {"x": [1, 18446744073709551615, 0.5]}, "b": "\"q\""})");
  ASSERT_TRUE(doc);
  auto value = doc->Decode();
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, Json::parse(R"({"a": {"x": [1, 18446744073709551615, 0.5]}, "b": "\"q\""})"));
  for (const char* text : {R"({"a": {"k": 1, "\u006b": 2}})", R"({"l": [{"k": 1, "k": 1}]})"}) {
    auto dup = JwccDocument::Parse(text);
    ASSERT_TRUE(dup) << text;
    EXPECT_TRUE(base::Is(dup->Decode().error(), ErrJwccDuplicate)) << text;
  }
}

// Each patch changes the text by the operation alone: comments, blank lines and the layout of
// everything else stay as they were.
TEST(JwccTest, PatchesKeepCommentsAndLayout) {
  struct Case {
    std::string before;
    std::string patch;
    std::string after;
  };
  // A new member takes the indentation of its neighbours, four spaces in the third row. A comma it
  // needs goes straight after the previous value, as behind "// one" it would be part of the
  // comment. Removing the last member takes the comma before it along, unless a trailing comma was
  // already in use, as in the array that ends as "[1,]" spread over lines.
  const Case cases[] = {
      {"{}\n", R"([{"op":"add","path":"/s","value":{}}])", "{\n  \"s\": {}\n}\n"},
      {"{\"a\": 1}", R"([{"op":"add","path":"/b","value":[2]}])",
       "{\"a\": 1,\n  \"b\": [\n    2\n  ]\n}"},
      {"{\n    \"a\": 1, // one\n    // before the end\n}\n",
       R"([{"op":"add","path":"/b","value":true}])",
       "{\n    \"a\": 1, // one\n    // before the end\n    \"b\": true\n}\n"},
      {"{\n  \"a\": 1 // one\n}\n", R"([{"op":"add","path":"/b","value":null}])",
       "{\n  \"a\": 1, // one\n  \"b\": null\n}\n"},
      {"{\n  \"a\": 1,\n  \"b\": 2\n}\n", R"([{"op":"add","path":"/a","value":"x"}])",
       "{\n  \"a\": \"x\",\n  \"b\": 2\n}\n"},
      {"{\n  \"a\": 1,\n  \"b\": 2 /* b */\n}\n", R"([{"op":"remove","path":"/b"}])",
       "{\n  \"a\": 1\n}\n"},
      {"{\n  \"a\": 1, // a\n  \"b\": 2,\n  \"c\": 3\n}\n", R"([{"op":"remove","path":"/b"}])",
       "{\n  \"a\": 1, // a\n  \"c\": 3\n}\n"},
      {"{\"a\": 1, \"b\": 2}", R"([{"op":"remove","path":"/a"}])", "{\"b\": 2}"},
      {"{\"a\": {\"b\": 1}}", R"([{"op":"remove","path":"/a/b"}])", "{\"a\": {}}"},
      {"{\"a~/b\": 1}", R"([{"op":"remove","path":"/a~0~1b"}])", "{}"},
      {"[1, 2]", R"([{"op":"add","path":"/0","value":0},{"op":"add","path":"/-","value":3}])",
       "[0, 1, 2,\n  3\n]"},
      {"[\n  1,\n  2,\n]", R"([{"op":"remove","path":"/1"}])", "[\n  1,\n]"},
      {"\t{\n\t\t\"a\": {\n\t\t}\n\t}", R"([{"op":"add","path":"/a/b","value":{"c":1}}])",
       "\t{\n\t\t\"a\": {\n\t\t\t\"b\": {\n\t\t\t\t\"c\": 1\n\t\t\t}\n\t\t}\n\t}"},
  };
  for (const Case& c : cases) {
    auto doc = JwccDocument::Parse(c.before);
    ASSERT_TRUE(doc) << c.before;
    ASSERT_TRUE(doc->ApplyPatch(Json::parse(c.patch))) << c.before << c.patch;
    EXPECT_EQ(doc->text(), c.after) << c.before << c.patch;
  }
}

TEST(JwccTest, AFailingOperationLeavesTheDocument) {
  const std::string text = "{\"a\": [1], \"b\": 2} // end\n";
  // The first patch starts with an operation that would succeed alone, so it shows that earlier
  // steps are rolled back. In the others, "/a/2" lies past the end of a one-element array, where 1
  // is the last index "add" may use, "01" has a leading zero, "/b/y" steps into a number, and "a"
  // lacks the leading slash.
  for (const char* patch : {
           R"([{"op":"add","path":"/c","value":1},{"op":"remove","path":"/missing"}])",
           R"([{"op":"add","path":"/x/y","value":1}])",
           R"([{"op":"add","path":"/b/y","value":1}])",
           R"([{"op":"add","path":"/a/2","value":1}])",
           R"([{"op":"add","path":"/a/01","value":1}])",
           R"([{"op":"remove","path":""}])",
           R"([{"op":"replace","path":"/a","value":1}])",
           R"([{"op":"add","path":"a","value":1}])",
           R"([{"op":"add","path":"/c"}])",
       }) {
    // Parsed anew for each patch, so one row cannot affect the next.
    auto doc = JwccDocument::Parse(text);
    ASSERT_TRUE(doc);
    EXPECT_FALSE(doc->ApplyPatch(Json::parse(patch))) << patch;
    EXPECT_EQ(doc->text(), text) << patch;
  }
}

}  // namespace
}  // namespace mcpconfig
