#ifndef COMPANION_E2EE_CSPREGISTRYV2_RECORD_RULES_H_
#define COMPANION_E2EE_CSPREGISTRYV2_RECORD_RULES_H_

// Rules that many Registry records share: time bounds, digest shapes and the exact decoding of a
// nested record under a byte bound.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/realm.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

// No Registry request, answer or ticket is valid for longer than this.
inline constexpr uint64_t kMaxRecordLifetimeMS = 30000;
inline constexpr size_t kDigestSize = 32;
inline constexpr size_t kSignatureSize = 64;

// The realm text rule, which Registry audiences in these records must pass.
inline bool IsRealm(std::string_view text) {
  return cspidentity::Realm(std::string(text)).Validate().has_value();
}

// Exactly 32 bytes of which at least one is not zero. The scan does not stop early.
bool IsNonZero32(const cspwire::ByteString& bytes);

// SHA-256 of `data` equals `digest`, compared in constant time.
bool DigestMatches(base::ByteSpan data, base::ByteSpan digest);

// A byte string that is present (not CBOR null) and within [min, max] bytes.
inline bool SizedBytes(const cspwire::ByteString& bytes, size_t min, size_t max) {
  return !bytes.IsNull() && bytes.size() >= min && bytes.size() <= max;
}

// Issued strictly before expiry, both within range, and valid for at most 30 s.
inline bool BoundedWindow(uint64_t issued_ms, uint64_t expires_ms) {
  return issued_ms <= continuous::kMaxUnixMS && expires_ms <= continuous::kMaxUnixMS &&
         issued_ms < expires_ms && expires_ms - issued_ms <= kMaxRecordLifetimeMS;
}

// Decodes `bytes` exactly into `record` when they are within [min, max] bytes.
template <typename T>
bool DecodeBounded(base::ByteSpan bytes, size_t min, size_t max, T& record) {
  if (bytes.size() < min || bytes.size() > max) return false;
  return cspwire::UnmarshalExact(bytes, record).has_value();
}

// The exact encoding of `record` when it is within [min, max] bytes.
template <typename T>
base::Result<base::Bytes> EncodeBounded(const T& record, size_t min, size_t max,
                                        const base::Error& rejected) {
  auto bytes = cspwire::MarshalExact(record);
  if (!bytes || bytes->size() < min || bytes->size() > max) return base::Fail(rejected);
  return bytes;
}

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_RECORD_RULES_H_
