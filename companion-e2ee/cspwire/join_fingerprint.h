#ifndef COMPANION_E2EE_CSPWIRE_JOIN_FINGERPRINT_H_
#define COMPANION_E2EE_CSPWIRE_JOIN_FINGERPRINT_H_

// The identity-key fingerprint that join bodies and identity bindings share. It lives with the
// labelled inputs rather than with the join, so that identity records can check it without
// depending on the join protocol.

#include <array>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace cspwire {

inline constexpr std::string_view kFingerprintLabel = "TW link_join_v1 Ed25519 identity";

inline const base::Error& ErrFingerprintKeySize =
    base::Sentinel("Ed25519 public key must be 32 bytes");

using Fingerprint = std::array<uint8_t, 32>;

// The fingerprint of an Ed25519 identity public key.
base::Result<Fingerprint> JoinFingerprint(base::ByteSpan public_key);

}  // namespace cspwire

#endif  // COMPANION_E2EE_CSPWIRE_JOIN_FINGERPRINT_H_
