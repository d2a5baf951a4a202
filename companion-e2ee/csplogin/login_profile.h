#ifndef COMPANION_E2EE_CSPLOGIN_LOGIN_PROFILE_H_
#define COMPANION_E2EE_CSPLOGIN_LOGIN_PROFILE_H_

// The values every login message carries, and the bounds its signed envelopes share with the
// join's.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplogin {

inline constexpr uint64_t kVersion = 1;
inline constexpr std::string_view kProfile = "link_login_v1";
inline constexpr std::string_view kSuite =
    "TW-LINK-LOGIN-V1/OPAQUE-3DH-RISTRETTO255-SHA512/HKDF-SHA512/HMAC-SHA512/Ed25519/"
    "ChaCha20Poly1305/CBOR-RFC8949-DET";

// Lifetimes and envelope bounds are the join's.
inline constexpr uint64_t kMaxLifetimeMS = cspjoin::kMaxLifetimeMS;
inline constexpr size_t kMaxEnvelopeBodySize = cspjoin::kMaxEnvelopeBodySize;
// Generations and counters that must also fit a signed 64-bit number.
inline constexpr uint64_t kMaxGeneration = std::numeric_limits<int64_t>::max();

inline constexpr size_t kTranscriptHashSize = 64;

// Who sends: the agent is the initiator, the Companion the responder. The secure header's
// direction byte is the sender's role.
enum class Role : uint8_t { kAgent = 0, kCompanion = 1 };

namespace internal {

// Empty (absent) or exactly 32 bytes.
inline bool Optional32(base::ByteSpan field) { return field.empty() || field.size() == 32; }

// The fixed header of a confirmation message of `kind` over the login transcript hash T.
template <typename Message>
void SetLoginHeader(Message& m, std::string_view kind, base::ByteSpan transcript_hash) {
  m.Version = kVersion;
  m.Profile = kProfile;
  m.Suite = kSuite;
  m.Kind = kind;
  m.TranscriptHash = transcript_hash;
}

template <typename Message>
bool HasLoginHeader(const Message& m) {
  return m.Version == kVersion && m.Profile == kProfile && m.Suite == kSuite;
}

}  // namespace internal

}  // namespace csplogin

#endif  // COMPANION_E2EE_CSPLOGIN_LOGIN_PROFILE_H_
