#ifndef TESTING_COMPANION_LOGIN_SUPPORT_H_
#define TESTING_COMPANION_LOGIN_SUPPORT_H_

// Small helpers the Companion's runs share.

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"

namespace companionlogin::internal {

// `n` fresh random bytes; the first failure of the source is kept in `status`.
base::Bytes Draw(base::RandomSource& random, size_t n, base::Status& status);

template <size_t N>
std::array<uint8_t, N> ToArray(base::ByteSpan bytes) {
  std::array<uint8_t, N> out{};
  if (bytes.size() == N) std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Equal length and equal bytes, in constant time.
inline bool Same(base::ByteSpan a, base::ByteSpan b) { return base::ConstantTimeEqual(a, b); }

}  // namespace companionlogin::internal

#endif  // TESTING_COMPANION_LOGIN_SUPPORT_H_
