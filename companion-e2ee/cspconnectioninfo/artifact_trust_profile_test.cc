/*
 * Checks the trust profile from key identifier to root selection, using small profiles built from
 * fixed seeds. Root and Profile make values that are valid at kNow, and each test then departs
 * from them in one respect and looks for the matching refusal. Encode gives the wire form for the
 * tests that go through ParseArtifactTrustProfile. Several cases pair a successful parse with a
 * failing query, which pins down that roots are judged at use and not at parsing.
 */
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"

#include <string>

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspconnectioninfo/test_support.h"
#include "companion-e2ee/cspwire/exact.h"
#include "gtest/gtest.h"

namespace cspconnectioninfo {
namespace {

using testing::kNow;

// Repeats the seed byte 32 times, so equal seeds give equal keys and a test can predict which key
// comes back.
base::Bytes PublicKey(uint8_t seed) {
  auto key = primitives::Ed25519PublicKeyFromSeed(base::Bytes(32, seed));
  return base::Bytes(key->begin(), key->end());
}

ArtifactRootEntry Root(std::string audience, uint8_t seed, uint64_t not_before = kNow - 1000,
                       uint64_t not_after = kNow + 1000) {
  ArtifactRootEntry r;
  r.Domain = std::string(kArtifactRootDomain);
  r.Audience = std::move(audience);
  r.RootEpoch = 1;
  r.PublicKey = cspwire::ByteString(PublicKey(seed));
  // Must follow the three fields it is computed from. The result is dereferenced unchecked, so the
  // audience passed in has to be a valid realm; a test that wants a bad one overwrites it
  // afterwards.
  r.RootKeyID = cspwire::ByteString(*ArtifactRootKeyID(r.Audience, r.RootEpoch, r.PublicKey));
  r.NotBeforeMS = not_before;
  r.NotAfterMS = not_after;
  return r;
}

ArtifactTrustProfile Profile(std::string role = "tw-link") {
  ArtifactTrustProfile p;
  p.Domain = std::string(kArtifactTrustProfileDomain);
  p.Version = 1;
  p.ProductRole = std::move(role);
  p.ArtifactBuildID = cspwire::ByteString(base::Bytes(32, 0xB1));
  p.Channel = "test";
  p.Roots = {Root("tw-test", 1)};
  return p;
}

base::Bytes Encode(const ArtifactTrustProfile& p) { return *cspwire::MarshalExact(p); }

TEST(ArtifactRootKeyIDTest, MatchesIndependentEncoding) {
  base::Bytes key(32);
  for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
  // Python's cbor2 and hashlib over the label, a zero byte and ["tw-test", 1, key].
  EXPECT_EQ(base::HexEncode(*ArtifactRootKeyID("tw-test", 1, key)),
            "ae0d0aacb7fab988e6453b8f10be470dea183735386b7864efd940e6c5fbc966");
  // Each call breaks one input: an epoch below 1, an epoch above kMaxUnixMS, an empty audience and
  // a key one byte short.
  EXPECT_FALSE(ArtifactRootKeyID("tw-test", 0, key));
  EXPECT_FALSE(ArtifactRootKeyID("tw-test", uint64_t{1} << 63, key));
  EXPECT_FALSE(ArtifactRootKeyID("", 1, key));
  EXPECT_FALSE(ArtifactRootKeyID("tw-test", 1, base::Bytes(31)));
}

TEST(ParseArtifactTrustProfileTest, SizeAndStructure) {
  EXPECT_FALSE(ParseArtifactTrustProfile({}));
  // A root's audience is judged only when a root is selected, so it can pad the profile to the
  // exact size bound.
  ArtifactTrustProfile big = Profile();
  big.Roots[0].Audience = std::string(65000, 'a');
  size_t size = Encode(big).size();
  // CBOR uses a length head of the same width for texts of 256 to 65535 bytes, so the encoding
  // grows by exactly the number of characters added. The audience stays in that range because the
  // other fields take up part of the 65536 bytes.
  big.Roots[0].Audience.resize(65000 + (65536 - size));
  ASSERT_EQ(Encode(big).size(), 65536u);
  EXPECT_TRUE(ParseArtifactTrustProfile(Encode(big)));
  big.Roots[0].Audience.push_back('a');
  ASSERT_EQ(Encode(big).size(), 65537u);
  auto too_big = ParseArtifactTrustProfile(Encode(big));
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(base::Is(too_big.error(), ErrArtifactProfileEncoding));

  auto with_roots = [](size_t n) {
    ArtifactTrustProfile p = Profile();
    p.Roots = cspwire::List<ArtifactRootEntry>::Empty();
    // The audiences differ while the key is shared, so the number of roots is the only thing that
    // varies between calls.
    for (size_t i = 0; i < n; ++i) p.Roots.push_back(Root("aud" + std::to_string(i), 1));
    return Encode(p);
  };
  // The counts 0, 16 and 17 sit on both edges of the accepted range of 1 to 16.
  EXPECT_FALSE(ParseArtifactTrustProfile(with_roots(0)));
  EXPECT_TRUE(ParseArtifactTrustProfile(with_roots(16)));
  EXPECT_FALSE(ParseArtifactTrustProfile(with_roots(17)));

  // Each entry breaks one rule of ProfileFieldsHold while the fields keep their wire types. The
  // message must be the same for all of them, since the parser does not tell its callers which
  // field failed.
  for (auto change : std::initializer_list<void (*)(ArtifactTrustProfile&)>{
           [](auto& p) { p.Version = 2; }, [](auto& p) { p.ProductRole = "tw-server"; },
           [](auto& p) { p.Channel = "staging"; },
           [](auto& p) { p.ArtifactBuildID = cspwire::ByteString(base::Bytes(31)); },
           [](auto& p) { p.Domain += "x"; }}) {
    ArtifactTrustProfile p = Profile();
    change(p);
    auto st = ParseArtifactTrustProfile(Encode(p));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "artifact trust profile encoding rejected");
  }
  // Exact decoding has to use up the whole input, so a single extra byte after a good profile is
  // refused.
  base::Bytes trailing = Encode(Profile());
  trailing.push_back(0);
  EXPECT_FALSE(ParseArtifactTrustProfile(trailing));
}

TEST(VerifiedArtifactProfileTest, QueriesHandOutCopies) {
  base::Bytes bytes = Encode(Profile());
  auto verified = ParseArtifactTrustProfile(bytes);
  ASSERT_TRUE(verified);
  bytes[bytes.size() - 1] ^= 1;  // the caller's buffer is not the profile's
  auto decoded = verified->decode();
  ASSERT_TRUE(decoded);
  // Changes the decoded copy in place; the fresh decodes below must still show the original bytes.
  decoded->Roots[0].PublicKey.Mutable()[0] ^= 1;
  decoded->ArtifactBuildID.Mutable()[0] ^= 1;
  EXPECT_EQ(*verified->decode()->Roots[0].PublicKey.data(), PublicKey(1)[0]);
  EXPECT_EQ(verified->decode()->ArtifactBuildID[0], 0xB1);
  EXPECT_EQ(verified->ProductRole(), "tw-link");

  // One missing buffer shows up in three ways: ProductRole gives an empty text, decode gives the
  // token error, and ReleasePublicKeysAt replaces that with its own error.
  VerifiedArtifactProfile empty;
  EXPECT_EQ(empty.ProductRole(), "");
  EXPECT_TRUE(base::Is(empty.decode().error(), ErrArtifactProfileToken));
  EXPECT_TRUE(
      base::Is(empty.ReleasePublicKeysAt(kNow).error(), ErrArtifactReleaseRootsUnavailable));
}

TEST(ArtifactRootEntryTest, WindowIsInclusive) {
  ArtifactRootEntry r = Root("tw-test", 1, 1000, 2000);
  EXPECT_TRUE(r.validateAt(1000));
  EXPECT_TRUE(r.validateAt(2000));
  EXPECT_TRUE(base::Is(r.validateAt(999).error(), ErrArtifactUpdateRoot));
  EXPECT_TRUE(base::Is(r.validateAt(2001).error(), ErrArtifactUpdateRoot));
  // A window must have a positive length, so 1500 to 1500 is refused even at 1500, the one instant
  // it would contain.
  ArtifactRootEntry point = Root("tw-test", 1, 1500, 1500);
  EXPECT_FALSE(point.validateAt(1500));

  ArtifactRootEntry wrong_id = Root("tw-test", 1, 1000, 2000);
  // Flipping a bit keeps the identifier at 32 bytes, so the form check passes and the comparison
  // with the computed value is what fails.
  wrong_id.RootKeyID.Mutable()[31] ^= 1;
  auto st = wrong_id.validateAt(1500);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "artifact update root key id rejected");

  ArtifactRootEntry bad_audience = Root("tw-test", 1, 1000, 2000);
  // RootKeyID no longer fits this audience either, yet the error is ErrArtifactUpdateRoot because
  // the form is checked before the identifier.
  bad_audience.Audience = " tw-test";
  EXPECT_TRUE(base::Is(bad_audience.validateAt(1500).error(), ErrArtifactUpdateRoot));
}

TEST(RootSelectionTest, RolesAudiencesAndEveryRootJudged) {
  ArtifactTrustProfile relay = Profile("tw-relay");
  EXPECT_TRUE(relay.rootForProduct("tw-test", kNow, "tw-relay"));
  // The same profile and arguments succeed through rootForProduct above, so the refusal comes from
  // the role check alone.
  EXPECT_TRUE(base::Is(relay.rootForRegistryDiscovery("tw-test", kNow, "tw-relay").error(),
                       ErrArtifactDiscoveryRole));
  EXPECT_TRUE(
      base::Is(relay.rootForProduct("tw-test", kNow, "tw-link").error(), ErrArtifactProfile));
  for (const char* role : {"tw-link", "tw-mobile", "tw-desktop"}) {
    EXPECT_TRUE(Profile(role).rootForRegistryDiscovery("tw-test", kNow, role)) << role;
  }

  ArtifactTrustProfile profile = Profile();
  EXPECT_TRUE(base::Is(profile.rootForProduct("tw-other", kNow, "tw-link").error(),
                       ErrArtifactAudienceUnavailable));

  // A duplicate audience spoils the profile for every audience asked for.
  ArtifactTrustProfile duplicate = Profile();
  duplicate.Roots.push_back(Root("tw-other", 2));
  duplicate.Roots.push_back(Root("tw-test", 3));
  // Parsing accepts the repeated audience; only selection compares audiences.
  ASSERT_TRUE(ParseArtifactTrustProfile(Encode(duplicate)));
  // "tw-other" occurs once and stands before the repeated entry, so its refusal shows that the
  // loop runs on past a match.
  for (const char* audience : {"tw-test", "tw-other"}) {
    auto st = duplicate.rootForProduct(audience, kNow, "tw-link");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "artifact trust profile root rejected");
  }

  // So does an expired secondary root, for release checks too.
  ArtifactTrustProfile expired = Profile();
  // This window closed one millisecond before kNow, while the first root is still valid.
  expired.Roots.push_back(Root("tw-secondary", 2, kNow - 2000, kNow - 1));
  EXPECT_TRUE(
      base::Is(expired.rootForProduct("tw-test", kNow, "tw-link").error(), ErrArtifactProfileRoot));
  auto keys = ParseArtifactTrustProfile(Encode(expired))->ReleasePublicKeysAt(kNow);
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().Message(), "artifact release root rejected");

  auto selected = profile.rootForProduct("tw-test", kNow, "tw-link");
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->PublicKey, profile.Roots[0].PublicKey);
}

TEST(ReleasePublicKeysTest, OrderAndDuplicates) {
  ArtifactTrustProfile p = Profile();
  // Seeds 1, 2 and 1 in this order must give two keys, the first then the second.
  p.Roots.push_back(Root("tw-second", 2));
  p.Roots.push_back(Root("tw-third", 1));  // the first root's key under another audience
  auto verified = ParseArtifactTrustProfile(Encode(p));
  auto keys = verified->ReleasePublicKeysAt(kNow);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ(base::Bytes((*keys)[0].begin(), (*keys)[0].end()), PublicKey(1));
  EXPECT_EQ(base::Bytes((*keys)[1].begin(), (*keys)[1].end()), PublicKey(2));
  // The time bound is tested before any root, so the error is the general one and not
  // ErrArtifactReleaseRoot.
  EXPECT_TRUE(base::Is(verified->ReleasePublicKeysAt(uint64_t{1} << 63).error(),
                       ErrArtifactReleaseRootsUnavailable));
}

}  // namespace
}  // namespace cspconnectioninfo
