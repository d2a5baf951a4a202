/*
 * Checks binding validation by starting from a valid sample and breaking one thing at a time, so
 * the error text tells which stage refused it. Edits to decoded parts go through re-encoding and
 * reach the semantic checks, while edits to raw bytes stop at the encoding check or at the
 * identifier. The realm and context limits are tested directly at their edges.
 */
#include "companion-e2ee/cspopaque/binding.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspopaque/configuration.h"
#include "companion-e2ee/cspopaque/test_fixture.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspopaque {
namespace {

using testing::Text;

// Rebuilds the identifier with a one-shot hash over the concatenated input, independently of the
// incremental hashing in CredentialIdentifierFor.
TEST(OpaqueBindingTest, SampleIsValidAndItsIdentifierFollowsTheLabelRule) {
  const Binding b = testing::SampleBinding();
  EXPECT_EQ(Text(b.Validate()), "ok");
  base::Bytes input(kCredentialIdLabel.begin(), kCredentialIdLabel.end());
  input.push_back(0);
  base::Append(input, b.ClientIdentity);
  base::Append(input, b.ServerIdentity);
  base::Append(input, b.Context);
  const auto digest = primitives::Sha512(input);
  EXPECT_EQ(b.CredentialIdentifier, base::Bytes(digest.begin(), digest.begin() + 32));
}

// One edit to the decoded sample and the text Validate must then give, "ok" included.
struct PartsCase {
  const char* name;
  std::function<void(testing::BindingParts&)> edit;
  const char* error;
};

class BindingPartsTest : public ::testing::TestWithParam<PartsCase> {};

TEST_P(BindingPartsTest, GivesItsError) {
  testing::BindingParts parts = testing::SampleParts();
  GetParam().edit(parts);
  // Encode has to derive the identifier from the edited parts: LargestGeneration expects "ok",
  // which a stale identifier would turn into a mismatch.
  EXPECT_EQ(Text(testing::Encode(parts).Validate()), GetParam().error);
}

const char* kSemantics = "OPAQUE binding semantics rejected";

// Realm edits that touch all three parts keep them equal, so the refusal comes from the realm's
// form and not from a difference. The suite edit swaps the last 8 characters, IDENTITY, for others
// of the same length. A null transcript decodes, then fails the 32-byte length rule.
INSTANTIATE_TEST_SUITE_P(
    Rules, BindingPartsTest,
    ::testing::Values(
        PartsCase{"ContextRealmDiffers", [](auto& p) { p.context.Realm = "other.test"; },
                  kSemantics},
        PartsCase{"RealmWithTab",
                  [](auto& p) { p.client.Realm = p.server.Realm = p.context.Realm = "a\tb"; },
                  kSemantics},
        PartsCase{"ServerDomainIsClients", [](auto& p) { p.server.Domain = kClientIdentityDomain; },
                  kSemantics},
        PartsCase{
            "SuiteWithArgon2id",
            [](auto& p) { p.context.Suite.replace(p.context.Suite.size() - 8, 8, "ARGON2ID"); },
            kSemantics},
        PartsCase{"RolesSwapped",
                  [](auto& p) { std::swap(p.context.ClientRole, p.context.ServerRole); },
                  kSemantics},
        PartsCase{"ShortFingerprint", [](auto& p) { p.server.Fingerprint = base::Bytes(31, 1); },
                  kSemantics},
        PartsCase{"ZeroGeneration", [](auto& p) { p.context.CredentialGeneration = 0; },
                  kSemantics},
        PartsCase{"GenerationBeyondSigned",
                  [](auto& p) { p.context.ServerSetupGeneration = uint64_t{1} << 63; }, kSemantics},
        PartsCase{"LargestGeneration",
                  [](auto& p) { p.context.ServerSetupGeneration = kMaxGeneration; }, "ok"},
        PartsCase{"NullTranscript",
                  [](auto& p) { p.context.EnrollmentTranscript = cspwire::ByteString::Null(); },
                  kSemantics},
        PartsCase{"EmptyRealmEverywhere",
                  [](auto& p) { p.client.Realm = p.server.Realm = p.context.Realm = ""; },
                  kSemantics}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpaqueBindingTest, EncodingRules) {
  const Binding valid = testing::SampleBinding();
  // These edits leave the identifier of the sample in place. It no longer fits, yet the encoding
  // error is expected, because decoding is checked before the identifier.
  const std::function<void(Binding&)> edits[] = {
      [](Binding& b) { b.ClientIdentity.push_back(0); },  // trailing byte
      [](Binding& b) { b.ServerIdentity.clear(); },
      [](Binding& b) { b.Context.assign(kMaxContextSize + 1, 0xA0); },
      [](Binding& b) { b.ClientIdentity = b.Context; },  // a context is no identity
      [](Binding& b) { b.ServerIdentity.assign(kMaxIdentitySize + 1, 0x40); },
  };
  for (const auto& edit : edits) {
    // A fresh copy for each edit keeps the damage from adding up.
    Binding b = valid;
    edit(b);
    EXPECT_EQ(Text(b.Validate()), "OPAQUE binding encoding rejected");
  }
}

// Both halves leave the three parts valid, so Validate gets as far as comparing identifiers.
TEST(OpaqueBindingTest, IdentifierWithoutTheZeroByteOrChangedIsAMismatch) {
  Binding b = testing::SampleBinding();
  base::Bytes input(kCredentialIdLabel.begin(), kCredentialIdLabel.end());
  base::Append(input, b.ClientIdentity);
  base::Append(input, b.ServerIdentity);
  base::Append(input, b.Context);
  const auto digest = primitives::Sha512(input);
  b.CredentialIdentifier.assign(digest.begin(), digest.begin() + 32);
  EXPECT_EQ(Text(b.Validate()), "OPAQUE credential identifier mismatch");

  // Starts again from the sample so that the missing last byte is the sole difference; 31 matching
  // bytes are still a mismatch.
  b = testing::SampleBinding();
  b.CredentialIdentifier.pop_back();
  EXPECT_EQ(Text(b.Validate()), "OPAQUE credential identifier mismatch");
}

// The limit counts bytes: 128 pass, 129 do not. The third refusal is A followed by a combining
// diaeresis, which NFC would join into one character.
TEST(OpaqueBindingTest, ValidRealm) {
  EXPECT_TRUE(validRealm("tarnwick.test"));
  EXPECT_TRUE(validRealm(std::string(128, 'r')));
  EXPECT_FALSE(validRealm(std::string(129, 'r')));
  EXPECT_FALSE(validRealm(""));
  EXPECT_FALSE(validRealm("A\xCC\x88"));  // not NFC
  EXPECT_FALSE(validRealm("a\xC2\x85"));  // C1 control
}

// The limits are written as numbers, so a change to kMaxContextSize fails here. The accepted
// context must come back unaltered, with identity key stretching.
TEST(OpaqueContextTest, ContextBounds) {
  EXPECT_EQ(Text(Configuration({})), "bounded non-empty OPAQUE context required");
  EXPECT_EQ(Text(Configuration(base::Bytes(2049, 1))), "bounded non-empty OPAQUE context required");
  auto config = Configuration(base::Bytes(2048, 1));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->context, base::Bytes(2048, 1));
  EXPECT_EQ(config->ksf, opaque::KeyStretching::Identity());
}

}  // namespace
}  // namespace cspopaque
