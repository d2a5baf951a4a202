/*
 * Tests the handshake in both roles, first against published vectors and then between two fresh
 * parties. HalfDone carries a run up to a written but unread message 2, so a test can deliver that
 * message intact or bent to the initiator. Other tests cover turn order, failures that must be
 * final, differing prologues, a failing random source and the size limit.
 */
#include "companion-e2ee/internal/noise/handshake_state.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "base/encoding.h"

namespace noise {
namespace {

base::Bytes Hex(const std::string& text) {
  auto bytes = base::HexDecode(text);
  // Bad hex is reported with its text but does not stop the caller, which goes on with empty
  // bytes.
  EXPECT_TRUE(bytes.has_value()) << text;
  return bytes.value_or(base::Bytes{});
}

nlohmann::json LoadVectors() {
  const char* root = std::getenv("TW_SOURCE_DIR");
  if (root == nullptr) {
    ADD_FAILURE() << "TW_SOURCE_DIR is not set";
    // ADD_FAILURE does not leave the function. The null value returned here then stops the test at
    // its is_object check.
    return {};
  }
  std::ifstream in(std::string(root) + "/../shared/testdata/noise-nn-25519-chachapoly-sha256.json");
  if (!in) {
    ADD_FAILURE() << "noise test vectors not found";
    return {};
  }
  // With exceptions off, malformed JSON yields a discarded value, which is not an object either,
  // so the same check catches it.
  return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

TEST(HandshakeStateTest, PublishedVectorsBothRoles) {
  const nlohmann::json file = LoadVectors();
  ASSERT_TRUE(file.is_object());
  const auto& vectors = file.at("vectors");
  // A fixed count keeps the loop from passing without work if the file holds no vectors.
  ASSERT_EQ(vectors.size(), 2u);
  for (const auto& v : vectors) {
    ASSERT_EQ(v.at("protocol_name").get<std::string>(), kProtocolName);
    // Ephemeral keys taken from the vector make every message reproducible byte for byte.
    base::FakeRandom initiator_random(Hex(v.at("init_ephemeral")), 1);
    base::FakeRandom responder_random(Hex(v.at("resp_ephemeral")), 2);
    HandshakeState initiator =
        HandshakeState::CreateInitiator(Hex(v.at("init_prologue")), initiator_random);
    HandshakeState responder =
        HandshakeState::CreateResponder(Hex(v.at("resp_prologue")), responder_random);
    EXPECT_TRUE(initiator.IsInitiator());
    EXPECT_FALSE(responder.IsInitiator());

    const auto& messages = v.at("messages");
    ASSERT_GE(messages.size(), 2u);
    std::optional<CipherPair> initiator_split, responder_split;
    for (size_t i = 0; i < messages.size(); ++i) {
      SCOPED_TRACE("message " + std::to_string(i));
      const base::Bytes payload = Hex(messages[i].at("payload"));
      const base::Bytes expected = Hex(messages[i].at("ciphertext"));
      const bool from_initiator = i % 2 == 0;
      base::Result<base::Bytes> sent;
      base::Result<base::SecureBytes> received;
      // Indexes 0 and 1 are the handshake itself; later messages travel under the split ciphers.
      if (i < 2) {
        HandshakeState& writer = from_initiator ? initiator : responder;
        HandshakeState& reader = from_initiator ? responder : initiator;
        sent = writer.WriteMessage(payload);
        // The reader gets the published bytes, not the writer's output, so an error shared by both
        // roles cannot cancel itself out.
        received = reader.ReadMessage(expected);
      } else {
        // Split hands the ciphers out once, so they are taken at the first transport message and
        // kept, together with their counters, for the rest.
        if (!initiator_split) {
          auto a = initiator.Split();
          auto b = responder.Split();
          ASSERT_TRUE(a.has_value());
          ASSERT_TRUE(b.has_value());
          initiator_split = std::move(*a);
          responder_split = std::move(*b);
        }
        // Each direction has its own cipher and counter: index 2 uses the initiator's at nonce 0,
        // index 3 the responder's at nonce 0, and index 4 the initiator's at nonce 1.
        CipherState& send = from_initiator ? initiator_split->initiator_to_responder
                                           : responder_split->responder_to_initiator;
        CipherState& receive = from_initiator ? responder_split->initiator_to_responder
                                              : initiator_split->responder_to_initiator;
        sent = send.EncryptWithAd({}, payload);
        received = receive.DecryptWithAd({}, expected);
      }
      ASSERT_TRUE(sent.has_value());
      ASSERT_TRUE(received.has_value());
      EXPECT_EQ(base::HexEncode(*sent), base::HexEncode(expected));
      EXPECT_EQ(base::ToBytes(*received), payload);
    }

    ASSERT_TRUE(initiator.IsFinished());
    ASSERT_TRUE(responder.IsFinished());
    auto initiator_hash = initiator.GetHandshakeHash();
    auto responder_hash = responder.GetHandshakeHash();
    ASSERT_TRUE(initiator_hash.has_value());
    ASSERT_TRUE(responder_hash.has_value());
    EXPECT_EQ(*initiator_hash, *responder_hash);
    // A vector may lack the hash; then only the agreement between the two roles is checked.
    if (v.contains("handshake_hash")) {
      EXPECT_EQ(base::HexEncode(*initiator_hash), v.at("handshake_hash").get<std::string>());
    }
  }
}

// A handshake between two fresh parties over the given prologues, up to message 2.
struct HalfDone {
  // The handshake states keep pointers to these sources. Declared first, the sources are built
  // before the states and destroyed after them.
  base::FakeRandom initiator_random{11}, responder_random{12};
  HandshakeState initiator, responder;
  base::Bytes message1, message2;

  explicit HalfDone(std::string_view initiator_prologue = "prologue",
                    std::string_view responder_prologue = "prologue")
      : initiator(
            HandshakeState::CreateInitiator(base::AsBytes(initiator_prologue), initiator_random)),
        responder(
            HandshakeState::CreateResponder(base::AsBytes(responder_prologue), responder_random)) {
    // Once this body has run, the responder is finished, while the initiator still waits for
    // message 2.
    auto m1 = initiator.WriteMessage({});
    EXPECT_TRUE(m1.has_value());
    message1 = m1.value_or(base::Bytes{});
    // No key exists in message 1, so the empty payload adds no bytes.
    EXPECT_EQ(message1.size(), kDhSize);
    EXPECT_TRUE(responder.ReadMessage(message1).has_value());
    auto m2 = responder.WriteMessage({});
    EXPECT_TRUE(m2.has_value());
    message2 = m2.value_or(base::Bytes{});
    // The empty payload is now encrypted and adds a bare tag: 32 + 16 = 48 bytes.
    EXPECT_EQ(message2.size(), kDhSize + kTagSize);
  }
};

TEST(HandshakeStateTest, FinishedHandshakeSplitsOnceAndCarriesTransport) {
  HalfDone run;
  // Asking too early is refused without harm: the same initiator goes on to read message 2 below.
  EXPECT_TRUE(base::Is(run.initiator.GetHandshakeHash().error(), ErrNotFinished));
  EXPECT_TRUE(base::Is(run.initiator.Split().error(), ErrNotFinished));
  ASSERT_TRUE(run.initiator.ReadMessage(run.message2).has_value());
  EXPECT_EQ(run.initiator.MessageCount(), 2u);
  EXPECT_EQ(*run.initiator.GetHandshakeHash(), *run.responder.GetHandshakeHash());

  auto a = run.initiator.Split();
  auto b = run.responder.Split();
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_TRUE(base::Is(run.initiator.Split().error(), ErrSplitTaken));
  // The handshake hash stays available for channel binding after the split.
  EXPECT_TRUE(run.initiator.GetHandshakeHash().has_value());
  // The two directions need different keys, because both counters start at 0 and a shared key
  // would repeat nonces.
  EXPECT_NE(base::ToBytes(a->initiator_to_responder.Key()),
            base::ToBytes(a->responder_to_initiator.Key()));
  EXPECT_EQ(base::ToBytes(a->initiator_to_responder.Key()),
            base::ToBytes(b->initiator_to_responder.Key()));

  auto up = a->initiator_to_responder.EncryptWithAd(base::AsBytes("ad"), base::AsBytes("up"));
  ASSERT_TRUE(up.has_value());
  auto up_read = b->initiator_to_responder.DecryptWithAd(base::AsBytes("ad"), *up);
  ASSERT_TRUE(up_read.has_value());
  EXPECT_EQ(base::AsText(*up_read), "up");
  auto down = b->responder_to_initiator.EncryptWithAd({}, base::AsBytes("down"));
  ASSERT_TRUE(down.has_value());
  auto down_read = a->responder_to_initiator.DecryptWithAd({}, *down);
  ASSERT_TRUE(down_read.has_value());
  EXPECT_EQ(base::AsText(*down_read), "down");

  // Nothing more to write or read once the pattern is done.
  EXPECT_TRUE(base::Is(run.initiator.WriteMessage({}).error(), ErrOutOfTurn));
  // By message count alone, the initiator could write and the responder read at index 2, so it is
  // the finished state that refuses both calls.
  EXPECT_TRUE(base::Is(run.responder.ReadMessage(run.message1).error(), ErrOutOfTurn));
}

TEST(HandshakeStateTest, OutOfTurnLeavesTheHandshakeUsable) {
  base::FakeRandom random_a(1), random_b(2);
  HandshakeState initiator = HandshakeState::CreateInitiator({}, random_a);
  HandshakeState responder = HandshakeState::CreateResponder({}, random_b);
  // 48 bytes is the length of a message 2 with an empty payload, but the turn is checked before
  // the content is looked at.
  EXPECT_TRUE(base::Is(initiator.ReadMessage(base::Bytes(48)).error(), ErrOutOfTurn));
  EXPECT_TRUE(base::Is(responder.WriteMessage({}).error(), ErrOutOfTurn));
  EXPECT_FALSE(initiator.HasFailed());
  auto m1 = initiator.WriteMessage({});
  ASSERT_TRUE(m1.has_value());
  // A refused second write must not draw a new ephemeral key, or the initiator could not open
  // message 2 below.
  EXPECT_TRUE(base::Is(initiator.WriteMessage({}).error(), ErrOutOfTurn));
  ASSERT_TRUE(responder.ReadMessage(*m1).has_value());
  auto m2 = responder.WriteMessage({});
  ASSERT_TRUE(m2.has_value());
  EXPECT_TRUE(initiator.ReadMessage(*m2).has_value());
}

TEST(HandshakeStateTest, RejectedMessageFailsTheHandshakeForGood) {
  struct Case {
    const char* name;
    // Takes a valid message 2 by value and returns the altered copy.
    std::function<base::Bytes(base::Bytes)> bend;
  };
  const Case cases[] = {
      {"47 bytes", [](base::Bytes m) { return base::Bytes(m.begin(), m.end() - 1); }},
      {"49 bytes",
       [](base::Bytes m) {
         // The encrypted part grows to 17 bytes, which reads as one byte of ciphertext and a
         // shifted tag.
         m.push_back(0);
         return m;
       }},
      {"altered tag",
       [](base::Bytes m) {
         m.back() ^= 0x01;
         return m;
       }},
      {"altered ephemeral",
       [](base::Bytes m) {
         // The changed key feeds both the hash and the DH, so the tag no longer verifies.
         m[3] ^= 0x01;
         return m;
       }},
      // A low-order point would make the DH result public.
      {"zero ephemeral",
       [](base::Bytes m) {
         // Refused at the "ee" step, before the tag is examined.
         std::fill(m.begin(), m.begin() + kDhSize, 0);
         return m;
       }},
      {"ephemeral only", [](base::Bytes m) { return base::Bytes(m.begin(), m.begin() + 32); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own handshake, since a rejection ends it.
    HalfDone run;
    auto refused = run.initiator.ReadMessage(c.bend(run.message2));
    ASSERT_FALSE(refused.has_value());
    EXPECT_TRUE(base::Is(refused.error(), ErrMessageRejected));
    EXPECT_TRUE(run.initiator.HasFailed());
    // The intact message 2 would have been accepted the first time, so this refusal comes from the
    // failed state.
    auto again = run.initiator.ReadMessage(run.message2);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(base::Is(again.error(), ErrHandshakeFailed));
    // A failed handshake counts as not finished here, so neither keys nor hash can be taken from
    // it.
    EXPECT_TRUE(base::Is(run.initiator.Split().error(), ErrNotFinished));
    EXPECT_TRUE(base::Is(run.initiator.GetHandshakeHash().error(), ErrNotFinished));
  }

  base::FakeRandom random(3);
  HandshakeState responder = HandshakeState::CreateResponder({}, random);
  // One byte short of an ephemeral key, so it is refused before anything is copied or hashed.
  EXPECT_TRUE(base::Is(responder.ReadMessage(base::Bytes(31, 9)).error(), ErrMessageRejected));
  // Message 1 was not counted, so writing would also be out of turn; the failed state is tested
  // first and decides the error.
  EXPECT_TRUE(base::Is(responder.WriteMessage({}).error(), ErrHandshakeFailed));
}

TEST(HandshakeStateTest, DifferentProloguesFailAtMessage2) {
  // The responder reads message 1 without noticing the difference, as nothing in it is
  // authenticated. The tag in message 2 is the first check that depends on the prologue.
  HalfDone run("prologue one", "prologue two");
  auto refused = run.initiator.ReadMessage(run.message2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrMessageRejected));
}

TEST(HandshakeStateTest, RandomSourceFailureFailsTheHandshake) {
  base::FakeRandom random(4);
  random.FailFrom(0);
  HandshakeState initiator = HandshakeState::CreateInitiator({}, random);
  // Message 1 starts by drawing the ephemeral key, so a failed draw ends the handshake before any
  // output exists.
  EXPECT_FALSE(initiator.WriteMessage({}).has_value());
  EXPECT_TRUE(initiator.HasFailed());
}

TEST(HandshakeStateTest, MessageSizeLimit) {
  base::FakeRandom random_a(5), random_b(6);
  HandshakeState initiator = HandshakeState::CreateInitiator({}, random_a);
  // Message 1 carries its payload in the clear after the 32-byte ephemeral key.
  auto too_long = initiator.WriteMessage(base::Bytes(kMaxMessageSize - kDhSize + 1));
  // The payload is 65504 bytes, and 32 + 65504 = 65536 is one over the limit.
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(base::Is(too_long.error(), ErrMessageTooLong));

  // The refused write has failed the first initiator for good, so the longest allowed payload
  // needs a new one.
  HandshakeState fresh = HandshakeState::CreateInitiator({}, random_a);
  auto longest = fresh.WriteMessage(base::Bytes(kMaxMessageSize - kDhSize));
  ASSERT_TRUE(longest.has_value());
  EXPECT_EQ(longest->size(), kMaxMessageSize);
  HandshakeState responder = HandshakeState::CreateResponder({}, random_b);
  // The reader accepts a message of exactly 65535 bytes, so both roles agree on the limit.
  EXPECT_TRUE(responder.ReadMessage(*longest).has_value());

  // The length is checked before any token is processed, so the content of the oversized message
  // does not matter.
  HandshakeState other = HandshakeState::CreateResponder({}, random_b);
  EXPECT_TRUE(
      base::Is(other.ReadMessage(base::Bytes(kMaxMessageSize + 1)).error(), ErrMessageTooLong));
}

}  // namespace
}  // namespace noise
