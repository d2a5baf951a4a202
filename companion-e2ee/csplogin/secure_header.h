#ifndef COMPANION_E2EE_CSPLOGIN_SECURE_HEADER_H_
#define COMPANION_E2EE_CSPLOGIN_SECURE_HEADER_H_

// The payload of a secure frame (kind 0x36): a 50-byte header that names the channel, the
// sender's direction and the sequence number, then the ChaCha20-Poly1305 ciphertext.

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace csplogin {

inline constexpr size_t kSecureHeaderSize = 50;
inline constexpr size_t kSecureNonceSize = 12;
inline constexpr size_t kSecureADSize = 119;
inline constexpr uint32_t kMinCiphertextSize = 16;
inline constexpr uint32_t kMaxCiphertextSize = 65486;
inline constexpr uint64_t kMaxSequence = 0xFFFFFFFF;
inline constexpr uint8_t kSecureFrameKind = 0x36;

inline const base::Error& ErrSecureHeader = base::Sentinel("invalid link_login_v1 secure header");
inline const base::Error& ErrTranscriptHashSize =
    base::Sentinel("link_login_v1 transcript hash must be 64 bytes");
inline const base::Error& ErrPayloadTruncated =
    base::Sentinel("truncated link_login_v1 secure payload");
inline const base::Error& ErrPayloadLength =
    base::Sentinel("link_login_v1 secure payload length rejected");

struct LoginSecureHeader {
  uint8_t Version = 0;
  std::array<uint8_t, 32> ChannelID{};
  // The sender's role: 0 the agent, 1 the Companion.
  uint8_t Direction = 0;
  uint32_t Reserved = 0;
  uint64_t Sequence = 0;
  uint32_t CiphertextLength = 0;

  // The 50 bytes on the wire, big-endian.
  base::Result<std::array<uint8_t, kSecureHeaderSize>> MarshalBinary() const;
  // The AEAD nonce: the reserved bytes and the 8-byte sequence number.
  base::Result<std::array<uint8_t, kSecureNonceSize>> Nonce() const;
};

// The frame header of the secure frame that carries this header, the header, then T.
base::Result<std::array<uint8_t, kSecureADSize>> LoginSecureAD(base::ByteSpan transcript_hash,
                                                               const LoginSecureHeader& header);

// The header with its length set to the ciphertext's, then the ciphertext.
base::Result<base::Bytes> EncodeLoginSecurePayload(base::ByteSpan ciphertext,
                                                   LoginSecureHeader header);

struct DecodedSecurePayload {
  LoginSecureHeader Header;
  base::Bytes Ciphertext;
};

base::Result<DecodedSecurePayload> DecodeLoginSecurePayload(base::ByteSpan payload);

namespace internal {
// The header of a payload whose length matches it; the ciphertext stays where it is.
base::Result<LoginSecureHeader> ParseLoginSecurePayload(base::ByteSpan payload);
}  // namespace internal

}  // namespace csplogin

#endif  // COMPANION_E2EE_CSPLOGIN_SECURE_HEADER_H_
