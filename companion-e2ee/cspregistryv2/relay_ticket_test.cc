/*
 * Tests the ticket body rules, a full round of signing and verifying, and the refusal of bad
 * signers. The fixture's key stands for the Registry's, and its callback signs in memory, so each
 * test can swap one of key, key ID, audience or signer and expect a refusal.
 */
#include "companion-e2ee/cspregistryv2/relay_ticket.h"

#include <gtest/gtest.h>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspregistryv2/test_records.h"

namespace cspregistryv2 {
namespace {

using testing::Filled;
using testing::kAudience;
using testing::kKeyID;
using testing::kNowMS;
using testing::SampleRelayTicketBody;

class RelayTicket : public ::testing::Test {
 protected:
  RelayTicket() : key_(*primitives::Ed25519KeyPairFromSeed(Filled(32, 0x42))) {}

  // The returned callback holds the key by reference, so the key pair must outlive it. It signs
  // the label followed directly by the message, the input that VerifyRelayTicket accepts in the
  // round trip below.
  TicketSigner Signer(const primitives::Ed25519KeyPair& key) {
    return [&key](base::ByteSpan label, base::ByteSpan message) -> base::Result<base::Bytes> {
      base::Bytes input(label.begin(), label.end());
      base::Append(input, message);
      TW_ASSIGN_OR_RETURN(auto sig, primitives::Ed25519Sign(key.secret_key, input));
      return base::ToBytes(sig);
    };
  }

  primitives::Ed25519KeyPair key_;
};

TEST_F(RelayTicket, BodyRules) {
  RelayRegistrationTicketBody body = SampleRelayTicketBody(kKeyID);
  EXPECT_TRUE(body.Validate().has_value());
  // Counted from kNowMS this is 1 ms more than the 30000 ms a ticket may last.
  body.ExpiresAtMS = kNowMS + 30001;
  EXPECT_FALSE(body.Validate().has_value());
  body = SampleRelayTicketBody(kKeyID);
  // The length of 32 is right, so only the rule against all-zero identifiers can refuse this.
  body.TicketID = Filled(32, 0);
  EXPECT_FALSE(body.Validate().has_value());
  body = SampleRelayTicketBody(kKeyID);
  body.Role = "target";
  auto st = body.Validate();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrRelayTicketBody));
}

TEST_F(RelayTicket, SignedTicketVerifiesOnlyUnderItsKeyAndAudience) {
  RelayRegistrationTicketBody body = SampleRelayTicketBody(kKeyID);
  auto ticket = signRelayTicketWithCallback(Signer(key_), body);
  ASSERT_TRUE(ticket.has_value()) << ticket.error().Message();
  auto verified = VerifyRelayTicket(*ticket, kAudience, kKeyID, key_.public_key);
  ASSERT_TRUE(verified.has_value()) << verified.error().Message();
  EXPECT_TRUE(sameRelayTicketBody(*verified, body));

  auto other_key = *primitives::Ed25519KeyPairFromSeed(Filled(32, 0x43));
  EXPECT_FALSE(VerifyRelayTicket(*ticket, kAudience, kKeyID, other_key.public_key).has_value());
  // The public key is still the right one here; the key ID named in the signed body must match as
  // well.
  EXPECT_FALSE(VerifyRelayTicket(*ticket, kAudience, Filled(32, 0x78), key_.public_key));
  EXPECT_FALSE(VerifyRelayTicket(*ticket, "registry.other", kKeyID, key_.public_key));
  // This body names the expected key ID and audience, so the signature alone gives the wrong
  // signer away.
  auto by_other = signRelayTicketWithCallback(Signer(other_key), body);
  auto st = VerifyRelayTicket(*by_other, kAudience, kKeyID, key_.public_key);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrRelayTicket));
}

TEST_F(RelayTicket, ShortSignatureIsWipedAndRefused) {
  TicketSigner short_signer = [&](base::ByteSpan, base::ByteSpan) -> base::Result<base::Bytes> {
    // One byte short of the 64 that an Ed25519 signature takes.
    return Filled(63, 0x99);
  };
  auto st = signRelayTicketWithCallback(short_signer, SampleRelayTicketBody(kKeyID));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(base::Is(st.error(), ErrRelayTicketSigning));
  EXPECT_FALSE(signRelayTicketWithCallback(nullptr, SampleRelayTicketBody(kKeyID)));
}

}  // namespace
}  // namespace cspregistryv2
