#include "companion-e2ee/agentapi/registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/primitives/hash.h"

namespace agentapi {
namespace {

using Json = nlohmann::ordered_json;

// The tables of the registry's content, copied from its description: catalogs, operations,
// definitions in document order.
struct CatalogRow {
  const char* id;
  const char* endpoint;
  const char* purpose;
};
const CatalogRow kCatalogRows[] = {
    {"session", "common", "Session lifecycle and expiry"},
    {"operation", "common", "Long-running operation state and cancellation"},
    {"catalog", "common", "Compact discovery and on-demand schemas"},
    {"context", "common", "Bounded operational state and revision recovery"},
    {"endpoint", "common",
     "Authenticated attachment-bound endpoint availability and detach readiness"},
    {"artifact", "common", "Bounded immutable data outside model context"},
    {"input.safety", "common", "Endpoint-independent emergency input release"},
    {"chat.visual", "common", "Internal chat-scoped archived images"},
    {"mobile.status", "mobile", "Maintenance-relevant Mobile and transport state"},
    {"mobile.camera", "mobile", "Rectified camera capture, OCR and tracking controls"},
    {"mobile.input", "mobile", "Capability-gated Bluetooth or USB HID"},
    {"mobile.observe", "mobile", "Camera-based waits and causal act-and-observe"},
    {"mobile.companion", "mobile", "Companion lifecycle and direct-channel handover"},
    {"mobile.dongle", "mobile",
     "USB dongle status, storage and locally approved Internet requests"},
    {"mobile.annotation", "mobile", "Short-lived local visual guidance"},
    {"mobile.workspace", "mobile", "Bounded app-local agent workspace"},
    {"mobile.media", "mobile", "Provider-neutral virtual installation media and writable disks"},
    {"mobile.transfer", "mobile", "Descriptor-driven transfer outside model context"},
    {"mobile.preboot", "mobile", "Physically armed bounded pre-boot automation"},
    {"companion.system", "companion", "Structured target operating-system facts"},
    {"companion.exec", "companion", "One-shot and persistent shell-like execution"},
    {"companion.process", "companion", "Process status, cancellation and explicit termination"},
    {"companion.files", "companion", "Capability-scoped semantic filesystem operations"},
    {"companion.transfer", "companion", "Large resumable hash-verified byte transfer"},
    {"companion.desktop", "companion", "Native capture, OCR, windows and waits"},
    {"companion.input", "companion", "Native target-user input"},
    {"companion.observe", "companion", "Native causal act-and-observe"},
    {"companion.privilege", "companion", "Target-visible bounded privilege lifecycle"},
};
struct OperationRow {
  const char* name;
  const char* catalog;
  const char* capability;
  const char* effect;
  const char* safety;
  int64_t bootstrap;
  const char* schema;
};
const OperationRow kOperationRows[] = {
    {"session_status", "session", "session.observe", "read_only", "safe", 10, "empty"},
    {"session_pause", "session", "session.control", "state_change", "reversible", 0, "empty"},
    {"session_resume", "session", "session.control", "state_change", "reversible", 0, "empty"},
    {"session_end", "session", "session.control", "state_change", "emergency", 10, "reason"},
    {"operation_status", "operation", "operation.observe", "read_only", "safe", 0, "operation_ref"},
    {"operation_wait", "operation", "operation.observe", "read_only", "safe", 0, "operation_wait"},
    {"operation_cancel", "operation", "operation.cancel", "state_change", "emergency", 10,
     "operation_ref"},
    {"catalog_list", "catalog", "catalog.read", "read_only", "safe", 10, "empty"},
    {"catalog_get", "catalog", "catalog.read", "read_only", "safe", 10, "catalog_id"},
    {"context_snapshot", "context", "context.read", "read_only", "safe", 10, "empty"},
    {"context_events", "context", "context.read", "read_only", "safe", 0, "context_events"},
    {"endpoint_catalog_snapshot", "endpoint", "endpoint.catalog.read", "read_only", "safe", 10,
     "endpoint_catalog_snapshot_args"},
    {"endpoint_events_poll", "endpoint", "endpoint.catalog.read", "read_only", "safe", 0,
     "endpoint_events_poll_args"},
    {"endpoint_catalog_confirm", "endpoint", "endpoint.catalog.confirm", "state_change",
     "sensitive", 0, "endpoint_catalog_confirm_args"},
    {"endpoint_confirmation_ack", "endpoint", "endpoint.catalog.confirm", "state_change",
     "sensitive", 0, "endpoint_confirmation_ack_args"},
    {"artifact_stat", "artifact", "artifact.read", "read_only", "safe", 0, "artifact_ref"},
    {"artifact_read", "artifact", "artifact.read", "read_only", "safe", 0, "artifact_read"},
    {"artifact_release", "artifact", "artifact.release", "state_change", "reversible", 0,
     "artifact_ref"},
    {"input_release_all", "input.safety", "input.emergency", "state_change", "emergency", 10,
     "reason"},
    {"chat_visual_list", "chat.visual", "chat.visual.read", "read_only", "safe", 0,
     "chat_visual_list"},
    {"chat_visual_open", "chat.visual", "chat.visual.read", "observation", "privacy_sensitive", 0,
     "chat_visual_open"},
    {"mobile_status_get", "mobile.status", "mobile.status.read", "read_only", "safe", 10, "empty"},
    {"mobile_transport_get", "mobile.status", "mobile.status.read", "read_only", "safe", 0,
     "empty"},
    {"mobile_companion_status", "mobile.status", "mobile.status.read", "read_only", "safe", 0,
     "empty"},
    {"mobile_camera_status", "mobile.camera", "mobile.camera.read", "read_only", "safe", 0,
     "empty"},
    {"mobile_camera_capture", "mobile.camera", "mobile.camera.capture", "observation",
     "privacy_sensitive", 10, "capture"},
    {"mobile_camera_ocr", "mobile.camera", "mobile.camera.ocr", "observation", "privacy_sensitive",
     0, "ocr"},
    {"mobile_camera_find_regex", "mobile.camera", "mobile.camera.ocr", "observation",
     "privacy_sensitive", 0, "ocr_regex"},
    {"mobile_camera_calibrate", "mobile.camera", "mobile.camera.configure", "state_change",
     "local_consent", 0, "camera_calibrate"},
    {"mobile_camera_configure", "mobile.camera", "mobile.camera.configure", "state_change",
     "reversible", 0, "camera_configure"},
    {"mobile_input_type_text", "mobile.input", "mobile.input.keyboard", "physical_input",
     "physical", 10, "type_text"},
    {"mobile_input_press_key", "mobile.input", "mobile.input.keyboard", "physical_input",
     "physical", 10, "press_key"},
    {"mobile_input_pointer", "mobile.input", "mobile.input.pointer", "physical_input", "physical",
     0, "pointer"},
    {"mobile_input_keep_awake", "mobile.input", "mobile.input.keyboard", "physical_input",
     "physical", 0, "duration"},
    {"mobile_observe_wait", "mobile.observe", "mobile.observe", "observation", "safe", 0,
     "observe_wait"},
    {"mobile_observe_act_and_observe", "mobile.observe", "mobile.observe.act", "physical_input",
     "physical", 10, "act_observe"},
    {"mobile_companion_start", "mobile.companion", "mobile.companion.control", "state_change",
     "local_consent", 0, "companion_start"},
    {"mobile_companion_end", "mobile.companion", "mobile.companion.control", "state_change",
     "emergency", 0, "reason"},
    {"mobile_companion_handover", "mobile.companion", "mobile.companion.handover", "state_change",
     "local_consent", 0, "empty"},
    {"mobile_companion_live_handover_approve", "mobile.companion", "mobile.companion.handover",
     "state_change", "local_consent", 0, "live_handover_candidate"},
    {"mobile_dongle_status", "mobile.dongle", "mobile.dongle.read", "read_only", "safe", 0,
     "empty"},
    {"mobile_dongle_storage", "mobile.dongle", "mobile.dongle.storage", "state_change",
     "local_consent", 0, "dongle_storage"},
    {"mobile_dongle_internet_request", "mobile.dongle", "mobile.dongle.internet", "network_change",
     "local_consent", 0, "internet_request"},
    {"mobile_annotation_show", "mobile.annotation", "mobile.annotation", "state_change",
     "reversible", 0, "annotation"},
    {"mobile_annotation_clear", "mobile.annotation", "mobile.annotation", "state_change",
     "emergency", 0, "empty"},
    {"mobile_workspace_list", "mobile.workspace", "mobile.workspace.read", "read_only", "safe", 0,
     "path_optional"},
    {"mobile_workspace_read", "mobile.workspace", "mobile.workspace.read", "read_only", "safe", 0,
     "path_read"},
    {"mobile_workspace_write", "mobile.workspace", "mobile.workspace.write", "file_change",
     "reversible", 0, "path_write"},
    {"mobile_workspace_patch", "mobile.workspace", "mobile.workspace.write", "file_change",
     "reversible", 0, "path_patch"},
    {"mobile_workspace_search", "mobile.workspace", "mobile.workspace.read", "read_only", "safe", 0,
     "path_search"},
    {"mobile_workspace_hash", "mobile.workspace", "mobile.workspace.read", "read_only", "safe", 0,
     "path"},
    {"mobile_workspace_archive", "mobile.workspace", "mobile.workspace.write", "file_change",
     "reversible", 0, "archive"},
    {"mobile_media_list", "mobile.media", "mobile.media.read", "read_only", "safe", 0, "empty"},
    {"mobile_media_status", "mobile.media", "mobile.media.read", "read_only", "safe", 0, "empty"},
    {"mobile_media_source_list", "mobile.media", "mobile.media.read", "read_only", "safe", 0,
     "empty"},
    {"mobile_media_download_source", "mobile.media", "mobile.media.write", "media_change",
     "local_consent", 0, "media_download_source"},
    {"mobile_media_create_disk", "mobile.media", "mobile.media.write", "media_change",
     "local_consent", 0, "media_create_disk"},
    {"mobile_media_provision_iso", "mobile.media", "mobile.media.write", "media_change",
     "local_consent", 0, "media_provision_iso"},
    {"mobile_media_attach", "mobile.media", "mobile.media.write", "media_change", "local_consent",
     0, "media_attach"},
    {"mobile_media_eject", "mobile.media", "mobile.media.write", "media_change", "local_consent", 0,
     "media_lun"},
    {"mobile_media_delete", "mobile.media", "mobile.media.delete", "destructive",
     "fresh_local_consent", 0, "media_id"},
    {"mobile_transfer_download_from_target", "mobile.transfer", "mobile.transfer", "data_transfer",
     "sensitive", 0, "transfer_download"},
    {"mobile_transfer_upload_to_target", "mobile.transfer", "mobile.transfer", "data_transfer",
     "sensitive", 0, "transfer_upload"},
    {"mobile_transfer_status", "mobile.transfer", "mobile.transfer", "read_only", "safe", 0,
     "transfer_ref"},
    {"mobile_transfer_cancel", "mobile.transfer", "mobile.transfer", "state_change", "emergency", 0,
     "transfer_ref"},
    {"mobile_transfer_acknowledge", "mobile.transfer", "mobile.transfer", "state_change",
     "sensitive", 0, "transfer_ack"},
    {"mobile_preboot_status", "mobile.preboot", "mobile.preboot.read", "read_only", "safe", 0,
     "empty"},
    {"mobile_preboot_arm", "mobile.preboot", "mobile.preboot.control", "state_change",
     "physical_arm", 0, "preboot_plan"},
    {"mobile_preboot_run", "mobile.preboot", "mobile.preboot.control", "physical_input", "physical",
     0, "empty"},
    {"mobile_preboot_cancel", "mobile.preboot", "mobile.preboot.control", "state_change",
     "emergency", 0, "empty"},
    {"companion_system_info", "companion.system", "companion.system.read", "read_only", "safe", 10,
     "empty"},
    {"companion_direct_invitation_get", "companion.system", "companion.system.read", "read_only",
     "safe", 0, "empty"},
    {"companion_system_network", "companion.system", "companion.system.read", "read_only", "safe",
     0, "empty"},
    {"companion_system_mounts", "companion.system", "companion.system.read", "read_only", "safe", 0,
     "empty"},
    {"companion_system_environment", "companion.system", "companion.system.read", "read_only",
     "sensitive", 0, "environment_query"},
    {"companion_exec_run", "companion.exec", "companion.exec", "process", "command", 10,
     "exec_run"},
    {"companion_exec_open", "companion.exec", "companion.exec", "process", "command", 0,
     "exec_open"},
    {"companion_exec_write", "companion.exec", "companion.exec", "process_input", "command", 0,
     "exec_write"},
    {"companion_exec_read", "companion.exec", "companion.exec", "read_only", "safe", 0,
     "exec_read"},
    {"companion_exec_signal", "companion.exec", "companion.exec", "process_signal", "destructive",
     0, "exec_signal"},
    {"companion_exec_close", "companion.exec", "companion.exec", "process_signal", "destructive", 0,
     "process_ref"},
    {"companion_process_list", "companion.process", "companion.process.read", "read_only",
     "sensitive", 0, "process_list"},
    {"companion_process_status", "companion.process", "companion.process.read", "read_only", "safe",
     0, "process_ref"},
    {"companion_process_cancel", "companion.process", "companion.process.control", "process_signal",
     "emergency", 0, "process_ref"},
    {"companion_process_terminate", "companion.process", "companion.process.control",
     "process_signal", "destructive", 0, "process_terminate"},
    {"companion_files_stat", "companion.files", "companion.files.read", "read_only", "sensitive", 0,
     "path"},
    {"companion_files_list", "companion.files", "companion.files.read", "read_only", "sensitive", 0,
     "path_list"},
    {"companion_files_read", "companion.files", "companion.files.read", "read_only", "sensitive", 0,
     "path_read"},
    {"companion_files_write", "companion.files", "companion.files.write", "file_change",
     "destructive", 0, "path_write"},
    {"companion_files_mkdir", "companion.files", "companion.files.write", "file_change",
     "reversible", 0, "path"},
    {"companion_files_move", "companion.files", "companion.files.write", "file_change",
     "destructive", 0, "path_move"},
    {"companion_files_remove", "companion.files", "companion.files.write", "file_change",
     "destructive", 0, "path_remove"},
    {"companion_transfer_upload", "companion.transfer", "companion.transfer", "file_change",
     "destructive", 0, "companion_transfer_upload"},
    {"companion_transfer_download", "companion.transfer", "companion.transfer", "read_only",
     "sensitive", 0, "companion_transfer_download"},
    {"companion_transfer_status", "companion.transfer", "companion.transfer", "read_only", "safe",
     0, "transfer_ref"},
    {"companion_transfer_cancel", "companion.transfer", "companion.transfer", "state_change",
     "emergency", 0, "transfer_ref"},
    {"companion_desktop_status", "companion.desktop", "companion.desktop.read", "read_only", "safe",
     0, "empty"},
    {"companion_desktop_capture", "companion.desktop", "companion.desktop.capture", "observation",
     "privacy_sensitive", 10, "capture"},
    {"companion_desktop_ocr", "companion.desktop", "companion.desktop.ocr", "observation",
     "privacy_sensitive", 10, "ocr"},
    {"companion_desktop_active_window", "companion.desktop", "companion.desktop.read", "read_only",
     "sensitive", 0, "empty"},
    {"companion_desktop_windows", "companion.desktop", "companion.desktop.read", "read_only",
     "sensitive", 0, "window_list"},
    {"companion_desktop_wait", "companion.desktop", "companion.desktop.read", "observation",
     "privacy_sensitive", 0, "desktop_wait"},
    {"companion_desktop_calibrate", "companion.desktop", "companion.desktop.configure",
     "state_change", "local_consent", 0, "desktop_calibrate"},
    {"companion_input_type_text", "companion.input", "companion.input.keyboard", "physical_input",
     "physical", 0, "type_text"},
    {"companion_input_press_key", "companion.input", "companion.input.keyboard", "physical_input",
     "physical", 0, "press_key"},
    {"companion_input_pointer", "companion.input", "companion.input.pointer", "physical_input",
     "physical", 0, "pointer"},
    {"companion_observe_act_and_observe", "companion.observe", "companion.observe.act",
     "physical_input", "physical", 10, "act_observe"},
    {"companion_privilege_status", "companion.privilege", "companion.privilege.read", "read_only",
     "safe", 0, "empty"},
    {"companion_privilege_request", "companion.privilege", "companion.privilege.control",
     "state_change", "local_consent", 0, "privilege_request"},
    {"companion_privilege_exec", "companion.privilege", "companion.privilege.exec", "process",
     "privileged", 0, "privilege_exec"},
    {"companion_privilege_revoke", "companion.privilege", "companion.privilege.control",
     "state_change", "emergency", 0, "empty"},
};
const char* const kDefinitionOrder[] = {
    "empty",
    "chat_visual_list",
    "chat_visual_open",
    "reason",
    "catalog_id",
    "operation_ref",
    "operation_wait",
    "context_events",
    "endpoint_catalog_snapshot_args",
    "endpoint_events_poll_args",
    "endpoint_catalog_confirm_args",
    "endpoint_confirmation_ack_args",
    "endpoint_catalog_name",
    "endpoint_catalog_attachment_id",
    "endpoint_catalog_boot_generation",
    "endpoint_catalog_digest",
    "endpoint_confirmation_challenge",
    "endpoint_confirmation_epoch",
    "endpoint_confirmation_sequence",
    "endpoint_catalog_state",
    "endpoint_catalog_reason",
    "endpoint_catalog_entry",
    "endpoint_catalog_event",
    "endpoint_catalog_evidence",
    "endpoint_catalog_context_delta",
    "endpoint_catalog_snapshot_result",
    "endpoint_events_page_result",
    "endpoint_events_snapshot_required_result",
    "endpoint_events_poll_result",
    "endpoint_catalog_confirm_result",
    "endpoint_confirmation_ack_result",
    "endpoint_catalog_snapshot_completed",
    "endpoint_events_poll_completed",
    "endpoint_catalog_confirm_completed",
    "endpoint_confirmation_ack_completed",
    "artifact_ref",
    "artifact_read",
    "capture",
    "ocr",
    "ocr_regex",
    "camera_calibrate",
    "camera_configure",
    "type_text",
    "press_key",
    "pointer",
    "duration",
    "observe_wait",
    "act_observe",
    "companion_start",
    "live_handover_candidate",
    "dongle_storage",
    "internet_request",
    "annotation",
    "path_optional",
    "path",
    "path_read",
    "path_write",
    "path_patch",
    "path_search",
    "archive",
    "media_id",
    "media_download_source",
    "media_create_disk",
    "media_provision_iso",
    "media_attach",
    "media_lun",
    "transfer_download",
    "transfer_upload",
    "transfer_ref",
    "transfer_ack",
    "preboot_plan",
    "environment_query",
    "stdout_policy",
    "persistent_stdout_policy",
    "exec_run",
    "exec_open",
    "exec_write",
    "exec_read",
    "exec_signal",
    "process_ref",
    "process_list",
    "process_terminate",
    "path_list",
    "path_move",
    "path_remove",
    "companion_transfer_upload",
    "companion_transfer_download",
    "window_list",
    "desktop_wait",
    "desktop_calibrate",
    "privilege_request",
    "privilege_exec",
    "point",
    "sha256",
};

const char* const kIncomplete[] = {"mobile_camera_calibrate",
                                   "mobile_camera_configure",
                                   "mobile_dongle_storage",
                                   "mobile_dongle_internet_request",
                                   "companion_system_network",
                                   "companion_system_mounts",
                                   "companion_system_environment",
                                   "companion_process_status",
                                   "companion_process_terminate",
                                   "companion_files_mkdir",
                                   "companion_desktop_active_window",
                                   "companion_desktop_windows",
                                   "companion_desktop_wait",
                                   "companion_input_pointer",
                                   "companion_observe_act_and_observe"};

struct ClosedRow {
  const char* operation;
  const char* response_schema;
  std::vector<std::string> error_codes;
};
const ClosedRow kClosedRows[] = {
    {"endpoint_catalog_snapshot",
     "endpoint_catalog_snapshot_completed",
     {"ENDPOINT_BUSY", "ENDPOINT_CONTEXT_UNAVAILABLE", "RESPONSE_TOO_LARGE"}},
    {"endpoint_events_poll",
     "endpoint_events_poll_completed",
     {"ENDPOINT_BUSY", "ENDPOINT_CONTEXT_UNAVAILABLE", "ENDPOINT_CURSOR_INVALID",
      "RESPONSE_TOO_LARGE"}},
    {"endpoint_catalog_confirm",
     "endpoint_catalog_confirm_completed",
     {"ENDPOINT_BUSY", "ENDPOINT_CONFIRMATION_REJECTED", "IDEMPOTENCY_COLLISION"}},
    {"endpoint_confirmation_ack",
     "endpoint_confirmation_ack_completed",
     {"ENDPOINT_BUSY", "ENDPOINT_CONFIRMATION_REJECTED", "IDEMPOTENCY_COLLISION"}},
};

const std::pair<const char*, const char*> kQuotedDescriptions[] = {
    {"companion_exec_run",
     "Run one shell string or argv command in the target-user context. Use stdin_path after "
     "uploading large or binary input. Use stdout overflow=artifact for large or binary output; "
     "MCP then returns verified local resources without chunk handling."},
    {"companion_files_read",
     "Read bounded target-user file data at an explicit absolute path or relative workspace "
     "path; use companion_transfer_download for large files without manual chunks."},
    {"companion_transfer_upload",
     "Upload one local TW Link file to an explicit absolute target-user path or relative "
     "Companion-workspace path through the encrypted data plane. Supply local_path and path "
     "once; TW Link manages framing, hashing and no-clobber publication."},
    {"companion_transfer_download",
     "Download one explicit absolute target-user file (including ~/Downloads) or relative "
     "Companion-workspace file to a verified local TW Link file. TW Link handles all internal "
     "blocks."},
    {"mobile_companion_handover",
     "Request the local Mobile confirmation flow for authenticated Companion takeover; the Agent "
     "cannot commit it."},
    {"mobile_companion_live_handover_approve",
     "Ask the phone owner to approve switching this authenticated TW Link maintenance to its "
     "already approved direct Companion channel; does not detach Mobile."},
    {"mobile_media_delete",
     "Permanently delete one provider-owned medium and catalog record; every call requires fresh "
     "explicit local confirmation."},
    {"chat_visual_open",
     "Open one chat-scoped archived image into the next model context when the selected model "
     "accepts images."},
    {"operation_wait", "Wait once for a bounded interval without resubmitting the effect."},
    {"artifact_read",
     "Read a bounded byte range without embedding it in model context by default."},
};

const char* const kContractOrder[] = {"identifier",
                                      "endpoint",
                                      "session",
                                      "limits",
                                      "catalog_index_entry",
                                      "discovery",
                                      "link_deadline",
                                      "link_call",
                                      "link_catalog_request",
                                      "catalog",
                                      "operation",
                                      "catalog_document",
                                      "call",
                                      "error",
                                      "evidence",
                                      "context_delta",
                                      "endpoint_catalog_snapshot_args",
                                      "endpoint_events_poll_args",
                                      "endpoint_catalog_confirm_args",
                                      "endpoint_confirmation_ack_args",
                                      "endpoint_catalog_name",
                                      "endpoint_catalog_attachment_id",
                                      "endpoint_catalog_boot_generation",
                                      "endpoint_catalog_digest",
                                      "endpoint_confirmation_challenge",
                                      "endpoint_confirmation_epoch",
                                      "endpoint_confirmation_sequence",
                                      "endpoint_catalog_state",
                                      "endpoint_catalog_reason",
                                      "endpoint_catalog_entry",
                                      "endpoint_catalog_event",
                                      "endpoint_catalog_evidence",
                                      "endpoint_catalog_context_delta",
                                      "endpoint_catalog_snapshot_result",
                                      "endpoint_events_page_result",
                                      "endpoint_events_snapshot_required_result",
                                      "endpoint_events_poll_result",
                                      "endpoint_catalog_confirm_result",
                                      "endpoint_confirmation_ack_result",
                                      "endpoint_catalog_snapshot_completed",
                                      "endpoint_events_poll_completed",
                                      "endpoint_catalog_confirm_completed",
                                      "endpoint_confirmation_ack_completed",
                                      "accepted",
                                      "completed",
                                      "failed",
                                      "cancelled",
                                      "response",
                                      "artifact"};

std::vector<std::string> Keys(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

std::vector<std::string> Strings(const Json& list) {
  std::vector<std::string> out;
  for (const Json& item : list) out.push_back(item.get<std::string>());
  return out;
}

// Everything is re-derived from the embedded bytes, not from the loaded record.
TEST(AgentOperationRegistry, TheEmbeddedDocumentHoldsWhatItsTablesFix) {
  ASSERT_TRUE(Load()) << Load().error().Message();
  const Json doc = Json::parse(EmbeddedRegistryDocument());
  EXPECT_EQ(Keys(doc), (std::vector<std::string>{
                           "api_version", "registry_version", "schema_dialect",
                           "projection_modules", "projection_profiles", "operation_status",
                           "feature_requirements", "catalogs", "operations", "$defs"}));
  EXPECT_EQ(doc["api_version"], "tarnwick-agent-v1");
  EXPECT_EQ(doc["registry_version"], 7);
  EXPECT_EQ(doc["schema_dialect"], "https://json-schema.org/draft/2020-12/schema");

  ASSERT_EQ(doc["catalogs"].size(), 28u);
  for (size_t i = 0; i < std::size(kCatalogRows); ++i) {
    const Json& catalog = doc["catalogs"][i];
    EXPECT_EQ(Keys(catalog), (std::vector<std::string>{"id", "endpoint", "purpose"}));
    EXPECT_EQ(catalog["id"], kCatalogRows[i].id);
    EXPECT_EQ(catalog["endpoint"], kCatalogRows[i].endpoint);
    EXPECT_EQ(catalog["purpose"], kCatalogRows[i].purpose);
  }
  EXPECT_EQ(std::string(EmbeddedRegistryDocument()).find("LILYGO"), std::string::npos);

  ASSERT_EQ(doc["operations"].size(), 111u);
  std::set<std::string> capabilities;
  for (size_t i = 0; i < std::size(kOperationRows); ++i) {
    const Json& op = doc["operations"][i];
    const OperationRow& row = kOperationRows[i];
    SCOPED_TRACE(row.name);
    EXPECT_EQ(op["name"], row.name);
    EXPECT_EQ(op["catalog"], row.catalog);
    EXPECT_EQ(op["capability"], row.capability);
    EXPECT_EQ(op["effect"], row.effect);
    EXPECT_EQ(op["safety"], row.safety);
    EXPECT_EQ(op["bootstrap"], row.bootstrap);
    EXPECT_EQ(op["schema"], row.schema);
    EXPECT_FALSE(op["description"].get<std::string>().empty());
    capabilities.insert(row.capability);
    const auto closed = std::find_if(std::begin(kClosedRows), std::end(kClosedRows),
                                     [&](const ClosedRow& c) { return c.operation == op["name"]; });
    if (closed == std::end(kClosedRows)) {
      EXPECT_FALSE(op.contains("response_schema") || op.contains("error_codes"));
      continue;
    }
    EXPECT_EQ(Keys(op), (std::vector<std::string>{
                            "name", "catalog", "capability", "effect", "safety", "bootstrap",
                            "schema", "response_schema", "error_codes", "description"}));
    EXPECT_EQ(op["response_schema"], closed->response_schema);
    EXPECT_EQ(Strings(op["error_codes"]), closed->error_codes);
  }
  EXPECT_EQ(capabilities.size(), 52u);
  for (const auto& [name, text] : kQuotedDescriptions) {
    const auto op = std::find_if(doc["operations"].begin(), doc["operations"].end(),
                                 [&](const Json& o) { return o["name"] == name; });
    ASSERT_NE(op, doc["operations"].end()) << name;
    EXPECT_EQ((*op)["description"], text);
  }

  EXPECT_EQ(Keys(doc["$defs"]),
            std::vector<std::string>(std::begin(kDefinitionOrder), std::end(kDefinitionOrder)));
  EXPECT_EQ(std::size(kDefinitionOrder), 94u);

  EXPECT_EQ(doc["projection_modules"], Json::parse(R"([
      {"id":"core","catalogs":["session","operation","catalog","context","artifact","input.safety"]},
      {"id":"simple-maintenance","catalogs":["mobile.status","mobile.camera","mobile.input",
        "companion.system","companion.exec","companion.desktop"]},
      {"id":"standard-maintenance","catalogs":["mobile.observe","mobile.companion",
        "mobile.annotation","mobile.workspace","mobile.media","mobile.transfer","mobile.preboot",
        "companion.process","companion.files","companion.input","companion.privilege"]},
      {"id":"advanced-maintenance","catalogs":["endpoint","mobile.dongle","companion.transfer",
        "companion.observe"]},
      {"id":"internal-chat-tools","catalogs":["chat.visual"]},
      {"id":"external-maintenance-tools","catalogs":["endpoint","artifact"]}])"));
  EXPECT_EQ(doc["projection_profiles"], Json::parse(R"([
      {"id":"simple","modules":["core","simple-maintenance"]},
      {"id":"standard","modules":["core","simple-maintenance","standard-maintenance"]},
      {"id":"extended","modules":["core","simple-maintenance","standard-maintenance",
        "advanced-maintenance"]}])"));
  EXPECT_EQ(doc["operation_status"]["default"], "functional");
  EXPECT_EQ(Strings(doc["operation_status"]["incomplete"]),
            std::vector<std::string>(std::begin(kIncomplete), std::end(kIncomplete)));
  EXPECT_FALSE(doc["operation_status"].contains("announced"));
  EXPECT_EQ(doc["feature_requirements"], Json::parse(R"({"images":["chat_visual_open"]})"));

  const Json contract = Json::parse(EmbeddedContractDocument());
  EXPECT_EQ(Keys(contract), (std::vector<std::string>{"$schema", "$id", "title", "$defs"}));
  EXPECT_EQ(contract["title"], "Tarnwick Agent API v1 contract");
  EXPECT_TRUE(
      contract["$id"].get<std::string>().ends_with(".invalid/schema/agent/v1/contract.json"));
  EXPECT_EQ(Keys(contract["$defs"]),
            std::vector<std::string>(std::begin(kContractOrder), std::end(kContractOrder)));
  // The endpoint-catalog definitions are the registry's, but for the request identifier of the
  // four closed contracts, which the contract writes once as its own definition.
  for (size_t i = 16; i < 16 + 27; ++i) {
    const std::string name = kContractOrder[i];
    SCOPED_TRACE(name);
    Json expected = doc["$defs"][name];
    if (name.ends_with("_completed")) {
      expected["properties"]["request_id"] = Json::parse(R"({"$ref":"#/$defs/identifier"})");
    }
    EXPECT_EQ(contract["$defs"][name], expected);
  }
}

TEST(AgentOperationRegistry, TheLoadedRecordKeepsDefinitionTextsAndStatuses) {
  auto registry = Load();
  ASSERT_TRUE(registry);
  EXPECT_EQ(registry->definitions.size(), 94u);
  // The text of a definition is its bytes in the document, found there as they are.
  for (const auto& [name, text] : registry->definitions) {
    EXPECT_NE(EmbeddedRegistryDocument().find("\"" + name + "\": " + text.text),
              std::string_view::npos)
        << name;
  }
  size_t incomplete = 0;
  for (const Operation& op : registry->operations)
    incomplete += registry->Status(op.name) == "incomplete";
  EXPECT_EQ(incomplete, 15u);
  EXPECT_EQ(registry->Status("session_status"), "functional");
}

// The embedded document with one change, serialised again.
std::string Mutated(const std::function<void(Json&)>& change) {
  static const Json embedded = Json::parse(EmbeddedRegistryDocument());
  Json doc = embedded;
  change(doc);
  return doc.dump();
}

Json& OperationNamed(Json& doc, std::string_view name) {
  for (Json& op : doc["operations"]) {
    if (op["name"] == name) return op;
  }
  throw std::runtime_error("no such operation");
}

TEST(AgentOperationRegistry, LoadAndValidateRefuseEachBrokenDocument) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::string want;  // empty: loads
  };
  const Case cases[] = {
      {"unchanged", [](Json&) {}, ""},
      {"bootstrap 5", [](Json& d) { OperationNamed(d, "session_status")["bootstrap"] = 5; },
       R"(operation "session_status" has invalid bootstrap priority)"},
      {"bootstrap 0 and 10 pass",
       [](Json& d) {
         OperationNamed(d, "session_status")["bootstrap"] = 0;
         OperationNamed(d, "session_pause")["bootstrap"] = 10;
       },
       ""},
      {"an endpoint operation without error codes, with a response schema",
       [](Json& d) { OperationNamed(d, "endpoint_events_poll").erase("error_codes"); },
       R"(endpoint operation "endpoint_events_poll" lacks a closed response contract)"},
      {"an endpoint operation without a response schema",
       [](Json& d) { OperationNamed(d, "endpoint_catalog_confirm").erase("response_schema"); },
       R"(endpoint operation "endpoint_catalog_confirm" lacks a closed response contract)"},
      {"a hyphen in a module id",
       [](Json& d) {
         d["projection_modules"][0]["id"] = "core-tools";
         d["projection_profiles"][0]["modules"][0] = "core-tools";
         d["projection_profiles"][1]["modules"][0] = "core-tools";
         d["projection_profiles"][2]["modules"][0] = "core-tools";
       },
       ""},
      {"a hyphen in a profile id", [](Json& d) { d["projection_profiles"][1]["id"] = "std-x"; },
       R"(invalid or duplicate projection profile "std-x")"},
      {"a duplicate profile", [](Json& d) { d["projection_profiles"][1]["id"] = "simple"; },
       R"(invalid or duplicate projection profile "simple")"},
      {"a module without catalogs or operations",
       [](Json& d) { d["projection_modules"][4].erase("catalogs"); },
       R"(invalid projection module "internal-chat-tools")"},
      {"a module naming an unknown operation",
       [](Json& d) { d["projection_modules"][4]["operations"] = Json::array({"chat_visual_x"}); },
       R"(projection module "internal-chat-tools" references unknown operation "chat_visual_x")"},
      {"a member status in an operation",
       [](Json& d) { OperationNamed(d, "session_status")["status"] = "functional"; },
       "decode agent registry: json: unknown object key"},
      {"an undeclared top-level member", [](Json& d) { d["title"] = "x"; },
       "decode agent registry: json: unknown object key"},
      {"undeclared members inside a definition are its own",
       [](Json& d) { d["$defs"]["empty"]["x-note"] = "kept"; }, ""},
      {"a catalog id with a slash", [](Json& d) { d["catalogs"][0]["id"] = "session/x"; },
       R"(invalid catalog "session/x")"},
      {"endpoint hybrid", [](Json& d) { d["catalogs"][3]["endpoint"] = "hybrid"; },
       R"(invalid endpoint "hybrid")"},
      {"a duplicate catalog", [](Json& d) { d["catalogs"][1]["id"] = "session"; },
       R"(duplicate catalog "session")"},
      {"a name in both status lists",
       [](Json& d) { d["operation_status"]["announced"] = Json::array({"mobile_dongle_storage"}); },
       R"(invalid or repeated announced operation "mobile_dongle_storage")"},
      {"an unknown name in the incomplete list",
       [](Json& d) { d["operation_status"]["incomplete"].push_back("no_such"); },
       R"(invalid or repeated incomplete operation "no_such")"},
      {"another default status", [](Json& d) { d["operation_status"]["default"] = "announced"; },
       "operation status default must be functional"},
      {"api version", [](Json& d) { d["api_version"] = "tarnwick-agent-v2"; },
       "agent registry version rejected"},
      {"registry version 0", [](Json& d) { d["registry_version"] = 0; },
       "agent registry version rejected"},
      {"another dialect",
       [](Json& d) { d["schema_dialect"] = "http://json-schema.org/draft-07/schema#"; },
       "agent registry schema dialect rejected"},
      {"a duplicate operation",
       [](Json& d) { OperationNamed(d, "session_pause")["name"] = "session_status"; },
       R"(duplicate operation "session_status")"},
      {"an operation name outside the pattern",
       [](Json& d) { OperationNamed(d, "session_pause")["name"] = "Session_pause"; },
       R"(invalid operation "Session_pause")"},
      {"an unknown schema",
       [](Json& d) { OperationNamed(d, "session_pause")["schema"] = "nothing"; },
       R"(operation "session_pause" references unknown schema "nothing")"},
      {"an error code outside the pattern",
       [](Json& d) { OperationNamed(d, "endpoint_events_poll")["error_codes"][1] = "busy"; },
       R"(operation "endpoint_events_poll" has invalid error code "busy")"},
      {"a repeated error code",
       [](Json& d) {
         OperationNamed(d, "endpoint_events_poll")["error_codes"][1] = "ENDPOINT_BUSY";
       },
       R"(operation "endpoint_events_poll" repeats error code "ENDPOINT_BUSY")"},
      {"effect and safety outside the vocabulary",
       [](Json& d) {
         OperationNamed(d, "session_pause")["effect"] = "teleport";
         OperationNamed(d, "session_pause")["safety"] = "thrilling";
       },
       ""},
      {"no operations",
       [](Json& d) {
         d["operations"] = Json::array();
         d["operation_status"].erase("incomplete");
         d.erase("feature_requirements");
       },
       "empty operation registry"},
      {"a catalog without a purpose", [](Json& d) { d["catalogs"][2]["purpose"] = ""; },
       R"(invalid catalog "catalog")"},
      {"an operation without a description",
       [](Json& d) { OperationNamed(d, "session_pause")["description"] = ""; },
       R"(invalid operation "session_pause")"},
      {"an operation in an unknown catalog",
       [](Json& d) { OperationNamed(d, "session_pause")["catalog"] = "sessions"; },
       R"(operation "session_pause" references unknown catalog "sessions")"},
      {"an unknown response schema",
       [](Json& d) { OperationNamed(d, "session_pause")["response_schema"] = "nothing"; },
       R"(operation "session_pause" references unknown response schema "nothing")"},
      {"a module id outside the pattern",
       [](Json& d) { d["projection_modules"][0]["id"] = "Core"; },
       R"(invalid projection module "Core")"},
      {"a duplicate module",
       [](Json& d) { d["projection_modules"][5]["id"] = "internal-chat-tools"; },
       R"(duplicate projection module "internal-chat-tools")"},
      {"a module naming an unknown catalog",
       [](Json& d) { d["projection_modules"][4]["catalogs"][0] = "chat.audio"; },
       R"(projection module "internal-chat-tools" references unknown catalog "chat.audio")"},
      {"a profile without modules",
       [](Json& d) { d["projection_profiles"][0]["modules"] = Json::array(); },
       R"(invalid or duplicate projection profile "simple")"},
      {"a profile naming an unknown module",
       [](Json& d) { d["projection_profiles"][0]["modules"][1] = "no-such"; },
       R"(projection profile "simple" references unknown module "no-such")"},
      {"a consumer feature naming an unknown operation",
       [](Json& d) { d["feature_requirements"]["images"][0] = "chat_visual_show"; },
       R"(consumer feature "images" references unknown operation "chat_visual_show")"},
      {"a consumer feature outside the pattern",
       [](Json& d) { d["feature_requirements"]["Images"] = Json::array(); },
       R"(invalid consumer feature "Images")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = LoadDocument(Mutated(c.change));
    if (c.want.empty()) {
      EXPECT_TRUE(loaded) << loaded.error().Message();
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().Message(), c.want);
    }
  }
}

TEST(AgentOperationRegistry, TheDigestCoversTheEmbeddedBytesAlone) {
  const std::string_view document = EmbeddedRegistryDocument();
  std::string input = "TW canonical agent registry digest v1";
  input.push_back('\0');
  for (int shift = 56; shift >= 0; shift -= 8) {
    input.push_back(static_cast<char>((uint64_t{document.size()} >> shift) & 0xFF));
  }
  input.append(document);
  const auto expected = primitives::Sha256(
      base::ByteSpan(reinterpret_cast<const uint8_t*>(input.data()), input.size()));
  EXPECT_EQ(RegistryDigest(), expected);
  ASSERT_TRUE(Load());
  EXPECT_EQ(RegistryDigest(), expected);
}

}  // namespace
}  // namespace agentapi
