/*
 * Pins the text format of PartialRemoveError from both sides: what a record writes, that
 * ParsePartialRemove restores it, and that near misses are refused. The expected prefix is spelled
 * out here instead of being taken from ErrPartialRemove, so a changed wording fails these tests.
 */
#include "stream-tools/internal/writefs/partial_remove_error.h"

#include <cerrno>

#include "base/encoding.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/writefs/errors.h"

namespace writefs {
namespace {

const std::string kPrefix =
    "Löschen wurde nur teilweise abgeschlossen; bereits entfernte Einträge: ";

std::string Encoded(std::string_view path) { return base::Base64UrlEncode(base::AsBytes(path)); }

TEST(PartialRemoveErrorTest, TextAndRecord) {
  PartialRemoveError partial(7, "dir/ü", readonlyfs::SystemFailure(ENOTEMPTY));
  EXPECT_EQ(partial.Text(), kPrefix + "7; Eintrag: " + Encoded("dir/ü"));
  base::Error err = partial.ToError();
  EXPECT_EQ(err.Message(), partial.Text());
  // The extra wrapping checks that the record, cause included, is found through an outer error and
  // not just at the top.
  const auto* found = base::As<PartialRemoveError>(base::Wrap("remove: %w", err));
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->Removed, 7);
  EXPECT_EQ(found->Relative, "dir/ü");
  ASSERT_TRUE(found->Cause.has_value());
  EXPECT_TRUE(readonlyfs::IsErrno(*found->Cause, ENOTEMPTY));
}

TEST(PartialRemoveErrorTest, ParsesBackExactlyWhatItWrites) {
  // 1 and 10000 are the two ends of the accepted range; the 4096-byte path below is the longest
  // one accepted.
  for (int64_t count : {int64_t{1}, int64_t{42}, int64_t{10000}}) {
    for (std::string path :
         std::vector<std::string>{".", "a", "a/b c/d", "ordner/ünïcode", std::string(4096, 'x')}) {
      PartialRemoveError written(count, path, std::nullopt);
      auto parsed = ParsePartialRemove(written.Text());
      ASSERT_TRUE(parsed) << count << " " << path.substr(0, 20);
      EXPECT_EQ(parsed->Removed, count);
      EXPECT_EQ(parsed->Relative, path);
      // The cause is not part of the text, so it cannot come back from parsing.
      EXPECT_FALSE(parsed->Cause.has_value());
    }
  }
}

TEST(PartialRemoveErrorTest, RefusesEverythingElse) {
  const std::string good = kPrefix + "3; Eintrag: " + Encoded("a/b");
  // Shows that the prefix and layout used below are accepted, so the refusals come from the one
  // detail each text changes.
  ASSERT_TRUE(ParsePartialRemove(good));
  // Covers counts out of range or oddly written, padded base64, paths that are not clean relative
  // ones, a path one byte too long, and missing or surplus text around a good record.
  const std::string bad[] = {
      kPrefix + "0; Eintrag: " + Encoded("a"),
      kPrefix + "10001; Eintrag: " + Encoded("a"),
      kPrefix + "03; Eintrag: " + Encoded("a"),
      kPrefix + "+3; Eintrag: " + Encoded("a"),
      kPrefix + "3; Eintrag: " + Encoded("a/b") + "=",
      kPrefix + "3; Eintrag: YQ==",
      kPrefix + "3; Eintrag: " + Encoded("a//b"),
      kPrefix + "3; Eintrag: " + Encoded("a/../b"),
      kPrefix + "3; Eintrag: " + Encoded("./a"),
      kPrefix + "3; Eintrag: " + Encoded("a\\b"),
      kPrefix + "3; Eintrag: " + Encoded(std::string("a\0b", 3)),
      kPrefix + "3; Eintrag: " + Encoded("\xff"),
      kPrefix + "3; Eintrag: " + Encoded(std::string(4097, 'x')),
      kPrefix + "3; Eintrag: ",
      kPrefix + "3",
      " " + good,
      good + " ",
      good + "\n",
      "Löschen wurde nur teilweise abgeschlossen",
  };
  for (const auto& text : bad) EXPECT_FALSE(ParsePartialRemove(text)) << text;
}

}  // namespace
}  // namespace writefs
