/*
 * Exercises the bind and confirmation messages by changing one thing at a time in an otherwise
 * good message. The tables compare error text, so a refusal by the wrong check fails too. Bind
 * messages are signed with keys from fixed seeds, by EncodeBind or, for signatures it would not
 * make, by BindSignedOver. The fixture prepares an agent finished message and assembles the
 * companion's ready message from the internal MAC and encoding functions, since the header
 * declares only a verifier for that one. Both groups use kT as the transcript hash.
 */
#include "companion-e2ee/cspjoin/confirmation.h"

#include <gtest/gtest.h>

#include <string>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/cspjoin/test_fixture.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace cspjoin {
namespace {

using testing::KeyFromSeed;
using testing::Text;

// T must be exactly this long: the tests below show 31 and 33 bytes refused before the contents
// matter.
const base::Bytes kT(32, 0x7C);

// Signs whatever input it is given and wraps the signature in a message whose other fields are all
// valid for kT, so a refusal can only come from the signature check.
base::Bytes BindSignedOver(base::ByteSpan input, const testing::TestKey& key,
                           std::string_view kind = kCompanionBindKind) {
  auto signature = primitives::Ed25519Sign(key.secret, input);
  return *cspwire::MarshalExact(BindMessage{1, std::string(kProfile), std::string(kSuite),
                                            std::string(kind), kT, *signature});
}

// Role value 2 is neither kAgent nor kCompanion. With a 32-byte T it yields the role error, but
// with a 31-byte T the length error wins, which fixes the order of the two checks.
TEST(EncodeBindTest, LengthsAreJudgedBeforeTheRole) {
  const testing::TestKey key = KeyFromSeed(1);
  EXPECT_EQ(EncodeBind(static_cast<Role>(2), kT, key.secret).error().Message(), "invalid PoP role");
  EXPECT_EQ(EncodeBind(static_cast<Role>(2), base::Bytes(31, 0), key.secret).error().Message(),
            "bounded PoP inputs required");
  // Half of the 64-byte private key is refused, so a bare 32-byte seed cannot be passed by
  // mistake.
  EXPECT_TRUE(base::Is(EncodeBind(Role::kAgent, kT, base::ByteSpan(key.secret).first(32)).error(),
                       ErrPopInputs));
}

TEST(DecodeBindTest, Table) {
  const testing::TestKey companion = KeyFromSeed(2);
  const testing::TestKey other = KeyFromSeed(3);
  const base::Bytes good = *EncodeBind(Role::kCompanion, kT, companion.secret);
  base::Bytes other_t = kT;
  // Flips one bit and keeps the length at 32, so this T passes the bounds check and fails only
  // when compared with the one in the message.
  other_t[17] ^= 1;
  base::Bytes trailing = good;
  trailing.push_back(0);
  // The PoP input without the role name, and with the other role's name.
  base::Bytes no_role(kPopLabel.begin(), kPopLabel.end());
  // Label, zero byte, T: the same layout as a labeled input with a single label, hence a
  // well-formed input that merely lacks the role.
  no_role.push_back(0);
  base::Append(no_role, kT);
  // The signed role name for the agent is "controller", while the message kind spells the same
  // side "agent_bind". The two strings are independent, and changing either breaks compatibility
  // with the peer.
  const auto agent_role = cspwire::LabeledInput({kPopLabel, "controller"}, kT);
  BindMessage wrong_version;
  // Decoding the good message keeps its signature. That signature covers only the label, role name
  // and T, so it stays valid under version 2 and the refusal has to come from the field check.
  ASSERT_TRUE(cspwire::UnmarshalExact(good, wrong_version));
  wrong_version.Version = 2;

  // A wrong field gives "PoP bind message rejected" and a wrong key or signed input gives "PoP
  // signature rejected". An unknown role counts as a rejected message here, unlike in EncodeBind,
  // which reports the role itself.
  struct Case {
    const char* name;
    Role role;
    base::Bytes message;
    base::Bytes t;
    base::Bytes key;
    const char* want;
  } cases[] = {
      {"the Companion's bind", Role::kCompanion, good, kT, companion.public_key, "ok"},
      {"read as an agent bind", Role::kAgent, good, kT, companion.public_key,
       "PoP bind message rejected"},
      {"another T", Role::kCompanion, good, other_t, companion.public_key,
       "PoP bind message rejected"},
      {"version 2", Role::kCompanion, *cspwire::MarshalExact(wrong_version), kT,
       companion.public_key, "PoP bind message rejected"},
      {"role 2", static_cast<Role>(2), good, kT, companion.public_key, "PoP bind message rejected"},
      {"another key", Role::kCompanion, good, kT, other.public_key, "PoP signature rejected"},
      {"signed by another key", Role::kCompanion, *EncodeBind(Role::kCompanion, kT, other.secret),
       kT, companion.public_key, "PoP signature rejected"},
      {"signed without the role name", Role::kCompanion, BindSignedOver(no_role, companion), kT,
       companion.public_key, "PoP signature rejected"},
      {"signed under the agent's role name", Role::kCompanion,
       BindSignedOver(agent_role, companion), kT, companion.public_key, "PoP signature rejected"},
      {"31-byte key", Role::kCompanion, good, kT, base::Bytes(31, 0),
       "bounded PoP inputs required"},
      {"33-byte T", Role::kCompanion, good, base::Bytes(33, 0x7C), companion.public_key,
       "bounded PoP inputs required"},
      {"trailing byte", Role::kCompanion, trailing, kT, companion.public_key,
       "deterministic CBOR rejected: "},
  };
  for (const Case& c : cases) {
    const std::string got = Text(DecodeBind(c.role, c.message, c.t, c.key));
    // A wanted text ending in ": " is matched as a prefix, because the CBOR decoder appends its
    // own detail after it.
    if (std::string_view(c.want).ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST(DecodeBindTest, BothRolesRoundTrip) {
  const testing::TestKey agent = KeyFromSeed(1);
  auto bind = EncodeBind(Role::kAgent, kT, agent.secret);
  ASSERT_TRUE(bind);
  BindMessage message;
  ASSERT_TRUE(cspwire::UnmarshalExact(*bind, message));
  EXPECT_EQ(message.Kind, "agent_bind");
  EXPECT_TRUE(DecodeBind(Role::kAgent, *bind, kT, agent.public_key));
  // Key, T and signature are all genuine, so only the expected role differs. An agent's bind
  // therefore cannot be reflected back as the companion's.
  EXPECT_FALSE(DecodeBind(Role::kCompanion, *bind, kT, agent.public_key));
}

// Members are initialized in declaration order, and finished_ is computed from the keys and binds,
// so it must stay below them.
class JoinConfirmationTest : public ::testing::Test {
 protected:
  const base::Bytes agent_key_ = base::Bytes(32, 0xA1);
  const base::Bytes companion_key_ = base::Bytes(32, 0xC1);
  // The confirmation functions only hash earlier messages and do not parse them, so two arbitrary
  // bytes are enough for each bind, as long as the two differ.
  const base::Bytes agent_bind_ = base::Bytes{0xA6, 0x01};
  const base::Bytes companion_bind_ = base::Bytes{0xA6, 0x02};
  const base::Bytes finished_ = *EncodeAgentFinished(agent_key_, kT, agent_bind_, companion_bind_);

  // With default arguments and the three parts in order this is the message a correct companion
  // sends. Parts, label and kind can each be varied alone; the kind goes into the encoding but not
  // into the MAC.
  base::Bytes Ready(std::initializer_list<base::ByteSpan> parts,
                    std::string_view label = kCompanionReadyLabel,
                    std::string_view kind = kCompanionReadyKind) const {
    auto mac = internal::confirmationMAC(companion_key_, label, kT, parts);
    return *internal::encodeConfirmation(kind, kT, *mac);
  }
  std::string Verify(base::ByteSpan ready) const {
    return Text(
        VerifyCompanionReady(companion_key_, ready, kT, agent_bind_, companion_bind_, finished_));
  }
};

TEST_F(JoinConfirmationTest, CompanionReadyTable) {
  base::Bytes trailing = Ready({agent_bind_, companion_bind_, finished_});
  trailing.push_back(0);
  ConfirmationMessage long_mac;
  ASSERT_TRUE(cspwire::UnmarshalExact(Ready({agent_bind_, companion_bind_, finished_}), long_mac));
  long_mac.MAC.Mutable().push_back(0);
  // Copied after the extra MAC byte was added, so the byte is removed again first. What remains is
  // a correct 32-byte MAC over kT beside a T field that differs in one bit, which only the
  // comparison of that field can catch.
  ConfirmationMessage other_t = long_mac;
  other_t.MAC.Mutable().pop_back();
  other_t.TranscriptHash.Mutable()[0] ^= 1;

  // Missing or reordered parts and a wrong label change the MAC itself. In the agent_ready_ack
  // case the MAC is correct and only the Kind field gives it away. All of these share one error
  // text, so the caller cannot tell which check refused; only malformed CBOR is reported
  // differently.
  struct Case {
    const char* name;
    base::Bytes message;
    const char* want;
  } cases[] = {
      {"all three parts in order", Ready({agent_bind_, companion_bind_, finished_}), "ok"},
      {"without agent finished", Ready({agent_bind_, companion_bind_}),
       "join key confirmation rejected"},
      {"parts in another order", Ready({companion_bind_, agent_bind_, finished_}),
       "join key confirmation rejected"},
      {"under the agent finished label",
       Ready({agent_bind_, companion_bind_, finished_}, kAgentFinishedLabel),
       "join key confirmation rejected"},
      {"kind agent_ready_ack",
       Ready({agent_bind_, companion_bind_, finished_}, kCompanionReadyLabel, kAgentReadyAckKind),
       "join key confirmation rejected"},
      {"33-byte MAC", *cspwire::MarshalExact(long_mac), "join key confirmation rejected"},
      {"another T", *cspwire::MarshalExact(other_t), "join key confirmation rejected"},
      {"agent finished in its place", finished_, "join key confirmation rejected"},
      {"trailing byte", trailing, "deterministic CBOR rejected: "},
  };
  for (const Case& c : cases) {
    const std::string got = Verify(c.message);
    if (std::string_view(c.want).ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

TEST_F(JoinConfirmationTest, MacCoversTheLabelTAndTheHashOfTheParts) {
  // Run together without separators: moving a byte from one part to the next changes nothing,
  // which is why only the exact transported messages are ever passed.
  auto a = internal::confirmationMAC(agent_key_, kAgentFinishedLabel, kT,
                                     {base::Bytes{1, 2}, base::Bytes{3}});
  // Both calls hash the bytes 1, 2, 3, so the MACs are equal although the parts are cut as 2+1 and
  // 1+2.
  auto b = internal::confirmationMAC(agent_key_, kAgentFinishedLabel, kT,
                                     {base::Bytes{1}, base::Bytes{2, 3}});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(base::ConstantTimeEqual(*a, *b));
  auto other_key = internal::confirmationMAC(companion_key_, kAgentFinishedLabel, kT,
                                             {base::Bytes{1, 2}, base::Bytes{3}});
  EXPECT_FALSE(base::ConstantTimeEqual(*a, *other_key));
}

TEST_F(JoinConfirmationTest, BoundsOfKeysAndMessages) {
  EXPECT_EQ(
      EncodeAgentFinished(base::Bytes(31, 0), kT, agent_bind_, companion_bind_).error().Message(),
      "bounded confirmation inputs required");
  // The key is valid and T is one byte short, so the length of T is checked as well as that of the
  // key.
  EXPECT_TRUE(base::Is(EncodeAgentReadyAck(agent_key_, base::Bytes(31, 0), agent_bind_,
                                           companion_bind_, finished_, finished_)
                           .error(),
                       ErrConfirmationInputs));
  EXPECT_TRUE(base::Is(VerifyCompanionReady(base::Bytes(33, 0), finished_, kT, agent_bind_,
                                            companion_bind_, finished_)
                           .error(),
                       ErrConfirmationInputs));
  EXPECT_EQ(
      internal::encodeConfirmation(kAgentFinishedKind, kT, base::Bytes(31, 0)).error().Message(),
      "bounded confirmation message required");
  // A wrongly sized expected MAC counts as a rejection, whereas encodeConfirmation answers the
  // same length with ErrConfirmationMessage.
  EXPECT_TRUE(base::Is(
      internal::verifyConfirmation(kCompanionReadyKind, finished_, kT, base::Bytes(31, 0)).error(),
      ErrConfirmationRejected));
}

TEST_F(JoinConfirmationTest, AgentMessagesCarryTheirKind) {
  ConfirmationMessage finished;
  ASSERT_TRUE(cspwire::UnmarshalExact(finished_, finished));
  EXPECT_EQ(finished.Kind, "agent_finished");
  EXPECT_EQ(finished.TranscriptHash, cspwire::ByteString(kT));
  const base::Bytes ready = Ready({agent_bind_, companion_bind_, finished_});
  // The ack covers four messages, the last being the companion's ready message, so it can only be
  // made once that has arrived.
  auto ack = EncodeAgentReadyAck(agent_key_, kT, agent_bind_, companion_bind_, finished_, ready);
  ASSERT_TRUE(ack);
  ConfirmationMessage ack_message;
  ASSERT_TRUE(cspwire::UnmarshalExact(*ack, ack_message));
  EXPECT_EQ(ack_message.Kind, "agent_ready_ack");
  // Key and T are the same in both messages; the label and the list of covered parts set the MACs
  // apart.
  EXPECT_NE(ack_message.MAC, finished.MAC);
}

}  // namespace
}  // namespace cspjoin
