/*
 * Derives key material in two steps: Extract condenses the input key into one hash-sized key with
 * HMAC, and Expand stretches that key to the requested length. Both hashes share one Expand
 * template, and the combined functions simply chain the two steps.
 */
#include "base/primitives/hkdf.h"

#include <algorithm>

#include "base/primitives/hmac.h"

namespace primitives {
namespace {

// T(i) = HMAC(PRK, T(i-1) | info | i), output = T(1) | T(2) | ... cut to `length`.
template <size_t kHashLen, auto kHmac>
base::Result<base::SecureBytes> Expand(base::ByteSpan prk, base::ByteSpan info, size_t length) {
  // The counter byte limits the output to 255 blocks, 8160 bytes for SHA-256. A 256th block would
  // wrap the counter to 0.
  if (length > 255 * kHashLen) return base::Fail(ErrHkdfLength);
  base::SecureBytes out;
  out.reserve(length);
  base::SecureBytes block_input;
  base::SecretArray<kHashLen> previous;
  for (size_t counter = 1; out.size() < length; ++counter) {
    block_input.clear();
    // The first round has no previous block, so nothing is added for it; adding the unfilled array
    // would change all output.
    if (counter > 1) base::Append(block_input, previous);
    base::Append(block_input, info);
    block_input.push_back(static_cast<uint8_t>(counter));
    previous = kHmac(prk, block_input);
    // For 42 bytes with SHA-256, round one takes 32 and round two takes 10. A length of 0 never
    // enters the loop and succeeds with empty output.
    const size_t take = std::min(kHashLen, length - out.size());
    out.insert(out.end(), previous.data(), previous.data() + take);
  }
  return out;
}

}  // namespace

base::SecretArray<kSha256Size> HkdfSha256Extract(base::ByteSpan salt, base::ByteSpan ikm) {
  // The salt is the HMAC key and the key material is the message; swapping them gives a different
  // result.
  return HmacSha256(salt, ikm);
}

base::Result<base::SecureBytes> HkdfSha256Expand(base::ByteSpan prk, base::ByteSpan info,
                                                 size_t length) {
  return Expand<kSha256Size, HmacSha256>(prk, info, length);
}

base::Result<base::SecureBytes> HkdfSha256(base::ByteSpan salt, base::ByteSpan ikm,
                                           base::ByteSpan info, size_t length) {
  // The extracted key is a temporary that lives until the whole expression ends, so the span
  // Expand reads stays valid.
  return HkdfSha256Expand(HkdfSha256Extract(salt, ikm), info, length);
}

base::SecretArray<kSha512Size> HkdfSha512Extract(base::ByteSpan salt, base::ByteSpan ikm) {
  return HmacSha512(salt, ikm);
}

base::Result<base::SecureBytes> HkdfSha512Expand(base::ByteSpan prk, base::ByteSpan info,
                                                 size_t length) {
  return Expand<kSha512Size, HmacSha512>(prk, info, length);
}

base::Result<base::SecureBytes> HkdfSha512(base::ByteSpan salt, base::ByteSpan ikm,
                                           base::ByteSpan info, size_t length) {
  return HkdfSha512Expand(HkdfSha512Extract(salt, ikm), info, length);
}

}  // namespace primitives
