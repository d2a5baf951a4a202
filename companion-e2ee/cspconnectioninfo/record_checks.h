#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_RECORD_CHECKS_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_RECORD_CHECKS_H_

// Small shape rules that several trust records of this component share.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "companion-e2ee/cspconnectioninfo/service_routing_manifest.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspconnectioninfo {

using base::AllZero;

// Identifiers and digests that decide trust: exactly 32 bytes each, compared in constant time.
inline bool Equal32(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == 32 && base::ConstantTimeEqual(a, b);
}

// The fixed-width form of a 32-byte value; nothing for any other length.
inline std::optional<std::array<uint8_t, 32>> Fixed32(base::ByteSpan bytes) {
  if (bytes.size() != 32) return std::nullopt;
  std::array<uint8_t, 32> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// A root-signed envelope: a body of 1 to 6144 bytes and a 64-byte signature.
inline bool SignedUpdateShape(const cspwire::Envelope& envelope) {
  return !envelope.Body.empty() && envelope.Body.size() <= kMaxSignedUpdateBodySize &&
         envelope.Signature.size() == 64;
}

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_RECORD_CHECKS_H_
