#ifndef COMPANION_E2EE_CSPLOGIN_LOGIN_PROFILE_H_
#define COMPANION_E2EE_CSPLOGIN_LOGIN_PROFILE_H_

// The values every login message carries, and the bounds its signed envelopes share with the
// join's.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace csplogin {

inline constexpr uint64_t kVersion = 1;
inline constexpr std::string_view kProfile = "link_login_v1";
inline constexpr std::string_view kSuite =
    "TW-LINK-LOGIN-V1/OPAQUE-3DH-RISTRETTO255-SHA512/HKDF-SHA512/HMAC-SHA512/Ed25519/"
    "ChaCha20Poly1305/CBOR-RFC8949-DET";

// Times, lifetimes and envelope bounds are the join's.
inline constexpr uint64_t kMaxTimeMS = cspjoin::kMaxTimeMS;
inline constexpr uint64_t kMaxLifetimeMS = cspjoin::kMaxLifetimeMS;
inline constexpr size_t kMaxEnvelopeBodySize = cspjoin::kMaxEnvelopeBodySize;
// Generations and counters that must also fit a signed 64-bit number.
inline constexpr uint64_t kMaxGeneration = cspjoin::kMaxTimeMS;

inline constexpr size_t kTranscriptHashSize = 64;

// Who sends: the agent is the initiator, the Companion the responder. The secure header's
// direction byte is the sender's role.
enum class Role : uint8_t { kAgent = 0, kCompanion = 1 };

namespace internal {

// The envelope of an intent or an offer, bounded before its body is looked at; any failure is
// `rejected`.
base::Result<cspwire::Envelope> OpenLoginEnvelope(base::ByteSpan bytes,
                                                  const base::Error& rejected);

// Empty (absent) or exactly 32 bytes.
inline bool Optional32(base::ByteSpan field) { return field.empty() || field.size() == 32; }

template <typename Message>
bool HasLoginHeader(const Message& m) {
  return m.Version == kVersion && m.Profile == kProfile && m.Suite == kSuite;
}

}  // namespace internal

}  // namespace csplogin

#endif  // COMPANION_E2EE_CSPLOGIN_LOGIN_PROFILE_H_
