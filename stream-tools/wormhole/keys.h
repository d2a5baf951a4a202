#ifndef STREAM_TOOLS_WORMHOLE_KEYS_H_
#define STREAM_TOOLS_WORMHOLE_KEYS_H_

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"

namespace wormhole {

using Key = base::SecretArray<32>;

// One value for every box that does not open: a wrong code shows as this error, and the send and
// receive operations pick their close mood by it.
inline const base::Error& ErrDecryptFailed = base::Sentinel("decrypt message failed");

// HKDF-SHA256 of `key`, no salt, `info`, 32 bytes: the one derivation every key of the protocol
// uses.
Key DeriveKey(base::ByteSpan key, std::string_view info);
Key derivePhaseKey(base::ByteSpan shared_key, std::string_view side, std::string_view phase);
Key deriveTransitKey(base::ByteSpan shared_key, std::string_view app_id);
Key deriveVerifier(base::ByteSpan shared_key);

// NaCl secretbox (XSalsa20-Poly1305).
base::Bytes SecretboxSeal(base::ByteSpan plaintext, base::ByteSpan nonce24, const Key& key);
base::Result<base::Bytes> SecretboxOpen(base::ByteSpan box, base::ByteSpan nonce24, const Key& key);

std::string RandHex(size_t n, base::RandomSource& random = base::SystemRandom());
base::Bytes RandNonce(base::RandomSource& random = base::SystemRandom());

// The nonce followed by the box, as a mailbox body carries it (before hex encoding).
base::Bytes EncryptData(base::ByteSpan plaintext, const Key& key,
                        base::RandomSource& random = base::SystemRandom());
base::Result<base::Bytes> DecryptData(base::ByteSpan nonce_and_box, const Key& key);

}  // namespace wormhole

#endif  // STREAM_TOOLS_WORMHOLE_KEYS_H_
