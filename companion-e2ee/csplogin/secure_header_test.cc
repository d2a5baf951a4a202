/*
 * Pins the secure header's byte layout, its field limits, the associated data and the payload
 * encoding with its refusals. The cases start from Sample, a valid header, or a small one built in
 * place, and change one thing so that a refusal has a single cause. Expected bytes are mostly
 * written out by hand, so a moved field or a swapped byte order shows up.
 */
#include "companion-e2ee/csplogin/secure_header.h"

#include <gtest/gtest.h>

#include <string>

#include "companion-e2ee/csplogin/test_fixture.h"

namespace csplogin {
namespace {

using testing::Text;

// The channel identifier, sequence and length use differing byte values, so a reordering is
// visible. Reserved stays 0, as validity requires.
LoginSecureHeader Sample() {
  LoginSecureHeader h;
  h.Version = 1;
  for (size_t i = 0; i < h.ChannelID.size(); ++i) h.ChannelID[i] = static_cast<uint8_t>(i);
  h.Direction = 1;
  h.Sequence = 0x01020304;
  h.CiphertextLength = 0x1234;
  return h;
}

TEST(SecureHeaderTest, WireLayout) {
  auto wire = Sample().MarshalBinary();
  ASSERT_EQ(Text(wire), "ok");
  base::Bytes want = {1};
  for (uint8_t i = 0; i < 32; ++i) want.push_back(i);
  // In order: direction 1, four reserved bytes, the sequence 0x01020304 in eight bytes, then the
  // length 0x1234 in four.
  base::Append(want, base::Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0, 0, 0x12, 0x34});
  EXPECT_EQ(base::ToBytes(*wire), want);

  LoginSecureHeader one;
  one.Version = 1;
  one.Sequence = 1;
  one.CiphertextLength = 16;
  base::Bytes nonce(12, 0);
  // The sequence fills bytes 4 to 11 big-endian, so a sequence of 1 lands in the last byte.
  nonce[11] = 1;
  EXPECT_EQ(base::ToBytes(*one.Nonce()), nonce);
}

TEST(SecureHeaderTest, Rules) {
  const char* kInvalid = "invalid link_login_v1 secure header";
  // Limits are tried on both sides. The sequence field has 64 bits, yet the first value past 32
  // bits is already refused.
  const std::pair<std::function<void(LoginSecureHeader&)>, const char*> cases[] = {
      {[](auto& h) { h.Sequence = kMaxSequence; }, "ok"},
      {[](auto& h) { h.Sequence = kMaxSequence + 1; }, kInvalid},
      {[](auto& h) { h.Reserved = 1; }, kInvalid},
      {[](auto& h) { h.Version = 2; }, kInvalid},
      {[](auto& h) { h.Direction = 2; }, kInvalid},
      {[](auto& h) { h.CiphertextLength = 15; }, kInvalid},
      {[](auto& h) { h.CiphertextLength = 16; }, "ok"},
      {[](auto& h) { h.CiphertextLength = kMaxCiphertextSize; }, "ok"},
      {[](auto& h) { h.CiphertextLength = kMaxCiphertextSize + 1; }, kInvalid},
  };
  for (const auto& [edit, error] : cases) {
    // A fresh sample for each row keeps one edit from carrying over into the next.
    LoginSecureHeader h = Sample();
    edit(h);
    EXPECT_EQ(Text(h.MarshalBinary()), error);
    EXPECT_EQ(Text(h.Nonce()), error);
  }
}

TEST(SecureHeaderTest, AssociatedData) {
  const base::Bytes t(64, 0x54);
  auto ad = LoginSecureAD(t, Sample());
  ASSERT_EQ(Text(ad), "ok");
  base::Bytes want = {0x36, 0, 0, 0x12, 0x66};  // 50 + 0x1234
  base::Append(want, *Sample().MarshalBinary());
  base::Append(want, t);
  EXPECT_EQ(base::ToBytes(*ad), want);
  EXPECT_EQ(Text(LoginSecureAD(base::Bytes(63, 1), Sample())),
            "link_login_v1 transcript hash must be 64 bytes");
  LoginSecureHeader bad = Sample();
  bad.Reserved = 1;
  // The header's own error comes through unchanged, since the transcript hash has the right size
  // here.
  EXPECT_EQ(Text(LoginSecureAD(t, bad)), "invalid link_login_v1 secure header");
}

TEST(SecurePayloadTest, EncodeAndDecode) {
  const base::Bytes ciphertext(40, 0xC7);
  auto payload = EncodeLoginSecurePayload(ciphertext, Sample());
  ASSERT_EQ(Text(payload), "ok");
  // 50 bytes of header plus 40 of ciphertext; the sample's length of 0x1234 is replaced by 40, as
  // the decoded header confirms.
  EXPECT_EQ(payload->size(), 90u);
  auto decoded = DecodeLoginSecurePayload(*payload);
  ASSERT_EQ(Text(decoded), "ok");
  EXPECT_EQ(decoded->Header.CiphertextLength, 40u);
  EXPECT_EQ(decoded->Header.Sequence, Sample().Sequence);
  EXPECT_EQ(decoded->Ciphertext, ciphertext);
  // 15 bytes cannot hold a tag and fail in MarshalBinary, while the oversized input below is
  // refused before the header is built; both give the same error.
  EXPECT_EQ(Text(EncodeLoginSecurePayload(base::Bytes(15, 1), Sample())),
            "invalid link_login_v1 secure header");
  EXPECT_EQ(Text(EncodeLoginSecurePayload(base::Bytes(kMaxCiphertextSize + 1, 1), Sample())),
            "invalid link_login_v1 secure header");
}

TEST(SecurePayloadTest, DecodeRefusals) {
  // One byte short of a header.
  EXPECT_EQ(Text(DecodeLoginSecurePayload(base::Bytes(49, 1))),
            "truncated link_login_v1 secure payload");
  base::Bytes payload = *EncodeLoginSecurePayload(base::Bytes(16, 1), Sample());
  payload.push_back(0);  // header says 16, 17 follow
  EXPECT_EQ(Text(DecodeLoginSecurePayload(payload)),
            "link_login_v1 secure payload length rejected");
  // A header announcing 65487 bytes of ciphertext, followed by exactly that many.
  LoginSecureHeader big = Sample();
  big.CiphertextLength = kMaxCiphertextSize + 1;
  EXPECT_EQ(Text(big.MarshalBinary()), "invalid link_login_v1 secure header");
  // MarshalBinary refuses such a header, so a valid one is patched by hand: 0xFFCF is 65487, in
  // the length field at bytes 46 to 49. The body is resized to match, which leaves the upper limit
  // as the only reason to refuse.
  base::Bytes oversized = base::ToBytes(*Sample().MarshalBinary());
  oversized[46] = 0;
  oversized[47] = 0;
  oversized[48] = 0xFF;
  oversized[49] = 0xCF;
  oversized.resize(kSecureHeaderSize + kMaxCiphertextSize + 1, 0);
  EXPECT_EQ(Text(DecodeLoginSecurePayload(oversized)),
            "link_login_v1 secure payload length rejected");
  base::Bytes reserved = *EncodeLoginSecurePayload(base::Bytes(16, 1), Sample());
  // Byte 37 is the last of the reserved field at 34 to 37. The length still matches, but the
  // parser reports an invalid field with the same error as a wrong length.
  reserved[37] = 1;
  EXPECT_EQ(Text(DecodeLoginSecurePayload(reserved)),
            "link_login_v1 secure payload length rejected");
}

}  // namespace
}  // namespace csplogin
