/*
 * Builds and opens encrypted frame payloads with ChaCha20-Poly1305 behind a 50-byte plain header.
 * Seal and Open keep separate counters, and each counter serves both as the sequence in the header
 * and as the nonce, so a payload opens only in its turn. The associated data covers the header and
 * the transcript hash, which ties a payload to its place and its login. Both directions share one
 * failure flag: once either sets it, both refuse.
 */
#include "testing/companion/login/companion_channel.h"

#include "base/primitives/aead.h"

namespace companionlogin {

namespace {

// One leading byte, channel ID, direction, a zero field, sequence and ciphertext size: 1 + 32 + 1
// + 4 + 8 + 4 = 50.
constexpr size_t kHeader = 50;

void PutBE(base::Bytes& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

uint64_t GetBE(base::ByteSpan in) {
  uint64_t value = 0;
  for (uint8_t b : in) value = (value << 8) | b;
  return value;
}

}  // namespace

CompanionChannel::CompanionChannel(const std::array<uint8_t, 32>& channel_id,
                                   const std::array<uint8_t, 64>& transcript_hash,
                                   base::ByteSpan send_key, base::ByteSpan receive_key)
    : channel_id_(channel_id),
      transcript_hash_(transcript_hash),
      send_key_(send_key),
      receive_key_(receive_key) {}

base::Bytes CompanionChannel::Header(uint8_t direction, uint64_t sequence,
                                     size_t ciphertext_size) const {
  base::Bytes header = {1};
  base::Append(header, channel_id_);
  header.push_back(direction);
  PutBE(header, 0, 4);
  PutBE(header, sequence, 8);
  PutBE(header, ciphertext_size, 4);
  return header;
}

// Rebuilds the frame kind and payload length in front of the header, so they are authenticated
// too. A 5-byte plaintext gives 21 bytes of ciphertext and a length of 71.
base::Bytes CompanionChannel::AssociatedData(base::ByteSpan header) const {
  const uint64_t ciphertext_size = GetBE(header.subspan(46, 4));
  base::Bytes ad = {0x36};
  PutBE(ad, kHeader + ciphertext_size, 4);
  base::Append(ad, header);
  base::Append(ad, transcript_hash_);
  return ad;
}

base::Result<base::Bytes> CompanionChannel::Seal(base::ByteSpan plaintext) {
  // The 16 is the tag. 65486 plus the 50-byte header keeps a payload within 65536 bytes.
  if (failed_ || plaintext.empty() || plaintext.size() + 16 > 65486 ||
      send_sequence_ > 0xFFFFFFFF) {
    failed_ = true;
    return base::Fail(ErrChannelRejected);
  }
  base::Bytes payload = Header(1, send_sequence_, plaintext.size() + 16);
  base::Bytes nonce = {0, 0, 0, 0};
  PutBE(nonce, send_sequence_, 8);
  auto ciphertext =
      primitives::ChaCha20Poly1305Seal(send_key_, nonce, AssociatedData(payload), plaintext);
  if (!ciphertext) {
    failed_ = true;
    return base::Fail(ciphertext.error());
  }
  base::Append(payload, *ciphertext);
  ++send_sequence_;
  return payload;
}

base::Result<base::SecureBytes> CompanionChannel::Open(base::ByteSpan payload) {
  // The size test comes first, so the fixed offsets after it stay inside the payload.
  const bool framed = !failed_ && payload.size() >= kHeader + 16 && payload[0] == 1 &&
                      base::ConstantTimeEqual(payload.subspan(1, 32), channel_id_) &&
                      payload[33] == 0 && GetBE(payload.subspan(34, 4)) == 0 &&
                      GetBE(payload.subspan(38, 8)) == receive_sequence_ &&
                      GetBE(payload.subspan(46, 4)) == payload.size() - kHeader;
  if (!framed) {
    failed_ = true;
    return base::Fail(ErrChannelRejected);
  }
  base::Bytes nonce = {0, 0, 0, 0};
  PutBE(nonce, receive_sequence_, 8);
  auto plaintext = primitives::ChaCha20Poly1305Open(
      receive_key_, nonce, AssociatedData(payload.first(kHeader)), payload.subspan(kHeader));
  if (!plaintext) {
    failed_ = true;
    return base::Fail(ErrChannelRejected);
  }
  ++receive_sequence_;
  return plaintext;
}

}  // namespace companionlogin
