/*
 * Plays the agent's Handshake against a Responder that uses the Noise layer directly and builds
 * its own prologue, so an error in the agent's prologue cannot cancel out. The tests follow a good
 * run through export and rekeying, then break order, size, contents and T0 in turn. The last tests
 * cover what comes after the handshake: the transcript hash and the codes and keys derived from
 * it. Fixed random seeds make every run repeat exactly.
 */
#include "companion-e2ee/cspjoin/handshake.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "base/primitives/hash.h"
#include "base/primitives/hkdf.h"
#include "companion-e2ee/cspjoin/key_schedule.h"
#include "companion-e2ee/cspjoin/split_pair.h"
#include "companion-e2ee/cspjoin/test_fixture.h"
#include "companion-e2ee/cspjoin/transcript.h"
#include "companion-e2ee/cspjoin/transport.h"
#include "companion-e2ee/internal/noise/handshake_state.h"

namespace cspjoin {
namespace {

using testing::kT0;

// The Companion's Noise side, its prologue built here from the label and SHA-256 of T0.
struct Responder {
  // The default seed differs from the 1 used for the agent, so the two sides draw different
  // ephemeral keys.
  explicit Responder(base::ByteSpan t0, uint64_t seed = 2)
      : random(seed), state(noise::HandshakeState::CreateResponder(Prologue(t0), random)) {}
  static base::Bytes Prologue(base::ByteSpan t0) {
    base::Bytes p(kPrologueLabel.begin(), kPrologueLabel.end());
    p.push_back(0);
    base::Append(p, primitives::Sha256(t0));
    return p;
  }
  // Usable once per Responder, since it steps the Noise state through both messages. The checks do
  // not stop the test, so a failed write is still dereferenced.
  base::Bytes Answer(base::ByteSpan message1) {
    EXPECT_TRUE(state.ReadMessage(message1));
    auto m2 = state.WriteMessage({});
    EXPECT_TRUE(m2);
    return *m2;
  }
  // Must be declared before state, whose initializer takes a reference to it and which draws its
  // ephemeral key from it later.
  base::FakeRandom random;
  noise::HandshakeState state;
};

// The handshake keeps using the caller's random source, so tests declare that first and let it
// outlive the result.
std::unique_ptr<Handshake> Agent(base::RandomSource& random, base::ByteSpan t0 = kT0) {
  auto handshake = NewHandshake(Role::kAgent, t0, random);
  EXPECT_TRUE(handshake);
  return std::move(*handshake);
}

// The label has 24 characters, so 24 + 1 + 32 = 57 bytes.
TEST(HandshakeTest, PrologueIsLabelZeroAndHashOfT0) {
  EXPECT_EQ(Responder::Prologue(kT0).size(), 57u);
}

TEST(HandshakeTest, RefusesBadInputs) {
  base::FakeRandom random(1);
  EXPECT_EQ(NewHandshake(static_cast<Role>(2), kT0, random).error().Message(),
            "bounded link_join_v1 handshake inputs required");
  // An empty T0 is refused even with a valid role; hashing it would otherwise give a perfectly
  // usable prologue.
  EXPECT_TRUE(base::Is(NewHandshake(Role::kAgent, {}, random).error(), ErrHandshakeInputs));
}

TEST(HandshakeTest, FinishesAgainstTheResponderWithTheSameHash) {
  base::FakeRandom random(1);
  auto agent = Agent(random);
  Responder companion(kT0);
  auto m1 = agent->WriteMessage1();
  ASSERT_TRUE(m1);
  EXPECT_EQ(m1->size(), 32u);
  base::Bytes m2 = companion.Answer(*m1);
  ASSERT_EQ(m2.size(), 48u);
  auto pair = agent->ReadMessage2(m2);
  ASSERT_TRUE(pair) << pair.error().Message();
  auto exported = (*pair)->ExportAndRekey();
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->Role, Role::kAgent);
  // Equal hashes mean that both sides saw the same prologue and the same two messages.
  EXPECT_EQ(exported->ChannelBinding, *companion.state.GetHandshakeHash());

  // The export is bound to both raw transport keys as the handshake left them.
  auto theirs = companion.state.Split();
  ASSERT_TRUE(theirs);
  // The order is fixed by direction, initiator to responder first, and not by whose side is
  // exporting. Swapping the two would give a different exporter.
  base::Bytes raw;
  base::Append(raw, theirs->initiator_to_responder.Key());
  base::Append(raw, theirs->responder_to_initiator.Key());
  EXPECT_TRUE(base::ConstantTimeEqual(
      exported->JoinExporter, primitives::HkdfSha256Extract(exported->ChannelBinding, raw)));

  // And its transport no longer speaks under those keys but under their rekeyed successors.
  auto transport = exported->TakeTransport();
  ASSERT_TRUE(transport);
  auto sealed = (*transport)->Encrypt(base::Bytes{1, 2, 3}, kT0);
  ASSERT_TRUE(sealed);
  const base::Bytes ad = TransportAssociatedData(sealed->size(), kT0);
  // The old key must fail here. A failed decryption does not advance the Noise nonce, so after the
  // rekey below the same ciphertext is tried again at the nonce it was sealed with.
  EXPECT_FALSE(theirs->initiator_to_responder.DecryptWithAd(ad, *sealed));
  ASSERT_TRUE(theirs->initiator_to_responder.Rekey());
  auto opened = theirs->initiator_to_responder.DecryptWithAd(ad, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(base::ToBytes(*opened), (base::Bytes{1, 2, 3}));

  // Both the transport and the split pair can be taken only once, so no second owner can reuse the
  // same keys and nonces.
  EXPECT_FALSE(exported->TakeTransport());
  EXPECT_EQ((*pair)->ExportAndRekey().error().Message(),
            "Noise split pair already consumed or invalid");
}

TEST(HandshakeTest, MessageOrderRules) {
  base::FakeRandom random(1);
  {
    auto agent = Agent(random);
    ASSERT_TRUE(agent->WriteMessage1());
    EXPECT_EQ(agent->WriteMessage1().error().Message(),
              "Noise message 1 is not allowed in this state");
  }
  {
    auto agent = Agent(random);
    // The length is the right 48 bytes, so it is the missing message 1 that causes the refusal.
    EXPECT_EQ(agent->ReadMessage2(base::Bytes(48, 0)).error().Message(),
              "Noise message 2 rejected");
    // The state is gone for good.
    EXPECT_TRUE(base::Is(agent->WriteMessage1().error(), ErrMessage1NotAllowed));
  }
  {
    // A handshake made for the Companion's role is not driven here.
    auto companion = NewHandshake(Role::kCompanion, kT0, random);
    ASSERT_TRUE(companion);
    EXPECT_TRUE(base::Is((*companion)->WriteMessage1().error(), ErrMessage1NotAllowed));
    EXPECT_TRUE(
        base::Is((*companion)->ReadMessage2(base::Bytes(48, 0)).error(), ErrMessage2Rejected));
  }
  {
    // After a completed handshake neither message is allowed again.
    auto agent = Agent(random);
    Responder companion(kT0);
    base::Bytes m2 = companion.Answer(*agent->WriteMessage1());
    ASSERT_TRUE(agent->ReadMessage2(m2));
    // Even the very message that was accepted is refused the second time, because success also
    // empties the state.
    EXPECT_TRUE(base::Is(agent->ReadMessage2(m2).error(), ErrMessage2Rejected));
    EXPECT_TRUE(base::Is(agent->WriteMessage1().error(), ErrMessage1NotAllowed));
  }
}

// The 47- and 49-byte cases stop at the size check. The altered ones reach Noise: changing the key
// in the first 32 bytes alters both the shared secret and the hash, so it shows up as a tag
// failure just like the altered tag.
TEST(HandshakeTest, BadMessage2LeavesTheHandshakeUnusable) {
  struct Case {
    const char* name;
    std::function<void(base::Bytes&)> change;
  } cases[] = {
      {"47 bytes", [](auto& m) { m.pop_back(); }},
      {"49 bytes", [](auto& m) { m.push_back(0); }},
      {"altered tag", [](auto& m) { m.back() ^= 0x80; }},
      {"altered key", [](auto& m) { m[0] ^= 0x01; }},
  };
  for (const Case& c : cases) {
    base::FakeRandom random(1);
    auto agent = Agent(random);
    Responder companion(kT0);
    const base::Bytes m2 = companion.Answer(*agent->WriteMessage1());
    base::Bytes bad = m2;
    c.change(bad);
    EXPECT_EQ(agent->ReadMessage2(bad).error().Message(), "Noise message 2 rejected") << c.name;
    // The genuine message no longer helps after a bad one; a new attempt needs a new Handshake.
    EXPECT_FALSE(agent->ReadMessage2(m2)) << c.name;
  }
}

// Message 1 of Noise NN is a bare ephemeral key without a tag, so the responder accepts it
// whatever its prologue. The mismatch surfaces when the agent checks the tag of message 2, which
// depends on the prologue through the handshake hash.
TEST(HandshakeTest, DifferentT0FailsOnlyAtMessage2) {
  base::FakeRandom random(1);
  auto agent = Agent(random);
  base::Bytes other_t0 = kT0;
  other_t0.back() ^= 1;
  Responder companion(other_t0);
  auto m1 = agent->WriteMessage1();
  ASSERT_TRUE(m1);
  ASSERT_TRUE(companion.state.ReadMessage(*m1));
  auto m2 = companion.state.WriteMessage({});
  ASSERT_TRUE(m2);
  EXPECT_TRUE(base::Is(agent->ReadMessage2(*m2).error(), ErrMessage2Rejected));
}

TEST(HandshakeTest, MessageWithPayloadIsRejected) {
  base::FakeRandom random(1);
  auto agent = Agent(random);
  Responder companion(kT0);
  ASSERT_TRUE(companion.state.ReadMessage(*agent->WriteMessage1()));
  // A one-byte payload makes message 2 one byte longer than allowed.
  auto m2 = companion.state.WriteMessage(base::Bytes{7});
  ASSERT_TRUE(m2);
  // 32 bytes of key, 1 of payload and 16 of tag. The agent refuses it by size, before the Noise
  // state reads it.
  EXPECT_EQ(m2->size(), 49u);
  EXPECT_TRUE(base::Is(agent->ReadMessage2(*m2).error(), ErrMessage2Rejected));
}

// Each bad row spoils one input: an empty T0, then a message 1, message 2 and binding that are one
// byte off.
TEST(JoinTranscriptTest, BoundsAndOrder) {
  const base::Bytes m1(32, 1), m2(48, 2), binding(32, 3);
  struct Case {
    base::Bytes t0, m1, m2, binding;
  } bad[] = {
      {{}, m1, m2, binding},
      {kT0, base::Bytes(31, 1), m2, binding},
      {kT0, m1, base::Bytes(49, 2), binding},
      {kT0, m1, m2, base::Bytes(33, 3)},
  };
  for (const Case& c : bad) {
    EXPECT_EQ(JoinTranscript(c.t0, c.m1, c.m2, c.binding).error().Message(),
              "complete link_join_v1 transcript inputs required");
  }
  auto result = JoinTranscript(kT0, m1, m2, binding);
  ASSERT_TRUE(result);
  // 0x84 opens a CBOR array of four items.
  EXPECT_EQ(result->Composite[0], 0x84);
  // A CBOR byte string has a one-byte header up to 23 bytes and a two-byte header from 24 to 255.
  // The sum is thus 120 plus the size of T0, and it holds only while kT0 stays under 24 bytes.
  EXPECT_EQ(result->Composite.size(), 1 + (1 + kT0.size()) + (2 + 32) + (2 + 48) + (2 + 32));
  auto swapped = JoinTranscript(kT0, m1, m2, base::Bytes(32, 4));
  EXPECT_NE(result->T, swapped->T);
}

// Eight characters from a 32-letter alphabet carry 40 bits. Twenty exporters that differ only in
// their fill byte must give twenty different codes, and since the derivation is deterministic, the
// outcome cannot vary between runs.
TEST(DeriveTest, EightCharacterCodeFromTheExporterAndT) {
  EXPECT_EQ(Derive(base::Bytes(31, 0), base::Bytes(32, 0)).error().Message(),
            "join exporter and transcript hash must be 32 bytes");
  EXPECT_FALSE(Derive(base::Bytes(32, 0), base::Bytes(33, 0)));
  std::set<std::string> codes;
  for (uint8_t i = 0; i < 20; ++i) {
    auto derived = Derive(base::Bytes(32, i), base::Bytes(32, 0xAA));
    ASSERT_TRUE(derived);
    ASSERT_EQ(derived->SAS.size(), 8u);
    EXPECT_EQ(derived->SAS.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"),
              std::string::npos);
    EXPECT_EQ(derived->SAS, Derive(base::Bytes(32, i), base::Bytes(32, 0xAA))->SAS);
    // The two sides must confirm under different keys, or one side's MAC key would also serve for
    // the other's messages.
    EXPECT_FALSE(
        base::ConstantTimeEqual(derived->AgentConfirmation, derived->CompanionConfirmation));
    codes.insert(derived->SAS);
  }
  EXPECT_EQ(codes.size(), 20u);
}

}  // namespace
}  // namespace cspjoin
