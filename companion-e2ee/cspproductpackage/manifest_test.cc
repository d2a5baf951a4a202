/*
 * Exercises the strict manifest decoder and the per-entry rules without touching a file on disk.
 * Small builders paste the JSON text by hand, so a case can carry a stray member or one entry too
 * many. The decoder tests cover what decodeManifest refuses by itself; names, order, sizes and
 * digest text are tested on entries built directly, because the decoder leaves those rules to its
 * callers.
 */
#include "companion-e2ee/cspproductpackage/manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"

namespace cspproductpackage {
namespace {

// `extra` lands just before the closing brace, so it must bring its own leading comma, as in
// ",\"mode\":493".
std::string Entry(std::string name, std::string extra = "") {
  return "{\"name\":\"" + name + "\",\"bytes\":1,\"sha256\":\"" + std::string(64, 'a') + "\"" +
         extra + "}";
}

// `files` goes between the brackets as it is: an empty string gives an empty list, which the
// decoder must refuse.
std::string Manifest(std::string files, std::string product = "tw-link", std::string extra = "") {
  return "{\"format\":\"tarnwick-product-manifest-v1\",\"product\":\"" + product +
         "\",\"files\":[" + files + "]" + extra + "}";
}

// Past ten entries the names are no longer in byte order ("f10" sorts below "f9"). That does no
// harm here, since order is a rule of validEntry and not of the decoder.
std::string Files(int count) {
  std::string files;
  for (int i = 0; i < count; ++i) files += (i ? "," : "") + Entry("f" + std::to_string(i));
  return files;
}

TEST(DecodeManifestTest, AcceptsTheListedShape) {
  // Sixteen entries is the largest count allowed, and white space after the object is accepted,
  // while a second JSON value there is refused in the next test.
  auto manifest = decodeManifest(base::AsBytes(Manifest(Files(16)) + " \n\t\r"), "tw-link");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->Product, "tw-link");
  ASSERT_EQ(manifest->Files.size(), 16u);
  EXPECT_EQ(manifest->Files[3].Name, "f3");
  EXPECT_EQ(manifest->Files[3].Bytes, 1u);
  EXPECT_EQ(manifest->Files[3].SHA256, std::string(64, 'a'));
}

TEST(DecodeManifestTest, RefusesEverythingElseWithOneText) {
  // Each text fails to be the one accepted shape: 17 entries or none, another product or format, a
  // missing, repeated or unknown member, data after the object. The last number is 2^64, one more
  // than a uint64_t holds.
  const std::string refused[] = {
      Manifest(Files(17)),
      Manifest(""),
      Manifest(Files(1), "tw-relay"),
      Manifest(Files(1), "tw-link", ",\"signature\":\"x\""),
      Manifest(Entry("a", ",\"mode\":493")),
      Manifest(Entry("a", ",\"Name\":\"b\"")),  // keys match in their one letter case
      Manifest(Files(1)) + "{}",
      Manifest(Files(1)) + " 1",
      Manifest(Files(1), "tw-link", ",\"product\":\"tw-link\""),
      "{\"format\":\"tarnwick-product-manifest-v2\",\"product\":\"tw-link\",\"files\":[" +
          Entry("a") + "]}",
      "{\"product\":\"tw-link\",\"files\":[" + Entry("a") + "]}",
      "{\"format\":\"tarnwick-product-manifest-v1\",\"product\":\"tw-link\",\"files\":[{\"name\":"
      "\"a\",\"bytes\":-1,\"sha256\":\"\"}]}",
      "{\"format\":\"tarnwick-product-manifest-v1\",\"product\":\"tw-link\",\"files\":[{\"name\":"
      "\"a\",\"bytes\":18446744073709551616,\"sha256\":\"\"}]}",
      "[]",
      "",
  };
  for (const std::string& text : refused) {
    auto manifest = decodeManifest(base::AsBytes(text), "tw-link");
    ASSERT_FALSE(manifest) << text;
    EXPECT_EQ(manifest.error().Message(), "product package manifest rejected") << text;
  }
}

TEST(ManifestEntryTest, NameRule) {
  for (std::string name : {std::string("a"), std::string("7"), std::string(128, 'x'),
                           std::string("a.b_c-d"), std::string("A..--__")}) {
    EXPECT_TRUE(validFileName(name)) << name;
  }
  for (std::string name :
       {std::string(""), std::string(".hidden"), std::string("-a"), std::string("_a"),
        std::string("a/b"), std::string("a\\b"), std::string(129, 'x'), std::string("a b"),
        std::string("\xc3\xa9"), std::string("a\n"), std::string("..")}) {
    EXPECT_FALSE(validFileName(name)) << name;
  }
}

TEST(ManifestEntryTest, EntryRulesAndOrder) {
  ManifestFile a, b;
  a.Name = "a";
  a.Bytes = 1;
  a.SHA256 = std::string(64, '0');
  b = a;
  b.Name = "b";
  EXPECT_TRUE(validEntry(a, nullptr));
  EXPECT_TRUE(validEntry(b, &a));
  EXPECT_FALSE(validEntry(a, &b));  // descending
  EXPECT_FALSE(validEntry(a, &a));  // twice
  // This copy and the two below start from `b`, which is valid after `a`, so only the field
  // changed can cause the refusal.
  ManifestFile empty = b;
  empty.Bytes = 0;
  EXPECT_FALSE(validEntry(empty, &a));
  ManifestFile short_digest = b;
  short_digest.SHA256.pop_back();
  EXPECT_FALSE(validEntry(short_digest, &a));
  ManifestFile upper = b;
  upper.Name = "B";  // upper case sorts before lower case
  EXPECT_FALSE(validEntry(upper, &a));
}

TEST(ManifestEntryTest, DigestTextInEitherCase) {
  const std::string lower = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  auto a = decodeDigest(lower), b = decodeDigest(upper);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(base::HexEncode(*a), lower);
  EXPECT_EQ(base::HexEncode(*b), lower);
  // Dropping two digits leaves 62, or 31 bytes. The next case keeps all 64 characters, so only the
  // letters outside hexadecimal can make it fail.
  EXPECT_FALSE(decodeDigest(lower.substr(2)));
  EXPECT_FALSE(decodeDigest("zz" + lower.substr(2)));
}

}  // namespace
}  // namespace cspproductpackage
