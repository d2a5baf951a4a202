#ifndef COMPANION_E2EE_CSPSUPERVISOR_GRANT_DIGEST_H_
#define COMPANION_E2EE_CSPSUPERVISOR_GRANT_DIGEST_H_

#include <array>
#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace cspsupervisor {

inline constexpr std::string_view kEffectiveGrantLabel = "TW canonical effective grant v1";
inline constexpr size_t kMaxGrantTextSize = 65536;

inline const base::Error& ErrGrantRejected = base::Sentinel("canonical effective grant rejected");

// The 32-byte digest that join intents ask for and offers give, over a canonical grant text. The
// text is hashed exactly as passed: its canonical form is the caller's.
base::Result<std::array<uint8_t, 32>> EffectiveGrantDigest(std::string_view canonical_grant);

}  // namespace cspsupervisor

#endif  // COMPANION_E2EE_CSPSUPERVISOR_GRANT_DIGEST_H_
