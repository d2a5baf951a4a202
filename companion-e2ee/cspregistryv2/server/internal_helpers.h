#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_INTERNAL_HELPERS_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_INTERNAL_HELPERS_H_

// Small helpers that several of the Registry service's sources share.

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/bytes.h"
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistryv2/server/state.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2::detail {

// The last Unix millisecond that a record may name.
inline constexpr uint64_t kMaxMS = continuous::kMaxUnixMS;

// The record whose exact encoding `bytes` are; nothing for any other bytes.
template <typename R>
std::optional<R> DecodeExact(base::ByteSpan bytes) {
  R record;
  if (!cspwire::UnmarshalExact(bytes, record)) return std::nullopt;
  return record;
}

// Exactly 32 bytes of which at least one is not zero.
inline bool NonZero32(base::ByteSpan bytes) { return bytes.size() == 32 && !base::AllZero(bytes); }

// The byte order of stored keys.
inline bool BytesLess(base::ByteSpan a, base::ByteSpan b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// `binding` is the one stored for its identity.
inline bool StoredEqual(const State& state, const cspidentity::Binding& binding) {
  auto stored = findBinding(state, binding.Realm.text(), binding.PublicID.value());
  return stored && stored->Equal(binding);
}

// The bootstrap trust is current at the Unix millisecond `ms`.
inline bool CurrentAt(const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust, uint64_t ms) {
  auto at = continuous::WallTimeOfMS(ms);
  return at && trust.RequireCurrentAt(*at);
}

}  // namespace cspregistryv2::detail

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_INTERNAL_HELPERS_H_
