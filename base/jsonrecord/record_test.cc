#include "base/jsonrecord/record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonrecord/tree.h"

namespace jsonrecord {
namespace {

struct Item {
  std::string name;
  uint64_t size = 0;

  static constexpr Members kMembers{
      Member("name", &Item::name),
      Member("size", &Item::size),
  };
};

std::string Stamp(const int64_t& seconds) { return "t" + std::to_string(seconds); }

struct Doc {
  std::string title;
  std::string note;
  bool flag = false;
  int64_t delta = 0;
  uint64_t count = 0;
  double speed = 0;
  std::optional<std::vector<std::string>> tags;
  std::vector<Item> items;
  std::optional<Item> extra;
  std::map<std::string, std::string> labels;
  std::string nullable;
  int64_t when = 0;

  static constexpr Members kMembers{
      Member("title", &Doc::title),
      Member("note", &Doc::note, kOmitEmpty),
      Member("flag", &Doc::flag, kOmitEmpty),
      Member("delta", &Doc::delta),
      Member("count", &Doc::count),
      Member("speed", &Doc::speed),
      Member("tags", &Doc::tags),
      Member("items", &Doc::items, AtMost{3}),
      Member("extra", &Doc::extra, kOmitEmpty),
      Member("labels", &Doc::labels, kOmitEmpty),
      Member("nullable", &Doc::nullable, kNullAsAbsent, kOmitEmpty),
      Member("when", &Doc::when, kOmitEmpty, &Stamp),
  };
};

TEST(JsonRecordTest, WritesCompactInDeclarationOrderAndLeavesOutWhatIsEmpty) {
  Doc doc;
  EXPECT_EQ(Write(doc), R"({"title":"","delta":0,"count":0,"speed":0.0,"tags":null,"items":[]})");

  doc.title = "caf\xc3\xa9 \"q\"";
  doc.note = "n";
  doc.flag = true;
  doc.delta = -5;
  doc.count = UINT64_MAX;
  doc.speed = 1.5;
  doc.tags = std::vector<std::string>{"a", "\xff"};
  doc.items = {{"x", 1}};
  doc.extra = Item{"y", 2};
  doc.labels = {{"b", "2"}, {"a", "1"}};
  doc.nullable = "v";
  doc.when = 7;
  EXPECT_EQ(Write(doc),
            "{\"title\":\"caf\xc3\xa9 \\\"q\\\"\",\"note\":\"n\",\"flag\":true,\"delta\":-5,"
            "\"count\":18446744073709551615,\"speed\":1.5,\"tags\":[\"a\",\"\xef\xbf\xbd\"],"
            "\"items\":[{\"name\":\"x\",\"size\":1}],\"extra\":{\"name\":\"y\",\"size\":2},"
            "\"labels\":{\"a\":\"1\",\"b\":\"2\"},\"nullable\":\"v\",\"when\":\"t7\"}");
}

TEST(JsonRecordTest, WhatItWritesReadsBackTheSameByBothPolicies) {
  Doc doc;
  doc.title = "t";
  doc.flag = true;
  doc.delta = INT64_MIN;
  doc.count = uint64_t{1} << 53;
  doc.speed = 0.25;
  doc.tags = std::vector<std::string>{};
  doc.items = {{"a", 1}, {"b", UINT64_MAX}};
  doc.extra = Item{"e", 0};
  doc.labels = {{"k", "v"}};
  const std::string text = Write(doc);
  for (Policy policy : {Policy::kStrict, Policy::kLenient}) {
    Doc back;
    auto status = policy == Policy::kStrict ? ReadStrict(text, back) : ReadLenient(text, back);
    ASSERT_TRUE(status) << status.error().Message();
    EXPECT_EQ(Write(back), text);
  }
}

TEST(JsonRecordTest, BothPoliciesOnTheSameDeclarations) {
  // What each policy makes of one text: nullptr is success, and then `check` looks at the result.
  struct Case {
    const char* name;
    std::string text;
    const base::Error* strict;   // nullptr: read
    const base::Error* lenient;  // nullptr: read
    std::function<void(const Doc&)> check = nullptr;
  };
  const base::Error* ok = nullptr;
  const std::string deep = R"({"extra":)" + std::string(40, '[') + std::string(40, ']') + "}";
  const Case cases[] = {
      {"duplicate: strict refuses, lenient takes the last", R"({"title":"a","title":"b"})",
       &ErrDuplicateKey, ok, [](const Doc& d) { EXPECT_EQ(d.title, "b"); }},
      {"duplicate inside a list element", R"({"items":[{"name":"a","name":"b"}]})",
       &ErrDuplicateKey, ok, [](const Doc& d) { EXPECT_EQ(d.items.at(0).name, "b"); }},
      {"letter case: strict does not know the name, lenient matches it",
       R"({"TITLE":"a","Title":"b"})", &ErrUnknownKey, ok,
       [](const Doc& d) { EXPECT_EQ(d.title, "b"); }},
      {"unknown member", R"({"title":"a","other":{"x":[1]}})", &ErrUnknownKey, ok,
       [](const Doc& d) { EXPECT_EQ(d.title, "a"); }},
      {"unknown member of a nested record", R"({"extra":{"name":"n","more":1}})", &ErrUnknownKey,
       ok, [](const Doc& d) { EXPECT_EQ(d.extra->name, "n"); }},
      {"trailing value: lenient reads the first", R"({"title":"a"} {"title":"b"})",
       &ErrTrailingData, ok, [](const Doc& d) { EXPECT_EQ(d.title, "a"); }},
      {"trailing garbage", R"({"title":"a"}x)", &ErrTrailingData, ok,
       [](const Doc& d) { EXPECT_EQ(d.title, "a"); }},
      {"no complete value", R"({"title":"a")", &ErrSyntax, &ErrSyntax},
      {"empty text", "", &ErrSyntax, &ErrSyntax},
      {"zero byte", std::string(R"({"title":"a"})") + '\0', &ErrSyntax, ok},
      {"null for a plain member: lenient takes it for absent", R"({"title":null})", &ErrType, ok,
       [](const Doc& d) { EXPECT_EQ(d.title, ""); }},
      {"null where declared absent", R"({"nullable":null})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.nullable, ""); }},
      {"null for an optional", R"({"tags":null,"extra":null})", ok, ok,
       [](const Doc& d) { EXPECT_FALSE(d.tags || d.extra); }},
      {"null list element: lenient reads the default", R"({"tags":["a",null]})", &ErrType, ok,
       [](const Doc& d) {
         EXPECT_EQ(*d.tags, (std::vector<std::string>{"a", ""}));
       }},
      {"null map value", R"({"labels":{"k":null}})", &ErrType, ok,
       [](const Doc& d) { EXPECT_EQ(d.labels.at("k"), ""); }},
      {"omitted members keep their fields", R"({})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(Write(d), Write(Doc{})); }},
      {"nested records and lists",
       R"({"items":[{"name":"a","size":1},{"size":2}],"extra":{"name":"e"},"tags":[]})", ok, ok,
       [](const Doc& d) {
         ASSERT_EQ(d.items.size(), 2u);
         EXPECT_EQ(d.items[1].name, "");
         EXPECT_EQ(d.items[1].size, 2u);
         EXPECT_EQ(d.extra->name, "e");
         EXPECT_TRUE(d.tags && d.tags->empty());
       }},
      {"too many elements: the bound is the strict reader's", R"({"items":[{},{},{},{}]})",
       &ErrTooManyElements, ok, [](const Doc& d) { EXPECT_EQ(d.items.size(), 4u); }},
      {"2^53", R"({"count":9007199254740992,"delta":-9007199254740992})", ok, ok,
       [](const Doc& d) {
         EXPECT_EQ(d.count, uint64_t{1} << 53);
         EXPECT_EQ(d.delta, -(int64_t{1} << 53));
       }},
      {"2^64-1", R"({"count":18446744073709551615})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.count, UINT64_MAX); }},
      {"2^64", R"({"count":18446744073709551616})", &ErrNumberRange, &ErrType},
      {"2^63 for a signed member", R"({"delta":9223372036854775808})", &ErrNumberRange,
       &ErrNumberRange},
      {"negative for an unsigned member", R"({"count":-1})", &ErrNumberRange, &ErrNumberRange},
      {"-0 is zero", R"({"count":-0})", ok, ok, [](const Doc& d) { EXPECT_EQ(d.count, 0u); }},
      {"fraction for an integer", R"({"count":1.0})", &ErrType, &ErrType},
      {"number for a double", R"({"speed":3})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.speed, 3.0); }},
      {"string for a number", R"({"count":"1"})", &ErrType, &ErrType},
      {"object for a list", R"({"items":{}})", &ErrType, &ErrType},
      {"not an object", R"(["title"])", &ErrType, &ErrType},
      {"a written-only member is not read", R"({"when":"t1"})", &ErrType, &ErrType},
      {"too deep", deep, &ErrTooDeep, &ErrType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (Policy policy : {Policy::kStrict, Policy::kLenient}) {
      SCOPED_TRACE(policy == Policy::kStrict ? "strict" : "lenient");
      const base::Error* want = policy == Policy::kStrict ? c.strict : c.lenient;
      Doc doc;
      auto status = policy == Policy::kStrict ? ReadStrict(c.text, doc) : ReadLenient(c.text, doc);
      if (want == nullptr) {
        ASSERT_TRUE(status) << status.error().Message();
        if (c.check) c.check(doc);
      } else {
        ASSERT_FALSE(status);
        EXPECT_TRUE(base::Is(status.error(), *want))
            << status.error().Message() << ", want " << want->Message();
      }
    }
  }
}

TEST(JsonRecordTest, TreesCarryRecordsInsideLargerDocuments) {
  auto tree = ParseFirstValue(R"({"Item":{"NAME":"n","size":3,"name":"m"}} trailing)");
  ASSERT_TRUE(tree);
  Item item;
  ASSERT_TRUE(ReadTree((*tree)["Item"], item, Policy::kLenient));
  EXPECT_EQ(item.name, "m");
  EXPECT_EQ(item.size, 3u);
  EXPECT_FALSE(ReadTree((*tree)["Item"], item, Policy::kStrict));

  Tree answer = Tree::object();
  answer["item"] = ToTree(item);
  EXPECT_EQ(Encode(answer), R"({"item":{"name":"m","size":3}})");
}

}  // namespace
}  // namespace jsonrecord
