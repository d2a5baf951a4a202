/*
 * Tests passphrase normalization, key derivation from a header and the per-record keys. Refused
 * input is matched by its exact message, and accepted input by the resulting bytes or by success
 * alone. The derivation test passes in its own stretch function, so it can also prove that bad
 * input is refused before any stretching.
 */
#include "companion-e2ee/cspvault/keys.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspvault/test_keys.h"

namespace cspvault {
namespace {

std::string Repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

TEST(NormalizePassphrase, Rules) {
  struct Case {
    std::string passphrase;
    std::vector<std::string> weak;
    const char* error;  // null: accepted
  };
  const std::string arabic_digit = "\xD9\xA1";  // U+0661
  // Length has two limits: at least 15 runes and at most 1024 bytes. Two four-byte runes repeated
  // 128 times make exactly 1024, and one more letter is too long. The trivial cases are long
  // enough, so it is the repeated rune, the digits-only text or the weak comparand that fails
  // them; a single letter after 14 digits is accepted. The NUL case passes its size, 17, because
  // the literal would otherwise end at the NUL. An invalid UTF-8 comparand does not cause a
  // refusal.
  const Case cases[] = {
      {"abcdefghijklmn", {}, "vault passphrase length rejected"},  // 14 runes
      {"abcdefghijklmno", {}, nullptr},
      // 15 runes of two bytes each are still 15 runes.
      {Repeat("\xC3\xA9\xC3\xB6\xC3\xBC", 5), {}, nullptr},
      {Repeat("\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 128), {}, nullptr},  // 1024 bytes
      {Repeat("\xF0\x9F\x98\x80\xF0\x9F\x98\x81", 128) + "a",
       {},
       "vault passphrase length rejected"},
      {std::string("abcdefg\0hijklmnop", 17), {}, "vault passphrase contains NUL"},
      {"abcdefghijklmno\xFF", {}, "vault passphrase is not valid UTF-8"},
      {"aaaaaaaaaaaaaaa", {}, "trivial vault passphrase rejected"},
      {Repeat("\xC3\xA9", 15), {}, "trivial vault passphrase rejected"},
      {"012345678901234", {}, "trivial vault passphrase rejected"},
      {Repeat(arabic_digit, 15), {}, "trivial vault passphrase rejected"},
      {"01234567890123x", {}, nullptr},
      {"Correct Horse Battery", {"correct horse battery"}, "trivial vault passphrase rejected"},
      // Full case folding: "ß" folds to "ss".
      {"STRASSE-STRASSE-1", {"straße-straße-1"}, "trivial vault passphrase rejected"},
      // Equality, not containment.
      {"correct horse battery staple", {"correct horse battery"}, nullptr},
      {"correct horse battery", {"other", "\xFF"}, nullptr},
  };
  for (const Case& c : cases) {
    auto result = NormalizePassphrase(c.passphrase, c.weak);
    if (c.error == nullptr) {
      EXPECT_TRUE(result) << c.passphrase << ": " << result.error().Message();
    } else {
      ASSERT_FALSE(result) << c.passphrase;
      EXPECT_EQ(result.error().Message(), c.error) << c.passphrase;
    }
  }
}

TEST(NormalizePassphrase, ReturnsTheNfcFormNotTheFoldedOne) {
  const std::string decomposed = "Caf\x65\xCC\x81 au lait, bitte";  // e + combining acute
  const std::string precomposed = "Caf\xC3\xA9 au lait, bitte";
  auto a = NormalizePassphrase(decomposed, {});
  auto b = NormalizePassphrase(precomposed, {});
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // The capital C survives, so case folding serves only the weak-passphrase comparison. Both
  // spellings of the accented letter, 65 CC 81 and C3 A9, end as the same bytes and would
  // therefore derive the same keys.
  EXPECT_EQ(base::AsText(*a), precomposed);
  EXPECT_EQ(*a, *b);
}

TEST(DeriveKeys, RefusesHeadersOutsideTheFixedParameters) {
  // Reports a failure if called, then returns a master of valid length so the test can carry on.
  const auto never = [](base::ByteSpan, base::ByteSpan) -> base::Result<base::SecureBytes> {
    ADD_FAILURE() << "stretch must not run";
    return base::SecureBytes(32);
  };
  std::vector<Header> bad(8, TestHeader());
  bad[0].Domain = "TW portable vault v2";
  bad[1].TimeCost = 2;
  // One KiB below the required 64 MiB, which is 65536 KiB.
  bad[2].MemoryKiB = 65535;
  bad[3].Parallelism = 1;
  bad[4].KDF = "argon2id";
  bad[5].MasterSalt = base::Bytes(15);
  bad[6].PackageID = base::Bytes(31);
  bad[7].HeaderGeneration = 2;
  for (const Header& header : bad) {
    auto keys = deriveKeysWith(base::AsBytes("pass"), header, never);
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error().Message(), "vault KDF inputs rejected");
  }
  // Here the header is valid and the empty passphrase alone causes the refusal.
  EXPECT_EQ(deriveKeysWith({}, TestHeader(), never).error().Message(), "vault KDF inputs rejected");
}

TEST(RecordKey, BindsPurposeIdAndSchemaVersion) {
  const auto keys = TestKeys(TestHeader());
  const Bytes32 id{1};
  auto v1 = keys->RecordKey("settings", id, 1);
  auto v2 = keys->RecordKey("settings", id, 2);
  auto other = keys->RecordKey("audit_log", id, 1);
  ASSERT_TRUE(v1 && v2 && other);
  EXPECT_FALSE(base::ConstantTimeEqual(*v1, *v2));
  EXPECT_FALSE(base::ConstantTimeEqual(*v1, *other));
  // The manifest's own purpose is valid for a key, although a manifest may not list it among its
  // entries.
  EXPECT_TRUE(keys->RecordKey("vault_manifest", id, 1));
  // Each row breaks one input: version zero, version 2^63 above the allowed range, an unknown
  // purpose, and a 31-byte id.
  for (auto [purpose, version, size] :
       {std::tuple<std::string, uint64_t, size_t>{"settings", 0, 32},
        {"settings", uint64_t{1} << 63, 32},
        {"unknown", 1, 32},
        {"settings", 1, 31}}) {
    EXPECT_EQ(keys->RecordKey(purpose, base::Bytes(size, 1), version).error().Message(),
              "vault record key inputs rejected");
  }
  keys->Close();
  // A second Close must be harmless, since the destructor calls it once more.
  keys->Close();
  EXPECT_FALSE(keys->RecordKey("settings", id, 1));
}

}  // namespace
}  // namespace cspvault
