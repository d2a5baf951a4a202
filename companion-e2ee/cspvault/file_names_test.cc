/*
 * Checks that record and manifest names survive building and parsing unchanged, and that near
 * misses are refused with the expected messages. Bad names are put together by hand, since the
 * builders would refuse to produce many of them. Stage names are generated from a fake random
 * source, which can also be told to fail.
 */
#include "companion-e2ee/cspvault/file_names.h"

#include <gtest/gtest.h>

namespace cspvault {
namespace {

// Both are valid 64-digit hex fields, so a name built from them can fail just for the part a test
// varies.
const std::string kId(64, 'a');
const std::string kDigest(64, '0');

TEST(FileNames, RecordNameRoundTrips) {
  Bytes32 id{};
  // One marked byte at the front of the id and one at the end of the digest would expose reversed
  // bytes or swapped fields.
  id[0] = 0xAB;
  Bytes32 digest{};
  digest[31] = 0x01;
  auto name = recordFileName(id, 42, digest);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "ab" + std::string(62, '0') + "-42-" + std::string(63, '0') + "1.vrec");
  auto parts = parseRecordFileName(*name);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->id, id);
  EXPECT_EQ(parts->generation, 42u);
  EXPECT_EQ(parts->digest, digest);
}

TEST(FileNames, RecordNameGenerations) {
  struct Case {
    std::string generation;
    bool valid;
  };
  // The cases surround both ends of the range 1 to 2^63 - 1. 2^63 fits in uint64_t and fails the
  // range check, while 18446744073709551616 is 2^64 and already fails the conversion.
  const Case cases[] = {
      {"1", true},
      {"9223372036854775807", true},   // 2^63 - 1
      {"9223372036854775808", false},  // 2^63
      {"18446744073709551616", false},
      {"0", false},
      {"01", false},
      {"", false},
      {"+1", false},
      {"1a", false},
  };
  for (const Case& c : cases) {
    const std::string name = kId + "-" + c.generation + "-" + kDigest + ".vrec";
    auto parts = parseRecordFileName(name);
    EXPECT_EQ(parts.has_value(), c.valid) << c.generation;
    if (!parts) {
      EXPECT_EQ(parts.error().Message(), "malformed vault record filename");
    }
  }
  EXPECT_FALSE(recordFileName(Bytes32{}, 0, Bytes32{}));
  // The builder has to refuse the same generations as the parser, or it could write a file whose
  // name cannot be read back.
  EXPECT_FALSE(recordFileName(Bytes32{}, uint64_t{1} << 63, Bytes32{}));
  EXPECT_EQ(recordFileName(base::Bytes(31), 1, Bytes32{}).error().Message(),
            "vault record filename inputs rejected");
}

TEST(FileNames, MalformedRecordNames) {
  // In order: text after the suffix, an upper-case id, an id two digits short, the other kind's
  // suffix, a surplus generation field, and separators that are not hyphens.
  for (const std::string& name : {
           kId + "-1-" + kDigest + ".vrec.tmp",
           std::string(64, 'A') + "-1-" + kDigest + ".vrec",  // upper case
           std::string(62, 'a') + "-1-" + kDigest + ".vrec",
           kId + "-1-" + kDigest + ".vmanifest",
           kId + "-1-1-" + kDigest + ".vrec",
           kId + "_1_" + kDigest + ".vrec",
       }) {
    EXPECT_FALSE(parseRecordFileName(name)) << name;
  }
}

TEST(FileNames, ManifestNames) {
  Bytes32 digest{};
  digest[0] = 0xFF;
  auto name = manifestFileName(7, digest);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "7-ff" + std::string(62, '0') + ".vmanifest");
  auto parts = parseManifestFileName(*name);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->generation, 7u);
  EXPECT_EQ(parts->digest, digest);
  // The name with no generation is 75 characters long, one below the minimum of 76, so the length
  // check stops it before any offset is used.
  for (const std::string& bad :
       {"0-" + kDigest + ".vmanifest", "07-" + kDigest + ".vmanifest", "7-" + kDigest + ".vrec",
        "-" + kDigest + ".vmanifest", "9223372036854775808-" + kDigest + ".vmanifest"}) {
    auto parsed = parseManifestFileName(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_EQ(parsed.error().Message(), "malformed vault manifest filename");
  }
  EXPECT_EQ(manifestFileName(1, base::Bytes(33)).error().Message(),
            "vault manifest filename inputs rejected");
}

TEST(FileNames, StageNames) {
  base::FakeRandom random(1);
  auto name = randomStageName(random);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->size(), 10u + 32u);
  EXPECT_TRUE(isStageFileName(*name));
  EXPECT_FALSE(isStageFileName(".tw-stage-" + std::string(31, 'a')));
  EXPECT_FALSE(isStageFileName(".tw-stage-" + std::string(32, 'A')));
  EXPECT_FALSE(isStageFileName("tw-stage-" + std::string(32, 'a')));
  // From here the source fails, and that error has to come back in place of a name.
  random.FailFrom(0);
  EXPECT_FALSE(randomStageName(random));
}

}  // namespace
}  // namespace cspvault
