/*
 * Runs a real handshake for each test, then plays an agent Transport against bare cipher states
 * standing in for the Companion. The tests seal on one side and open on the other to pin down the
 * size limits, the binding of the context and the strict message order. They also tell a refusal,
 * after which traffic continues, from a failure, after which both directions are dead.
 */
#include "companion-e2ee/cspjoin/transport.h"

#include <gtest/gtest.h>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspjoin/handshake.h"
#include "companion-e2ee/cspjoin/split_pair.h"
#include "companion-e2ee/cspjoin/test_fixture.h"
#include "companion-e2ee/internal/noise/handshake_state.h"

namespace cspjoin {
namespace {

using testing::kT0;

// An agent transport and the Companion's re-keyed cipher states that match it.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The responder's prologue is put together by hand as label, zero byte and SHA-256 of T0. It
    // has to equal what NewHandshake derives from kT0, or the handshake messages would not
    // authenticate.
    base::Bytes prologue(kPrologueLabel.begin(), kPrologueLabel.end());
    prologue.push_back(0);
    base::Append(prologue, primitives::Sha256(kT0));
    auto responder = noise::HandshakeState::CreateResponder(prologue, companion_random_);
    auto agent = NewHandshake(Role::kAgent, kT0, agent_random_);
    ASSERT_TRUE(agent);
    ASSERT_TRUE(responder.ReadMessage(*(*agent)->WriteMessage1()));
    auto pair = (*agent)->ReadMessage2(*responder.WriteMessage({}));
    ASSERT_TRUE(pair);
    auto exported = (*pair)->ExportAndRekey();
    ASSERT_TRUE(exported);
    transport_ = std::move(*exported->TakeTransport());
    // The agent's states were re-keyed during the export, so the Companion must re-key both of its
    // own after the split; otherwise its keys would differ and no message would open.
    auto theirs = responder.Split();
    ASSERT_TRUE(theirs && theirs->initiator_to_responder.Rekey() &&
                theirs->responder_to_initiator.Rekey());
    companion_.emplace(std::move(*theirs));
  }

  base::Result<base::SecureBytes> CompanionOpens(base::ByteSpan ciphertext) {
    return companion_->initiator_to_responder.DecryptWithAd(
        TransportAssociatedData(ciphertext.size(), kT0), ciphertext);
  }
  // A test can pass another context here to get a message that is correctly sealed but bound to
  // the wrong data. The 16 added below is the tag, since the associated data counts ciphertext
  // bytes.
  base::Bytes CompanionSeals(base::ByteSpan plaintext, base::ByteSpan context = kT0) {
    return *companion_->responder_to_initiator.EncryptWithAd(
        TransportAssociatedData(plaintext.size() + 16, context), plaintext);
  }

  base::FakeRandom agent_random_{1};
  base::FakeRandom companion_random_{2};
  std::unique_ptr<Transport> transport_;
  std::optional<noise::CipherPair> companion_;
};

TEST_F(TransportTest, AssociatedDataRepeatsTheFrameHeader) {
  const base::Bytes ad = TransportAssociatedData(16384, kT0);
  ASSERT_EQ(ad.size(), 37u);
  EXPECT_EQ(base::Bytes(ad.begin(), ad.begin() + 5), (base::Bytes{0x20, 0, 0, 0x40, 0}));
}

TEST_F(TransportTest, SizesAtTheFrameBounds) {
  auto full = transport_->Encrypt(base::Bytes(16368, 7), kT0);
  // 16368 bytes of plaintext plus the 16-byte tag fill the frame exactly; one byte more is refused
  // below.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), 16384u);
  EXPECT_TRUE(CompanionOpens(*full));

  EXPECT_EQ(transport_->Encrypt(base::Bytes(16369, 7), kT0).error().Message(),
            "Noise transport unavailable");
  // Refused, not closed: the next message still goes through, in order.
  auto empty = transport_->Encrypt({}, kT0);
  // The Companion opening this message shows that the refused one used up no nonce. With no
  // plaintext, the ciphertext is the tag alone.
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 16u);
  EXPECT_TRUE(CompanionOpens(*empty));
}

TEST_F(TransportTest, ShortCiphertextClosesTheTransport) {
  // 15 bytes cannot even hold a tag. The valid message after it is refused too, and so is sending,
  // because closing covers both directions.
  EXPECT_EQ(transport_->Decrypt(base::Bytes(15, 0), kT0).error().Message(),
            "bounded Noise transport frame required");
  EXPECT_EQ(transport_->Decrypt(CompanionSeals(base::Bytes{1}), kT0).error().Message(),
            "Noise transport unavailable");
  EXPECT_TRUE(base::Is(transport_->Encrypt(base::Bytes{1}, kT0).error(), ErrTransportUnavailable));
}

TEST_F(TransportTest, EmptyContextClosesTheTransport) {
  EXPECT_TRUE(base::Is(transport_->Encrypt(base::Bytes{1}, {}).error(), ErrTransportFrame));
  EXPECT_TRUE(base::Is(transport_->Encrypt(base::Bytes{1}, kT0).error(), ErrTransportUnavailable));
}

TEST_F(TransportTest, AnotherContextFailsAuthenticationAndCloses) {
  base::Bytes other = kT0;
  // Flipping one bit of the context changes its SHA-256, so the tag no longer verifies although
  // key, nonce and length all match.
  other[1] ^= 1;
  EXPECT_EQ(transport_->Decrypt(CompanionSeals(base::Bytes{1, 2}, other), kT0).error().Message(),
            "Noise transport authentication failed");
  EXPECT_TRUE(base::Is(transport_->Decrypt(CompanionSeals(base::Bytes{1}), kT0).error(),
                       ErrTransportUnavailable));
}

TEST_F(TransportTest, MessagesMustArriveInOrder) {
  const base::Bytes first = CompanionSeals(base::Bytes{1});
  const base::Bytes second = CompanionSeals(base::Bytes{2});
  // The second message was sealed with nonce 1 while the receiver still expects 0. That failure
  // closes the transport, so even the first message, which was next in order, no longer opens.
  EXPECT_TRUE(base::Is(transport_->Decrypt(second, kT0).error(), ErrTransportAuthentication));
  EXPECT_FALSE(transport_->Decrypt(first, kT0));
}

TEST_F(TransportTest, CloseIsFinalAndHarmlessTwice) {
  auto ok = transport_->Decrypt(CompanionSeals(base::Bytes{9}), kT0);
  ASSERT_TRUE(ok);
  EXPECT_EQ(base::ToBytes(*ok), base::Bytes{9});
  transport_->Close();
  transport_->Close();
  EXPECT_TRUE(base::Is(transport_->Encrypt(base::Bytes{1}, kT0).error(), ErrTransportUnavailable));
  // 16 bytes pass the minimum length, so the refusal comes from the closed state and not from the
  // size.
  EXPECT_TRUE(
      base::Is(transport_->Decrypt(base::Bytes(16, 0), kT0).error(), ErrTransportUnavailable));
}

}  // namespace
}  // namespace cspjoin
