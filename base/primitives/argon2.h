#ifndef BASE_PRIMITIVES_ARGON2_H_
#define BASE_PRIMITIVES_ARGON2_H_

#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/result.h"

namespace primitives {

inline const base::Error ErrArgon2Parameters{"argon2id parameters out of range"};
inline const base::Error ErrArgon2Memory{"argon2id memory unavailable"};
inline const base::Error ErrArgon2Failed{"argon2id failed"};

struct Argon2idParams {
  uint32_t time_cost = 0;
  uint32_t memory_kib = 0;
  uint32_t lanes = 0;
  size_t output_length = 32;
};

// Argon2id version 0x13 (RFC 9106) with the optional secret and associated data inputs, computed
// with one thread per lane. Either may be empty.
base::Result<base::SecureBytes> Argon2id(base::ByteSpan password, base::ByteSpan salt,
                                         base::ByteSpan secret, base::ByteSpan associated_data,
                                         const Argon2idParams& params);

}  // namespace primitives

#endif  // BASE_PRIMITIVES_ARGON2_H_
