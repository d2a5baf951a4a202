#ifndef BASE_PRIMITIVES_SODIUM_SUPPORT_H_
#define BASE_PRIMITIVES_SODIUM_SUPPORT_H_

#include <cstdint>

#include "base/bytes.h"

namespace primitives {

// Lets libsodium pick its fastest implementations and seed its generator before first use; every
// wrapper calls it, so callers never have to remember sodium_init().
void EnsureSodium();

// libsodium declares its pointers non-null even where the length may be zero, and an empty span
// may carry a null pointer.
const uint8_t* DataOrEmpty(base::ByteSpan bytes);

}  // namespace primitives

#endif  // BASE_PRIMITIVES_SODIUM_SUPPORT_H_
