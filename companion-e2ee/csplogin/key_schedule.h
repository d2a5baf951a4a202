#ifndef COMPANION_E2EE_CSPLOGIN_KEY_SCHEDULE_H_
#define COMPANION_E2EE_CSPLOGIN_KEY_SCHEDULE_H_

#include <array>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"

namespace csplogin {

inline constexpr std::string_view kChannelIDLabel = "TW link_login_v1 channel id";
inline constexpr std::string_view kInitiatorToResponderLabel = "TW link_login_v1 i2r key";
inline constexpr std::string_view kResponderToInitiatorLabel = "TW link_login_v1 r2i key";
inline constexpr std::string_view kAgentConfirmationLabel = "TW link_login_v1 agent confirmation";
inline constexpr std::string_view kCompanionConfirmationLabel =
    "TW link_login_v1 companion confirmation";

inline const base::Error& ErrDeriveInputs =
    base::Sentinel("64-byte OPAQUE secret and login transcript required");

// The login key schedule: a channel identifier, one AEAD key per direction and the two keys of
// the login confirmations, all bound to the OPAQUE session key and the login transcript.
struct Derived {
  std::array<uint8_t, 32> ChannelID{};
  base::SecretArray<32> InitiatorToResponder;
  base::SecretArray<32> ResponderToInitiator;
  base::SecretArray<64> AgentConfirmation;
  base::SecretArray<64> CompanionConfirmation;
};

// HKDF-SHA512 with T as salt over the session key; every output expanded under its label, 0x00
// and T.
base::Result<Derived> Derive(base::ByteSpan session_key, base::ByteSpan transcript_hash);

}  // namespace csplogin

#endif  // COMPANION_E2EE_CSPLOGIN_KEY_SCHEDULE_H_
