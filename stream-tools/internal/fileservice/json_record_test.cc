/*
 * Pins the lenient JSON rules: which texts decode, how members are matched and read by type, and
 * what the writer does with order and bad text.
 */
#include "stream-tools/internal/fileservice/json_record.h"

#include <gtest/gtest.h>

namespace fileservice {
namespace {

TEST(JsonRecordTest, ReadsFirstValueOnlyAndLastMemberCounts) {
  auto v = DecodeFirstValue(R"({"path":"a","Path":"b","path":"c"} {garbage)");
  ASSERT_TRUE(v.has_value());
  RecordReader r(&*v);
  std::string path;
  // All three members match "PATH" once letter case is ignored; "c" stands last and wins.
  r.String("PATH", &path);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(path, "c");
}

TEST(JsonRecordTest, RefusesMalformedAndIncompleteValues) {
  for (const char* text : {"", "{", "{\"a\":}", "nul", "[1,2", "  "}) {
    EXPECT_FALSE(DecodeFirstValue(text).has_value()) << text;
  }
}

TEST(JsonRecordTest, TypesAndNulls) {
  auto v = DecodeFirstValue(
      R"({"s":null,"b":"yes","n":-1,"u":18446744073709551615,"f":1.5,"l":["a",null],"m":{"k":"v"}})");
  ASSERT_TRUE(v.has_value());
  {
    RecordReader r(&*v);
    std::string s = "kept";
    r.String("s", &s);
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(s, "kept");
    std::vector<std::string> l;
    r.StringList("l", &l);
    EXPECT_EQ(l, (std::vector<std::string>{"a", ""}));
    std::map<std::string, std::string> m;
    r.StringMap("M", &m);
    EXPECT_EQ(m.at("k"), "v");
    uint64_t u = 0;
    r.Uint64("u", &u);
    EXPECT_EQ(u, UINT64_MAX);
    EXPECT_TRUE(r.ok());
  }
  struct Case {
    const char* key;
    int kind;
  } cases[] = {{"b", 0}, {"n", 1}, {"f", 2}, {"u", 2}, {"s", 3}};
  // A new reader for each case, because one member of the wrong type leaves the whole reader
  // invalid. Kind 3 reads a null as a bool, which counts as absent and must stay valid.
  for (const Case& c : cases) {
    RecordReader r(&*v);
    bool b;
    uint64_t u;
    int64_t i;
    if (c.kind == 0) r.Bool(c.key, &b);
    if (c.kind == 1) r.Uint64(c.key, &u);
    if (c.kind == 2) r.Int64(c.key, &i);
    if (c.kind == 3) r.Bool(c.key, &b);
    EXPECT_EQ(r.ok(), c.kind == 3) << c.key;
  }
  Json list = Json::array();
  EXPECT_FALSE(RecordReader(&list).ok());
  EXPECT_TRUE(RecordReader(nullptr).ok());
}

TEST(JsonRecordTest, WriterKeepsOrderAndReplacesInvalidText) {
  Json out = Json::object();
  out["z"] = 1;
  // The byte 0xFF cannot occur in UTF-8, so it comes out as U+FFFD, the bytes EF BF BD.
  out["a"] = std::string("\xff");
  EXPECT_EQ(EncodeJson(out), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace fileservice
