#ifndef COMPANION_E2EE_CSPVAULT_PURPOSE_H_
#define COMPANION_E2EE_CSPVAULT_PURPOSE_H_

#include <string_view>

namespace cspvault {

// What a record is for. Every record, manifest entry, tombstone and write names one of a closed
// set of purposes; the record key is bound to it.
inline constexpr std::string_view kPurposeHeaderCheck = "vault_header_check";
inline constexpr std::string_view kPurposeManifest = "vault_manifest";

// One of the 39 purposes, the two the store keeps for itself included.
bool ValidPurpose(std::string_view purpose);
// The header check and the manifest, which no entry, tombstone or write may name.
bool ReservedPurpose(std::string_view purpose);

}  // namespace cspvault

#endif  // COMPANION_E2EE_CSPVAULT_PURPOSE_H_
