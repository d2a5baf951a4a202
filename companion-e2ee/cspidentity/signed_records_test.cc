#include <gtest/gtest.h>

#include <string>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspidentity/service_records.h"
#include "companion-e2ee/cspidentity/signed_claim.h"
#include "companion-e2ee/cspidentity/signed_lookup.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspidentity {
namespace {

struct Identity {
  primitives::Ed25519KeyPair keys;
  Binding binding;
};

Identity MakeIdentity(uint8_t seed_byte, std::string realm, uint32_t public_id) {
  auto keys = primitives::Ed25519KeyPairFromSeed(base::Bytes(32, seed_byte));
  EXPECT_TRUE(keys);
  auto binding = NewBinding(Realm(realm), "agent", PublicID(public_id), "Agent", keys->public_key,
                            1, std::chrono::system_clock::time_point());
  EXPECT_TRUE(binding);
  return Identity{*keys, *binding};
}

Challenge SampleChallenge() {
  return Challenge{"TW registry challenge v1", Realm("tarnwick.test"), "claim",
                   PublicID(731004256),        base::Bytes(24, 0x5A),  1700000060000};
}

base::Bytes Label(std::string_view label) {
  base::Bytes out(label.begin(), label.end());
  out.push_back(0);
  return out;
}

TEST(SignClaimTest, SignsTheClaimWithItsSignatureAbsent) {
  Identity me = MakeIdentity(1, "tarnwick.test", 731004256);
  auto claim = SignClaim(me.keys.secret_key, SampleChallenge(), me.binding, PublicID(0));
  ASSERT_TRUE(claim) << claim.error().Message();
  EXPECT_EQ(claim->Challenge.Nonce, SampleChallenge().Nonce);
  ASSERT_EQ(claim->Signature.size(), 64u);

  auto message = claimMessage(*claim);
  ASSERT_TRUE(message);
  const base::Bytes label = Label("TW public identity ownership proof v1");
  ASSERT_EQ(label.size(), 38u);
  ASSERT_TRUE(std::equal(label.begin(), label.end(), message->begin()));
  EXPECT_TRUE(primitives::Ed25519Verify(me.keys.public_key, *message, claim->Signature));

  // Map of 4 pairs whose last value is null; the finished claim differs only there.
  const base::Bytes finished = *cspwire::MarshalExact(*claim);
  const base::ByteSpan unsigned_part = base::ByteSpan(*message).subspan(38);
  EXPECT_EQ(unsigned_part[0], 0xA4);
  EXPECT_EQ(unsigned_part.back(), 0xF6);
  ASSERT_EQ(finished.size(), unsigned_part.size() - 1 + 2 + 64);
  EXPECT_TRUE(std::equal(unsigned_part.begin(), unsigned_part.end() - 1, finished.begin()));

  // The verifier's view: a changed previous ID no longer matches the signature.
  SignedClaim altered = *claim;
  altered.PreviousID = PublicID(123456789);
  EXPECT_FALSE(
      primitives::Ed25519Verify(me.keys.public_key, *claimMessage(altered), claim->Signature));
}

TEST(SignClaimTest, RefusesAKeyThatIsNotThe64ByteForm) {
  Identity me = MakeIdentity(1, "tarnwick.test", 731004256);
  EXPECT_FALSE(SignClaim(base::ByteSpan(me.keys.secret_key).first(32), SampleChallenge(),
                         me.binding, PublicID(0)));
}

TEST(SignLookupTest, SignsUnderTheLookupLabel) {
  Identity me = MakeIdentity(1, "tarnwick.test", 731004256);
  Identity them = MakeIdentity(2, "tarnwick.test", 482913705);
  auto lookup = SignLookup(me.keys.secret_key, SampleChallenge(), me.binding, them.binding);
  ASSERT_TRUE(lookup) << lookup.error().Message();
  EXPECT_TRUE(lookup->Target.Equal(them.binding));
  auto message = lookupMessage(*lookup);
  ASSERT_TRUE(message);
  const base::Bytes label = Label("TW public identity authenticated lookup v1");
  ASSERT_EQ(label.size(), 43u);
  EXPECT_TRUE(std::equal(label.begin(), label.end(), message->begin()));
  EXPECT_EQ(message->back(), 0xF6);
  EXPECT_TRUE(primitives::Ed25519Verify(me.keys.public_key, *message, lookup->Signature));
  // A claim's label does not verify a lookup.
  base::Bytes as_claim = Label("TW public identity ownership proof v1");
  as_claim.insert(as_claim.end(), message->begin() + 43, message->end());
  EXPECT_FALSE(primitives::Ed25519Verify(me.keys.public_key, as_claim, lookup->Signature));
}

TEST(SignLookupTest, RejectionTable) {
  Identity me = MakeIdentity(1, "tarnwick.test", 731004256);
  Identity them = MakeIdentity(2, "tarnwick.test", 482913705);
  Identity elsewhere = MakeIdentity(3, "tarnwick.other", 482913705);
  Binding invalid = them.binding;
  invalid.Generation = 0;
  struct Case {
    const char* name;
    base::ByteSpan key;
    Binding requester;
    Binding target;
  } cases[] = {
      {"key of the target", them.keys.secret_key, me.binding, them.binding},
      {"different realms", me.keys.secret_key, me.binding, elsewhere.binding},
      {"invalid target", me.keys.secret_key, me.binding, invalid},
      {"invalid requester", me.keys.secret_key, invalid, them.binding},
      {"seed only", base::ByteSpan(me.keys.secret_key).first(32), me.binding, them.binding},
  };
  for (const Case& c : cases) {
    auto lookup = SignLookup(c.key, SampleChallenge(), c.requester, c.target);
    ASSERT_FALSE(lookup) << c.name;
    EXPECT_EQ(lookup.error().Message(), "public identity lookup signing rejected") << c.name;
  }
}

TEST(ServiceRecordsTest, AbsentPartsAreLeftOut) {
  Identity me = MakeIdentity(1, "tarnwick.test", 731004256);
  ServiceRequest request{"TW public identity service v1", 1,       "claim",
                         Realm("tarnwick.test"),          "claim", PublicID(731004256)};
  auto bare = cspwire::MarshalExact(request);
  ASSERT_TRUE(bare);
  EXPECT_EQ((*bare)[0], 0xA6);
  request.Claim = *SignClaim(me.keys.secret_key, SampleChallenge(), me.binding, PublicID(0));
  request.JoinLookup = base::Bytes{1, 2, 3};
  auto full = cspwire::MarshalExact(request);
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)[0], 0xA8);
  ServiceRequest back;
  ASSERT_TRUE(cspwire::UnmarshalExact(*full, back));
  ASSERT_TRUE(back.Claim.has_value());
  EXPECT_TRUE(back.Claim->Binding.Equal(me.binding));
  EXPECT_FALSE(back.Lookup.has_value());

  ServiceResponse response{"TW public identity service v1", 1, "ok"};
  response.Binding = me.binding;
  ServiceResponse response_back;
  ASSERT_TRUE(cspwire::UnmarshalExact(*cspwire::MarshalExact(response), response_back));
  EXPECT_FALSE(response_back.Challenge.has_value());
  EXPECT_TRUE(response_back.Binding->Equal(me.binding));

  PersistedTombstone tombstone{Realm("tarnwick.test"), PublicID(731004256), me.binding.Fingerprint,
                               1700000000000};
  PersistedTombstone tombstone_back;
  ASSERT_TRUE(cspwire::UnmarshalExact(*cspwire::MarshalExact(tombstone), tombstone_back));
  EXPECT_EQ(tombstone_back.PreviousFingerprint, me.binding.Fingerprint);
}

}  // namespace
}  // namespace cspidentity
