/*
 * Checks that a build accepts its own embedded profile and refuses texts that are malformed or
 * belong to another build, channel or role. A valid profile is built and encoded as the
 * linker-fixed texts would be, then one input is changed at a time. The last test covers the
 * length and strictness rules of the decoder itself.
 */
#include "companion-e2ee/cspproducttrust/embedded_trust.h"

#include <string>

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspwire/exact.h"
#include "gtest/gtest.h"

namespace cspproducttrust {
namespace {

using cspconnectioninfo::ArtifactRootEntry;
using cspconnectioninfo::ArtifactTrustProfile;

const base::Bytes kBuildID(32, 0xB1);

ArtifactTrustProfile Profile() {
  // The root's key identifier is derived from the same audience, epoch and public key that the
  // entry carries, so the three must change together for the profile to stay valid.
  ArtifactRootEntry r;
  r.Domain = std::string(cspconnectioninfo::kArtifactRootDomain);
  r.Audience = "tw-test";
  r.RootEpoch = 1;
  auto pub = *primitives::Ed25519PublicKeyFromSeed(base::Bytes(32, 1));
  r.PublicKey = cspwire::ByteString(pub);
  r.RootKeyID = cspwire::ByteString(*cspconnectioninfo::ArtifactRootKeyID("tw-test", 1, pub));
  r.NotBeforeMS = 1;
  r.NotAfterMS = 2;
  ArtifactTrustProfile p;
  p.Domain = std::string(cspconnectioninfo::kArtifactTrustProfileDomain);
  p.Version = 1;
  p.ProductRole = "tw-link";
  p.ArtifactBuildID = cspwire::ByteString(kBuildID);
  p.Channel = "test";
  p.Roots = {r};
  return p;
}

std::string Text(const ArtifactTrustProfile& p) {
  return base::Base64UrlEncode(*cspwire::MarshalExact(p));
}

const std::string kBuildText = base::Base64UrlEncode(kBuildID);

std::string ErrorText(const base::Result<cspconnectioninfo::VerifiedArtifactProfile>& r) {
  return r ? "ok" : r.error().Message();
}

TEST(VerifyEmbeddedTest, AcceptsTheBuildsOwnProfile) {
  auto verified = VerifyEmbedded(Text(Profile()), kBuildText, "test", "tw-link");
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->ProductRole(), "tw-link");
  EXPECT_EQ(verified->Encoded(), *cspwire::MarshalExact(Profile()));
}

TEST(VerifyEmbeddedTest, Refusals) {
  const std::string profile = Text(Profile());
  ArtifactTrustProfile other_build = Profile();
  // Still 32 bytes long, so only the comparison with the build identifier can fail.
  other_build.ArtifactBuildID.Mutable()[31] ^= 1;
  ArtifactTrustProfile bad_version = Profile();
  bad_version.Version = 2;
  // A profile whose text leaves unused low bits in its last character; setting one must be
  // refused.
  ArtifactTrustProfile odd = Profile();
  while (Text(odd).size() % 4 == 0) odd.Roots[0].Audience += "x";
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string last_bits = Text(odd);
  // Flipping the lowest bit of the character's index sets an unused bit. The longer audience no
  // longer fits its key identifier, but decoding fails before that could matter.
  last_bits.back() = kAlphabet[kAlphabet.find(last_bits.back()) ^ 1];
  // The wanted text shows how far each case gets. An unknown channel fails before decoding, while
  // "production" is a valid channel that merely differs from the profile's. Cutting or lengthening
  // the build text gives the identity error.
  struct Case {
    std::string profile, build, channel, role, want;
  } cases[] = {
      {profile, kBuildText, "staging", "tw-link", "embedded product trust unavailable"},
      {profile, kBuildText.substr(0, 42), "test", "tw-link",
       "embedded product build identity rejected"},
      {profile, kBuildText + "A", "test", "tw-link", "embedded product build identity rejected"},
      {profile, "", "test", "tw-link", "embedded product build identity rejected"},
      {profile + "=", kBuildText, "test", "tw-link", "embedded product trust value rejected"},
      {last_bits, kBuildText, "test", "tw-link", "embedded product trust value rejected"},
      {"", kBuildText, "test", "tw-link", "embedded product trust value rejected"},
      {profile, kBuildText, "production", "tw-link", "embedded product trust rejected"},
      {profile, kBuildText, "test", "tw-mobile", "embedded product trust rejected"},
      {Text(other_build), kBuildText, "test", "tw-link", "embedded product trust rejected"},
      {Text(bad_version), kBuildText, "test", "tw-link", "embedded product trust rejected"},
      {base::Base64UrlEncode(base::Bytes{0xA0}), kBuildText, "test", "tw-link",
       "embedded product trust rejected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ErrorText(VerifyEmbedded(c.profile, c.build, c.channel, c.role)), c.want)
        << c.profile.substr(0, 20) << " " << c.build << " " << c.channel << " " << c.role;
  }
}

TEST(DecodeTest, LengthBoundsBeforeDecoding) {
  // 43 characters carry exactly 32 bytes; one more exceeds the bound.
  EXPECT_TRUE(decode(std::string(43, 'A'), 32));
  EXPECT_FALSE(decode(std::string(44, 'A'), 32));
  // 65536 bytes are 21845 groups of three plus one byte: 87380 + 2 characters.
  EXPECT_TRUE(decode(std::string(87382, 'A'), 65536));
  EXPECT_FALSE(decode(std::string(87383, 'A'), 65536));
  EXPECT_FALSE(decode("AA", 0));
  EXPECT_FALSE(decode("A", 1));  // not a whole byte
  // The last character, E, is 000100: its top four bits end the second byte as 1, and the two
  // spare bits are zero. F sets a spare bit.
  auto decoded = decode("AAE", 2);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(base::Bytes(decoded->begin(), decoded->end()), (base::Bytes{0, 1}));
  EXPECT_FALSE(decode("AAF", 2));  // non-zero trailing bits
  EXPECT_FALSE(decode("AA+", 2));  // standard alphabet
}

}  // namespace
}  // namespace cspproducttrust
