#ifndef BASE_PRIMITIVES_HKDF_H_
#define BASE_PRIMITIVES_HKDF_H_

#include <cstddef>

#include "base/bytes.h"
#include "base/error.h"
#include "base/primitives/hash.h"
#include "base/result.h"

namespace primitives {

// Expand can give at most 255 blocks of the hash's size.
inline const base::Error& ErrHkdfLength = base::Sentinel("hkdf output length too large");

// HKDF (RFC 5869) over HMAC. An empty salt means a salt of HashLen zero bytes, which HMAC treats
// the same as no key at all.
base::SecretArray<kSha256Size> HkdfSha256Extract(base::ByteSpan salt, base::ByteSpan ikm);
base::Result<base::SecureBytes> HkdfSha256Expand(base::ByteSpan prk, base::ByteSpan info,
                                                 size_t length);
base::Result<base::SecureBytes> HkdfSha256(base::ByteSpan salt, base::ByteSpan ikm,
                                           base::ByteSpan info, size_t length);

base::SecretArray<kSha512Size> HkdfSha512Extract(base::ByteSpan salt, base::ByteSpan ikm);
base::Result<base::SecureBytes> HkdfSha512Expand(base::ByteSpan prk, base::ByteSpan info,
                                                 size_t length);
base::Result<base::SecureBytes> HkdfSha512(base::ByteSpan salt, base::ByteSpan ikm,
                                           base::ByteSpan info, size_t length);

}  // namespace primitives

#endif  // BASE_PRIMITIVES_HKDF_H_
