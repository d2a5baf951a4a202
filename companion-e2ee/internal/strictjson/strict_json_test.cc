/*
 * Runs the strict reader through a small document shape and checks both what it stores and which
 * error it reports. ReadDoc nests the handlers as a real reader would, with an object holding an
 * array of objects, so that most cases exercise the path from Decode down to a single member. The
 * last test calls Decode directly to look at error passing and the limits of depth and sign.
 */
#include "companion-e2ee/internal/strictjson/strict_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strictjson {
namespace {

struct Entry {
  std::string name;
  uint64_t size = 0;
};

struct Doc {
  std::string title;
  uint64_t count = 0;
  std::vector<Entry> entries;
};

// A reader of the shape that package manifests have: an object with a string, a number and an
// array of small objects.
base::Status ReadDoc(std::string_view text, Doc& doc) {
  return Decode(text, [&](const Value& root) {
    return root.ReadObject({
        {"title", &doc.title},
        {"count", &doc.count},
        {"entries", Handler([&](const Value& list) {
           // Five elements are enough to exceed this bound, which the table of refusals below
           // relies on.
           return list.ReadArray(4, [&](const Value& item) -> base::Status {
             // A fresh entry for each element: absent members leave their targets alone, so a
             // shared one would carry the previous element's values over.
             Entry entry;
             TW_RETURN_IF_ERROR(item.ReadObject({{"name", &entry.name}, {"size", &entry.size}}));
             doc.entries.push_back(entry);
             return base::Ok();
           });
         })},
    });
  });
}

TEST(StrictJsonTest, ReadsListedMembers) {
  Doc doc;
  // The count is 2^64 - 1, the largest value that fits; the refusals below use the next number up.
  // White space of all four JSON kinds surrounds the document and must not count as trailing data.
  ASSERT_TRUE(ReadDoc(R"( {"title":"a\u00e9","count":18446744073709551615,
                          "entries":[{"name":"x","size":1},{"size":2}]} )"
                      "\n\t\r",
                      doc));
  EXPECT_EQ(doc.title, "a\xc3\xa9");
  EXPECT_EQ(doc.count, UINT64_MAX);
  ASSERT_EQ(doc.entries.size(), 2u);
  EXPECT_EQ(doc.entries[0].name, "x");
  EXPECT_EQ(doc.entries[1].name, "");  // absent members leave their targets
  EXPECT_EQ(doc.entries[1].size, 2u);
}

TEST(StrictJsonTest, RefusesWhatALenientReaderTakes) {
  // Balanced brackets, so that nothing but the depth is wrong.
  const std::string deep = std::string(40, '[') + std::string(40, ']');
  // Each text maps to one specific error. A value of the wrong kind or a number written as 1.0 or
  // 1e2 is ErrType, while -1 and 1e400 are ErrNumberRange. The NUL is appended as a `std::string`
  // of length one because inside a plain literal it would end the text early.
  struct Case {
    std::string text;
    const base::Error& want;
  } cases[] = {
      {R"({"title":"a","title":"b"})", ErrDuplicateKey},
      {R"({"entries":[{"name":"a","name":"a"}]})", ErrDuplicateKey},
      {R"({"title":"a"} {"title":"b"})", ErrTrailingData},
      {R"({"title":"a"}x)", ErrTrailingData},
      {R"({"title":"a"})" + std::string(1, '\0') + "x", ErrSyntax},
      {R"({"Title":"a"})", ErrUnknownKey},
      {R"({"other":1})", ErrUnknownKey},
      {R"({"entries":[{"name":"a","extra":true}]})", ErrUnknownKey},
      {R"({"count":18446744073709551616})", ErrNumberRange},
      {R"({"count":-1})", ErrNumberRange},
      {R"({"count":1e400})", ErrNumberRange},
      {R"({"count":1.0})", ErrType},
      {R"({"count":1e2})", ErrType},
      {R"({"count":"1"})", ErrType},
      {R"({"title":null})", ErrType},
      {R"({"title":1})", ErrType},
      {R"({"entries":{}})", ErrType},
      {R"(["title"])", ErrType},
      {R"({"entries":[{},{},{},{},{}]})", ErrTooManyElements},
      {R"({"title":"a",})", ErrSyntax},
      {R"({"title":'a'})", ErrSyntax},
      {R"({"title":"a" /* note */})", ErrSyntax},
      {"{\"title\":\"\xff\"}", ErrSyntax},
      {"\xEF\xBB\xBF{}", ErrSyntax},
      {"", ErrSyntax},
      {" ", ErrSyntax},
      {deep, ErrTooDeep},
  };
  for (const Case& c : cases) {
    // A new document for each case, since a refused read may have filled some targets already.
    Doc doc;
    auto status = ReadDoc(c.text, doc);
    ASSERT_FALSE(status) << c.text;
    EXPECT_TRUE(base::Is(status.error(), c.want))
        << c.text << ": " << status.error().Message() << ", want " << c.want.Message();
  }
}

TEST(StrictJsonTest, HandlerErrorsPassThrough) {
  const base::Error mine("entry rejected");
  // The handler's own error has to come back recognisable, not replaced by one of the reader's.
  auto status = Decode("[1]", [&](const Value&) -> base::Status { return base::Fail(mine); });
  ASSERT_FALSE(status);
  EXPECT_TRUE(base::Is(status.error(), mine));
  // A depth just inside the bound is fine, and "-0" reads as zero.
  uint64_t zero = 7;
  // 32 levels pass here, whereas the 40 in the table above are refused.
  EXPECT_TRUE(
      Decode(std::string(32, '[') + std::string(32, ']'), [](const Value&) { return base::Ok(); }));
  // `zero` starts at 7, so the check below proves that the value was really written.
  EXPECT_TRUE(Decode("-0", [&](const Value& v) { return v.ReadUnsigned(zero); }));
  EXPECT_EQ(zero, 0u);
}

}  // namespace
}  // namespace strictjson
