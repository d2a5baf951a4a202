/*
 * Reads and writes one set of record declarations under several policies and compares the results
 * with exact texts, values and errors. Most reading tests are tables of PolicyCase rows that
 * ExpectReads runs through two NamedReaders, each with a fresh Doc, so rows share no state. Doc
 * holds members of many kinds, which lets a row vary only its JSON text. Records are declared
 * through a kMembers list, and the tests on writing pin its order and options. The second
 * namespace goes below the records: it holds ReadPlain to the library's results, checks how a
 * Shape decides which values are built, and tests the byte runs that end at characters needing
 * care.
 */
#include "base/jsonrecord/record.h"

#include <gtest/gtest.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/jsonrecord/conventional.h"
#include "base/jsonrecord/plain_check.h"
#include "base/jsonrecord/printable_run.h"
#include "base/jsonrecord/tree.h"

namespace jsonrecord {
namespace {

// Neither member may be left out on writing, so an Item always shows both names. On reading, a
// missing member keeps the default given here: {"size":2} yields an empty name, and {} is a
// complete list element.
struct Item {
  std::string name;
  uint64_t size = 0;

  static constexpr Members kMembers{
      Member("name", &Item::name),
      Member("size", &Item::size),
  };
};

// Writes the text form of a number: 7 becomes "t7" and -3 becomes "t-3". Doc uses it alone for a
// member that can only be written, and together with ParseStamp for one that is also read.
std::string Stamp(const int64_t& seconds) { return "t" + std::to_string(seconds); }
// The inverse of Stamp. Returning nullopt is how a form rejects a text; the readers report that as
// ErrForm, except for best effort, which leaves the field at its default.
std::optional<int64_t> ParseStamp(std::string_view text) {
  int64_t seconds = 0;
  // Must come before the parse below: an empty text fails here, so data() + 1 is formed only when
  // there is a first character to step over.
  if (!text.starts_with('t')) return std::nullopt;
  const auto [end, error] = std::from_chars(text.data() + 1, text.data() + text.size(), seconds);
  // from_chars stops at the first character that is no digit and still reports success, so the end
  // has to be compared too. "t-42" gives -42; "t4x" parses 4 but stops early and is rejected; "t"
  // alone has no digits and sets the error.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return seconds;
}

// The defaults are part of what the tests check: a member missing from the text keeps them, and so
// does one whose null a policy takes for absent. A member added here must also be declared in
// kMembers, or it is neither written nor read.
struct Doc {
  std::string title;
  std::string note;
  bool flag = false;
  int64_t delta = 0;
  uint64_t count = 0;
  double speed = 0;
  // The optional separates no list from an empty one. Without a value it is written as null, with
  // an empty vector as [], and reading keeps the two apart.
  std::optional<std::vector<std::string>> tags;
  std::vector<Item> items;
  std::optional<Item> extra;
  std::map<std::string, std::string> labels;
  std::string nullable;
  int64_t when = 0;
  int64_t at = 0;
  uint64_t big = 0;
  int64_t shift = 0;
  Raw raw;
  std::optional<std::array<uint8_t, 2>> pair;
  std::string json;
  // A vector may be declared on the still incomplete Doc, which an array or an optional of Doc
  // could not be.
  std::vector<Doc> children;

  // Members are written in the order of this list. AtMost{3} binds only under some policies:
  // strict refuses four items while lenient reads them all. Recursive{1} allows one level of
  // children, so a child may hold an empty children list but no child of its own. With &Stamp
  // alone "when" can be written but gives ErrType when read; "at" has both directions through
  // TextForm. The members marked kAsText stand in quotes, and a bare 7 is refused for them.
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
      Member("at", &Doc::at, kOmitEmpty, TextForm{&Stamp, &ParseStamp}),
      Member("big", &Doc::big, kOmitEmpty, kAsText),
      Member("shift", &Doc::shift, kOmitEmpty, kAsText),
      Member("raw", &Doc::raw, kOmitEmpty),
      Member("pair", &Doc::pair, kOmitEmpty),
      Member("json", &Doc::json, kOmitEmpty, kAsJson),
      Member("children", &Doc::children, kOmitEmpty, Recursive{1}),
  };
};

TEST(JsonRecordTest, WritesCompactInDeclarationOrderAndLeavesOutWhatIsEmpty) {
  Doc doc;
  // The six members that remain are those declared without kOmitEmpty. Each shows its empty form:
  // "" for text, 0.0 for a double, null for an optional without a value and [] for a list.
  EXPECT_EQ(Write(doc), R"({"title":"","delta":0,"count":0,"speed":0.0,"tags":null,"items":[]})");

  doc.title = "caf\xc3\xa9 \"q\"";
  doc.note = "n";
  doc.flag = true;
  doc.delta = -5;
  doc.count = UINT64_MAX;
  doc.speed = 1.5;
  // The byte 0xff cannot stand in UTF-8. The writer replaces it with U+FFFD, the bytes ef bf bd in
  // the expected text, and does not fail.
  doc.tags = std::vector<std::string>{"a", "\xff"};
  doc.items = {{"x", 1}};
  doc.extra = Item{"y", 2};
  // Given as b, a but written as a, b, because std::map orders its keys. Declaration order holds
  // for the members of a record, not for the entries of a map.
  doc.labels = {{"b", "2"}, {"a", "1"}};
  doc.nullable = "v";
  doc.when = 7;
  EXPECT_EQ(Write(doc),
            "{\"title\":\"caf\xc3\xa9 \\\"q\\\"\",\"note\":\"n\",\"flag\":true,\"delta\":-5,"
            "\"count\":18446744073709551615,\"speed\":1.5,\"tags\":[\"a\",\"\xef\xbf\xbd\"],"
            "\"items\":[{\"name\":\"x\",\"size\":1}],\"extra\":{\"name\":\"y\",\"size\":2},"
            "\"labels\":{\"a\":\"1\",\"b\":\"2\"},\"nullable\":\"v\",\"when\":\"t7\"}");
}

// The unaltered writer writes what Write writes, and nothing where Write would change a value.
TEST(JsonRecordTest, TheUnalteredWriterRefusesWhatTheWriterWouldChange) {
  Doc doc;
  doc.title = "caf\xc3\xa9";
  doc.raw = Raw{R"({"b":[1.5]})"};
  // The unchanged document has to be accepted first, or the refusals below would prove nothing
  // about the single change made in each case.
  ASSERT_TRUE(WriteUnaltered(doc));
  EXPECT_EQ(*WriteUnaltered(doc), Write(doc));
  struct Case {
    const char* name;
    void (*change)(Doc&);
  };
  const Case cases[] = {
      {"infinity", [](Doc& d) { d.speed = std::numeric_limits<double>::infinity(); }},
      {"not a number", [](Doc& d) { d.speed = std::numeric_limits<double>::quiet_NaN(); }},
      {"text that is not UTF-8", [](Doc& d) { d.title = "\xff"; }},
      {"in a list",
       [](Doc& d) {
         d.tags = std::vector<std::string>{"a", "\xc3"};
       }},
      {"in a nested record",
       [](Doc& d) {
         // Two bytes of a three-byte UTF-8 sequence. The refusal has to reach through the optional
         // record to a text inside it, as it does through lists and the names of a map.
         d.extra = Item{"\xe2\x82", 1};
       }},
      {"in a map's name",
       [](Doc& d) {
         d.labels = {{"\xff", "v"}};
       }},
  };
  for (const Case& c : cases) {
    // Each case changes its own copy. If the changes piled up in one document, the infinity of the
    // first case would make every later one be refused whatever its own change did.
    Doc changed = doc;
    c.change(changed);
    EXPECT_FALSE(WriteUnaltered(changed)) << c.name;
  }
}

// What two policies make of one text: nullptr is success, and then `check` looks at the result.
struct PolicyCase {
  const char* name;
  std::string text;
  const base::Error* first;   // nullptr: read
  const base::Error* second;  // nullptr: read
  // One check serves both readers, and it runs only for a reader whose expected error is nullptr.
  // Where both succeed, a row therefore also says that they agree on what the check looks at; two
  // different successful results need two rows. Rows without a check leave this empty.
  std::function<void(const Doc&)> check = nullptr;
};

// Gives readers of different form one signature, so a function such as ReadStrict and a call of
// Read with a Policy can be run by the same loop. The name appears in the trace of a failure.
struct NamedReader {
  const char* name;
  std::function<base::Status(std::string_view, Doc&)> read;
};

// Runs each row through both readers. A failed ASSERT returns from this function, so the rows
// after it are not run; gtest allows ASSERT only where the function returns void.
void ExpectReads(std::span<const PolicyCase> cases, const NamedReader& first,
                 const NamedReader& second) {
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The loop goes over addresses, not copies, because the comparison with &first below is what
    // selects the expected result.
    for (const NamedReader* reader : {&first, &second}) {
      SCOPED_TRACE(reader->name);
      const base::Error* want = reader == &first ? c.first : c.second;
      // A new Doc for each read is essential. Members missing from the text keep their fields, so
      // a shared Doc would let values read by the first reader pass the check for the second.
      Doc doc;
      auto status = reader->read(c.text, doc);
      if (want == nullptr) {
        ASSERT_TRUE(status) << status.error().Message();
        if (c.check) c.check(doc);
      } else {
        ASSERT_FALSE(status);
        // Reached only after ASSERT_FALSE has shown that there is an error to look at. The Doc of
        // a refused read is not examined, so the tables promise nothing about its contents.
        EXPECT_TRUE(base::Is(status.error(), *want))
            << status.error().Message() << ", want " << want->Message();
      }
    }
  }
}

// Declared without kOmitEmpty, unlike the raw member of Doc, so that an empty text has to be
// written as something: it becomes null.
struct RawHolder {
  Raw raw;

  static constexpr Members kMembers{Member("raw", &RawHolder::raw)};
};

// The text is parsed and written anew, which is why the spaces in the second row disappear. Of
// "[1] [2]" the first value is kept, and a text without a complete value becomes null, so the
// surrounding object stays valid JSON.
TEST(JsonRecordTest, ARawMemberIsWrittenAsTheValueOfItsText) {
  struct Case {
    std::string text;
    std::string written;
  };
  const Case cases[] = {
      {"", R"({"raw":null})"},         {R"( { "a" : [ 1 , 2.5 ] } )", R"({"raw":{"a":[1,2.5]}})"},
      {R"("x")", R"({"raw":"x"})"},    {"null", R"({"raw":null})"},
      {"[1] [2]", R"({"raw":[1]})"},   {"{", R"({"raw":null})"},
      {"not json", R"({"raw":null})"},
  };
  for (const Case& c : cases) EXPECT_EQ(Write(RawHolder{Raw{c.text}}), c.written) << c.text;
}

TEST(JsonRecordTest, FixedListsEmbeddedJsonAndRecursiveListsAreWrittenAsValues) {
  Doc doc;
  // The elements are uint8_t, yet they must come out as the numbers 1 and 255 and not as
  // characters.
  doc.pair = std::array<uint8_t, 2>{1, 255};
  doc.json = R"( { "a" : [1] } )";
  // The child has no children of its own, which keeps it within the one level that Recursive{1}
  // allows.
  doc.children = {Doc{.title = "c"}};
  const std::string text = Write(doc);
  EXPECT_NE(text.find(R"("pair":[1,255],"json":{"a":[1]},"children":[{"title":"c",)"),
            std::string::npos)
      << text;
  // The text is not empty, so kOmitEmpty does not drop the member; because it cannot be parsed,
  // null takes its place.
  doc.json = "not json";
  EXPECT_NE(Write(doc).find(R"("json":null)"), std::string::npos);
}

// "when" stays 0 and is thus omitted, since a written-only member would make both readers refuse
// the text. The other values sit at edges: the ends of the 64-bit ranges, 2^53, and a list that is
// present but empty.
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
  doc.at = -3;
  doc.big = UINT64_MAX;
  doc.shift = INT64_MIN;
  // The names stand in the order b, a, so the comparison below would notice if the raw value were
  // sorted on its way through.
  doc.raw.text = R"({"b":[1,2.5,"x",null],"a":{}})";
  const std::string text = Write(doc);
  EXPECT_NE(text.find(R"("at":"t-3","big":"18446744073709551615","shift":"-9223372036854775808",)"
                      R"("raw":{"b":[1,2.5,"x",null],"a":{}}})"),
            std::string::npos)
      << text;
  for (Policy policy : {Policy::kStrict, Policy::kLenient}) {
    Doc back;
    auto status = policy == Policy::kStrict ? ReadStrict(text, back) : ReadLenient(text, back);
    ASSERT_TRUE(status) << status.error().Message();
    // Doc declares no equality, so the result is compared by writing it again. This also covers
    // the empty tags list, which would turn into null if it were read as absent.
    EXPECT_EQ(Write(back), text);
  }
}

TEST(JsonRecordTest, BothPoliciesOnTheSameDeclarations) {
  // The strict reader's result first, then the lenient reader's.
  using Case = PolicyCase;
  const base::Error* ok = nullptr;
  // The outer object and 40 lists make 41 levels. Strict refuses the depth, while lenient gets as
  // far as the declaration, finds a list where "extra" wants a record, and reports ErrType.
  const std::string deep = R"({"extra":)" + std::string(40, '[') + std::string(40, ']') + "}";
  // Where the strict column holds an error, the check describes the lenient result alone. Some
  // rows differ only in the kind of error: 2^64 is ErrNumberRange for strict but ErrType for
  // lenient, while 2^63 for a signed member, which still fits an unsigned 64-bit integer, is
  // ErrNumberRange for both. A zero byte after the value counts as ErrSyntax for strict, not as
  // ErrTrailingData like other garbage.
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
         // The null keeps its place as an empty string, so the list still has two elements. The
         // extra parentheses stop the macro from splitting its arguments at the comma inside the
         // braces.
         EXPECT_EQ(*d.tags, (std::vector<std::string>{"a", ""}));
       }},
      {"null map value", R"({"labels":{"k":null}})", &ErrType, ok,
       [](const Doc& d) { EXPECT_EQ(d.labels.at("k"), ""); }},
      {"omitted members keep their fields", R"({})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(Write(d), Write(Doc{})); }},
      {"nested records and lists",
       R"({"items":[{"name":"a","size":1},{"size":2}],"extra":{"name":"e"},"tags":[]})", ok, ok,
       [](const Doc& d) {
         // An ASSERT, because items[1] below may only be touched when the list really has two
         // elements.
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
      {"a text form is read as it is written", R"({"at":"t-42"})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.at, -42); }},
      {"a text form in another letter case", R"({"AT":"t1"})", &ErrUnknownKey, ok,
       [](const Doc& d) { EXPECT_EQ(d.at, 1); }},
      {"text outside the form", R"({"at":"x42"})", &ErrForm, &ErrForm},
      {"a text form needs text", R"({"at":42})", &ErrType, &ErrType},
      {"a null text form", R"({"at":null})", &ErrType, ok,
       [](const Doc& d) { EXPECT_EQ(d.at, 0); }},
      {"numbers kept as text", R"({"big":"18446744073709551615","shift":"-9223372036854775808"})",
       ok, ok,
       [](const Doc& d) {
         EXPECT_EQ(d.big, UINT64_MAX);
         EXPECT_EQ(d.shift, INT64_MIN);
       }},
      {"zero kept as text", R"({"big":"0","shift":"0"})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.big + d.shift, 0u); }},
      {"number text with a leading zero", R"({"big":"07"})", &ErrForm, &ErrForm},
      {"number text with a plus sign", R"({"shift":"+7"})", &ErrForm, &ErrForm},
      {"number text -0", R"({"shift":"-0"})", &ErrForm, &ErrForm},
      {"number text with space", R"({"big":" 7"})", &ErrForm, &ErrForm},
      {"number text with a fraction", R"({"big":"7.0"})", &ErrForm, &ErrForm},
      {"empty number text", R"({"big":""})", &ErrForm, &ErrForm},
      {"number text 2^64", R"({"big":"18446744073709551616"})", &ErrNumberRange, &ErrNumberRange},
      {"negative number text for an unsigned member", R"({"big":"-1"})", &ErrNumberRange,
       &ErrNumberRange},
      {"number text 2^63 for a signed member", R"({"shift":"9223372036854775808"})",
       &ErrNumberRange, &ErrNumberRange},
      {"a bare number where text is kept", R"({"big":7})", &ErrType, &ErrType},
      {"a raw member keeps its value compactly", R"({"raw":{ "b" : [1, 2.5, "x"], "a":null }})", ok,
       ok, [](const Doc& d) { EXPECT_EQ(d.raw.text, R"({"b":[1,2.5,"x"],"a":null})"); }},
      {"a raw member keeps null", R"({"raw":null})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.raw.text, "null"); }},
      {"a raw scalar", R"({"raw":-0.5})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.raw.text, "-0.5"); }},
      {"a duplicate inside a raw member: lenient keeps the last", R"({"raw":{"a":1,"a":2}})",
       &ErrDuplicateKey, ok, [](const Doc& d) { EXPECT_EQ(d.raw.text, R"({"a":2})"); }},
      {"too deep", deep, &ErrTooDeep, &ErrType},
      {"a fixed list holds its count", R"({"pair":[1,255]})", ok, ok,
       [](const Doc& d) {
         // Comparing an optional with a plain array is false when the optional is empty, so this
         // also shows that the member was read.
         EXPECT_EQ(d.pair, (std::array<uint8_t, 2>{1, 255}));
       }},
      {"a fixed list of another count", R"({"pair":[1]})", &ErrType, &ErrType},
      {"a fixed list element out of range", R"({"pair":[1,256]})", &ErrNumberRange,
       &ErrNumberRange},
      {"a string kept as JSON", R"({"json":{ "a" : [1] }})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.json, R"({"a":[1]})"); }},
      {"a string kept as JSON keeps null", R"({"json":null})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.json, "null"); }},
      {"a recursive list within its levels", R"({"children":[{"title":"c","children":[]}]})", ok,
       ok, [](const Doc& d) { EXPECT_EQ(d.children.at(0).title, "c"); }},
      {"a recursive list too deep", R"({"children":[{"children":[{}]}]})", &ErrTooDeep,
       &ErrTooDeep},
  };
  // The readers are called for several record types in these tests; the lambda settles on Doc and
  // so gives NamedReader a single callable.
  ExpectReads(cases, {"strict", [](std::string_view t, Doc& d) { return ReadStrict(t, d); }},
              {"lenient", [](std::string_view t, Doc& d) { return ReadLenient(t, d); }});
}

TEST(JsonRecordTest, TheLinePoliciesOnTheSameDeclarations) {
  // The known-names reader's result first, then the best-effort reader's.
  using Case = PolicyCase;
  const base::Error* ok = nullptr;
  // The depth sits under a name that Doc does not declare. Both policies here pass over such
  // members, and the 41 levels must not stop them from reading the title.
  const std::string deep =
      R"({"title":"a","other":)" + std::string(40, '[') + std::string(40, ']') + "}";
  // Best effort drops what does not fit and goes on: the field keeps its default and the other
  // members are still read. The whole member is dropped when one list element is bad, so tags with
  // a null in it has no value at all. It is not boundless, though: an incomplete text, a second
  // value or a document that is no object is refused by both readers.
  const Case cases[] = {
      {"unknown members are ignored", R"({"title":"a","other":{"x":[1]}})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.title, "a"); }},
      {"names in another letter case are not known", R"({"TITLE":"a"})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.title, ""); }},
      {"duplicate: the last counts", R"({"title":"a","title":"b"})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.title, "b"); }},
      {"nesting has no bound of the model's", deep, ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.title, "a"); }},
      {"one whole value", R"({"title":"a"} {"title":"b"})", &ErrSyntax, &ErrSyntax},
      {"no complete value", R"({"title":"a")", &ErrSyntax, &ErrSyntax},
      {"not an object", R"(["title"])", &ErrType, &ErrType},
      {"null counts as absent", R"({"title":null,"extra":null})", ok, ok,
       [](const Doc& d) { EXPECT_FALSE(d.extra); }},
      {"a null list element", R"({"tags":["a",null]})", &ErrType, ok,
       [](const Doc& d) { EXPECT_FALSE(d.tags); }},
      {"a member of the wrong type", R"({"title":1,"flag":true})", &ErrType, ok,
       [](const Doc& d) {
         EXPECT_EQ(d.title, "");
         EXPECT_TRUE(d.flag);
       }},
      {"a zero fraction for an integer", R"({"count":3.0,"delta":-2.0})", &ErrType, ok,
       [](const Doc& d) {
         // For best effort 3.0 counts as the integer 3 because its fraction is zero, whereas 3.5
         // in the next row leaves the field at 0. The known-names reader refuses both.
         EXPECT_EQ(d.count, 3u);
         EXPECT_EQ(d.delta, -2);
       }},
      {"a fraction for an integer", R"({"count":3.5})", &ErrType, ok,
       [](const Doc& d) { EXPECT_EQ(d.count, 0u); }},
      {"a zero fraction out of range", R"({"count":-1.0,"delta":1e19})", &ErrType, ok,
       [](const Doc& d) { EXPECT_EQ(d.count + static_cast<uint64_t>(d.delta), 0u); }},
      {"2^64", R"({"count":18446744073709551616})", &ErrType, ok,
       [](const Doc& d) { EXPECT_EQ(d.count, 0u); }},
      {"a nested record with a bad member", R"({"extra":{"name":"n","size":"1"}})", &ErrType, ok,
       [](const Doc& d) {
         // A bad size costs only that member: the record itself is present and keeps its good
         // name.
         ASSERT_TRUE(d.extra);
         EXPECT_EQ(d.extra->name, "n");
       }},
      {"text outside a form", R"({"at":"x1","big":"01"})", &ErrForm, ok,
       [](const Doc& d) { EXPECT_EQ(d.at + static_cast<int64_t>(d.big), 0); }},
      {"forms read as written", R"({"at":"t5","big":"6","raw":[null]})", ok, ok,
       [](const Doc& d) {
         EXPECT_EQ(d.at, 5);
         EXPECT_EQ(d.big, 6u);
         EXPECT_EQ(d.raw.text, "[null]");
       }},
      {"a repeated member inside a raw member keeps its first place",
       R"({"raw":{"a":1,"b":2,"a":3}})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.raw.text, R"({"a":3,"b":2})"); }},
      {"lists are not bounded", R"({"items":[{},{},{},{}]})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.items.size(), 4u); }},
  };
  ExpectReads(
      cases,
      {"known names", [](std::string_view t, Doc& d) { return Read(t, d, Policy::kKnownNames); }},
      {"best effort", [](std::string_view t, Doc& d) { return Read(t, d, Policy::kBestEffort); }});
}

TEST(JsonRecordTest, AnyNumberOnTheSameDeclarations) {
  // The known-names reader's result first, then the any-number reader's.
  using Case = PolicyCase;
  const base::Error* ok = nullptr;
  // The any-number policy cuts a fraction first and checks the range afterwards. So -0.5 becomes 0
  // and suits an unsigned member, but -1.5 becomes -1 and does not; 255.9 becomes 255 and fits a
  // byte, but 256.5 becomes 256 and does not. Next to -2^63 doubles lie 2048 apart below, so
  // -9223372036854777856 is the first double that is out of range. Cutting is for bare numbers
  // only: "7.5" in a member kept as text is still ErrForm.
  const Case cases[] = {
      {"a fraction is cut towards zero", R"({"count":3.9,"delta":-2.9})", &ErrType, ok,
       [](const Doc& d) {
         EXPECT_EQ(d.count, 3u);
         EXPECT_EQ(d.delta, -2);
       }},
      {"an exponent", R"({"count":1e3,"delta":-25e-1})", &ErrType, ok,
       [](const Doc& d) {
         EXPECT_EQ(d.count, 1000u);
         // -25e-1 is -2.5 and is cut towards zero to -2; rounding down would give -3.
         EXPECT_EQ(d.delta, -2);
       }},
      {"a negative fraction above -1 for an unsigned member", R"({"count":-0.5})", &ErrType, ok,
       [](const Doc& d) { EXPECT_EQ(d.count, 0u); }},
      {"a negative fraction for an unsigned member", R"({"count":-1.5})", &ErrType,
       &ErrNumberRange},
      {"beyond 2^64 as a fraction", R"({"count":18446744073709551616.5})", &ErrType,
       &ErrNumberRange},
      {"beyond 2^63 for a signed member", R"({"delta":9223372036854775808.0})", &ErrType,
       &ErrNumberRange},
      {"below -2^63 for a signed member", R"({"delta":-9223372036854777856.0})", &ErrType,
       &ErrNumberRange},
      {"integers as they are", R"({"count":18446744073709551615,"delta":-7,"speed":2})", ok, ok,
       [](const Doc& d) {
         // Shows that whole numbers are not taken through a double, which would round 2^64-1 up to
         // 2^64 and put it out of range.
         EXPECT_EQ(d.count, UINT64_MAX);
         EXPECT_EQ(d.delta, -7);
         EXPECT_EQ(d.speed, 2.0);
       }},
      {"a fraction for a double stays", R"({"speed":0.25})", ok, ok,
       [](const Doc& d) { EXPECT_EQ(d.speed, 0.25); }},
      {"a fraction in a fixed list", R"({"pair":[1.5,255.9]})", &ErrType, ok,
       [](const Doc& d) {
         EXPECT_EQ(d.pair, (std::array<uint8_t, 2>{1, 255}));
       }},
      {"a fraction cut into range is still out of it", R"({"pair":[1,256.5]})", &ErrType,
       &ErrNumberRange},
      {"a string is no number", R"({"count":"1"})", &ErrType, &ErrType},
      {"a boolean is no number", R"({"count":true})", &ErrType, &ErrType},
      {"text kept as text is not cut", R"({"big":"7.5"})", &ErrForm, &ErrForm},
      {"unknown members, the last of a name", R"({"other":1.5,"count":1,"count":2.5})", &ErrType,
       ok, [](const Doc& d) { EXPECT_EQ(d.count, 2u); }},
      {"one whole value", R"({"count":1} {})", &ErrSyntax, &ErrSyntax},
  };
  ExpectReads(
      cases,
      {"known names", [](std::string_view t, Doc& d) { return Read(t, d, Policy::kKnownNames); }},
      {"any number", [](std::string_view t, Doc& d) { return Read(t, d, Policy::kAnyNumber); }});
}

TEST(JsonRecordTest, FoldedStrictOnTheSameDeclarations) {
  // The strict reader's result first, then the folded strict reader's.
  using Case = PolicyCase;
  const base::Error* ok = nullptr;
  // Folded strict relaxes the letter case of names, and with it "title" followed by "Title", where
  // the last counts. Undeclared names, nulls for plain members, the bound on items and the depth
  // stay as in strict. A second value is refused by both but under different errors,
  // ErrTrailingData and ErrSyntax; white space after the value is fine.
  const Case cases[] = {
      {"names in another case", R"({"TITLE":"a"})", &ErrUnknownKey, ok,
       [](const Doc& d) { EXPECT_EQ(d.title, "a"); }},
      {"a repeated name, the last counts", R"({"title":"a","Title":"b"})", &ErrUnknownKey, ok,
       [](const Doc& d) { EXPECT_EQ(d.title, "b"); }},
      {"an undeclared member", R"({"title":"a","other":1})", &ErrUnknownKey, &ErrUnknownKey},
      {"a second value", R"({"title":"a"} {})", &ErrTrailingData, &ErrSyntax},
      {"white space after the value", "{\"title\":\"a\"} \n", ok, ok},
      {"null for a plain member", R"({"title":null})", &ErrType, &ErrType},
      {"too many elements", R"({"items":[{},{},{},{}]})", &ErrTooManyElements, &ErrTooManyElements},
      {"too deep", R"({"raw":)" + std::string(40, '[') + std::string(40, ']') + "}", &ErrTooDeep,
       &ErrTooDeep},
  };
  ExpectReads(cases, {"strict", [](std::string_view t, Doc& d) { return ReadStrict(t, d); }},
              {"folded strict",
               [](std::string_view t, Doc& d) { return Read(t, d, Policy::kFoldedStrict); }});
}

TEST(JsonRecordTest, LenientListsOnTheSameDeclarations) {
  // The lenient reader's result first, then the whole-lists reader's.
  using Case = PolicyCase;
  const base::Error* ok = nullptr;
  // Names in any case, undeclared members and text after the first value are taken by both. The
  // second reader is stricter about contents: a null inside a list, map or fixed list is ErrType
  // instead of a default, four items break AtMost{3}, and depth is bounded even in JSON kept as a
  // string. The 80 in the last row is the 40 opening and 40 closing brackets that lenient keeps.
  const Case cases[] = {
      {"names in any case, the last counts, the first value", R"({"TITLE":"a","Title":"b"} x)", ok,
       ok, [](const Doc& d) { EXPECT_EQ(d.title, "b"); }},
      {"unknown members and null members", R"({"other":[1],"title":null,"extra":null})", ok, ok,
       [](const Doc& d) { EXPECT_FALSE(d.extra); }},
      {"a null list element", R"({"tags":["a",null]})", ok, &ErrType,
       [](const Doc& d) {
         EXPECT_EQ(*d.tags, (std::vector<std::string>{"a", ""}));
       }},
      {"a null map value", R"({"labels":{"k":null}})", ok, &ErrType,
       [](const Doc& d) { EXPECT_EQ(d.labels.at("k"), ""); }},
      {"a null fixed list element", R"({"pair":[1,null]})", ok, &ErrType,
       [](const Doc& d) {
         EXPECT_EQ(d.pair, (std::array<uint8_t, 2>{1, 0}));
       }},
      {"too many elements", R"({"items":[{},{},{},{}]})", ok, &ErrTooManyElements,
       [](const Doc& d) { EXPECT_EQ(d.items.size(), 4u); }},
      {"a member of the wrong type", R"({"count":"1"})", &ErrType, &ErrType},
      {"too deep, embedded JSON too",
       R"({"json":)" + std::string(40, '[') + std::string(40, ']') + "}", ok, &ErrTooDeep,
       [](const Doc& d) { EXPECT_EQ(d.json.size(), 80u); }},
  };
  ExpectReads(cases, {"lenient", [](std::string_view t, Doc& d) { return ReadLenient(t, d); }},
              {"lenient lists",
               [](std::string_view t, Doc& d) { return Read(t, d, Policy::kLenientLists); }});
}

// With no record there are no declarations to check against, but each policy's rules on the text
// itself still apply. Known names accepts white space around one value and refuses a second,
// lenient stops after the first, and strict refuses a repeated name. The kept text is compact.
TEST(JsonRecordTest, AWholeDocumentReadsAsRawByEachPolicy) {
  auto known = ReadRaw(" {\"a\": [1, 2.5]} \n", Policy::kKnownNames);
  ASSERT_TRUE(known);
  EXPECT_EQ(known->text, R"({"a":[1,2.5]})");
  auto trailing = ReadRaw("{} {}", Policy::kKnownNames);
  ASSERT_FALSE(trailing);
  EXPECT_TRUE(base::Is(trailing.error(), ErrSyntax));
  auto first = ReadRaw("{} {}", Policy::kLenient);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "{}");
  auto repeated = ReadRaw(R"({"a":1,"a":2})", Policy::kStrict);
  ASSERT_FALSE(repeated);
  EXPECT_TRUE(base::Is(repeated.error(), ErrDuplicateKey));
}

TEST(JsonRecordTest, TreesCarryRecordsInsideLargerDocuments) {
  // The tree keeps "NAME" and "name" as two separate members. Which of them belongs to the record
  // is decided only by the policy given to ReadTree.
  auto tree = ParseFirstValue(R"({"Item":{"NAME":"n","size":3,"name":"m"}} trailing)");
  ASSERT_TRUE(tree);
  Item item;
  ASSERT_TRUE(ReadTree((*tree)["Item"], item, Policy::kLenient));
  EXPECT_EQ(item.name, "m");
  EXPECT_EQ(item.size, 3u);
  // Strict does not know "NAME" and refuses. The same item is then turned into a tree, and the
  // expected text requires it to hold "m" and 3 still.
  EXPECT_FALSE(ReadTree((*tree)["Item"], item, Policy::kStrict));

  Tree answer = Tree::object();
  answer["item"] = ToTree(item);
  EXPECT_EQ(Encode(answer), R"({"item":{"name":"m","size":3}})");
}

// Places verbatim texts both directly in a record and inside a map. All members are kOmitEmpty, so
// a member left empty does not appear in the output.
struct Definitions {
  std::string name;
  Verbatim schema;
  std::map<std::string, Verbatim> more;

  static constexpr Members kMembers{
      Member("name", &Definitions::name, kOmitEmpty),
      Member("schema", &Definitions::schema, kOmitEmpty),
      Member("more", &Definitions::more, kOmitEmpty),
  };
};

TEST(JsonRecordTest, AVerbatimMemberKeepsTheExactTextOfItsValue) {
  struct Case {
    const char* name;
    std::string text;
    Policy policy;
    std::string schema;  // what the member holds after the read
    std::string more;    // the member "b" of the map
  };
  // The text between a value's first and last character is kept as it stands. The string "]" in
  // one row must not be taken for the end of the list around it. For a repeated name the last text
  // wins even though the member keeps its first place, and that holds for a map given twice as
  // well: the text of "b" has to come from the second map. A byte order mark before the document
  // is passed over by lenient.
  const Case cases[] = {
      {"white space and number forms stay", R"({"schema": { "a" : [1, 2.50, 1e0] } })",
       Policy::kStrict, R"({ "a" : [1, 2.50, 1e0] })", ""},
      {"escapes stay escaped", R"({"schema":"\u0041\/"})", Policy::kStrict, R"("\u0041\/")", ""},
      {"null is a value", R"({"schema":null})", Policy::kStrict, "null", ""},
      {"inside a map, beside a name with an escape",
       R"({"more":{"a":{},"\u0062":[ "x" ,{"y":"]"}]},"name":"n"})", Policy::kStrict, "",
       R"([ "x" ,{"y":"]"}])"},
      {"a repeated member: the last text counts", R"({"schema":1,"schema": [2] })",
       Policy::kLenient, "[2]", ""},
      {"a repeated name in another letter case", R"({"SCHEMA":{"x":1},"schema":{ "x":2 }})",
       Policy::kLenient, R"({ "x":2 })", ""},
      {"the first value of a longer text",
       "\xEF\xBB\xBF"
       R"({"schema":{"z" :0}} [1])",
       Policy::kLenient, R"({"z" :0})", ""},
      {"a repeated member stays where it first stood", R"({"more":{"b":1,"a":2,"b":"three"}})",
       Policy::kKnownNames, "", R"("three")"},
      {"a repeated object: the members of its last text count",
       R"({"more":{"b":[1]},"schema":0,"more":{"b": [ 2 ]}})", Policy::kLenient, "0", "[ 2 ]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Definitions read;
    ASSERT_TRUE(Read(c.text, read, c.policy));
    EXPECT_EQ(read.schema.text, c.schema);
    // contains comes first because at throws for a missing name. An empty expectation therefore
    // means that "b" is missing or has no text.
    EXPECT_EQ(read.more.contains("b") ? read.more.at("b").text : "", c.more);
  }

  // Written back unchanged in both forms; text that is not one value becomes null.
  Definitions written{"n",
                      Verbatim{R"({ "b" : [1, 2.50] })"},
                      {{"x", Verbatim{"[1] [2]"}}, {"y", Verbatim{"\"<\""}}}};
  // Two values in one text make null here, whereas a Raw member with the same text would keep the
  // first.
  EXPECT_EQ(Write(written),
            R"({"name":"n","schema":{ "b" : [1, 2.50] },"more":{"x":null,"y":"<"}})");
  // The conventional form escapes < in ordinary strings, but a verbatim text is copied as it is,
  // so "<" stays.
  EXPECT_EQ(WriteConventional(written),
            R"({"name":"n","schema":{ "b" : [1, 2.50] },"more":{"x":null,"y":"<"}})");
  // From a tree there is no text to keep; the value's compact text stands in.
  Tree tree = Tree::parse(R"({"schema": { "a" : 1 }})");
  Definitions from_tree;
  ASSERT_TRUE(ReadTree(tree, from_tree, Policy::kStrict));
  EXPECT_EQ(from_tree.schema.text, R"({"a":1})");
}

// Has text in three places, a plain member, map values and a list, so that escaping can be checked
// in each of them. No member may be omitted.
struct Labelled {
  std::string title;
  std::map<std::string, std::string> labels;
  std::vector<std::string> tags;

  static constexpr Members kMembers{
      Member("title", &Labelled::title),
      Member("labels", &Labelled::labels),
      Member("tags", &Labelled::tags),
  };
};

TEST(JsonRecordTest, TheConventionalFormEscapesForHtmlAndSortsMapKeys) {
  // The file service's directory versions hash names in this form; these rows are its fixtures.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a<b>&c", "\"a\\u003cb\\u003e\\u0026c\""},
      {"q\"\\/", "\"q\\\"\\\\/\""},
      {"\n\r\t\b\f\x01\x1f\x7f", "\"\\n\\r\\t\\b\\f\\u0001\\u001f\x7f\""},
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "\"line\\u2028para\\u2029\""},
      {"bad\xff\xc0\xafok", "\"bad\\ufffd\\ufffd\\ufffdok\""},
      {"surrogate\xed\xa0\x80", "\"surrogate\\ufffd\\ufffd\\ufffd\""},
      {"\xc3\xa4\xf0\x9f\x98\x80", "\"\xc3\xa4\xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendConventionalString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  EXPECT_TRUE(IsValidUtf8("\xc3\xa4\xf0\x9f\x98\x80"));
  // The rejected texts each break a different rule: an encoded surrogate, a two-byte form of a
  // character that fits in one, a code point of 0x110000 just past the Unicode limit, and a
  // sequence that is cut short.
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));
  EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80"));
  EXPECT_FALSE(IsValidUtf8("\xe2\x80"));

  // Map keys are ordered by byte value, so "B" (0x42) comes before "a" (0x61).
  const Labelled record{"<a&b>", {{"z", "\xe2\x80\xa8"}, {"B", "x"}, {"a", "\xff"}}, {">"}};
  EXPECT_EQ(WriteConventional(record),
            R"({"title":"\u003ca\u0026b\u003e","labels":{"B":"x","a":"\ufffd","z":"\u2028"},)"
            R"("tags":["\u003e"]})");
  // The compact form stays as it was.
  EXPECT_EQ(Write(record),
            "{\"title\":\"<a&b>\",\"labels\":{\"B\":\"x\",\"a\":\"\xef\xbf\xbd\","
            "\"z\":\"\xe2\x80\xa8\"},\"tags\":[\">\"]}");

  // Trees, ordered and sorted, with every kind of scalar.
  const Tree tree = {{"n", -5},
                     {"u", std::numeric_limits<uint64_t>::max()},
                     {"i", std::numeric_limits<int64_t>::min()},
                     {"b", {true, false, nullptr}},
                     {"d", 1.5},
                     {"s", "<"}};
  const std::string ordered = R"({"n":-5,"u":18446744073709551615,"i":-9223372036854775808,)"
                              R"("b":[true,false,null],"d":1.5,"s":"\u003c"})";
  // A tree is written in the order its members were added; the sorted order appears only after
  // SortedTree. Both 64-bit extremes must come out digit by digit and not as rounded doubles.
  EXPECT_EQ(EncodeConventional(tree), ordered);
  EXPECT_EQ(EncodeConventional(SortedTree(tree)),
            R"({"b":[true,false,null],"d":1.5,"i":-9223372036854775808,"n":-5,"s":"\u003c",)"
            R"("u":18446744073709551615})");
  // A verbatim text in a tree has the compact form walked by hand, the library's own otherwise.
  Tree with_verbatim = tree;
  // A binary node carries verbatim text inside a tree: its bytes are written as they are, without
  // quotes. Since members keep their order, "v" comes last, and the expected text is the library's
  // dump with its closing brace moved behind the new member.
  with_verbatim["v"] = Tree::binary({'[', '1', ']'});
  const std::string dumped = tree.dump();
  EXPECT_EQ(Encode(with_verbatim), dumped.substr(0, dumped.size() - 1) + R"(,"v":[1]})");
}

}  // namespace
}  // namespace jsonrecord

namespace jsonrecord::internal {
namespace {

// The quick reader takes the plain documents and leaves every other one to the library; either
// way the result is the library's.
TEST(JsonRecordPlainReader, ReadsPlainDocumentsAsTheLibraryDoesAndDeclinesTheRest) {
  // 64 levels are the most that the quick reader takes when it is called with a depth of 0; one
  // more and it declines.
  const std::string deep = std::string(64, '[') + std::string(64, ']');
  const std::string deeper = std::string(65, '[') + std::string(65, ']');
  const std::string long_text = R"({"s":")" + std::string(4000, 'o') + R"("})";
  struct Case {
    std::string text;
    bool plain;  // whether the quick reader reads it as one whole value
  };
  // A false means declined, not invalid. Several such rows are good JSON that is left to the
  // library: integers of 19 digits, even those that fit 64 bits, surrogate pairs written as
  // escapes, repeated names, and a scalar as the whole document. The row with a zero byte gives
  // its length of 8 explicitly, as the string would otherwise end at that byte.
  std::vector<Case> cases = {
      {R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})", true},
      {" \t\r\n{ \"a\" : [ 1 , 2 ] }\n", true},
      {"{}", true},
      {"[]", true},
      {R"({"a":-0,"b":0,"c":-123,"d":123456789012345678})", true},
      {R"({"a":1234567890123456789})", false},
      {R"({"a":-9223372036854775808})", false},
      {R"({"a":1.5,"b":-2.25e3,"c":1E-7,"d":0.1,"e":-0.0})", true},
      {R"({"a":1e400})", false},
      {R"({"a":1e-400})", false},
      {R"({"a":01})", false},
      {R"({"a":1.})", false},
      {R"({"a":.5})", false},
      {R"({"a":+1})", false},
      {R"({"a":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac\u0000"})", true},
      {R"({"a":"\ud83d\ude00"})", false},
      {R"({"a":"\ud800"})", false},
      {R"({"a":"\x"})", false},
      {"{\"a\":\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"}", true},
      {"{\"a\":\"\xc3\"}", false},
      {"{\"a\":\"\xed\xa0\x80\"}", false},
      {"{\"a\":\"\xc0\xaf\"}", false},
      {"{\"a\":\"tab\there\"}", false},
      {"{\"a\":\"\x7f\"}", true},
      {R"({"a":1,"a":2})", false},
      {R"({"a":1,"A":2})", true},
      {R"({"a":{"b":1},"c":{"b":2}})", true},
      {R"({"a":1,})", false},
      {R"([1,])", false},
      {R"({"a" 1})", false},
      {R"({"a":tru})", false},
      {R"({"a":nul})", false},
      {R"({"a":1} x)", false},
      {R"({"a":1}{"b":2})", false},
      {std::string("{\"a\":1}\0", 8), false},
      {"\xef\xbb\xbf{}", false},
      {"1", false},
      {R"("text")", false},
      {"null", false},
      {"", false},
      {"   ", false},
      {"{\"a\":1", false},
      {"{\"a\":\"open", false},
      {"{/*c*/}", false},
      {deep, true},
      {deeper, false},
      {long_text, true},
      // Read as a record (see CheckedShape), what it takes as text or does not declare may
      // repeat a name inside.
      {R"({"t":{"x":1,"x":2},"r":{"T":[1, 2],"q":{"a":1,"a":1},"r":{"t":"s"}},"b":[true]})", false},
      {R"({"T":1,"t":[ 2 ],"z":{"a":1,"a":2},"b":{"c":null}})", false},
  };
  // Strings are passed over sixteen or eight bytes at a time: each kind of byte that ends a plain
  // run at each place within a block and across two.
  const std::vector<std::pair<std::string, bool>> enders = {
      {"", true},  {"\\n", true},  {"\\\"", true},     {"\x01", false}, {"\x1f", false},
      {" ", true}, {"\x7f", true}, {"\xc3\xa9", true}, {"\xff", false},
  };
  // From 0 to 17 bytes in front put each ender at all sixteen places of a block and at the first
  // two of the next. That adds 18 times 9, or 162, cases, each with nine more bytes behind the
  // ender so that the scan has to continue.
  for (size_t before = 0; before <= 17; ++before) {
    for (const auto& [inner, plain] : enders) {
      cases.push_back(
          {"{\"s\":\"" + std::string(before, 'o') + inner + std::string(9, 'o') + "\"}", plain});
    }
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    // An empty result means that no disagreement was found, and this is required of every row,
    // whether the quick reader takes it or not. The next line checks separately that it takes
    // exactly the rows marked plain.
    EXPECT_EQ(PlainDisagreement(c.text), "");
    EXPECT_EQ(ReadPlain(c.text, /*whole=*/true, 0, nullptr).has_value(), c.plain);
  }
}

TEST(JsonRecordPlainReader, KeepsToTheDepthItIsGivenAndNotesEveryValuesText) {
  // The third argument bounds the nesting: with 2, an object within an object passes and a third
  // level is declined, even when empty. Both texts are valid JSON, so only the depth can make the
  // difference.
  EXPECT_TRUE(ReadPlain(R"({"a":{"b":1}})", /*whole=*/true, 2, nullptr));
  EXPECT_FALSE(ReadPlain(R"({"a":{"b":{}}})", /*whole=*/true, 2, nullptr));
  // The first value alone, whatever follows it.
  EXPECT_TRUE(ReadPlain(R"({"a":1} trailing)", /*whole=*/false, 0, nullptr));

  const std::string text = R"( {"a" : [1, "x" ,{"b":null}] , "c":2.50} )";
  std::vector<std::string_view> spans;
  // The spans come in document order with a container before its contents, and without the white
  // space around a value. Numbers keep their spelling, hence "2.50". Names get no span. The views
  // own no characters, so text has to outlive them.
  const std::optional<Tree> tree = ReadPlain(text, /*whole=*/true, 0, &spans);
  ASSERT_TRUE(tree);
  const std::vector<std::string_view> expected = {R"({"a" : [1, "x" ,{"b":null}] , "c":2.50})",
                                                  R"([1, "x" ,{"b":null}])",
                                                  "1",
                                                  R"("x")",
                                                  R"({"b":null})",
                                                  "null",
                                                  "2.50"};
  EXPECT_EQ(spans, expected);
  const Source noted(text, &*tree, spans);
  // The span is looked up by the address of a node, so the tree must stay in place and unchanged
  // for as long as the Source is used.
  EXPECT_EQ(noted.Span(&(*tree)["c"]), "2.50");
}

struct Holder {
  Verbatim value;
  std::string name;

  static constexpr Members kMembers{
      Member("value", &Holder::value),
      Member("name", &Holder::name),
  };
};

// A verbatim member keeps its exact text whichever reader read its document.
TEST(JsonRecordPlainReader, AVerbatimMemberIsTheSameByEitherReader) {
  // The second text repeats "name" exactly, which the quick reader declines, so the library reads
  // that document. Both ways must keep the two spaces after "1," and end with the last name, "n".
  for (const std::string& text : {std::string(R"({"value": [1,  2.0 ,{"x" :"y"}] ,"name":"n"})"),
                                  std::string(R"({"value": [1,  2.0 ,{"x" :"y"}] ,"name":"n",)"
                                              R"("NAME":"m","name":"n"})")}) {
    Holder holder;
    ASSERT_TRUE(ReadLenient(text, holder)) << text;
    EXPECT_EQ(holder.value.text, R"([1,  2.0 ,{"x" :"y"}])") << text;
    EXPECT_EQ(holder.name, "n") << text;
  }
}

// Covers the three cases a Shape tells apart here: a plain member, a nested record, and a nested
// record inside an optional.
struct Envelope {
  std::string type;
  Holder holder;
  std::optional<Holder> spare;

  static constexpr Members kMembers{
      Member("type", &Envelope::type),
      Member("holder", &Envelope::holder),
      Member("spare", &Envelope::spare),
  };
};

// A reader of a record builds only what the record reads: a value it takes as its exact text is
// checked like any other but not built, and a member it does not declare is checked and left out
// where the policy ignores such members; a strict read, which refuses a name repeated anywhere,
// builds everything still.
TEST(JsonRecordPlainReader, BuildsOnlyWhatTheRecordReads) {
  using Kind = Shape::Kind;
  const Shape& shape = ShapeOf<Envelope>::kShape;
  const Shape& holder = ShapeOf<Holder>::kShape;
  ASSERT_EQ(shape.count, 3u);
  EXPECT_EQ(shape.members[0].kind, Kind::kBuilt);
  EXPECT_EQ(shape.members[1].name, "holder");
  EXPECT_EQ(shape.members[1].kind, Kind::kRecord);
  // Compares addresses: a plain Holder and an optional one have to lead to the one Shape of
  // Holder, not to equal copies.
  EXPECT_EQ(shape.members[1].nested, &holder);
  EXPECT_EQ(shape.members[2].nested, &holder);  // optional
  ASSERT_EQ(holder.count, 2u);
  EXPECT_EQ(holder.members[0].kind, Kind::kText);
  EXPECT_EQ(holder.members[1].kind, Kind::kBuilt);

  const std::string text =
      R"({"type":"t","extra":{"b":1,"b":[2]},"Holder":{"VALUE": {"a":[1,"x"],"a":2} ,"name":"n"}})";
  std::vector<std::string_view> spans;
  const std::optional<Tree> tree =
      ReadPlain(text, /*whole=*/true, 0, &spans, &shape, /*fold=*/true, /*skip_unknown=*/true);
  ASSERT_TRUE(tree);
  EXPECT_FALSE(tree->contains("extra"));
  // A null holds the place of the value that was not built; its text is found through the spans.
  // Code that walks such a tree must not take this null for one in the document.
  EXPECT_TRUE((*tree)["Holder"]["VALUE"].is_null());
  const std::vector<std::string_view> expected = {text, R"("t")",
                                                  R"({"VALUE": {"a":[1,"x"],"a":2} ,"name":"n"})",
                                                  R"({"a":[1,"x"],"a":2})", R"("n")"};
  // Five spans, one for each node of the tree. Nothing inside "VALUE" and nothing of "extra" is
  // noted, which keeps spans and nodes in step.
  EXPECT_EQ(spans, expected);
  // Built, a repeated name is declined as ever: with no shape, and where members that are not
  // declared count.
  EXPECT_FALSE(ReadPlain(text, /*whole=*/true, 0, &spans));
  EXPECT_FALSE(ReadPlain(text, /*whole=*/true, 0, &spans, &shape, true, false));
  // Where names must match exactly, "Holder" is not the record's and is left out too.
  const std::optional<Tree> exact = ReadPlain(text, /*whole=*/true, 0, &spans, &shape, false, true);
  ASSERT_TRUE(exact);
  // Only "type" is left, as "extra" is undeclared and "Holder" differs from the declared name in
  // its first letter.
  EXPECT_EQ(exact->size(), 1u);
  // What is no JSON is declined, built or not.
  for (const char* broken : {R"({"holder":{"value":[1,tru]}})", R"({"extra":[1,tru]})"}) {
    EXPECT_FALSE(ReadPlain(broken, true, 0, &spans, &shape, true, true)) << broken;
  }

  Envelope lenient;
  ASSERT_TRUE(ReadLenient(text, lenient));
  EXPECT_EQ(lenient.type, "t");
  EXPECT_EQ(lenient.holder.value.text, R"({"a":[1,"x"],"a":2})");
  EXPECT_EQ(lenient.holder.name, "n");
  Envelope broken;
  EXPECT_FALSE(ReadLenient(R"({"extra":[1,tru],"type":"t"})", broken));
  Envelope strict;
  // The repeated name lies inside a verbatim value, where lenient accepted one above. Strict must
  // still find it.
  const base::Status refused =
      ReadStrict(R"({"type":"t","holder":{"value":{"a":1,"a":2},"name":"n"}})", strict);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrDuplicateKey));
  // An optional record is read through its shape too; a null one is absent.
  Envelope with_spare;
  ASSERT_TRUE(ReadLenient(R"({"spare":{"value": [ 1 ]},"holder":null})", with_spare));
  ASSERT_TRUE(with_spare.spare);
  EXPECT_EQ(with_spare.spare->value.text, "[ 1 ]");
  // Lenient takes null for a nested record as absent, so the holder keeps its defaults and its
  // verbatim text is empty.
  EXPECT_TRUE(with_spare.holder.value.empty());
}

// The runs that strings are scanned and written by end at the first byte a JSON string cannot
// hold as it is, in every place of the sixteen- and eight-byte blocks and of the tail after them.
TEST(JsonRecordPlainReader, PrintableRunsEndAtTheFirstByteThatIsNotPlain) {
  // 43 bytes: two blocks of sixteen, one of eight, and a tail of three, so that moving one byte
  // through all places reaches each stage of the scan.
  constexpr size_t kLength = 16 + 16 + 8 + 3;
  // An int, because a counter of one byte would wrap from 255 to 0 and the loop would not end.
  for (int byte = 0; byte < 256; ++byte) {
    // Bytes from 0x80 up end a run even where they belong to valid UTF-8, while 0x7f does not.
    const bool plain = byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\';
    const bool html = plain && byte != '<' && byte != '>' && byte != '&';
    for (size_t at = 0; at < kLength; ++at) {
      std::string text(kLength, 'a');
      text[at] = static_cast<char>(byte);
      // The rest of the text is all 'a', so a run either covers the full 43 bytes or stops at the
      // changed one. With '<' at place 20, PrintableRun<false> gives 43 and PrintableRun<true>
      // gives 20.
      ASSERT_EQ(PrintableRun<false>(text), plain ? kLength : at) << byte << " at " << at;
      ASSERT_EQ(PrintableRun<true>(text), html ? kLength : at) << byte << " at " << at;
    }
  }
}

}  // namespace
}  // namespace jsonrecord::internal
