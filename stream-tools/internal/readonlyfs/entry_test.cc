#include "stream-tools/internal/readonlyfs/entry.h"

#include <stdlib.h>
#include <time.h>

#include <string>

#include "gtest/gtest.h"
#include "stream-tools/internal/readonlyfs/text_encoding.h"
#include "stream-tools/internal/readonlyfs/version_token.h"

namespace readonlyfs {
namespace {

class ReadonlyEntryTest : public ::testing::Test {
 protected:
  void SetZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }
};

TEST_F(ReadonlyEntryTest, VersionTokenHashesTheEightStatNumbers) {
  struct stat st {};
  st.st_dev = 42;
  st.st_ino = 7;
  st.st_mode = 33188;
  st.st_size = 5;
  st.st_mtim = {100, 500000000};
  st.st_ctim = {101, 0};
  // SHA-256 of "42:7:33188:5:100:500000000:101:0".
  EXPECT_EQ(VersionToken(st), "b583741e3aed631aef8fab2e9c78f1db58ce7cd0b5fdf5f56bb307924068d864");
}

TEST_F(ReadonlyEntryTest, JsonStringsAreHtmlSafeAndReplaceInvalidUtf8) {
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
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
  EXPECT_TRUE(IsValidUtf8("\xc3\xa4\xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\xed\xa0\x80"));
  EXPECT_FALSE(IsValidUtf8("\xc0\xaf"));
  EXPECT_FALSE(IsValidUtf8("\xf4\x90\x80\x80"));
  EXPECT_FALSE(IsValidUtf8("\xe2\x80"));
}

TEST_F(ReadonlyEntryTest, InvalidBytesAreReplacedOneByOneAsTheJsonTextReplacesThem) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain<&>", "plain<&>"},
      {"bad\xff\xc0\xafok", "bad\uFFFD\uFFFD\uFFFDok"},
      {"cut\xe2\x80", "cut\uFFFD\uFFFD"},
      {std::string("\xe2\x80") + "a", "\uFFFD\uFFFDa"},
      {"surrogate\xed\xa0\x80", "surrogate\uFFFD\uFFFD\uFFFD"},
      {"\xc3\xa4\xe2\x80\xa8\xf0\x9f\x98\x80", "\xc3\xa4\xe2\x80\xa8\xf0\x9f\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplaceInvalidUtf8(c.in), c.out) << c.in;
}

TEST_F(ReadonlyEntryTest, DirectoryVersionHashesTokenZeroByteAndEscapedNames) {
  // SHA-256 of 64 "a", a zero byte and ["\u003c\u003e","b\ufffd","z\u2028"].
  EXPECT_EQ(DirectoryVersion(std::string(64, 'a'), {"<>", "b\xff", "z\xe2\x80\xa8"}),
            "975c505c98b2b27c46ebc5c1eb13a3a245fc63932e9db616b609cb8d84dd8ff5");
}

TEST_F(ReadonlyEntryTest, EntryJsonKeepsOrderAndLeavesOutEmptyMembers) {
  SetZone("UTC0");
  Entry file{"a.txt", false, false, "", 5, Timestamp{100, 500000000}, "v"};
  EXPECT_EQ(EntryJson(file),
            "{\"name\":\"a.txt\",\"directory\":false,\"size\":5,"
            "\"modified\":\"1970-01-01T00:01:40.5Z\",\"version\":\"v\"}");
  Entry link{"l", false, true, std::string(kLinkNotFollowed), 3, Timestamp{0, 0}, "w"};
  EXPECT_EQ(EntryJson(link),
            "{\"name\":\"l\",\"directory\":false,\"link\":true,"
            "\"unsupported\":\"Verknüpfung wird nicht verfolgt\",\"size\":3,"
            "\"modified\":\"1970-01-01T00:00:00Z\",\"version\":\"w\"}");
  Page empty;
  empty.version = "x";
  EXPECT_EQ(PageJson(empty), "{\"entries\":[],\"version\":\"x\",\"next\":-1}");
}

TEST_F(ReadonlyEntryTest, TimesUseTheLocalZoneAndTheZeroTimeWhenUnknown) {
  SetZone("CET-1");
  EXPECT_EQ(FormatTime(Timestamp{0, 123456789}), "1970-01-01T01:00:00.123456789+01:00");
  EXPECT_EQ(FormatTime(Timestamp{0, 120000000}), "1970-01-01T01:00:00.12+01:00");
  SetZone("<-0330>3:30");
  EXPECT_EQ(FormatTime(Timestamp{0, 0}), "1969-12-31T20:30:00-03:30");
  EXPECT_EQ(FormatTime(std::nullopt), "0001-01-01T00:00:00Z");
}

TEST_F(ReadonlyEntryTest, SpecialEntriesAreDescribedNotSized) {
  struct stat st {};
  st.st_mode = S_IFIFO | 0644;
  st.st_size = 99;
  Entry fifo = MakeEntry("p", st);
  EXPECT_EQ(fifo.unsupported, kSpecialNotOpened);
  EXPECT_EQ(fifo.size, 0);
  EXPECT_FALSE(fifo.link);
  st.st_mode = S_IFLNK | 0777;
  Entry link = MakeEntry("l", st);
  EXPECT_TRUE(link.link);
  EXPECT_EQ(link.unsupported, kLinkNotFollowed);
  EXPECT_EQ(link.size, 99);
}

}  // namespace
}  // namespace readonlyfs
