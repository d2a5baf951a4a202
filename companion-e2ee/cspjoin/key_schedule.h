#ifndef COMPANION_E2EE_CSPJOIN_KEY_SCHEDULE_H_
#define COMPANION_E2EE_CSPJOIN_KEY_SCHEDULE_H_

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace cspjoin {

inline constexpr std::string_view kAgentConfirmationLabel = "TW link_join_v1 agent confirmation";
inline constexpr std::string_view kCompanionConfirmationLabel =
    "TW link_join_v1 companion confirmation";
inline constexpr std::string_view kSasLabel = "TW link_join_v1 SAS40";

inline const base::Error& ErrDeriveInputs =
    base::Sentinel("join exporter and transcript hash must be 32 bytes");

// The keys of the join confirmations and the short authentication string that a person compares
// on both screens.
struct Derived {
  base::SecretArray<32> AgentConfirmation;
  base::SecretArray<32> CompanionConfirmation;
  std::array<uint8_t, 5> SASBytes{};
  // SASBytes in unpadded base32: always 8 characters.
  std::string SAS;
};

// Expands the join exporter (taken directly as the pseudorandom key) under labels bound to T.
base::Result<Derived> Derive(base::ByteSpan join_exporter, base::ByteSpan transcript_hash);

}  // namespace cspjoin

#endif  // COMPANION_E2EE_CSPJOIN_KEY_SCHEDULE_H_
