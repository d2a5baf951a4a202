/*
 * Checks admission mainly from the side of a link program at release 5 that needs Companion 3 and
 * Relay 2, using claims signed in the test itself. AdmissionFor makes a product from its own
 * verified claim, ClaimText makes a peer's, and ExpectRejection compares the parts of a refusal.
 * The fixture at the end makes a fresh bound acknowledgement for each test, whose cases change one
 * input at a time so that a refusal can be put down to it.
 */
#include "companion-e2ee/cspproductadmission/admission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "companion-e2ee/cspproductadmission/relay_acknowledgement.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "testing/registry/test_key_custody.h"

namespace cspproductadmission {
namespace {

using cspproductrelease::Requirement;
using cspproductrelease::Verified;
using cspproductrelease::testing::NewBody;
using cspproductrelease::testing::ReleaseKey;
using cspproductrelease::testing::SignBody;

const ReleaseKey& Maker() {
  static const ReleaseKey key = ReleaseKey::FromByte(0x21);
  return key;
}
// Trusted by default, but signs no claim here. It stands first in AdmissionFor's key list, so the
// search has to go past a key that fails before it reaches Maker's.
const ReleaseKey& Stranger() {
  static const ReleaseKey key = ReleaseKey::FromByte(0x22);
  return key;
}

// The same key goes into the body and signs it. A key other than Maker's gives a claim that
// AdmissionFor's default list does not verify.
base::Bytes ClaimBytes(std::string_view product, uint64_t release, std::vector<Requirement> reqs,
                       const ReleaseKey& key = Maker()) {
  return SignBody(NewBody(product, release, base::Bytes(32, 7), key, std::move(reqs)), key);
}
std::string ClaimText(std::string_view product, uint64_t release, std::vector<Requirement> reqs,
                      const ReleaseKey& key = Maker()) {
  return base::Base64UrlEncode(ClaimBytes(product, release, std::move(reqs), key));
}

// The key list governs which peers are accepted. The product's own claim is signed by and verified
// with Maker whatever the list holds, so a test can vary the list without touching the local side.
Admission AdmissionFor(std::string_view product, uint64_t release, std::vector<Requirement> reqs,
                       std::vector<base::Bytes> keys = {Stranger().public_key,
                                                        Maker().public_key}) {
  auto local =
      cspproductrelease::Verify(ClaimBytes(product, release, std::move(reqs)), Maker().public_key);
  EXPECT_TRUE(local);
  return Admission{*local, std::move(keys)};
}

// The link program: needs Companion 3 and Relay 2.
Admission Link() { return AdmissionFor("tw-link", 5, {{"tw-companion", 3}, {"tw-relay", 2}}); }

// The two numbers stay 0 where a refusal has no releases to report. An unsupported partner has no
// minimum but does report its release, as in 0 and 3 for tw-mobile.
struct Want {
  std::string code;
  std::string rejecting;
  std::string rejected;
  std::string text;
  uint64_t minimum = 0;
  uint64_t actual = 0;
};

// The ASSERT lines return from this helper alone, so a calling loop carries on with its next case.
// The null check has to precede the reads through the pointer.
void ExpectRejection(const base::Status& status, const Want& want) {
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), want.text);
  const Rejection* rejection = base::As<Rejection>(status.error());
  ASSERT_NE(rejection, nullptr) << status.error().Message();
  EXPECT_EQ(rejection->Code, want.code);
  EXPECT_EQ(rejection->RejectingProduct, want.rejecting);
  EXPECT_EQ(rejection->RejectedProduct, want.rejected);
  EXPECT_EQ(rejection->MinimumRelease, want.minimum);
  EXPECT_EQ(rejection->ActualRelease, want.actual);
}

const Want kCompanionInvalid = {"REMOTE_PRODUCT_RELEASE_INVALID", "tw-link", "tw-companion",
                                "tw-companion product release could not be authenticated"};

// Both claims sit exactly on the other's minimum, Companion 3 and link 5, so this also shows that
// an equal release is enough.
TEST(AdmissionTest, AdmitsACompatiblePeer) {
  const Admission link = Link();
  EXPECT_EQ(link.LocalProduct(), "tw-link");
  const std::string companion = ClaimText("tw-companion", 3, {{"tw-link", 5}});
  EXPECT_TRUE(link.VerifyRemote(companion, "tw-companion"));
  EXPECT_TRUE(link.VerifyRemoteEnvelope(*base::Base64UrlDecode(companion), "tw-companion"));
  // And the other way round, from the text the link program shows of itself.
  const Admission companion_side =
      AdmissionFor("tw-companion", 3, {{"tw-link", 5}}, {Maker().public_key});
  EXPECT_TRUE(companion_side.VerifyRemote(link.Envelope(), "tw-link"));
}

TEST(AdmissionTest, RefusesWithCodes) {
  const Admission link = Link();
  const std::string good = ClaimText("tw-companion", 3, {{"tw-link", 5}});
  // Both entries verify the claim, so the match count reaches 2 and an otherwise good claim is
  // refused.
  const Admission twice =
      AdmissionFor("tw-link", 5, {{"tw-companion", 3}}, {Maker().public_key, Maker().public_key});
  // In "low bits set" the text is "_B", whose 12 bits are 111111 000001: the first 8 give the byte
  // 0xFC and the last 4, 0001, are left over and not zero. In "not base64url" one character
  // becomes "+", which is outside the URL alphabet, while the length stays right.
  struct Case {
    const char* name;
    const Admission& admission;
    std::string text;
    std::string expected;
    // The refusing product comes first, so the names swap when the peer's minimum fails: a
    // Companion asking for link 6 gives tw-companion refusing tw-link, with minimum 6 and actual
    // 5.
    Want want;
  } cases[] = {
      {"local product expected",
       link,
       good,
       "tw-link",
       {"REMOTE_PRODUCT_RELEASE_INVALID", "tw-link", "tw-link",
        "tw-link product release could not be authenticated"}},
      {"no product expected",
       link,
       good,
       "",
       {"REMOTE_PRODUCT_RELEASE_INVALID", "tw-link", "",
        " product release could not be authenticated"}},
      {"padding", link, good + "=", "tw-companion", kCompanionInvalid},
      {"low bits set", link, base::Base64UrlEncode(base::Bytes{0xff}).substr(0, 1) + "B",
       "tw-companion", kCompanionInvalid},
      {"not base64url", link, good.substr(0, 10) + "+" + good.substr(11), "tw-companion",
       kCompanionInvalid},
      {"empty", link, "", "tw-companion", kCompanionInvalid},
      {"key listed twice", twice, good, "tw-companion", kCompanionInvalid},
      {"unknown signer", link,
       ClaimText("tw-companion", 3, {{"tw-link", 5}}, ReleaseKey::FromByte(9)), "tw-companion",
       kCompanionInvalid},
      {"other product than expected", link, ClaimText("tw-mobile", 3, {{"tw-link", 5}}),
       "tw-companion", kCompanionInvalid},
      {"remote needs a newer local",
       link,
       ClaimText("tw-companion", 3, {{"tw-link", 6}}),
       "tw-companion",
       {"PARTNER_RELEASE_TOO_OLD", "tw-companion", "tw-link",
        "tw-companion requires tw-link release 6 or newer; received 5", 6, 5}},
      {"local needs a newer remote",
       link,
       ClaimText("tw-companion", 2, {{"tw-link", 1}}),
       "tw-companion",
       {"PARTNER_RELEASE_TOO_OLD", "tw-link", "tw-companion",
        "tw-link requires tw-companion release 3 or newer; received 2", 3, 2}},
      {"local does not name the remote",
       link,
       ClaimText("tw-mobile", 3, {{"tw-link", 1}}),
       "tw-mobile",
       {"PARTNER_PRODUCT_NOT_SUPPORTED", "tw-link", "tw-mobile",
        "tw-link does not support partner tw-mobile", 0, 3}},
      {"remote does not name the local",
       link,
       ClaimText("tw-companion", 3, {}),
       "tw-companion",
       {"PARTNER_PRODUCT_NOT_SUPPORTED", "tw-companion", "tw-link",
        "tw-companion does not support partner tw-link", 0, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRejection(c.admission.VerifyRemote(c.text, c.expected), c.want);
  }
}

// Sizes of 0, 8,193 and 8,192 bytes end in the same refusal, because the count of matching keys
// stays at zero however the envelope fails.
TEST(AdmissionTest, EnvelopeBytesAreBounded) {
  const Admission link = Link();
  ExpectRejection(link.VerifyRemoteEnvelope({}, "tw-companion"), kCompanionInvalid);
  ExpectRejection(link.VerifyRemoteEnvelope(base::Bytes(8193, 0xa2), "tw-companion"),
                  kCompanionInvalid);
  ExpectRejection(link.VerifyRemoteEnvelope(base::Bytes(8192, 0xa2), "tw-companion"),
                  kCompanionInvalid);
}

const Want kRelayInvalid = {"REMOTE_PRODUCT_RELEASE_INVALID", "tw-link", "tw-relay",
                            "tw-relay product release could not be authenticated"};

TEST(RelayAcknowledgementTest, PlainLines) {
  const Admission link = Link();
  // The Relay's own minimums are not consulted: it may ask for a newer link program.
  const Admission relay = AdmissionFor("tw-relay", 2, {{"tw-link", 9}}, {Maker().public_key});
  base::Bytes line = relay.Acknowledgement();
  EXPECT_EQ(*AcknowledgementEnvelope(line), relay.Envelope());
  EXPECT_TRUE(link.VerifyRelayAcknowledgement(line));

  base::Bytes with_cr = line;
  // The insert position is the newline itself, so the line now ends in "\r\n", which is refused.
  with_cr.insert(with_cr.end() - 1, '\r');
  ExpectRejection(link.VerifyRelayAcknowledgement(with_cr), kRelayInvalid);
  ExpectRejection(link.VerifyRelayAcknowledgement(base::ToBytes(base::AsBytes("OK \n"))),
                  kRelayInvalid);
  // This claim verifies under Maker's key but names tw-companion, and a Relay line has to carry a
  // tw-relay claim.
  ExpectRejection(link.VerifyRelayAcknowledgement(base::ToBytes(base::AsBytes(
                      "OK " + ClaimText("tw-companion", 3, {{"tw-link", 1}}) + "\n"))),
                  kRelayInvalid);
  // A Relay claim at release 1 gets past the key check and fails on the minimum of 2, hence the
  // other code.
  const Admission old_relay = AdmissionFor("tw-relay", 1, {{"tw-link", 1}}, {Maker().public_key});
  ExpectRejection(link.VerifyRelayAcknowledgement(old_relay.Acknowledgement()),
                  {"PARTNER_RELEASE_TOO_OLD", "tw-link", "tw-relay",
                   "tw-link requires tw-relay release 2 or newer; received 1", 2, 1});
}

// SetUp has one acknowledgement signed for context_, and Check verifies with the same Registry's
// key, so a test can change one argument and leave the rest valid.
class BoundAcknowledgementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fixed instant, 480,000 hours or 20,000 days after the epoch, keeps the authority's 48-hour
    // window independent of the machine's clock.
    const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::time_point(std::chrono::hours(480000)));
    authority_ = custody_.NewAuthority("registry.test", now - std::chrono::hours(24),
                                       now + std::chrono::hours(24));
    const Admission relay = AdmissionFor("tw-relay", 2, {{"tw-link", 1}}, {Maker().public_key});
    auto bound = BindRelayAcknowledgement(
        relay.Acknowledgement(),
        [this](base::ByteSpan binding) {
          return authority_->SignRelayProductAcknowledgement(binding);
        },
        context_);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with an
    // empty bound_.
    ASSERT_TRUE(bound) << bound.error().Message();
    bound_ = *bound;
  }

  base::Status Check(base::ByteSpan line, base::ByteSpan context,
                     std::string_view expected = "tw-relay") {
    return link_.VerifyBoundRelayAcknowledgement(line, expected, custody_.public_key(), context);
  }

  registry::TestKeyCustody custody_;
  std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> authority_;
  const base::Bytes context_ = base::Bytes(32, 0x3c);
  const Admission link_ = Link();
  base::Bytes bound_;
};

TEST_F(BoundAcknowledgementTest, ParsesBindsAndVerifies) {
  auto parsed = parseBoundRelayAcknowledgement(bound_);
  ASSERT_TRUE(parsed);
  // Cutting the last 87 bytes leaves "OK ", the claim text and the space before the signature.
  EXPECT_EQ(base::ToBytes(base::AsBytes("OK " + parsed->envelope_text + " ")),
            base::Bytes(bound_.begin(), bound_.end() - 87));
  EXPECT_TRUE(Check(bound_, context_));
}

TEST_F(BoundAcknowledgementTest, Refusals) {
  const Want proof_invalid = {"RELAY_ADMISSION_PROOF_INVALID", "tw-link", "tw-relay",
                              "Relay product admission proof rejected"};
  base::Bytes other_context = context_;
  // One bit changes, 0x3c to 0x3d in the last byte, which is enough to give a binding other than
  // the one signed.
  other_context[31] ^= 1;
  ExpectRejection(Check(bound_, other_context), proof_invalid);

  base::Bytes wrong_signature = bound_;
  // Ten from the end lies inside the 87-byte tail. Taking B for A, and A for anything else, makes
  // sure that the character changes and stays within the base64url alphabet.
  wrong_signature[wrong_signature.size() - 10] =
      wrong_signature[wrong_signature.size() - 10] == 'A' ? 'B' : 'A';
  ExpectRejection(Check(wrong_signature, context_), proof_invalid);

  registry::TestKeyCustody other_registry(0x77);
  ExpectRejection(link_.VerifyBoundRelayAcknowledgement(bound_, "tw-relay",
                                                        other_registry.public_key(), context_),
                  proof_invalid);

  // Cutting 88 bytes drops the separating space as well, and the newline then makes a plain line.
  // VerifyRelayAcknowledgement would take it, but without a signature it does not parse as a bound
  // one.
  base::Bytes plain(bound_.begin(), bound_.end() - 88);
  plain.push_back('\n');
  ExpectRejection(Check(plain, context_), proof_invalid);
  // The line itself is valid, so the refusal comes from comparing the product name, and it names
  // the product that the caller asked for.
  ExpectRejection(Check(bound_, context_, "tw-companion"),
                  {"REMOTE_PRODUCT_RELEASE_INVALID", "tw-link", "tw-companion",
                   "tw-companion product release could not be authenticated"});
  ExpectRejection(Check(bound_, context_, "tw-mobile-relay"),
                  {"REMOTE_PRODUCT_RELEASE_INVALID", "tw-link", "tw-mobile-relay",
                   "tw-mobile-relay product release could not be authenticated"});

  // The all-zero digest is the caller's mistake, not the Relay's, and keeps the binding's text.
  auto zero = Check(bound_, base::Bytes(32, 0));
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "Relay product binding rejected");
  EXPECT_EQ(base::As<Rejection>(zero.error()), nullptr);
}

}  // namespace
}  // namespace cspproductadmission
