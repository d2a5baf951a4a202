/*
 * Tests the audience rule, the key identifier and the bundle checks, mostly at the edges of what
 * is accepted. The ValidateAt test starts each case from a valid bundle with one key, applies one
 * change and compares the result with the expected error. The clock is fixed at kNowMS, so the
 * outcomes don't depend on when the test runs.
 */
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistrytrust/test_support.h"
#include "companion-e2ee/cspwire/label.h"
#include "testing/registry/registry_fixtures.h"

namespace cspregistrytrust {
namespace {

using registry::FromUnixMS;
using registry::TrustBundle;
using registry::TrustKey;
using testing::kAudience;
using testing::kNowMS;

// RegistrySigningKeyID checks only the length of a key, so 32 repeated bytes do, and three fill
// values give three different identifiers.
const base::Bytes kKeyA(32, 0xA1);
const base::Bytes kKeyB(32, 0xB2);
const base::Bytes kKeyC(32, 0xC3);

TEST(RegistryAudience, Rule) {
  // The characters '~' (0x7E) and '!' (0x21) are the two ends of the accepted range, and 128 and 1
  // are the two ends of the accepted length.
  EXPECT_TRUE(validAudience(std::string(128, '~')));
  EXPECT_TRUE(validAudience("!"));
  EXPECT_FALSE(validAudience(std::string(129, 'a')));
  EXPECT_FALSE(validAudience(""));
  EXPECT_FALSE(validAudience("registry test"));
  EXPECT_FALSE(validAudience(" registry"));
  EXPECT_FALSE(validAudience("registr\xC3\xBC"));  // ü
  EXPECT_FALSE(validAudience("registry\t"));
}

TEST(RegistrySigningKeyID, HashesTheLabelledTwoElementArray) {
  // Built here byte by byte as the record layout states it.
  base::Bytes array = {0x82, static_cast<uint8_t>(0x60 + 5), 'a', 'u', 'd', '.', 'x', 0x58, 0x20};
  // The array head 0x82 announces two items. 0x65 is a text of 5 bytes, and 0x58 0x20 a byte
  // string whose length, 32, no longer fits in the head and takes a byte of its own. The key
  // appended here completes the input.
  base::Append(array, kKeyA);
  auto id = RegistrySigningKeyID("aud.x", kKeyA);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, primitives::Sha256(cspwire::LabeledInput(
                     "TW public identity Registry signing key id v1", array)));
  EXPECT_NE(*id, *RegistrySigningKeyID("aud.y", kKeyA));
  // The first pair fails on the space in the audience, the second on a key one byte short of 32.
  for (auto [audience, key] :
       {std::pair<std::string, base::Bytes>{"aud x", kKeyA}, {"aud.x", base::Bytes(31, 1)}}) {
    auto st = RegistrySigningKeyID(audience, key);
    ASSERT_FALSE(st.has_value());
    EXPECT_TRUE(base::Is(st.error(), ErrSigningKeyRejected));
  }
}

TEST(RegistryTrustBundle, ValidateAt) {
  const uint64_t day = 86400000;
  // Valid from a day before to a day after kNowMS, so a case about form or identity can't fail on
  // time instead.
  auto key = [&](base::ByteSpan k) { return TrustKey(kAudience, k, kNowMS - day, kNowMS + day); };
  // A null `want` means that the changed bundle must be accepted. A minimum revision of 0 sets no
  // lower limit, though a bundle with revision 0 is still refused.
  struct {
    const char* name;
    std::function<void(RegistryTrustBundle&)> change;
    uint64_t minimum_revision;
    const base::Error* want;
  } cases[] = {
      {"two keys", [&](auto& b) { b.Keys.push_back(key(kKeyB)); }, 0, nullptr},
      {"three keys",
       [&](auto& b) {
         b.Keys.push_back(key(kKeyB));
         b.Keys.push_back(key(kKeyC));
       },
       0, &ErrTrustBundleRejected},
      {"no keys", [](auto& b) { b.Keys = cspwire::List<RegistryTrustKey>::Empty(); }, 0,
       &ErrTrustBundleRejected},
      {"revision 0", [](auto& b) { b.Revision = 0; }, 0, &ErrTrustBundleRejected},
      {"below the minimum revision", [](auto& b) { b.Revision = 4; }, 5, &ErrTrustBundleRejected},
      {"at the minimum revision", [](auto& b) { b.Revision = 5; }, 5, nullptr},
      {"same key twice", [&](auto& b) { b.Keys.push_back(key(kKeyA)); }, 0, &ErrDuplicateTrustKey},
      {"second key's ID not its key's",
       [&](auto& b) {
         // The borrowed identifier is a real one of 32 bytes, so the entry passes the form checks
         // and only the recomputation from its public key refuses it.
         RegistryTrustKey k = key(kKeyB);
         k.KeyID = key(kKeyC).KeyID;
         b.Keys.push_back(k);
       },
       0, &ErrTrustKeyIDRejected},
      {"key of another audience",
       [&](auto& b) { b.Keys.push_back(TrustKey("registry.other", kKeyB, 1, 2)); }, 0,
       &ErrTrustKeyRejected},
      {"key with empty validity", [](auto& b) { b.Keys[0].NotAfterMS = b.Keys[0].NotBeforeMS; }, 0,
       &ErrTrustKeyRejected},
      {"preferred key ends now", [](auto& b) { b.Keys[0].NotAfterMS = kNowMS; }, 0,
       &ErrPreferredKeyInactive},
      {"preferred key starts now", [](auto& b) { b.Keys[0].NotBeforeMS = kNowMS; }, 0, nullptr},
      {"preferred key not listed", [&](auto& b) { b.PreferredKeyID = key(kKeyB).KeyID; }, 0,
       &ErrPreferredKeyMissing},
      {"an inactive key that is not preferred",
       [&](auto& b) {
         // This key starts a day after now, and the bundle still passes because the first key
         // remains the preferred one.
         b.Keys.push_back(TrustKey(kAudience, kKeyB, kNowMS + day, kNowMS + 2 * day));
       },
       0, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RegistryTrustBundle bundle = TrustBundle(kAudience, {key(kKeyA)});
    c.change(bundle);
    auto st = bundle.ValidateAt(FromUnixMS(kNowMS), c.minimum_revision);
    if (c.want == nullptr) {
      EXPECT_TRUE(st.has_value()) << st.error().Message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(base::Is(st.error(), *c.want)) << st.error().Message();
    }
  }
  // A default WallTime is the epoch itself, with a count of 0, which IsSet refuses before any key
  // is looked at.
  RegistryTrustBundle bundle = TrustBundle(kAudience, {key(kKeyA)});
  EXPECT_FALSE(bundle.ValidateAt(continuous::WallTime{}, 0).has_value());
}

}  // namespace
}  // namespace cspregistrytrust
