/*
 * Pins down how release claims are encoded, validated and verified, using bodies signed by test
 * keys. Results are compared by error text, because the text shows which step refused the input.
 * The table tests start from a valid claim and change one part, so a case that fails at another
 * step points to a changed order of checks. Later tests cover the product and digest binding and
 * the search over several keys.
 */
#include "companion-e2ee/cspproductrelease/verify.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspproductrelease/errors.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspproductrelease {
namespace {

using testing::NewBody;
using testing::ReleaseKey;
using testing::SignBody;
using testing::SignBodyBytes;

base::Bytes Hex(std::string_view text) { return *base::HexDecode(text); }

// The first key of RFC 8032 section 7.1.
const ReleaseKey& RfcKey() {
  // Built once and shared; the tests hold references to it, which stay valid because the object is
  // static.
  static const ReleaseKey key =
      ReleaseKey::FromSeed(Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  return key;
}

base::Bytes Digest(uint8_t fill) { return base::Bytes(32, fill); }

// Folds success and failure into one string, so table cases can expect "ok" or an exact message.
std::string ErrorText(const base::Result<Verified>& result) {
  return result ? std::string("ok") : result.error().Message();
}

TEST(SigningKeyIDTest, HashesTheLabelledKey) {
  // Computed independently with Python's hashlib.
  auto id = SigningKeyID(RfcKey().public_key);
  ASSERT_TRUE(id);
  EXPECT_EQ(base::HexEncode(*id),
            "b86586dd52c8f2990301d7e5f07eca2809b188700d7be75034614be08d926f9d");
  // A key one byte short of 32 is refused before anything is hashed.
  EXPECT_EQ(SigningKeyID(base::Bytes(31, 1)).error().Message(),
            "product release signing key rejected");
}

TEST(BodyTest, EncodesAsTheMakerDoes) {
  // The same body encoded by cbor2 (canonical): keys 1 to 8, requirements as two-key maps.
  Body body = NewBody("tw-link", 7,
                      Hex("000102030405060708090a0b0c0d0e0f"
                          "101112131415161718191a1b1c1d1e1f"),
                      RfcKey(), {{"tw-companion", 3}, {"tw-relay", 2}});
  body.ManagedBy = "tw-desktop";
  auto encoded = cspwire::MarshalExact(body);
  ASSERT_TRUE(encoded);
  // The first byte, a8, opens a map of eight pairs, and 82 opens the list of two requirements. The
  // 32 bytes under key 7 are the identifier that the test above expects for this key. Any change
  // here means claims signed over the old encoding no longer match.
  EXPECT_EQ(base::HexEncode(*encoded),
            "a801781b54572070726f647563742072656c6561736520636c61696d2076310201036774772d6c696e"
            "6b0407055820000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f0682a2"
            "016c74772d636f6d70616e696f6e0203a2016874772d72656c61790202075820b86586dd52c8f29903"
            "01d7e5f07eca2809b188700d7be75034614be08d926f9d086a74772d6465736b746f70");

  // An empty ManagedBy is left out, so the map has seven pairs; written out as "" it is refused.
  body.ManagedBy.clear();
  auto without = cspwire::MarshalExact(body);
  ASSERT_TRUE(without);
  EXPECT_EQ((*without)[0], 0xa7);
  base::Bytes with_empty = *without;
  // Raises the map header from seven pairs to eight and appends key 8 with an empty text (08 60).
  // The bytes are signed as given, because encoding a Body would drop the empty field again. The
  // signature is therefore good, and only the exact decoding of the body can refuse it.
  with_empty[0] = 0xa8;
  with_empty.insert(with_empty.end(), {0x08, 0x60});
  EXPECT_EQ(ErrorText(Verify(SignBodyBytes(with_empty, RfcKey()), RfcKey().public_key)),
            "product release body rejected");
}

TEST(VerifyTest, VerifiesAndCopies) {
  Body body = NewBody("tw-companion", 42, Digest(9), RfcKey(), {{"tw-link", 5}});
  body.ManagedBy = "tw-desktop";
  base::Bytes envelope = SignBody(body, RfcKey());
  auto verified = Verify(envelope, RfcKey().public_key);
  ASSERT_TRUE(verified) << verified.error().Message();
  envelope[envelope.size() - 1] ^= 1;  // the claim keeps its own copy
  EXPECT_EQ(verified->Product(), "tw-companion");
  EXPECT_EQ(verified->Release(), 42u);
  EXPECT_EQ(verified->ManagedBy(), "tw-desktop");
  EXPECT_EQ(base::ToBytes(verified->ArtifactManifestSHA256()), Digest(9));
  // Signing the body again gives the same bytes because Ed25519 signatures are deterministic. The
  // comparison also shows that the flipped byte above did not reach the claim.
  EXPECT_EQ(verified->EnvelopeBytes(), SignBody(body, RfcKey()));
  EXPECT_EQ(verified->MinimumFor("tw-link"), 5u);
  // A product the claim does not name gives no value, which differs from a minimum of 0.
  EXPECT_EQ(verified->MinimumFor("tw-relay"), std::nullopt);
  EXPECT_TRUE(Verified().EnvelopeBytes().empty());
}

// Each case changes one thing about a valid claim and names the step that must refuse it.
TEST(VerifyTest, FirstFailingStepDecides) {
  const ReleaseKey& key = RfcKey();
  const ReleaseKey other = ReleaseKey::FromByte(7);
  // Applies the change before signing, so the signature and key identifier stay good and a refusal
  // can come only from the body rules.
  auto signed_with = [&](std::function<void(Body&)> change) {
    Body body = NewBody("tw-link", 3, Digest(1), key);
    change(body);
    return SignBody(body, key);
  };
  // Makes a change for `signed_with` that replaces the whole requirement list. The vector is
  // captured by value because the returned function outlives this call's argument.
  auto reqs = [](std::vector<Requirement> r) {
    return [r](Body& b) { b.RequiresMinimum = cspwire::List<Requirement>(r); };
  };
  base::Bytes good = signed_with([](Body&) {});
  base::Bytes bad_signature = good;
  // Flips one bit and leaves every length alone, so the envelope still decodes and the body and
  // key identifier still pass. Only the signature check is left to fail.
  bad_signature[bad_signature.size() - 3] ^= 0x40;
  base::Bytes long_signature = SignBody(NewBody("tw-link", 3, Digest(1), key), key);

  // The cases follow the order of the checks: envelope, body, key identifier, signature. Body
  // failures share one text here, since Verify replaces the validator's own error. Releases are
  // tested at both ends of the range: 0 and 2^63 are refused, while 2^63-1 is accepted.
  struct Case {
    const char* name;
    base::Bytes envelope;
    base::Bytes public_key;
    const char* want;
  } cases[] = {
      {"valid", good, key.public_key, "ok"},
      {"empty", {}, key.public_key, "product release envelope rejected"},
      {"4225 bytes", base::Bytes(4225, 0xa2), key.public_key, "product release envelope rejected"},
      {"4224 bytes of junk", base::Bytes(4224, 0xa2), key.public_key,
       "product release envelope rejected"},
      {"short key", good, base::Bytes(31, 1), "product release envelope rejected"},
      {"not exact",
       [&] {
         // One trailing byte after a complete envelope is enough for a refusal, as the decoder
         // must consume the input exactly.
         auto e = good;
         e.push_back(0);
         return e;
       }(),
       key.public_key, "product release envelope rejected"},
      {"empty body", SignBodyBytes({}, key), key.public_key, "product release envelope rejected"},
      {"body not a claim", SignBodyBytes(base::Bytes{0xa0}, key), key.public_key,
       "product release body rejected"},
      {"domain", signed_with([](Body& b) { b.Domain = "TW product release claim v2"; }),
       key.public_key, "product release body rejected"},
      {"version", signed_with([](Body& b) { b.Version = 2; }), key.public_key,
       "product release body rejected"},
      {"unknown product", signed_with([](Body& b) { b.Product = "tw-server"; }), key.public_key,
       "product release body rejected"},
      {"release 0", signed_with([](Body& b) { b.Release = 0; }), key.public_key,
       "product release body rejected"},
      {"release 2^63", signed_with([](Body& b) { b.Release = uint64_t{1} << 63; }), key.public_key,
       "product release body rejected"},
      {"release 2^63-1", signed_with([](Body& b) { b.Release = (uint64_t{1} << 63) - 1; }),
       key.public_key, "ok"},
      {"digest 31 bytes",
       signed_with([](Body& b) { b.ArtifactManifestSHA256 = base::Bytes(31, 1); }), key.public_key,
       "product release body rejected"},
      {"managed by desktop", signed_with([](Body& b) { b.ManagedBy = "tw-desktop"; }),
       key.public_key, "ok"},
      {"managed by other", signed_with([](Body& b) { b.ManagedBy = "tw-mobile"; }), key.public_key,
       "product release body rejected"},
      {"ascending", signed_with([](Body& b) {
         // The product changes too, because a claim for tw-link may not list tw-link among its own
         // requirements.
         b.Product = "tw-companion";
         b.RequiresMinimum = {{"tw-link", 1}, {"tw-relay", 1}};
       }),
       key.public_key, "ok"},
      {"descending", signed_with(reqs({{"tw-relay", 1}, {"tw-companion", 1}})), key.public_key,
       "product release body rejected"},
      {"own product", signed_with(reqs({{"tw-link", 1}, {"tw-relay", 1}})), key.public_key,
       "product release body rejected"},
      {"nine requirements", signed_with(reqs(std::vector<Requirement>(9, {"tw-relay", 1}))),
       key.public_key, "product release body rejected"},
      {"key of another signer", good, other.public_key, "product release signing key rejected"},
      {"signature", bad_signature, key.public_key, "product release signature rejected"},
  };
  for (const Case& c : cases) {
    // The case name is printed on a mismatch, since many cases expect the same text.
    EXPECT_EQ(ErrorText(Verify(c.envelope, c.public_key)), c.want) << c.name;
  }
}

TEST(VerifyTest, KeyIdentifierIsCheckedBeforeTheSignature) {
  // The claim names `key` but `other` signed it: under `other` the signature is good, yet the
  // identifier refuses it first; under `key` only the signature can fail.
  const ReleaseKey& key = RfcKey();
  const ReleaseKey other = ReleaseKey::FromByte(7);
  // The body carries the identifier of `key`, while the signature is made by `other`.
  base::Bytes names_key_signed_by_other = SignBody(NewBody("tw-link", 3, Digest(1), key), other);
  EXPECT_EQ(ErrorText(Verify(names_key_signed_by_other, key.public_key)),
            "product release signature rejected");
  EXPECT_EQ(ErrorText(Verify(names_key_signed_by_other, other.public_key)),
            "product release signing key rejected");
}

// Calls the validator directly, because Verify would hide the difference between a broken
// requirement and a broken body behind a single error.
TEST(ValidateBodyTest, RequirementRulesHaveTheirOwnText) {
  // Requirements must name known products other than the claim's own, in strictly ascending order,
  // with minimums from 1 to 2^63-1. In the first case tw-desktop after tw-relay breaks the order;
  // the second holds the same four products sorted and passes. Repeating tw-relay fails even with
  // a higher minimum, as equal names do not ascend. Nine entries fail the count rule first, hence
  // the body's text.
  struct Case {
    std::vector<Requirement> requirements;
    const char* want;
  } cases[] = {
      {{{"tw-companion", 1}, {"tw-mobile", 2}, {"tw-relay", 3}, {"tw-desktop", 4}},
       "product release requirements rejected"},
      {{{"tw-companion", 1}, {"tw-desktop", 2}, {"tw-mobile", 3}, {"tw-relay", 4}}, "ok"},
      {{{"tw-relay", 1}, {"tw-companion", 1}}, "product release requirements rejected"},
      {{{"tw-relay", 1}, {"tw-relay", 2}}, "product release requirements rejected"},
      {{{"tw-link", 1}}, "product release requirements rejected"},
      {{{"tw-server", 1}}, "product release requirements rejected"},
      {{{"tw-relay", 0}}, "product release requirements rejected"},
      {{{"tw-relay", uint64_t{1} << 63}}, "product release requirements rejected"},
      // Eight entries pass the count rule, but with four partners they cannot all ascend.
      {std::vector<Requirement>(8, {"tw-relay", 1}), "product release requirements rejected"},
      {std::vector<Requirement>(9, {"tw-relay", 1}), "product release body rejected"},
  };
  for (const Case& c : cases) {
    Body body = NewBody("tw-link", 1, Digest(1), RfcKey(), c.requirements);
    auto status = validateBody(body);
    EXPECT_EQ(status ? std::string("ok") : status.error().Message(), c.want)
        << c.requirements.size() << " requirements";
  }
  // An absent list means no requirements.
  Body body = NewBody("tw-link", 1, Digest(1), RfcKey());
  // Null is the absent list, as opposed to a present list with no entries. It must pass both the
  // validator and a full round trip through signing and verification.
  body.RequiresMinimum = cspwire::List<Requirement>::Null();
  EXPECT_TRUE(validateBody(body));
  EXPECT_TRUE(Verify(SignBody(body, RfcKey()), RfcKey().public_key));
}

TEST(VerifyArtifactTest, BindsProductAndDigest) {
  base::Bytes envelope = SignBody(NewBody("tw-link", 3, Digest(1), RfcKey()), RfcKey());
  EXPECT_TRUE(VerifyArtifact(envelope, RfcKey().public_key, "tw-link", Digest(1)));
  // Each pair spoils one part of the binding: the product, the digest's value, then the digest's
  // length.
  for (auto [product, digest] : {std::pair{"tw-relay", Digest(1)}, std::pair{"tw-link", Digest(2)},
                                 std::pair{"tw-link", base::Bytes(31, 1)}}) {
    EXPECT_EQ(ErrorText(VerifyArtifact(envelope, RfcKey().public_key, product, digest)),
              "product release artifact binding rejected");
  }
  // A failure of the claim itself takes the binding's text.
  EXPECT_EQ(
      ErrorText(VerifyArtifact(envelope, ReleaseKey::FromByte(3).public_key, "tw-link", Digest(1))),
      "product release artifact binding rejected");
}

TEST(VerifyArtifactWithKeysTest, ExactlyOneKeyMustVerify) {
  const ReleaseKey a = ReleaseKey::FromByte(1), b = ReleaseKey::FromByte(2);
  base::Bytes envelope = SignBody(NewBody("tw-link", 3, Digest(1), b), b);
  // Only the second key signed the claim. The five-byte entry is malformed, yet it counts as one
  // more key that does not match and does not spoil the search.
  std::vector<base::Bytes> one = {a.public_key, b.public_key, base::Bytes(5, 0)};
  auto verified = VerifyArtifactWithKeys(envelope, one, "tw-link", Digest(1));
  ASSERT_TRUE(verified);
  EXPECT_EQ(verified->Release(), 3u);
  // The signer appears twice, giving two successes where exactly one is required. Stopping at the
  // first match would wrongly accept this list.
  std::vector<base::Bytes> twice = {b.public_key, a.public_key, b.public_key};
  std::vector<base::Bytes> none = {a.public_key};
  // Two matches, no match and an empty list all end in the same error, so a caller cannot tell
  // them apart by text.
  for (const auto& keys : {twice, none, std::vector<base::Bytes>{}}) {
    EXPECT_EQ(ErrorText(VerifyArtifactWithKeys(envelope, keys, "tw-link", Digest(1))),
              "product release manufacturer key rejected");
  }
}

}  // namespace
}  // namespace cspproductrelease
