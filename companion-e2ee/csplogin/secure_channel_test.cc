/*
 * Runs an agent and a companion channel built from the same derived keys against each other, and
 * checks key derivation, construction, size limits, refusals and use from two threads. Most cases
 * take a fresh pair from NewPair, seal on one end, sometimes alter the payload, and open on the
 * other. Fresh pairs matter because both counters start at 0 and one refusal closes a channel for
 * good. The exact error text shows which check refused.
 */
#include "companion-e2ee/csplogin/secure_channel.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "companion-e2ee/csplogin/key_schedule.h"
#include "companion-e2ee/csplogin/secure_header.h"
#include "companion-e2ee/csplogin/test_fixture.h"

namespace csplogin {
namespace {

using testing::kT;
using testing::Text;

const base::Bytes kSessionKey(64, 0x5E);

struct Pair {
  std::unique_ptr<SecureChannel> agent, companion;
};

// Both ends share one Derived and one transcript hash, so their channel identifiers agree and one
// end's sending key is the other's receiving key.
Pair NewPair(base::ByteSpan t = kT) {
  const Derived d = *Derive(kSessionKey, t);
  return {*NewSecureChannel(Role::kAgent, t, d), *NewSecureChannel(Role::kCompanion, t, d)};
}

// Each input is tried at 32 bytes instead of 64. Changing just the transcript must change the
// channel identifier, while repeating the same inputs must reproduce it.
TEST(KeyScheduleTest, InputsAndSeparation) {
  EXPECT_EQ(Text(Derive(base::Bytes(32, 1), kT)),
            "64-byte OPAQUE secret and login transcript required");
  EXPECT_EQ(Text(Derive(kSessionKey, base::Bytes(32, 1))),
            "64-byte OPAQUE secret and login transcript required");
  const Derived a = *Derive(kSessionKey, kT);
  const Derived b = *Derive(kSessionKey, base::Bytes(64, 0x55));
  EXPECT_NE(base::ToBytes(a.ChannelID), base::ToBytes(b.ChannelID));
  EXPECT_NE(base::ToBytes(a.InitiatorToResponder), base::ToBytes(a.ResponderToInitiator));
  EXPECT_NE(base::ToBytes(a.AgentConfirmation), base::ToBytes(a.CompanionConfirmation));
  EXPECT_EQ(base::ToBytes(a.ChannelID), base::ToBytes(Derive(kSessionKey, kT)->ChannelID));
}

TEST(SecureChannelTest, ConstructionInputs) {
  const Derived d = *Derive(kSessionKey, kT);
  // 2 is the first value past the two roles.
  EXPECT_EQ(Text(NewSecureChannel(static_cast<Role>(2), kT, d)),
            "valid role and login transcript required");
  EXPECT_EQ(Text(NewSecureChannel(Role::kAgent, base::Bytes(63, 1), d)),
            "valid role and login transcript required");
}

TEST(SecureChannelTest, AgentAndCompanionInteroperate) {
  Pair p = NewPair();
  for (int i = 0; i < 3; ++i) {
    auto sealed = p.agent->Seal(base::Bytes(10, static_cast<uint8_t>(i)));
    ASSERT_EQ(Text(sealed), "ok");
    auto header = DecodeLoginSecurePayload(*sealed);
    EXPECT_EQ(header->Header.Direction, 0);
    EXPECT_EQ(header->Header.Sequence, static_cast<uint64_t>(i));
    auto opened = p.companion->Open(*sealed);
    ASSERT_EQ(Text(opened), "ok");
    EXPECT_EQ(base::ToBytes(*opened), base::Bytes(10, static_cast<uint8_t>(i)));
  }
  // The companion's first message carries sequence 0 although it has already opened three, because
  // sending and receiving count separately.
  auto reply = p.companion->Seal(base::Bytes(5, 9));
  EXPECT_EQ(DecodeLoginSecurePayload(*reply)->Header.Direction, 1);
  EXPECT_EQ(DecodeLoginSecurePayload(*reply)->Header.Sequence, 0u);
  EXPECT_EQ(Text(p.agent->Open(*reply)), "ok");
}

// 65470 bytes of plaintext plus the 16-byte tag give 65486 of ciphertext, and the 50-byte header
// brings the payload to 65536.
TEST(SecureChannelTest, LargestPlaintextFillsTheLargestFrame) {
  Pair p = NewPair();
  auto sealed = p.agent->Seal(base::Bytes(kMaxSealablePlaintext, 1));
  ASSERT_EQ(Text(sealed), "ok");
  EXPECT_EQ(sealed->size(), 65536u);
  EXPECT_EQ(Text(p.companion->Open(*sealed)), "ok");
}

TEST(SecureChannelTest, RefusedSealsCloseTheChannel) {
  // The first two sizes pass the guard in SealAppend and fail on the header's ciphertext limit;
  // 65537 and 0 fail the guard itself, hence the different text.
  const std::pair<size_t, const char*> cases[] = {
      {kMaxSealablePlaintext + 1, "invalid link_login_v1 secure header"},
      {65536, "invalid link_login_v1 secure header"},
      {65537, "login secure channel send rejected"},
      {0, "login secure channel send rejected"},
  };
  for (const auto& [size, error] : cases) {
    Pair p = NewPair();
    EXPECT_EQ(Text(p.agent->Seal(base::Bytes(size, 1))), error) << size;
    // One byte would normally be accepted, so this refusal shows that the earlier one closed the
    // channel.
    EXPECT_EQ(Text(p.agent->Seal(base::Bytes(1, 1))), "login secure channel send rejected");
    // The companion is a separate object and can still seal; it is the agent that refuses to
    // receive after its own failed send.
    EXPECT_EQ(Text(p.agent->Open(*p.companion->Seal(base::Bytes(1, 1)))),
              "login secure channel receive rejected");
  }
}

TEST(SecureChannelTest, RefusedOpens) {
  const char* kHeader = "login secure header, direction or sequence rejected";
  {
    Pair p = NewPair();
    auto sealed = p.companion->Seal(base::Bytes(4, 1));
    EXPECT_EQ(Text(p.agent->Open(*sealed)), "ok");
    // A replay: the payload carries sequence 0 while the agent now expects 1.
    EXPECT_EQ(Text(p.agent->Open(*sealed)), kHeader);
  }
  {
    Pair p = NewPair();
    // A message reflected to its sender has direction 0, and the agent accepts only 1.
    EXPECT_EQ(Text(p.agent->Open(*p.agent->Seal(base::Bytes(4, 1)))), kHeader);
  }
  {
    // Out of order: the second message before the first.
    Pair p = NewPair();
    // Sealing and dropping this message uses up sequence 0, so the next one carries 1 while the
    // agent still expects 0.
    ASSERT_TRUE(p.companion->Seal(base::Bytes(4, 1)));
    EXPECT_EQ(Text(p.agent->Open(*p.companion->Seal(base::Bytes(4, 2)))), kHeader);
  }
  {
    Pair p = NewPair();
    auto sealed = p.companion->Seal(base::Bytes(4, 1));
    (*sealed)[5] ^= 1;  // a channel identifier byte
    EXPECT_EQ(Text(p.agent->Open(*sealed)), kHeader);
  }
  {
    Pair p = NewPair();
    auto sealed = p.companion->Seal(base::Bytes(4, 1));
    // The header announces 4 + 16 = 20 bytes of ciphertext, so the payload should be 70 bytes and
    // is now 71.
    sealed->push_back(0);
    EXPECT_EQ(Text(p.agent->Open(*sealed)), kHeader);
  }
  {
    Pair p = NewPair();
    auto sealed = p.companion->Seal(base::Bytes(4, 1));
    // The last byte belongs to the authentication tag, so the header checks pass and the AEAD is
    // what refuses.
    sealed->back() ^= 0x80;
    EXPECT_EQ(Text(p.agent->Open(*sealed)), "login secure authentication failed");
    EXPECT_EQ(Text(p.agent->Seal(base::Bytes(4, 1))), "login secure channel send rejected");
  }
  {
    // The same keys under another transcript hash: the associated data differ.
    const Derived d = *Derive(kSessionKey, kT);
    auto agent = *NewSecureChannel(Role::kAgent, kT, d);
    auto other = *NewSecureChannel(Role::kCompanion, base::Bytes(64, 0x55), d);
    // The channel identifier comes from the shared `d` and matches, which lets the message get
    // past the header checks.
    EXPECT_EQ(Text(agent->Open(*other->Seal(base::Bytes(4, 1)))),
              "login secure authentication failed");
  }
  {
    Pair p = NewPair();
    auto sealed = p.companion->Seal(base::Bytes(4, 1));
    p.agent->Close();
    // Closing twice must be harmless, since the destructor closes once more.
    p.agent->Close();
    EXPECT_EQ(Text(p.agent->Open(*sealed)), "login secure channel receive rejected");
    EXPECT_EQ(Text(p.agent->Seal(base::Bytes(4, 1))), "login secure channel send rejected");
  }
}

// Sealing the companion's messages beforehand leaves the agent's channel as the one object both
// threads use.
TEST(SecureChannelTest, AReaderAndAWriterShareOneChannel) {
  Pair p = NewPair();
  constexpr int kMessages = 200;
  std::vector<base::Bytes> from_companion;
  for (int i = 0; i < kMessages; ++i) {
    from_companion.push_back(*p.companion->Seal(base::Bytes(64, static_cast<uint8_t>(i))));
  }
  // Sized up front so that the writer assigns to existing elements; the vector is read only after
  // the join.
  std::vector<base::Bytes> sent(kMessages);
  std::thread writer([&] {
    for (int i = 0; i < kMessages; ++i) sent[i] = *p.agent->Seal(base::Bytes(32, 1));
  });
  int opened = 0;
  for (const base::Bytes& payload : from_companion) opened += p.agent->Open(payload) ? 1 : 0;
  writer.join();
  EXPECT_EQ(opened, kMessages);
  for (int i = 0; i < kMessages; ++i) {
    // With a single writer the sequence equals the index, however its seals interleaved with the
    // opens.
    EXPECT_EQ(DecodeLoginSecurePayload(sent[i])->Header.Sequence, static_cast<uint64_t>(i));
    EXPECT_EQ(Text(p.companion->Open(sent[i])), "ok");
  }
}

}  // namespace
}  // namespace csplogin
