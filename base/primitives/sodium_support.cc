#include "base/primitives/sodium_support.h"

#include <sodium.h>

#include <cstdlib>

namespace primitives {

void EnsureSodium() {
  // Without a working libsodium no key can be trusted; there is nothing sensible to fall back to.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

const uint8_t* DataOrEmpty(base::ByteSpan bytes) {
  static const uint8_t kNothing = 0;
  return bytes.data() != nullptr ? bytes.data() : &kNothing;
}

}  // namespace primitives
