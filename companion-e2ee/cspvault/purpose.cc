/*
 * Decides by exact, case-sensitive comparison whether a purpose name belongs to the closed set and
 * whether it is one of the two kept for the store itself.
 */
#include "companion-e2ee/cspvault/purpose.h"

#include <algorithm>
#include <array>

namespace cspvault {
namespace {

// The array size must change together with the list. A size larger than the number of names would
// leave empty views at the end, and ValidPurpose would then accept an empty purpose.
constexpr std::array<std::string_view, 39> kPurposes = {
    "vault_header_check",
    "vault_manifest",
    "companion_identity",
    "controller_identity",
    "public_identity_registry",
    "mobile_identity",
    "opaque_server_setup",
    "opaque_client_credential",
    "opaque_registration_record",
    "opaque_binding_record",
    "consent_record",
    "authorized_receipt",
    "attachment_state",
    "raw_curl_attachment",
    "channel_slot_state",
    "mobile_start_request",
    "mobile_start_owner_quota",
    "operation_journal",
    "operation_idempotency_index",
    "operation_owner_quota",
    "audit_log",
    "endpoint_catalog",
    "endpoint_event_cursor",
    "mobile_detach_state",
    "mobile_detach_consumption",
    "agent_prepared_request",
    "agent_prepared_upload",
    "relay_state_index",
    "relay_state_chunk",
    "connection_intake",
    "connection_attempt_index",
    "connection_attempt_chunk",
    "settings",
    "connection_issuance",
    "registry_large_state_enrollment",
    "registry_signing_authority",
    "status2_recovery",
    "prepared_reconciliation_cleanup",
    "credential_head",
};

}  // namespace

bool ValidPurpose(std::string_view purpose) {
  return std::find(kPurposes.begin(), kPurposes.end(), purpose) != kPurposes.end();
}

// Reserved purposes are valid ones too, so a caller taking a purpose for an entry needs both
// checks: vault_manifest passes ValidPurpose and is caught here.
bool ReservedPurpose(std::string_view purpose) {
  return purpose == kPurposeHeaderCheck || purpose == kPurposeManifest;
}

}  // namespace cspvault
