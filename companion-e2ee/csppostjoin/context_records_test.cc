/*
 * Checks the context-record codecs against the Companion's own encoders, at the edges of their
 * accepted values and under changed fields. One scenario is built for the whole suite; the
 * fixture's helpers encode its records with the Companion's code and read them back with the
 * agent's decoders, so a test starts from a record that has crossed that boundary. Tests then edit
 * their own copy and compare either the error text or the resulting digest. The adoption target is
 * the exception: the fixture fills it in by hand, tied to one login channel.
 */
#include "companion-e2ee/csppostjoin/context_records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/encoding.h"
#include "companion-e2ee/csppostjoin/field_walk.h"
#include "companion-e2ee/csppostjoin/python_check.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"

namespace csppostjoin {
namespace {

using testing::Scenario;
using testing::Text;

class PostJoinContextTest : public ::testing::Test {
 protected:
  // The scenario is shared by the tests of this suite, so a test must copy whatever it wants to
  // edit.
  static void SetUpTestSuite() { scenario_ = new Scenario(testing::MakeScenario()); }
  static void TearDownTestSuite() { delete scenario_; }

  // The three records exactly as the Companion encoded them, read back by the agent's decoders.
  EnrollmentContext Enrollment() const {
    // The label is set on a copy before encoding, so the decoder meets the expected Domain
    // whatever the scenario's record holds there.
    auto record = companionpostjoin::Encode(WithLabel(scenario_->issue.enrollment));
    auto decoded = DecodeEnrollmentContext(record);
    // ASSERT_TRUE cannot be used in a function that returns a value. The failure is recorded here
    // and an empty record returned, so the caller never dereferences a failed result.
    EXPECT_TRUE(decoded) << Text(decoded);
    return decoded ? *decoded : EnrollmentContext{};
  }
  PreparedBindingContext Binding() const {
    auto decoded =
        DecodePreparedBindingContext(companionpostjoin::Encode(scenario_->issue.binding));
    EXPECT_TRUE(decoded) << Text(decoded);
    return decoded ? *decoded : PreparedBindingContext{};
  }
  ArtifactServiceAuthority Authority() const {
    auto decoded =
        DecodeArtifactServiceAuthority(companionpostjoin::Encode(scenario_->issue.authority));
    EXPECT_TRUE(decoded) << Text(decoded);
    return decoded ? *decoded : ArtifactServiceAuthority{};
  }
  // A target that encodes under kChannel. The byte fields have different fill values, so mixing up
  // two of the same length would change the encoding.
  ApplicationAdoptionTarget Target() const {
    ApplicationAdoptionTarget t;
    t.Domain = kAdoptionTargetDomain;
    t.Version = 1;
    t.CompanionBindingSHA256 = base::Bytes(32, 0x31);
    t.AttachmentID = base::Bytes(32, 0x32);
    // Must be derived from kChannel: the codec is given the login channel as well and refuses a
    // target that belongs to another one.
    t.SupervisorChannelID = *DeriveSupervisorChannelID(kChannel);
    t.ChannelSlotID = base::Bytes(32, 0x33);
    t.ChannelGeneration = 3;
    t.BootGeneration = base::Bytes(16, 0x34);
    t.ApplicationEndpointID = "desktop main";
    t.GrantVersion = 1;
    return t;
  }
  static companionpostjoin::EnrollmentContextRecord WithLabel(
      companionpostjoin::EnrollmentContextRecord r) {
    r.Domain = companionpostjoin::labels::kEnrollmentContext;
    return r;
  }

  const base::Bytes kChannel = base::Bytes(32, 0x5A);
  static Scenario* scenario_;
};

Scenario* PostJoinContextTest::scenario_ = nullptr;

// The left side has been through encode, decode and the agent's digest, the right side only
// through the Companion's digest. A field lost or altered on the way would separate the two.
TEST_F(PostJoinContextTest, TheCompanionsRecordsDigestAlike) {
  const Scenario& s = *scenario_;
  EXPECT_EQ(*EnrollmentContextDigest(Enrollment()),
            companionpostjoin::EnrollmentContextDigest(WithLabel(s.issue.enrollment)));
  EXPECT_EQ(*PreparedBindingContextDigest(Binding()),
            companionpostjoin::PreparedBindingDigest(s.issue.binding));
  EXPECT_EQ(*ArtifactServiceAuthorityDigest(Authority()),
            companionpostjoin::ArtifactAuthorityDigest(s.issue.authority));
  // The agent's own derivation from the consent is the Companion's record.
  auto from_consent = preparedBindingFromConsent(s.consent, s.agent, s.companion);
  ASSERT_TRUE(from_consent) << Text(from_consent);
  // Compares whole encodings, not digests, so a failure shows the differing bytes.
  EXPECT_EQ(*EncodePreparedBindingContext(*from_consent),
            companionpostjoin::Encode(s.issue.binding));
}

TEST_F(PostJoinContextTest, PreparedBindingEdges) {
  struct Case {
    const char* name;
    std::function<void(PreparedBindingContext&)> edit;
    bool accepted;
  };
  // Limits are tried from both sides: 512 bytes pass and 513 fail; public IDs run from 100000000
  // to 999999999, so one below and one above are refused; counts run from 1 to kMaxCount. The
  // decomposed accent is an "e" followed by U+0301, which is refused although it displays like the
  // single character.
  const Case cases[] = {
      {"client identity of 512 bytes", [](auto& r) { r.ClientIdentity = base::Bytes(512, 1); },
       true},
      {"client identity of 513 bytes", [](auto& r) { r.ClientIdentity = base::Bytes(513, 1); },
       false},
      {"OPAQUE context of 2048 bytes", [](auto& r) { r.OpaqueContext = base::Bytes(2048, 1); },
       true},
      {"two words", [](auto& r) { r.AgentDisplayName = "Agent Seven"; }, true},
      {"leading space", [](auto& r) { r.AgentDisplayName = " Agent"; }, false},
      {"trailing space", [](auto& r) { r.CompanionDisplayName = "Agent "; }, false},
      {"tab", [](auto& r) { r.AgentDisplayName = "Agent\tSeven"; }, false},
      {"soft hyphen", [](auto& r) { r.AgentDisplayName = "Agent\u00adSeven"; }, false},
      {"decomposed accent", [](auto& r) { r.AgentDisplayName = "Ange\u0301le"; }, false},
      {"public ID 99999999", [](auto& r) { r.AgentPublicID = cspidentity::PublicID(99999999); },
       false},
      {"public ID 1000000000",
       [](auto& r) { r.CompanionPublicID = cspidentity::PublicID(1000000000); }, false},
      {"public ID 100000000", [](auto& r) { r.AgentPublicID = cspidentity::PublicID(100000000); },
       true},
      {"public ID 999999999",
       [](auto& r) { r.CompanionPublicID = cspidentity::PublicID(999999999); }, true},
      {"count 0", [](auto& r) { r.CredentialGeneration = 0; }, false},
      {"count 2^63", [](auto& r) { r.ServerSetupGeneration = kMaxCount + 1; }, false},
      {"count 2^63 - 1", [](auto& r) { r.CredentialGeneration = kMaxCount; }, true},
      {"boot generation of 32 bytes",
       [](auto& r) { r.EnrollmentBootGeneration = base::Bytes(32, 1); }, false},
  };
  for (const Case& c : cases) {
    // A fresh valid record for each case, so the one edit alone decides the outcome.
    PreparedBindingContext r = Binding();
    c.edit(r);
    auto encoded = EncodePreparedBindingContext(r);
    // Text is empty for a success and the error's message otherwise, so one comparison covers both
    // outcomes.
    EXPECT_EQ(Text(encoded), c.accepted ? "" : "post-Join prepared binding context rejected")
        << c.name;
    // What the encoder accepts the decoder must accept too, or the two would disagree about a
    // limit.
    if (encoded) {
      EXPECT_TRUE(DecodePreparedBindingContext(*encoded)) << c.name;
    }
  }
}

// The channel name is matched with its case: "production" passes, "Production" does not, and an
// empty name is no default.
TEST_F(PostJoinContextTest, ArtifactChannelIsExact) {
  for (const char* channel : {"production", "test", "Production", "TEST", "staging", ""}) {
    ArtifactServiceAuthority a = Authority();
    a.ArtifactChannel = channel;
    const bool exact = std::string(channel) == "production" || std::string(channel) == "test";
    EXPECT_EQ(Text(EncodeArtifactServiceAuthority(a)),
              exact ? "" : "post-Join artifact authority rejected")
        << channel;
  }
}

TEST_F(PostJoinContextTest, InputIsBoundedBeforeDecoding) {
  EXPECT_EQ(Text(DecodeEnrollmentContext({})), "post-Join enrollment context rejected");
  // A byte string long enough to be valid CBOR of 2049 bytes, refused on its length alone.
  base::Bytes big = {0x59, 0x07, 0xFE};
  // The header 0x59 announces a byte string with a two-byte length, here 0x07FE = 2046. Three
  // header bytes and 2046 zeros make the 2049, so the length in the header agrees with the input.
  big.resize(2049, 0);
  EXPECT_EQ(Text(DecodeEnrollmentContext(big)), "post-Join enrollment context rejected");
  // A valid record with one byte more, and the same record cut short.
  base::Bytes valid = *EncodeEnrollmentContext(Enrollment());
  // The baseline: the untouched record decodes, so the two refusals below come from the one byte
  // added or removed.
  EXPECT_TRUE(DecodeEnrollmentContext(valid));
  base::Bytes longer = valid;
  longer.push_back(0);
  EXPECT_EQ(Text(DecodeEnrollmentContext(longer)), "post-Join enrollment context rejected");
  EXPECT_EQ(Text(DecodeEnrollmentContext(base::ByteSpan(valid).first(valid.size() - 1))),
            "post-Join enrollment context rejected");
}

TEST_F(PostJoinContextTest, EveryFieldEntersTheDigest) {
  // Walks the declared fields of one record type, so a field added to the declaration is covered
  // without an edit here. An ASSERT inside the lambda leaves only the lambda; the checks of the
  // other records still run.
  auto check = [](const auto& record, auto digest_of) {
    using T = std::decay_t<decltype(record)>;
    const auto original = digest_of(record);
    ASSERT_TRUE(original);
    T same = record;
    // An equal copy must give the equal digest; otherwise the differences found below would prove
    // nothing.
    EXPECT_EQ(*digest_of(same), *original);
    for (std::string_view name : testing::FieldNames<T>()) {
      T changed = record;
      // Each round changes one field of a fresh copy, so changes cannot add up or cancel out.
      ASSERT_TRUE(testing::ChangeField(changed, name));
      auto digest = digest_of(changed);
      // A changed label or fixed value is refused; any other change moves the digest.
      if (digest) EXPECT_NE(*digest, *original) << name;
    }
  };
  check(Enrollment(), [](const auto& r) { return EnrollmentContextDigest(r); });
  check(Binding(), [](const auto& r) { return PreparedBindingContextDigest(r); });
  check(Authority(), [](const auto& r) { return ArtifactServiceAuthorityDigest(r); });
  // This digest also depends on the login channel, hence the capture of this to reach kChannel.
  check(Target(), [this](const auto& r) { return ApplicationAdoptionTargetDigest(r, kChannel); });
}

TEST_F(PostJoinContextTest, AdoptionTargetHoldsForItsLoginChannelOnly) {
  auto encoded = EncodeApplicationAdoptionTarget(Target(), kChannel);
  ASSERT_TRUE(encoded) << Text(encoded);
  EXPECT_TRUE(DecodeApplicationAdoptionTarget(*encoded, kChannel));
  // The right length but another value, so the refusal comes from the channel and not from its
  // size.
  const base::Bytes other(32, 0x5B);
  EXPECT_EQ(Text(DecodeApplicationAdoptionTarget(*encoded, other)),
            "Application adoption target rejected");
  // The same fill byte as kChannel but 31 bytes long, so here the length is what differs.
  const base::Bytes short_id(31, 0x5A);
  EXPECT_EQ(Text(DecodeApplicationAdoptionTarget(*encoded, short_id)),
            "Application adoption target rejected");
  // The derivation reports its own error, while the decoder above answers the same short ID with
  // the target's error.
  EXPECT_EQ(Text(DeriveSupervisorChannelID(short_id)), "Login channel ID rejected");
  EXPECT_EQ(Text(ApplicationAdoptionTargetDigest(Target(), other)),
            "Application adoption target rejected");
}

TEST_F(PostJoinContextTest, SupervisorChannelMatchesAnIndependentHash) {
  // Recomputes the ID in Python: SHA-256 over the label, one zero byte and the raw channel ID, cut
  // to the first 16 bytes, or 32 hex digits. The doubled backslash leaves the \x00 escape for
  // Python to read, and the empty end keeps a newline out of the comparison.
  const std::string script =
      "import hashlib,sys; "
      "d=hashlib.sha256(b\"TW supervisor login channel id v1\\x00\"+bytes.fromhex(sys.argv[1]))"
      ".digest(); print(d[:16].hex(), end=\"\")";
  EXPECT_EQ(testing::RunPython(script, kChannel),
            base::HexEncode(*DeriveSupervisorChannelID(kChannel)));
}

TEST_F(PostJoinContextTest, PreparedBindingNeedsOneRealmAndBothKinds) {
  const Scenario& s = *scenario_;
  struct Case {
    const char* name;
    std::function<void(cspidentity::Binding& agent, cspidentity::Binding& companion)> edit;
  };
  // Each case spoils one property of one binding. The first shows that realms are compared with
  // their case.
  const Case cases[] = {
      {"realms differing in case",
       [](auto& agent, auto&) { agent.Realm = cspidentity::Realm("TW-test"); }},
      {"agent of kind companion", [](auto& agent, auto&) { agent.Kind = "companion"; }},
      {"Companion of kind mobile", [](auto&, auto& companion) { companion.Kind = "mobile"; }},
      {"agent fingerprint not of its key",
       [](auto& agent, auto&) { agent.Fingerprint = base::Bytes(32, 1); }},
  };
  for (const Case& c : cases) {
    // Both bindings are copied, since the edits would otherwise reach the shared scenario and the
    // later cases.
    cspidentity::Binding agent = s.agent, companion = s.companion;
    c.edit(agent, companion);
    EXPECT_EQ(Text(preparedBindingFromConsent(s.consent, agent, companion)),
              "post-Join prepared binding rejected")
        << c.name;
  }
  cspenroll::EnrollmentConsent consent = s.consent;
  // The hash keeps its 32 bytes, so it is the value that is refused and not the length.
  consent.RouteSetSHA256 = base::Bytes(32, 0);
  EXPECT_EQ(Text(preparedBindingFromConsent(consent, s.agent, s.companion)),
            "post-Join prepared binding rejected");
}

}  // namespace
}  // namespace csppostjoin
