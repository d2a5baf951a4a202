/*
 * Checks the state decoder, the validator and the lookups on records built here by hand. Most
 * tests take a fresh one-realm state, change it and compare the exact error text, so a state
 * refused for another reason than the one intended fails the test. Contents failures share one
 * outer message, and their own reason is read from the error's cause. The helpers produce records
 * that pass by themselves, which leaves each table row to add its own flaw or to show a limit just
 * met.
 */
#include "companion-e2ee/cspregistryv2/server/state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

using testing::Filled;
using testing::kAudience;
using testing::kNowMS;
using testing::kRealm;

// The result is dereferenced unchecked, since one realm at a fixed time is expected to build.
// Every table case starts from this state.
State Fresh() { return *NewState({std::string(kRealm)}, kNowMS); }

std::string Text(const base::Status& status) {
  return status ? "ok" : status.error().Message();
}

std::string Text(const base::Result<State>& result) {
  return result ? "ok" : result.error().Message();
}

// The reason a contents failure carries, for the table below.
std::string Inner(const base::Status& status) {
  if (status) return "ok";
  // Validate may wrap the specific reason in a general one. Where there is no cause, the outer
  // message is all there is to compare.
  const base::Error* cause = status.error().Cause();
  return cause ? cause->Message() : status.error().Message();
}

// The nonce carries the public ID in bytes 0 to 3, high byte first, and `nonce` in byte 31. ID
// 123456789 gives 07 5B CD 15 at the front. Records made by rising ID and then rising `nonce`
// therefore have distinct, rising nonces, which the large lists below and the lookup test build
// on.
ChallengeRecord Challenge(uint32_t public_id, uint8_t nonce, bool available = true) {
  IdentityChallenge c;
  c.Domain = std::string(kIdentityChallengeDomain);
  c.Audience = std::string(kAudience);
  c.Realm = cspidentity::Realm(std::string(kRealm));
  c.Action = std::string(kActionRegister);
  c.PublicID = cspidentity::PublicID(public_id);
  c.Nonce = Filled(32, 0);
  c.Nonce.Mutable()[0] = static_cast<uint8_t>(public_id >> 24);
  c.Nonce.Mutable()[1] = static_cast<uint8_t>(public_id >> 16);
  c.Nonce.Mutable()[2] = static_cast<uint8_t>(public_id >> 8);
  c.Nonce.Mutable()[3] = static_cast<uint8_t>(public_id);
  c.Nonce.Mutable()[31] = nonce;
  c.ExpiresAtMS = kNowMS + 1000;
  auto [record, status] = NewChallengeRecord(c);
  // Only the state word changes after the record is built, so a consumed record differs from an
  // available one in nothing else.
  if (!available) record.State = std::string(kChallengeConsumed);
  return record;
}

// Leaves ArtifactUpdateSHA256 unset, so this trust alone is refused as incomplete. A case
// completes it with that digest or with a Relay endpoint in the state. The key ID is derived from
// the audience and the given key, so changing either without deriving it again breaks the match.
RelayTrustState Trust(base::ByteSpan public_key) {
  RelayTrustState t;
  t.Domain = std::string(kRelayTrustDomain);
  t.Audience = std::string(kAudience);
  t.ArtifactRootEpoch = 1;
  t.ArtifactRootKeyID = Filled(32, 1);
  t.ServiceManifestRevision = 1;
  t.ServiceManifestSHA256 = Filled(32, 2);
  t.RegistryBundleRevision = 1;
  t.RegistryBundleSHA256 = Filled(32, 3);
  t.PreferredRegistryPublicKey = cspwire::ByteString(public_key);
  t.PreferredRegistryKeyID = *cspregistrytrust::RegistrySigningKeyID(kAudience, public_key);
  return t;
}

TEST(StateTest, NewStateSortsRealmsAndRefusesDuplicates) {
  auto state = NewState({"zeta.test", "alpha.test"}, 5);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->AcceptRealms.items(), (std::vector<std::string>{"alpha.test", "zeta.test"}));
  EXPECT_EQ(state->Generation, 1u);
  EXPECT_EQ(Text(NewState({"a.test", "a.test"}, 5)),
            "Registry v2 state contents rejected");
  auto bytes = EncodeState(*state);
  ASSERT_TRUE(bytes);
  auto decoded = DecodeState(*bytes);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*EncodeState(*decoded), *bytes);
}

TEST(StateTest, FramingBoundsAndCanonicalForm) {
  // An input of exactly the maximum size passes the framing check and fails later, in decoding.
  // One byte more, or no bytes at all, stops at framing, and the two messages tell these stages
  // apart.
  base::Bytes exact(kMaxStateSize, 0xA0);
  EXPECT_EQ(Text(DecodeState(exact)), "Registry v2 state rejected");
  exact.push_back(0);
  EXPECT_EQ(Text(DecodeState(exact)), "Registry v2 state framing rejected");
  EXPECT_EQ(Text(DecodeState({})), "Registry v2 state framing rejected");

  // Keys 1 and 2 swapped: decodes, but is not the canonical form. After the map head come key 1
  // with its 36-byte text (two head bytes) and key 2 with its one-byte value.
  base::Bytes bytes = *EncodeState(Fresh());
  // Byte 0 is the map head, byte 1 the key, bytes 2 and 3 the text head and bytes 4 to 39 the
  // text. Key 2 thus stands at 40 and its value at 41. These checks stop the test if the layout
  // moves, before the splice cuts in the wrong place.
  ASSERT_EQ(bytes[1], 0x01);
  ASSERT_EQ(bytes[40], 0x02);
  // Three bytes here, 39 from the first key's entry and the rest from byte 42 on add up to the
  // original size, so only the order of the entries differs.
  base::Bytes swapped{bytes[0], 0x02, 0x02};
  swapped.insert(swapped.end(), bytes.begin() + 1, bytes.begin() + 40);
  swapped.insert(swapped.end(), bytes.begin() + 42, bytes.end());
  ASSERT_EQ(swapped.size(), bytes.size());
  auto decoded = DecodeState(swapped);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Message(), "Registry v2 state rejected");
}

// An empty `inner` means that the cause is not compared. The flaw in a refused case should be its
// only one, or an earlier check may answer with a different message.
TEST(StateTest, ValidationTable) {
  const base::Bytes key(32, 0x33);
  struct Case {
    const char* name;
    std::function<void(State&)> change;
    const char* error;  // of Validate
    const char* inner;  // the collapsed reason, where there is one
  };
  const std::vector<Case> cases = {
      {"fresh", [](State&) {}, "ok", "ok"},
      {"generation 0", [](State& s) { s.Generation = 0; }, "Registry v2 state header or quota rejected", ""},
      {"33 realms",
       [](State& s) {
         std::vector<std::string> realms;
         // Numbers from 100 to 132 all have three digits, so the names are distinct and already in
         // string order, leaving their count as the flaw.
         for (int i = 0; i < 33; ++i) realms.push_back("r" + std::to_string(100 + i) + ".test");
         s.AcceptRealms = cspwire::List<std::string>(realms);
       },
       "Registry v2 state header or quota rejected", ""},
      {"two equal challenges",
       [](State& s) { s.Challenges = cspwire::List<ChallengeRecord>({Challenge(123456789, 1), Challenge(123456789, 1)}); },
       "Registry v2 state contents rejected", "Registry v2 challenge records rejected"},
      {"eight available and consumed ones",
       [](State& s) {
         std::vector<ChallengeRecord> list;
         // Records 0 to 7 are available and 8 to 11 consumed. Twelve for one identity pass because
         // consumed ones do not count towards its quota of eight.
         for (uint8_t i = 0; i < 12; ++i) list.push_back(Challenge(123456789, i, i < 8));
         s.Challenges = cspwire::List<ChallengeRecord>(list);
       },
       "ok", "ok"},
      {"nine available for one identity",
       [](State& s) {
         std::vector<ChallengeRecord> list;
         for (uint8_t i = 0; i < 9; ++i) list.push_back(Challenge(123456789, i));
         s.Challenges = cspwire::List<ChallengeRecord>(list);
       },
       "Registry v2 state contents rejected", "Registry v2 per-binding challenge quota rejected"},
      {"4096 available",
       [](State& s) {
         std::vector<ChallengeRecord> list;
         // Dividing by 8 gives each public ID eight challenges, its full quota, so 4096 records
         // spread over 512 IDs, 100000000 to 100000511.
         for (uint32_t i = 0; i < 4096; ++i) list.push_back(Challenge(100000000 + i / 8, i % 8));
         s.Challenges = cspwire::List<ChallengeRecord>(list);
       },
       "ok", "ok"},
      {"4097 available",
       [](State& s) {
         std::vector<ChallengeRecord> list;
         // The last record, i = 4096, is the first for ID 100000512. No identity exceeds its own
         // quota, and only the total is one too high.
         for (uint32_t i = 0; i < 4097; ++i) list.push_back(Challenge(100000000 + i / 8, i % 8));
         s.Challenges = cspwire::List<ChallengeRecord>(list);
       },
       "Registry v2 state contents rejected", "Registry v2 available challenge quota rejected"},
      {"admission retired 119999 ms after expiry",
       [](State& s) {
         // Retirement is one millisecond short of the 120000 after kNowMS that the next case is
         // accepted with.
         RelayAdmissionRecord a{std::string(kRelayAdmissionDomain), "initial", Filled(32, 9),
                                kNowMS, kNowMS - 5, kNowMS + 119999};
         s.RelayAdmissions = cspwire::List<RelayAdmissionRecord>({a});
       },
       "Registry v2 state contents rejected", "Registry v2 Relay admissions rejected"},
      {"admission retired 120000 ms after expiry",
       [](State& s) {
         RelayAdmissionRecord a{std::string(kRelayAdmissionDomain), "initial", Filled(32, 9),
                                kNowMS, kNowMS - 5, kNowMS + 120000};
         s.RelayAdmissions = cspwire::List<RelayAdmissionRecord>({a});
       },
       "ok", "ok"},
      {"trust with a Relay endpoint",
       [&](State& s) {
         s.RelayTrust = Trust(key);
         s.RelayEndpointIDs = cspwire::List<cspwire::ByteString>({Filled(32, 5)});
       },
       "ok", "ok"},
      {"trust without Relay endpoints or artifact update",
       [&](State& s) { s.RelayTrust = Trust(key); },
       "Registry v2 incomplete service authority rejected", ""},
      {"trust with a wrong key ID",
       [&](State& s) {
         s.RelayTrust = Trust(key);
         s.RelayTrust.PreferredRegistryKeyID = Filled(32, 8);
         // With an endpoint present the trust is complete, so the refusal comes from the key ID.
         s.RelayEndpointIDs = cspwire::List<cspwire::ByteString>({Filled(32, 5)});
       },
       "Registry v2 Relay trust state rejected", ""},
      {"five Registry endpoints",
       [&](State& s) {
         s.RelayTrust = Trust(key);
         // The digest completes the trust without Relay endpoints. The five IDs are distinct and
         // rising, so their number is what gets refused.
         s.RelayTrust.ArtifactUpdateSHA256 = Filled(32, 6);
         std::vector<cspwire::ByteString> ids;
         for (uint8_t i = 1; i <= 5; ++i) ids.push_back(Filled(32, i));
         s.RegistryEndpointIDs = cspwire::List<cspwire::ByteString>(ids);
       },
       "Registry v2 Relay trust state rejected", ""},
      {"two equal Registry endpoints",
       [&](State& s) {
         s.RelayTrust = Trust(key);
         s.RelayTrust.ArtifactUpdateSHA256 = Filled(32, 6);
         s.RegistryEndpointIDs =
             cspwire::List<cspwire::ByteString>({Filled(32, 1), Filled(32, 1)});
       },
       "Registry v2 Relay trust state rejected", ""},
      {"post-Join trust with Registry endpoints",
       [&](State& s) {
         s.RelayTrust = Trust(key);
         s.RelayTrust.ArtifactUpdateSHA256 = Filled(32, 6);
         s.RegistryEndpointIDs = cspwire::List<cspwire::ByteString>({Filled(32, 1)});
       },
       "ok", "ok"},
      {"unconfigured trust with a Registry endpoint",
       [](State& s) { s.RegistryEndpointIDs = cspwire::List<cspwire::ByteString>({Filled(32, 1)}); },
       "Registry v2 partial Relay trust state rejected", ""},
  };
  for (const Case& c : cases) {
    State state = Fresh();
    c.change(state);
    const base::Status status = state.Validate();
    EXPECT_EQ(Text(status), c.error) << c.name;
    if (std::string(c.inner).size() > 0) EXPECT_EQ(Inner(status), c.inner) << c.name;
    if (status) {
      // Whatever Validate accepts must also encode and decode again, so the accepted limits hold
      // for stored states too.
      auto round = DecodeState(*EncodeState(state));
      EXPECT_TRUE(round) << c.name;
    }
  }
}

TEST(StateTest, CollectRetiredKeepsWhatRetiresNow) {
  State state = Fresh();
  ChallengeRecord early = Challenge(123456789, 1);
  ChallengeRecord late = Challenge(123456789, 2);
  // Expiry and retirement move together, which keeps the distance between them as
  // NewChallengeRecord set it.
  late.ExpiresAtMS += 10;
  late.RetireAfterMS += 10;
  state.Challenges = cspwire::List<ChallengeRecord>({early, late});
  // Collection changes the state in place, so the call with time 0 works on a copy.
  State untouched = state;
  untouched.CollectRetired(0);
  EXPECT_EQ(untouched.Challenges.size(), 2u);
  // A record whose retirement time equals the given time stays, and one millisecond later it goes.
  // The second record, retiring 10 ms after the first, survives both calls.
  state.CollectRetired(early.RetireAfterMS);
  EXPECT_EQ(state.Challenges.size(), 2u);
  state.CollectRetired(early.RetireAfterMS + 1);
  ASSERT_EQ(state.Challenges.size(), 1u);
  EXPECT_EQ(state.Challenges[0].Nonce, late.Nonce);
}

TEST(StateTest, BoundSecurityNodeIsNotEncoded) {
  State state = Fresh();
  // One nonzero byte is enough to make the node count as bound. Encoding then fails instead of
  // dropping the field silently, while cloneState returns a copy with it cleared.
  state.currentSecurityNodeID[0] = 1;
  auto bytes = EncodeState(state);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().Message(),
            "transaction-local node approval is not durable snapshot state");
  EXPECT_TRUE(base::AllZero(cloneState(state).currentSecurityNodeID));
}

TEST(StateTest, SortedLookups) {
  State state = Fresh();
  // The larger ID goes in first. Its nonce starts with 0D and the other's with 07, so insertion
  // must place the second record ahead, and the first is then found at index 1.
  insertChallenge(state, Challenge(223456789, 1));
  insertChallenge(state, Challenge(123456789, 1));
  ASSERT_TRUE(state.Validate());
  auto found = findChallenge(state, kAudience, Challenge(223456789, 1).Nonce);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, 1u);
  // The same nonce under another audience is no match.
  EXPECT_FALSE(findChallenge(state, "other", Challenge(223456789, 1).Nonce));
  cspwire::List<cspwire::ByteString> ids({Filled(32, 1), Filled(32, 4)});
  EXPECT_TRUE(relayEndpointTrusted(ids, Filled(32, 4)));
  // An ID of 3s would sort between the two entries, so the search must compare for equality where
  // it lands. The next check has the right byte value but is one byte short.
  EXPECT_FALSE(relayEndpointTrusted(ids, Filled(32, 3)));
  EXPECT_FALSE(relayEndpointTrusted(ids, Filled(31, 4)));
}

}  // namespace
}  // namespace cspregistryv2
