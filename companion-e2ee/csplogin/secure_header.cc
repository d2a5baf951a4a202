/*
 * Converts the secure header between its struct and its 50 wire bytes, and derives from it the
 * nonce and associated data that the AEAD needs. HeaderIsValid is the common gate: MarshalBinary
 * and Nonce apply it before producing bytes, and the parser applies it after reading them, so both
 * directions accept the same headers. LoginSecureAD and EncodeLoginSecurePayload reach it through
 * MarshalBinary.
 */
#include "companion-e2ee/csplogin/secure_header.h"

#include <algorithm>

#include "companion-e2ee/csplogin/login_profile.h"

namespace csplogin {

namespace {

// The lower length bound is a bare 16-byte tag; the upper one, 65486, plus the 50-byte header
// makes 65536.
bool HeaderIsValid(const LoginSecureHeader& h) {
  return h.Version == 1 && h.Direction <= 1 && h.Reserved == 0 && h.Sequence <= kMaxSequence &&
         h.CiphertextLength >= kMinCiphertextSize && h.CiphertextLength <= kMaxCiphertextSize;
}

// The type of `value` sets how many bytes are written, so changing a field's type would shift the
// layout. A uint32_t 0x1234 becomes 00 00 12 34.
template <typename T>
void PutBigEndian(uint8_t* out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<uint8_t>(value >> (8 * (sizeof(T) - 1 - i)));
  }
}

// Reads sizeof(T) bytes without a bounds check; the caller has to verify the length first.
template <typename T>
T GetBigEndian(const uint8_t* in) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>((value << 8) | in[i]);
  return value;
}

}  // namespace

base::Result<std::array<uint8_t, kSecureHeaderSize>> LoginSecureHeader::MarshalBinary() const {
  if (!HeaderIsValid(*this)) return base::Fail(ErrSecureHeader);
  std::array<uint8_t, kSecureHeaderSize> out{};
  // Offsets follow from the field sizes: 1 + 32 + 1 + 4 + 8 + 4 = 50.
  out[0] = Version;
  std::copy(ChannelID.begin(), ChannelID.end(), out.begin() + 1);
  out[33] = Direction;
  PutBigEndian(out.data() + 34, Reserved);
  PutBigEndian(out.data() + 38, Sequence);
  PutBigEndian(out.data() + 46, CiphertextLength);
  return out;
}

base::Result<std::array<uint8_t, kSecureNonceSize>> LoginSecureHeader::Nonce() const {
  if (!HeaderIsValid(*this)) return base::Fail(ErrSecureHeader);
  std::array<uint8_t, kSecureNonceSize> out{};
  // A valid header has Reserved at 0, so the nonce differs between messages by the sequence alone.
  PutBigEndian(out.data(), Reserved);
  PutBigEndian(out.data() + 4, Sequence);
  return out;
}

base::Result<std::array<uint8_t, kSecureADSize>> LoginSecureAD(base::ByteSpan transcript_hash,
                                                               const LoginSecureHeader& header) {
  if (transcript_hash.size() != kTranscriptHashSize) return base::Fail(ErrTranscriptHashSize);
  TW_ASSIGN_OR_RETURN(auto wire, header.MarshalBinary());
  std::array<uint8_t, kSecureADSize> out{};
  out[0] = kSecureFrameKind;
  // The frame length covers header and ciphertext: 0x1234 gives 0x1266. The total is 1 + 4 + 50 +
  // 64 = 119 bytes.
  PutBigEndian(out.data() + 1, static_cast<uint32_t>(kSecureHeaderSize + header.CiphertextLength));
  std::copy(wire.begin(), wire.end(), out.begin() + 5);
  std::copy(transcript_hash.begin(), transcript_hash.end(), out.begin() + 5 + kSecureHeaderSize);
  return out;
}

base::Result<base::Bytes> EncodeLoginSecurePayload(base::ByteSpan ciphertext,
                                                   LoginSecureHeader header) {
  // Checked before the cast, which could otherwise cut an oversized length down to one that looks
  // valid. Lengths under 16 are left to MarshalBinary.
  if (ciphertext.size() > kMaxCiphertextSize) return base::Fail(ErrSecureHeader);
  header.CiphertextLength = static_cast<uint32_t>(ciphertext.size());
  TW_ASSIGN_OR_RETURN(auto wire, header.MarshalBinary());
  base::Bytes out;
  out.reserve(kSecureHeaderSize + ciphertext.size());
  base::Append(out, wire);
  base::Append(out, ciphertext);
  return out;
}

namespace internal {

base::Result<LoginSecureHeader> ParseLoginSecurePayload(base::ByteSpan payload) {
  // The fixed offsets below reach byte 49, so a shorter payload must be refused before they are
  // read.
  if (payload.size() < kSecureHeaderSize) return base::Fail(ErrPayloadTruncated);
  LoginSecureHeader h;
  h.Version = payload[0];
  std::copy_n(payload.begin() + 1, h.ChannelID.size(), h.ChannelID.begin());
  h.Direction = payload[33];
  h.Reserved = GetBigEndian<uint32_t>(payload.data() + 34);
  h.Sequence = GetBigEndian<uint64_t>(payload.data() + 38);
  h.CiphertextLength = GetBigEndian<uint32_t>(payload.data() + 46);
  // The length must match exactly, so trailing bytes are refused as well as missing ones.
  if (!HeaderIsValid(h) || payload.size() != kSecureHeaderSize + h.CiphertextLength) {
    return base::Fail(ErrPayloadLength);
  }
  return h;
}

}  // namespace internal

base::Result<DecodedSecurePayload> DecodeLoginSecurePayload(base::ByteSpan payload) {
  TW_ASSIGN_OR_RETURN(LoginSecureHeader header, internal::ParseLoginSecurePayload(payload));
  // The ciphertext is copied, so the result does not depend on the payload's storage.
  return DecodedSecurePayload{header, base::ToBytes(payload.subspan(kSecureHeaderSize))};
}

}  // namespace csplogin
