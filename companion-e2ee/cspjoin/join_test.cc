// A whole join over a socket pair: the agent's side, built from this component's functions in
// the order the join run calls them, against the test Companion, which derives everything on its
// own from the protocol's definition.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/random.h"
#include "companion-e2ee/cspjoin/confirmation.h"
#include "companion-e2ee/cspjoin/handshake.h"
#include "companion-e2ee/cspjoin/join_intent.h"
#include "companion-e2ee/cspjoin/join_offer.h"
#include "companion-e2ee/cspjoin/key_schedule.h"
#include "companion-e2ee/cspjoin/test_fixture.h"
#include "companion-e2ee/cspjoin/transcript.h"
#include "companion-e2ee/cspwire/frame.h"
#include "testing/companion/test_companion.h"

namespace cspjoin {
namespace {

using testing::Text;

// Two seconds after the sample intent is issued, well inside its lifetime of 120000 ms, so that
// time plays no part in a test unless it sets another clock.
constexpr uint64_t kNowMS = testing::kIssuedAtMS + 2000;

// What the agent ends up with after a join.
struct AgentRun {
  // Derived from both signed bodies and their signatures. It goes into the handshake and then
  // accompanies each transport message, so two sides that saw different intents or offers cannot
  // read each other.
  base::Bytes t0;
  base::Bytes message1, message2;
  JoinTranscriptResult transcript;
  std::array<uint8_t, 32> channel_binding{};
  base::SecretArray<32> exporter;
  Derived derived;
  // Kept beyond the join, so that a test can go on exchanging messages with the cipher states
  // where the join left them.
  std::unique_ptr<Transport> transport;
};

// The agent's join, step by step; `run` keeps whatever was reached when a step fails.
base::Status AgentJoin(base::Reader& reader, base::Writer& writer, const testing::TestKey& agent,
                       const JoinIntentBody& body, base::RandomSource& random, AgentRun& run) {
  TW_ASSIGN_OR_RETURN(base::Bytes intent_envelope, EncodeJoinIntent(agent.secret, body));
  // The agent decodes its own envelope to get the exact body bytes and signature that went out.
  // The offer check and T0 work on those bytes, not on the struct.
  TW_ASSIGN_OR_RETURN(DecodedJoinIntent intent, DecodeJoinIntent(intent_envelope));
  TW_RETURN_IF_ERROR(cspwire::WriteFrame(&writer, 0x01, intent_envelope));
  TW_ASSIGN_OR_RETURN(cspwire::Frame offer_frame, cspwire::ReadExpectedFrame(&reader, 0x02));
  // The offer is checked against the agent's own intent, not just for its signature: a correctly
  // signed offer that answers with another mode fails here.
  TW_ASSIGN_OR_RETURN(DecodedJoinOffer offer,
                      DecodeJoinOffer(offer_frame.Payload, intent.BodyBytes, intent.Body));
  TW_ASSIGN_OR_RETURN(run.t0,
                      JoinT0(intent.BodyBytes, intent.Signature, offer.BodyBytes, offer.Signature));

  TW_ASSIGN_OR_RETURN(auto handshake, NewHandshake(Role::kAgent, run.t0, random));
  TW_ASSIGN_OR_RETURN(run.message1, handshake->WriteMessage1());
  TW_RETURN_IF_ERROR(cspwire::WriteFrame(&writer, 0x10, run.message1));
  TW_ASSIGN_OR_RETURN(cspwire::Frame m2, cspwire::ReadExpectedFrame(&reader, 0x11));
  // The raw message is kept because the transcript covers both handshake messages exactly as they
  // crossed the wire.
  run.message2 = m2.Payload;
  TW_ASSIGN_OR_RETURN(auto pair, handshake->ReadMessage2(run.message2));
  // The exporter comes from the split keys before they are re-keyed, and the transport already
  // carries the new ones. The pair is used up by this call.
  TW_ASSIGN_OR_RETURN(Exported exported, pair->ExportAndRekey());
  run.channel_binding = exported.ChannelBinding;
  run.exporter = exported.JoinExporter;
  TW_ASSIGN_OR_RETURN(run.transcript,
                      JoinTranscript(run.t0, run.message1, run.message2, run.channel_binding));
  // The transcript has to come first, because the confirmation keys and the SAS are expanded under
  // its hash T.
  TW_ASSIGN_OR_RETURN(run.derived, Derive(run.exporter, run.transcript.T));
  // Ownership goes to `run` before the first use, so the reference taken next stays valid for both
  // lambdas and the transport outlives this function.
  TW_ASSIGN_OR_RETURN(run.transport, exported.TakeTransport());
  Transport& transport = *run.transport;
  const base::ByteSpan t = run.transcript.T;

  // Sends one protected message: encrypted together with T0, then framed as type 0x20. The cipher
  // states advance with each message, so calls must follow the order the peer expects.
  auto send = [&](base::ByteSpan plaintext) -> base::Status {
    TW_ASSIGN_OR_RETURN(base::Bytes ciphertext, transport.Encrypt(plaintext, run.t0));
    return cspwire::WriteFrame(&writer, 0x20, ciphertext);
  };
  // The counterpart of `send`. The plaintext is returned as owned bytes because the Companion's
  // bind and ready message are needed again as inputs to later confirmations.
  auto receive = [&]() -> base::Result<base::Bytes> {
    TW_ASSIGN_OR_RETURN(cspwire::Frame frame, cspwire::ReadExpectedFrame(&reader, 0x20));
    TW_ASSIGN_OR_RETURN(auto plaintext, transport.Decrypt(frame.Payload, run.t0));
    return base::ToBytes(plaintext);
  };

  // The agent proves its key first. The Companion answers with its own proof after it has accepted
  // this one.
  TW_ASSIGN_OR_RETURN(base::Bytes agent_bind, EncodeBind(Role::kAgent, t, agent.secret));
  TW_RETURN_IF_ERROR(send(agent_bind));
  TW_ASSIGN_OR_RETURN(base::Bytes companion_bind, receive());
  // The proof is checked against the public key from the offer, which ties the side that answered
  // the handshake to the identity that signed the offer.
  TW_RETURN_IF_ERROR(
      DecodeBind(Role::kCompanion, companion_bind, t, offer.Body.CompanionPublicKey));
  // From here each confirmation covers T and all protected plaintexts before it: finished covers
  // the two binds, ready adds finished, and the acknowledgement adds ready. Passing them in
  // another order or leaving one out makes the MACs differ.
  TW_ASSIGN_OR_RETURN(base::Bytes finished, EncodeAgentFinished(run.derived.AgentConfirmation, t,
                                                                agent_bind, companion_bind));
  TW_RETURN_IF_ERROR(send(finished));
  TW_ASSIGN_OR_RETURN(base::Bytes ready, receive());
  TW_RETURN_IF_ERROR(VerifyCompanionReady(run.derived.CompanionConfirmation, ready, t, agent_bind,
                                          companion_bind, finished));
  TW_ASSIGN_OR_RETURN(base::Bytes ack,
                      EncodeAgentReadyAck(run.derived.AgentConfirmation, t, agent_bind,
                                          companion_bind, finished, ready));
  // Nothing is read after this, so "ok" means that the acknowledgement was written, not that the
  // Companion accepted it.
  return send(ack);
}

// Both outcomes with the state each side reached. `join` is the Companion's half and stays
// available after a failure, so tests can ask whether it counts as confirmed.
struct JoinResult {
  base::Status agent;
  base::Status companion;
  AgentRun run;
  std::unique_ptr<companion::CompanionJoin> join;
};

// Runs both sides over a socket pair, the Companion on its own thread. Each side shuts its end
// when it is done, so that a side that fails never leaves the other waiting.
JoinResult RunJoin(companion::JoinOptions options, uint64_t seed = 1) {
  // The two sides draw from different seeds, 1 and 1001 by default; the same seed would give both
  // the same random stream. Fixed seeds also make each run repeatable.
  base::FakeRandom agent_random(seed);
  base::FakeRandom companion_random(seed + 1000);
  const testing::TestKey agent = testing::KeyFromSeed(1);
  companion::TestCompanion peer(companion::CompanionIdentity{}, companion_random);
  JoinIntentBody intent = testing::SampleIntent(agent);
  // The sample intent is addressed to a fixed ID and realm. Both are replaced with the peer's own,
  // since the Companion refuses an intent meant for another.
  intent.CompanionPublicID = peer.identity().PublicID;
  intent.Realm = peer.identity().Realm;

  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  JoinResult result;
  result.join = peer.BeginJoin(std::move(options));
  // Each side blocks while it waits for the other's frame, so the two cannot take turns on one
  // thread. The agent stays on the calling thread.
  std::thread companion_side([&] {
    base::FdReader reader(fds[1]);
    base::FdWriter writer(fds[1]);
    result.companion = companion::ServeJoin(*result.join, reader, writer);
    ::shutdown(fds[1], SHUT_WR);
  });
  {
    base::FdReader reader(fds[0]);
    base::FdWriter writer(fds[0]);
    result.agent = AgentJoin(reader, writer, agent, intent, agent_random, result.run);
    ::shutdown(fds[0], SHUT_WR);
  }
  // Joining first makes `result.companion` visible to this thread and keeps both descriptors open
  // until the Companion has stopped using them.
  companion_side.join();
  ::close(fds[0]);
  ::close(fds[1]);
  return result;
}

// The undisturbed join. The Companion computes its values on its own, so equality here shows that
// both sides agree on the inputs, labels and order of every derivation compared.
TEST(JoinTest, BothSidesDeriveTheSameTranscriptKeysAndCode) {
  JoinResult r = RunJoin({.now_ms = kNowMS});
  ASSERT_EQ(Text(r.agent), "ok");
  ASSERT_EQ(Text(r.companion), "ok");
  // This needs the agent's last message to have been accepted, which the agent's own "ok" does not
  // show.
  ASSERT_TRUE(r.join->Confirmed());

  EXPECT_EQ(r.run.t0, r.join->T0());
  EXPECT_EQ(r.run.t0[0], 0x84);
  EXPECT_EQ(r.run.transcript.Composite, r.join->CompositeTranscript());
  EXPECT_EQ(r.run.transcript.T, r.join->TranscriptHash());
  EXPECT_EQ(r.run.channel_binding, r.join->ChannelBinding());
  EXPECT_TRUE(base::ConstantTimeEqual(r.run.exporter, r.join->JoinExporter()));
  EXPECT_TRUE(
      base::ConstantTimeEqual(r.run.derived.AgentConfirmation, r.join->AgentConfirmationKey()));
  EXPECT_TRUE(base::ConstantTimeEqual(r.run.derived.CompanionConfirmation,
                                      r.join->CompanionConfirmationKey()));
  // Both keys are expanded from the same exporter and the same T, so the label is all that
  // separates them. Equal keys would let one side's MAC key stand in for the other's.
  EXPECT_FALSE(base::ConstantTimeEqual(r.run.derived.AgentConfirmation,
                                       r.run.derived.CompanionConfirmation));
  EXPECT_EQ(r.run.derived.SAS, r.join->SAS());
  // Five bytes are 40 bits, and base32 carries 5 bits per character: 40 / 5 = 8, with no padding
  // sign, which the alphabet check below would catch.
  ASSERT_EQ(r.run.derived.SAS.size(), 8u);
  EXPECT_EQ(r.run.derived.SAS.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"),
            std::string::npos);

  // The transport goes on after the join, in both directions and in order.
  const base::Bytes hello(100, 0x5A);
  // The join itself has already moved the cipher states: the agent sent three messages (bind,
  // finished, acknowledgement) and received two (bind, ready). These rounds therefore continue in
  // mid-sequence, and a side that had reset or skipped a step would fail to open them.
  for (int i = 0; i < 3; ++i) {
    auto sealed = r.run.transport->Encrypt(hello, r.run.t0);
    ASSERT_TRUE(sealed);
    auto opened = r.join->Open(*sealed);
    ASSERT_TRUE(opened) << i;
    EXPECT_EQ(base::ToBytes(*opened), hello);
    auto back = r.join->Seal(hello);
    ASSERT_TRUE(back);
    auto read = r.run.transport->Decrypt(*back, r.run.t0);
    ASSERT_TRUE(read) << read.error().Message();
    EXPECT_EQ(base::ToBytes(*read), hello);
  }
}

// Runs `a` and `b` share seed 7 and must agree in full; `c` has seed 8 and must reach another T.
// Without this, the tampering cases could not be compared with an undisturbed run.
TEST(JoinTest, IsRepeatableWithTheSameRandomSources) {
  JoinResult a = RunJoin({.now_ms = kNowMS}, 7);
  JoinResult b = RunJoin({.now_ms = kNowMS}, 7);
  JoinResult c = RunJoin({.now_ms = kNowMS}, 8);
  ASSERT_TRUE(a.agent && b.agent && c.agent);
  EXPECT_EQ(a.run.derived.SAS, b.run.derived.SAS);
  EXPECT_EQ(a.run.transcript.T, b.run.transcript.T);
  EXPECT_NE(a.run.transcript.T, c.run.transcript.T);
}

// One changed byte in each signed, MAC'd or bound part on the Companion's side, and the text
// with which the agent refuses it.
TEST(JoinTest, EveryChangeByTheCompanionIsRefusedWithItsText) {
  // Makes a change that lengthens one of the Companion's labels. The pointer to member is captured
  // by value, as the returned function outlives this call.
  auto label = [](std::string companion::JoinLabels::*field) {
    return [field](companion::JoinOptions& o) { o.labels.*field += "!"; };
  };
  // Flips one bit and keeps the length, so a check that looked at sizes alone would miss it. A
  // final 'r' (0x72) becomes 'R' (0x52).
  auto last_byte_changed = [](std::string companion::JoinLabels::*field) {
    return [field](companion::JoinOptions& o) { (o.labels.*field).back() ^= 0x20; };
  };
  // Makes a change that flips the lowest bit of one outgoing message, counted from its end: 1 is
  // the last byte. `from_end` must lie between 1 and the message size, because 0 would index past
  // the end.
  auto flip = [](companion::Outgoing where, size_t from_end) {
    return [where, from_end](companion::JoinOptions& o) {
      o.tamper = [where, from_end](companion::Outgoing at, base::Bytes& message) {
        if (at == where) message[message.size() - from_end] ^= 0x01;
      };
    };
  };
  using L = companion::JoinLabels;
  // The error tells at which step a change comes to light. A wrong prologue label shows up at
  // message 2, since the first message of a Noise NN handshake carries no tag that could fail. A
  // wrong transcript label changes T, so the Companion already refuses the agent's signed bind.
  struct Case {
    const char* name;
    std::function<void(companion::JoinOptions&)> change;
    const char* agent_error;
    // Where the Companion's own check comes first, it ends the join and the agent finds the
    // stream closed.
    const char* companion_error = nullptr;
  } cases[] = {
      // The offer's last field is its mode: a changed letter after signing.
      {"offer field after signing", flip(companion::Outgoing::kOfferBody, 1),
       "join offer signature or body rejected"},
      {"offer signed with another mode",
       [](auto& o) {
         // The edit comes before signing, so the signature itself holds. What fails is the
         // comparison with the intent, whose mode is ENROLL.
         o.edit_offer = [](companion::OfferBody& b) { b.Mode = "RECONCILE_PREPARED"; };
       },
       "join offer signature or body rejected"},
      {"offer label", last_byte_changed(&L::offer), "join offer signature or body rejected"},
      {"prologue label", last_byte_changed(&L::prologue), "Noise message 2 rejected"},
      {"tag of message 2", flip(companion::Outgoing::kMessage2, 1), "Noise message 2 rejected"},
      {"PoP label", last_byte_changed(&L::companion_pop), "PoP signature rejected"},
      {"role name of the Companion's proof", last_byte_changed(&L::companion_pop_role),
       "PoP signature rejected"},
      {"Companion's proof under the agent's role name",
       [](auto& o) { o.labels.companion_pop_role = "controller"; }, "PoP signature rejected"},
      {"signature of the Companion's bind", flip(companion::Outgoing::kCompanionBind, 1),
       "PoP signature rejected"},
      {"Companion confirmation key label", label(&L::companion_confirmation),
       "join key confirmation rejected"},
      {"Companion ready label", last_byte_changed(&L::companion_ready),
       "join key confirmation rejected"},
      {"MAC of Companion ready", flip(companion::Outgoing::kCompanionReady, 1),
       "join key confirmation rejected"},
      {"transcript label", last_byte_changed(&L::transcript), "protocol frame header unavailable",
       "test companion: agent bind rejected"},
      {"agent confirmation key label", last_byte_changed(&L::agent_confirmation),
       "protocol frame header unavailable", "test companion: agent confirmation rejected"},
      {"agent finished label", last_byte_changed(&L::agent_finished),
       "protocol frame header unavailable", "test companion: agent confirmation rejected"},
  };
  for (const Case& c : cases) {
    // Fresh options for each case, so exactly one change is in effect. RunJoin's default seed
    // keeps the rest equal to the undisturbed run.
    companion::JoinOptions options{.now_ms = kNowMS};
    c.change(options);
    JoinResult r = RunJoin(std::move(options));
    EXPECT_EQ(Text(r.agent), c.agent_error) << c.name;
    // Null means that the Companion's outcome is left unchecked, not that it must succeed.
    if (c.companion_error != nullptr) {
      EXPECT_EQ(Text(r.companion), c.companion_error) << c.name;
    }
    // Whichever side notices first, the Companion must not count the join as confirmed.
    EXPECT_FALSE(r.join->Confirmed()) << c.name;
  }
}

TEST(JoinTest, TheCompanionRefusesAWrongReadyAcknowledgement) {
  // Everything up to the last message holds; the agent's acknowledgement is MAC'd under a label
  // the Companion does not expect, so the Companion never counts the join as confirmed.
  companion::JoinOptions options{.now_ms = kNowMS};
  options.labels.agent_ready_ack.back() ^= 0x20;
  JoinResult r = RunJoin(std::move(options));
  // The agent reads nothing after its acknowledgement, so it cannot learn of the refusal and
  // reports success.
  EXPECT_EQ(Text(r.agent), "ok");
  EXPECT_EQ(Text(r.companion), "test companion: agent confirmation rejected");
  EXPECT_FALSE(r.join->Confirmed());
}

TEST(JoinTest, ASasDerivedDifferentlyCompletesButShowsAnotherCode) {
  // Nothing in the messages depends on the SAS: only the person comparing the two screens
  // catches this, which is why the code is shown after the confirmations.
  companion::JoinOptions options{.now_ms = kNowMS};
  // The SAS has an expansion of its own, so changing its label leaves both confirmation keys as
  // they were and all MACs still match.
  options.labels.sas.back() ^= 0x20;
  JoinResult r = RunJoin(std::move(options));
  ASSERT_TRUE(r.agent && r.companion);
  EXPECT_NE(r.run.derived.SAS, r.join->SAS());
}

// Calls the Companion directly, without sockets or an agent run, so that each refusal comes from
// the intent and the clock alone.
TEST(JoinTest, TheCompanionRefusesIntentsNotMeantForIt) {
  base::FakeRandom random(3);
  companion::TestCompanion peer(companion::CompanionIdentity{}, random);
  const testing::TestKey agent = testing::KeyFromSeed(1);
  // Starts from an intent that the peer would accept and applies one change, so a refusal can be
  // traced to that change.
  auto body_for = [&](std::function<void(JoinIntentBody&)> change) {
    JoinIntentBody body = testing::SampleIntent(agent);
    body.CompanionPublicID = peer.identity().PublicID;
    body.Realm = peer.identity().Realm;
    change(body);
    return body;
  };
  // Signs after the change. The envelope is therefore properly signed even with a wrong field, and
  // the signature cannot be the reason for its refusal.
  auto intent_for = [&](std::function<void(JoinIntentBody&)> change) {
    return *EncodeJoinIntent(agent.secret, body_for(change));
  };
  // The expiry is inclusive: an intent issued at 0 would pass at 120000 and fail at 120001. The
  // last case signs with the key of seed 9 while the body still names the key of seed 1.
  struct Case {
    const char* name;
    base::Bytes envelope;
    uint64_t now_ms;
    bool accepted;
  } cases[] = {
      {"meant for it", intent_for([](auto&) {}), kNowMS, true},
      {"at its expiry", intent_for([](auto&) {}), testing::kIssuedAtMS + 120000, true},
      {"expired", intent_for([](auto&) {}), testing::kIssuedAtMS + 120001, false},
      {"another Companion", intent_for([](auto& b) { b.CompanionPublicID = "482913706"; }), kNowMS,
       false},
      {"another realm", intent_for([](auto& b) { b.Realm = "tarnwick.other"; }), kNowMS, false},
      {"signed by another key",
       testing::SignBody(body_for([](auto&) {}), kJoinIntentLabel, testing::KeyFromSeed(9)), kNowMS,
       false},
  };
  for (const Case& c : cases) {
    // Each case gets its own join, because a refused intent ends the one it was given to.
    auto join = peer.BeginJoin({.now_ms = c.now_ms});
    auto offer = join->AcceptIntent(c.envelope);
    EXPECT_EQ(offer.has_value(), c.accepted) << c.name;
    if (!offer) {
      EXPECT_TRUE(base::Is(offer.error(), companion::ErrIntentRejected)) << c.name;
      // A refused intent must not leave a join that can be resumed. The 32 bytes have the size of
      // an X25519 public key, and the error must be about the order, not the content.
      EXPECT_TRUE(
          base::Is(join->AcceptMessage1(base::Bytes(32, 9)).error(), companion::ErrOutOfOrder));
    }
  }
}

// Variant 0 is the control and must pass; without it, a mistake in the steps before the bind could
// make the other two fail for the wrong reason.
TEST(JoinTest, TheCompanionChecksTheAgentsProof) {
  // Step by step, without sockets: an agent bind signed with another key, or as the Companion's
  // role, is refused before the Companion proves anything of its own.
  for (int variant = 0; variant < 3; ++variant) {
    base::FakeRandom agent_random(5), companion_random(6);
    companion::TestCompanion peer(companion::CompanionIdentity{}, companion_random);
    const testing::TestKey agent = testing::KeyFromSeed(1);
    JoinIntentBody body = testing::SampleIntent(agent);
    body.CompanionPublicID = peer.identity().PublicID;
    body.Realm = peer.identity().Realm;
    auto join = peer.BeginJoin({.now_ms = kNowMS});
    auto intent = DecodeJoinIntent(*EncodeJoinIntent(agent.secret, body));
    // The intent is encoded a second time instead of being reused. Ed25519 signatures are
    // deterministic, so both envelopes are the same and the two sides still arrive at one T0.
    auto offer_envelope = join->AcceptIntent(*EncodeJoinIntent(agent.secret, body));
    ASSERT_TRUE(offer_envelope);
    auto offer = DecodeJoinOffer(*offer_envelope, intent->BodyBytes, intent->Body);
    ASSERT_TRUE(offer);
    auto t0 = JoinT0(intent->BodyBytes, intent->Signature, offer->BodyBytes, offer->Signature);
    auto handshake = NewHandshake(Role::kAgent, *t0, agent_random);
    auto m2 = join->AcceptMessage1(*(*handshake)->WriteMessage1());
    ASSERT_TRUE(m2);
    // The same sequence as in AgentJoin: message 2 yields the pair, its export re-keys the
    // ciphers, and the transport is then taken out.
    auto exported = (*(*handshake)->ReadMessage2(*m2))->ExportAndRekey();
    auto transport = *exported->TakeTransport();
    // The hash comes from the Companion, so a valid bind is signed over just the value that it
    // will check.
    const auto t = join->TranscriptHash();

    base::Bytes bind;
    if (variant == 0) bind = *EncodeBind(Role::kAgent, t, agent.secret);
    // The right role and transcript, but signed with a key that the intent does not name.
    if (variant == 1) bind = *EncodeBind(Role::kAgent, t, testing::KeyFromSeed(9).secret);
    // The agent's own key, but under the other role. Accepting it would let a proof made for one
    // side serve as the other's.
    if (variant == 2) bind = *EncodeBind(Role::kCompanion, t, agent.secret);
    // The encryption is correct in all three variants, so a refusal can come only from the bind
    // inside.
    auto answer = join->AcceptAgentBind(*transport->Encrypt(bind, *t0));
    EXPECT_EQ(answer.has_value(), variant == 0) << variant;
    if (!answer) {
      EXPECT_TRUE(base::Is(answer.error(), companion::ErrAgentBindRejected));
    }
  }
}

}  // namespace
}  // namespace cspjoin
