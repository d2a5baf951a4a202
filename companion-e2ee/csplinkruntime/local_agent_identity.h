#ifndef COMPANION_E2EE_CSPLINKRUNTIME_LOCAL_AGENT_IDENTITY_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_LOCAL_AGENT_IDENTITY_H_

// The link program's one long-lived agent identity: an Ed25519 key pair bound to a realm, a
// nine-digit public ID and a display name, kept as one record in the package's vault that is
// written once and never replaced.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/cspvault/store.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace csplinkruntime {

inline constexpr std::string_view kAgentIdentityDomain = "TW Link portable local Agent identity v1";
inline constexpr std::string_view kAgentIdentityRecordLabel =
    "TW Link portable local Agent identity record v1";
inline constexpr std::string_view kAgentIdentityPurpose = "controller_identity";
inline constexpr uint64_t kAgentIdentitySchema = 1;

struct localAgentIdentityRecord {
  std::string Domain;
  cspwire::ByteString Binding;
  // The 32-byte seed followed by the 32-byte public key.
  cspwire::ByteString PrivateKey;
  uint64_t CreatedAtMS = 0;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &localAgentIdentityRecord::Domain),
      cspwire::Field(2, "Binding", &localAgentIdentityRecord::Binding),
      cspwire::Field(3, "PrivateKey", &localAgentIdentityRecord::PrivateKey),
      cspwire::Field(4, "CreatedAtMS", &localAgentIdentityRecord::CreatedAtMS),
  };
};

// The same on every package.
const std::array<uint8_t, 32>& agentIdentityRecordID();

// Checks a loaded identity record whole: its placement, its form and that its binding is the
// agent binding of its own key.
base::Result<agentIdentityKey> decodeLocalAgentIdentity(const cspvault::LoadedRecord& record);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_LOCAL_AGENT_IDENTITY_H_
