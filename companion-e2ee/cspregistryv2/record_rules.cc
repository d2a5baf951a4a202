/*
 * Two digest helpers: a shape check that refuses all-zero values, and a hash comparison over raw
 * bytes.
 */
#include "companion-e2ee/cspregistryv2/record_rules.h"

#include "base/primitives/hash.h"

namespace cspregistryv2 {

bool IsNonZero32(const cspwire::ByteString& bytes) {
  return bytes.size() == kDigestSize && !base::AllZero(bytes);
}

bool DigestMatches(base::ByteSpan data, base::ByteSpan digest) {
  return base::ConstantTimeEqual(primitives::Sha256(data), digest);
}

}  // namespace cspregistryv2
