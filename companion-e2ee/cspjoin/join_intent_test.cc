/*
 * Tests the agent fingerprint, the intent's field rules, and encoding and decoding of the signed
 * envelope. The tables start from a valid sample intent, change it in one respect and compare the
 * exact error text, so they also fix which check answers first. The decoding table builds its
 * envelopes with test helpers instead of EncodeJoinIntent, because that function refuses invalid
 * bodies and could not produce most of the bad inputs.
 */
#include "companion-e2ee/cspjoin/join_intent.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/cspjoin/test_fixture.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspjoin {
namespace {

using testing::KeyFromSeed;
using testing::SampleIntent;

// Maps success to "ok", so that one column of expected text serves both accepted and refused
// cases.
std::string ErrorText(const base::Status& status) {
  return status ? "ok" : status.error().Message();
}

// Rebuilds the hash input by hand as label, one zero byte and key, 32 + 1 + 32 = 65 bytes, so a
// change to the label, the separator or the order shows up here. Keys one byte short and one byte
// long must both be refused.
TEST(JoinFingerprintTest, HashesTheKeyUnderTheIdentityLabel) {
  base::Bytes key(32, 0xAB);
  base::Bytes input(kFingerprintLabel.begin(), kFingerprintLabel.end());
  input.push_back(0);
  input.insert(input.end(), key.begin(), key.end());
  EXPECT_EQ(*JoinFingerprint(key), primitives::Sha256(input));
  EXPECT_EQ(kFingerprintLabel.size(), 32u);
  EXPECT_EQ(JoinFingerprint(base::Bytes(31, 0)).error().Message(),
            "Ed25519 public key must be 32 bytes");
  EXPECT_FALSE(JoinFingerprint(base::Bytes(33, 0)));
}

// One row of the validation table: `change` edits a fresh sample in place, and `want` is the whole
// error message or "ok".
struct IntentCase {
  const char* name;
  std::function<void(JoinIntentBody&)> change;
  const char* want;
};

// Limits are tested on both sides where they matter, for instance lifetimes of 300000 and 300001
// ms and releases of 4096 and 4097 bytes. Apart from the last row, a refused row breaks a single
// rule, so its text can be put down to that rule.
TEST(JoinIntentBodyTest, ValidationTable) {
  const testing::TestKey agent = KeyFromSeed(1);
  const testing::TestKey other = KeyFromSeed(2);
  // 42 single-byte letters and 43 two-byte ones make 42 + 86 = 128 bytes but only 85 characters.
  // The rows that use it therefore show that the display name limit counts bytes.
  const std::string name128 = std::string(42, 'x') + [] {
    std::string s;
    for (int i = 0; i < 43; ++i) s += "ä";  // 2 bytes each
    return s;
  }();
  ASSERT_EQ(name128.size(), 128u);
  const IntentCase cases[] = {
      {"sample", [](JoinIntentBody&) {}, "ok"},
      {"lifetime of five minutes", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 300000; }, "ok"},
      {"lifetime one ms too long", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS + 300001; },
       "invalid link_join_v1 intent body"},
      {"expires when issued", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS; }, "ok"},
      {"expires before issued", [](auto& b) { b.ExpiresAtMS = b.IssuedAtMS - 1; },
       "invalid link_join_v1 intent body"},
      {"issued at 2^63",
       [](auto& b) {
         // Both times are equal, so the lifetime is zero and only the upper bound on timestamps
         // can refuse this row.
         b.IssuedAtMS = uint64_t{1} << 63;
         b.ExpiresAtMS = b.IssuedAtMS;
       },
       "invalid link_join_v1 intent body"},
      {"public ID with leading zeros", [](auto& b) { b.CompanionPublicID = "000000042"; }, "ok"},
      {"public ID of eight digits", [](auto& b) { b.AgentPublicID = "12345678"; },
       "invalid link_join_v1 intent body"},
      {"public ID of ten digits", [](auto& b) { b.CompanionPublicID = "1234567890"; },
       "invalid link_join_v1 intent body"},
      {"public ID with a letter", [](auto& b) { b.AgentPublicID = "12345678a"; },
       "invalid link_join_v1 intent body"},
      {"display name with line feed", [](auto& b) { b.AgentDisplayName = "Agent\nEins"; },
       "invalid link_join_v1 intent body"},
      {"display name of 128 bytes", [&](auto& b) { b.AgentDisplayName = name128; }, "ok"},
      {"display name of 129 bytes", [&](auto& b) { b.AgentDisplayName = name128 + "x"; },
       "invalid link_join_v1 intent body"},
      {"empty realm", [](auto& b) { b.Realm = ""; }, "invalid link_join_v1 intent body"},
      {"realm not NFC", [](auto& b) { b.Realm = "Cafe\xCC\x81"; },
       "invalid link_join_v1 intent body"},
      {"version 2", [](auto& b) { b.Version = 2; }, "invalid link_join_v1 intent body"},
      {"other profile", [](auto& b) { b.Profile = "link_join_v2"; },
       "invalid link_join_v1 intent body"},
      {"suite cut short", [](auto& b) { b.Suite.pop_back(); }, "invalid link_join_v1 intent body"},
      {"role target", [](auto& b) { b.Role = "target"; }, "invalid link_join_v1 intent body"},
      {"intent ID of 31 bytes", [](auto& b) { b.IntentID = base::Bytes(31, 1); },
       "invalid link_join_v1 intent body"},
      {"null nonce", [](auto& b) { b.AgentNonce = cspwire::ByteString::Null(); },
       "invalid link_join_v1 intent body"},
      {"grant digest of 33 bytes", [](auto& b) { b.RequestedGrantDigest = base::Bytes(33, 1); },
       "invalid link_join_v1 intent body"},
      {"generation 0", [](auto& b) { b.AgentGeneration = 0; }, "invalid link_join_v1 intent body"},
      {"registered at 0", [](auto& b) { b.AgentRegisteredAtMS = 0; },
       "invalid link_join_v1 intent body"},
      {"registered at 2^63", [](auto& b) { b.AgentRegisteredAtMS = uint64_t{1} << 63; },
       "invalid link_join_v1 intent body"},
      {"mode in lower case", [](auto& b) { b.Mode = "enroll"; },
       "invalid link_join_v1 intent body"},
      {"mode reconcile", [](auto& b) { b.Mode = "RECONCILE_PREPARED"; }, "ok"},
      {"release of 4096 bytes", [](auto& b) { b.AgentProductRelease = base::Bytes(4096, 9); },
       "ok"},
      {"release of 4097 bytes", [](auto& b) { b.AgentProductRelease = base::Bytes(4097, 9); },
       "invalid link_join_v1 intent body"},
      {"fingerprint of another key",
       [&](auto& b) { b.AgentFingerprint = *JoinFingerprint(other.public_key); },
       "agent fingerprint mismatch"},
      // The form rules decide before the fingerprint.
      {"bad form and bad fingerprint",
       [&](auto& b) {
         // Either change alone is refused, each with its own text, so the expected message tells
         // which check ran first.
         b.AgentFingerprint = *JoinFingerprint(other.public_key);
         b.Version = 0;
       },
       "invalid link_join_v1 intent body"},
  };
  for (const IntentCase& c : cases) {
    // A new sample for each row keeps one row's change from leaking into the next.
    JoinIntentBody body = SampleIntent(agent);
    c.change(body);
    EXPECT_EQ(ErrorText(body.Validate()), c.want) << c.name;
  }
}

// Checks the round trip and, separately, what is signed. The signature is verified with the plain
// Ed25519 primitive over bytes put together here, so an error shared by the signing and verifying
// envelope helpers would still be noticed.
TEST(JoinIntentTest, EncodeAndDecodeKeepTheExactBodyAndSignature) {
  const testing::TestKey agent = KeyFromSeed(1);
  JoinIntentBody body = SampleIntent(agent);
  auto envelope = EncodeJoinIntent(agent.secret, body);
  ASSERT_TRUE(envelope) << envelope.error().Message();

  auto decoded = DecodeJoinIntent(*envelope);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->BodyBytes, *cspwire::MarshalExact(body));
  EXPECT_EQ(decoded->Body.AgentDisplayName, body.AgentDisplayName);
  EXPECT_EQ(decoded->Body.AgentPublicKey, body.AgentPublicKey);
  // The signed message is the label, one zero byte and then the body bytes as decoded, not the
  // envelope around them.
  base::Bytes signed_input(kJoinIntentLabel.begin(), kJoinIntentLabel.end());
  signed_input.push_back(0);
  signed_input.insert(signed_input.end(), decoded->BodyBytes.begin(), decoded->BodyBytes.end());
  EXPECT_TRUE(primitives::Ed25519Verify(agent.public_key, signed_input, decoded->Signature));
}

TEST(JoinIntentTest, EncodeRefusesAnInvalidBodyWithItsOwnText) {
  const testing::TestKey agent = KeyFromSeed(1);
  JoinIntentBody body = SampleIntent(agent);
  // 32 bytes satisfy the length rule, so it is the fingerprint comparison that refuses the body.
  // EncodeJoinIntent hands on Validate's own error, whereas DecodeJoinIntent replaces it with a
  // general one.
  body.AgentFingerprint = base::Bytes(32, 0);
  EXPECT_EQ(EncodeJoinIntent(agent.secret, body).error().Message(), "agent fingerprint mismatch");
}

// Walks the stages of decoding in order: envelope, codec, then validation and signature, each
// known by its error text. The body of 8065 zero bytes must fail with the envelope's text, which
// shows that the size is checked before the body is parsed.
TEST(JoinIntentTest, DecodeRejectionTable) {
  const testing::TestKey agent = KeyFromSeed(1);
  const testing::TestKey other = KeyFromSeed(2);
  const JoinIntentBody good = SampleIntent(agent);
  const base::Bytes good_body = *cspwire::MarshalExact(good);
  const base::Bytes good_envelope =
      testing::SignedEnvelopeBytes(good_body, kJoinIntentLabel, agent);

  // This body is signed correctly by the agent below, so that only the fingerprint can be at
  // fault.
  JoinIntentBody wrong_fingerprint = good;
  wrong_fingerprint.AgentFingerprint = *JoinFingerprint(other.public_key);

  // Key 19 (the product release) written although empty: 0x13 0x40 appended to the map, whose
  // pair count goes from 18 to 19.
  base::Bytes with_empty_release = good_body;
  // The sample leaves the release empty, and kOmitEmpty then drops key 19, which gives 18 pairs. A
  // CBOR map with fewer than 24 pairs keeps the count in its first byte: 0xA0 + 18 = 0xB2, so
  // raising the count is a change of that byte alone.
  ASSERT_EQ(with_empty_release[0], 0xB2);
  with_empty_release[0] = 0xB3;
  with_empty_release.push_back(0x13);
  with_empty_release.push_back(0x40);

  // Changes one byte inside a value of fixed length. The CBOR stays exact and the nonce keeps its
  // 32 bytes, so nothing but the signature can catch the change.
  base::Bytes flipped_nonce = good_body;
  const base::Bytes nonce(32, 0x22);
  auto at = std::search(flipped_nonce.begin(), flipped_nonce.end(), nonce.begin(), nonce.end());
  // Must hold before the write below, which would otherwise go through the end iterator.
  ASSERT_NE(at, flipped_nonce.end());
  *at ^= 0x01;

  // A `want` that ends in ": " is compared as a prefix only, any other in full.
  struct Case {
    const char* name;
    base::Bytes envelope;
    std::string want;
  } cases[] = {
      {"not CBOR", base::Bytes{0xFF}, "join intent envelope rejected"},
      {"empty input", base::Bytes{}, "join intent envelope rejected"},
      {"empty body", testing::EnvelopeBytes(base::Bytes{}, base::Bytes(64, 1)),
       "join intent envelope rejected"},
      {"body of 8065 bytes", testing::EnvelopeBytes(base::Bytes(8065, 0), base::Bytes(64, 1)),
       "join intent envelope rejected"},
      {"signature of 63 bytes",
       testing::EnvelopeBytes(good_body, base::ByteSpan(good_envelope).last(64).first(63)),
       "join intent envelope rejected"},
      {"trailing byte after the envelope",
       [&] {
         // The envelope is complete and correctly signed; the extra byte alone must make it fail.
         base::Bytes b = good_envelope;
         b.push_back(0);
         return b;
       }(),
       "join intent envelope rejected"},
      {"empty release written",
       testing::SignedEnvelopeBytes(with_empty_release, kJoinIntentLabel, agent),
       "non-canonical deterministic CBOR encoding"},
      {"body not a map", testing::SignedEnvelopeBytes(base::Bytes{0x01}, kJoinIntentLabel, agent),
       "deterministic CBOR rejected: "},
      {"fingerprint of another key", testing::SignBody(wrong_fingerprint, kJoinIntentLabel, agent),
       "join intent signature or body rejected"},
      {"one byte of the body changed",
       testing::EnvelopeBytes(flipped_nonce, base::ByteSpan(good_envelope).last(64)),
       "join intent signature or body rejected"},
      {"signed under the offer label",
       testing::SignedEnvelopeBytes(good_body, "TW link_join_v1 join_offer", agent),
       "join intent signature or body rejected"},
      {"signed by another key", testing::SignedEnvelopeBytes(good_body, kJoinIntentLabel, other),
       "join intent signature or body rejected"},
  };
  for (const Case& c : cases) {
    auto decoded = DecodeJoinIntent(c.envelope);
    ASSERT_FALSE(decoded) << c.name;
    // The codec's own wording after "rejected: " is not this component's to fix.
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(decoded.error().Message().starts_with(c.want)) << c.name;
    } else {
      EXPECT_EQ(decoded.error().Message(), c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace cspjoin
