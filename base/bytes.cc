/*
 * Wipes memory and compares bytes through libsodium, whose calls are made for secret data.
 */
#include "base/bytes.h"

#include <sodium.h>

namespace base {

void Wipe(void* data, size_t size) {
  if (data != nullptr && size > 0) sodium_memzero(data, size);
}

void Wipe(std::string& text) {
  // The characters are zeroed first, because clear() only drops the length.
  Wipe(text.data(), text.size());
  text.clear();
}

bool ConstantTimeEqual(ByteSpan a, ByteSpan b) {
  // sodium_memcmp takes a single length, so unequal sizes are settled before it.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace base
