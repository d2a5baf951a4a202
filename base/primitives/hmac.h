#ifndef BASE_PRIMITIVES_HMAC_H_
#define BASE_PRIMITIVES_HMAC_H_

#include "base/bytes.h"
#include "base/primitives/hash.h"

namespace primitives {

// HMAC with a key of any length (longer keys are hashed first, as RFC 2104 says). The result is
// kept as a secret because it often is one (a pseudorandom key, a chaining key); as a tag it
// converts to ByteSpan for ConstantTimeEqual.
base::SecretArray<kSha256Size> HmacSha256(base::ByteSpan key, base::ByteSpan message);
base::SecretArray<kSha512Size> HmacSha512(base::ByteSpan key, base::ByteSpan message);

}  // namespace primitives

#endif  // BASE_PRIMITIVES_HMAC_H_
