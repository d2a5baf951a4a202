#ifndef COMPANION_E2EE_CSPJOIN_JOIN_PROFILE_H_
#define COMPANION_E2EE_CSPJOIN_JOIN_PROFILE_H_

// The values every message of a join carries.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/join_fingerprint.h"

namespace cspjoin {

inline constexpr std::string_view kProfile = "link_join_v1";
inline constexpr std::string_view kSuite =
    "TW-LINK-JOIN-V1/Noise_NN_25519_ChaChaPoly_SHA256/Ed25519/HKDF-SHA256/HMAC-SHA256/"
    "CBOR-RFC8949-DET/SAS40";

// A first join, followed by enrolment.
inline constexpr std::string_view kModeEnroll = "ENROLL";
// A join that resolves an interrupted, prepared enrolment.
inline constexpr std::string_view kModeReconcilePrepared = "RECONCILE_PREPARED";

inline constexpr std::string_view kRoleController = "controller";
inline constexpr std::string_view kRoleTarget = "target";

// Neither an intent nor an offer may be valid for longer than five minutes.
inline constexpr uint64_t kMaxLifetimeMS = 300000;
// Bounds of the signed body inside an intent or offer envelope, so that the envelope fits the
// 8192-byte frame.
inline constexpr size_t kMaxEnvelopeBodySize = 8064;
inline constexpr size_t kMaxProductReleaseSize = 4096;

// The fingerprint of an Ed25519 identity public key, in join bodies and in identity bindings.
using cspwire::ErrFingerprintKeySize;
using cspwire::Fingerprint;
using cspwire::JoinFingerprint;
using cspwire::kFingerprintLabel;

// Nine ASCII digits; leading zeros are allowed here, unlike in a public ID number.
bool IsPublicIDText(std::string_view text);

bool IsJoinMode(std::string_view mode);

}  // namespace cspjoin

#endif  // COMPANION_E2EE_CSPJOIN_JOIN_PROFILE_H_
