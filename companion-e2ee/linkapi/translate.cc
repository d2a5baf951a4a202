#include "companion-e2ee/linkapi/translate.h"

#include <array>
#include <cmath>
#include <utility>

#include "companion-e2ee/linkapi/arguments.h"

namespace linkapi {
namespace {

using json = jsonrecord::SortedTree;

struct MobileRow {
  std::string_view operation;
  std::string_view catalog;
};

constexpr std::array<MobileRow, 13> kMobileTable{{
    {"session_status", "session"},
    {"session_pause", "session"},
    {"session_resume", "session"},
    {"session_end", "session"},
    {"operation_status", "operation"},
    {"operation_wait", "operation"},
    {"operation_cancel", "operation"},
    {"context_snapshot", "context"},
    {"context_events", "context"},
    {"artifact_stat", "artifact"},
    {"artifact_read", "artifact"},
    {"artifact_release", "artifact"},
    {"input_release_all", "input.safety"},
}};

struct CompanionRow {
  std::string_view operation;
  std::string_view native;
  std::string_view category;
};

constexpr std::array<CompanionRow, 35> kCompanionTable{{
    {"session_status", "session.status", "session"},
    {"session_pause", "session.pause", "session"},
    {"session_resume", "session.pause", "session"},
    {"session_end", "session.end", "session"},
    {"companion_system_info", "system.info", "system"},
    {"companion_direct_invitation_get", "system.direct_invitation", "system"},
    {"companion_exec_run", "exec.run", "exec"},
    {"companion_exec_open", "exec.open", "exec"},
    {"companion_exec_write", "exec.write", "exec"},
    {"companion_exec_read", "exec.read", "exec"},
    {"companion_exec_signal", "exec.signal", "exec"},
    {"companion_exec_close", "exec.close", "exec"},
    {"companion_process_list", "processes.list", "processes"},
    {"companion_process_status", "processes.list", "processes"},
    {"companion_process_cancel", "processes.cancel", "processes"},
    {"companion_process_terminate", "processes.cancel", "processes"},
    {"companion_files_stat", "files.stat", "files"},
    {"companion_files_list", "files.list", "files"},
    {"companion_files_read", "files.read", "files"},
    {"companion_files_write", "files.write", "files"},
    {"companion_files_move", "files.move", "files"},
    {"companion_files_remove", "files.delete", "files"},
    {"companion_desktop_status", "desktop.status", "desktop"},
    {"companion_desktop_capture", "desktop.capture", "desktop"},
    {"companion_desktop_ocr", "desktop.ocr", "desktop"},
    {"companion_desktop_calibrate", "desktop.calibration", "desktop"},
    {"artifact_stat", "desktop.artifact_stat", "desktop"},
    {"artifact_read", "desktop.artifact_read", "desktop"},
    {"artifact_release", "desktop.artifact_release", "desktop"},
    {"companion_input_type_text", "input.type_text", "input"},
    {"companion_input_press_key", "input.press_key", "input"},
    {"companion_privilege_status", "privilege.status", "privilege"},
    {"companion_privilege_request", "privilege.prepare_helper", "privilege"},
    {"companion_privilege_exec", "privilege.exec", "privilege"},
    {"companion_privilege_revoke", "privilege.revoke", "privilege"},
}};

std::string Printf(std::string_view pattern, std::string_view name) {
  std::string out(pattern);
  out.replace(out.find("%s"), 2, name);
  return out;
}

bool WholeIn(const json& value, double low, double high) {
  if (!value.is_number()) return false;
  const double number = value.get<double>();
  return std::floor(number) == number && number >= low && number <= high;
}

// The translations below rewrite an agent's argument object member by member: its shape is the
// caller's data, every member they do not name passes through as it came, so it is a tree and no
// record. The "stdout" policy of an exec call becomes the Companion's output members.
base::Status TranslateStdout(bool run, json& args) {
  const auto found = args.find("stdout");
  if (found == args.end()) return base::Ok();
  // The members added below leave the policy where it is, the object being a map, and what is
  // taken over from it goes with it at the end.
  json& policy = *found;
  if (!policy.is_object()) return base::Fail("stdout policy must be a bounded object");
  if (const auto overflow = policy.find("overflow");
      overflow != policy.end() && overflow->is_string()) {
    const std::string& value = overflow->get_ref<const std::string&>();
    if (value != "truncate" && value != "artifact") {
      return base::Fail("unsupported stdout overflow policy");
    }
    if (value == "artifact" && !run)
      return base::Fail("persistent output artifacts are unsupported");
    args["output_overflow"] = std::move(*overflow);
  }
  if (const auto inline_max = policy.find("inline_max_bytes"); inline_max != policy.end()) {
    if (!WholeIn(*inline_max, 1024, 262144)) {
      return base::Fail("stdout inline limit is outside advertised bounds");
    }
    args["output_limit"] = *inline_max;
  }
  if (const auto artifact_max = policy.find("artifact_max_bytes"); artifact_max != policy.end()) {
    if (!run) return base::Fail("persistent output artifacts are unsupported");
    if (!WholeIn(*artifact_max, 262144, 1073741824)) {
      return base::Fail("stdout artifact limit is outside advertised bounds");
    }
    args["output_artifact_max_bytes"] = *artifact_max;
  }
  args.erase(found);
  return base::Ok();
}

base::Status TranslateExec(bool run, json& args) {
  if (const auto timeout = args.find("timeout_ms"); timeout != args.end() && timeout->is_number()) {
    const double seconds = timeout->get<double>() / 1000;
    args.erase("timeout_ms");
    args["timeout_seconds"] = seconds;
  }
  if (const auto environment = args.find("environment"); environment != args.end()) {
    json value = std::move(*environment);
    args.erase(environment);
    args["env"] = std::move(value);
  }
  return TranslateStdout(run, args);
}

}  // namespace

base::Result<Translation> translateMobile(std::string_view operation, std::string_view arguments,
                                          std::string_view catalog) {
  for (const MobileRow& row : kMobileTable) {
    if (row.operation != operation) continue;
    if (catalog != row.catalog)
      return base::Fail(Printf("%s Mobile catalog binding rejected", operation));
    return Translation{std::string(operation), WriteArgumentObject(ReadArgumentObject(arguments)),
                       std::string(catalog)};
  }
  if (operation.size() > 6 && operation.starts_with("mobile_") && catalog.size() > 6 &&
      catalog.starts_with("mobile.")) {
    return Translation{std::string(operation), WriteArgumentObject(ReadArgumentObject(arguments)),
                       std::string(catalog)};
  }
  return base::Fail(Printf("%s is not a Mobile operation", operation));
}

base::Result<Translation> translateCompanion(std::string_view operation,
                                             std::string_view arguments) {
  const CompanionRow* row = nullptr;
  for (const CompanionRow& candidate : kCompanionTable) {
    if (candidate.operation == operation) row = &candidate;
    if (row != nullptr) break;
  }
  if (row == nullptr) {
    return base::Fail(
        Printf("%s is catalogued but not implemented by this Companion revision", operation));
  }
  json args = ReadArgumentObject(arguments);
  if (operation == "session_pause") args["paused"] = true;
  if (operation == "session_resume") args["paused"] = false;
  if (operation == "companion_exec_run" || operation == "companion_exec_open") {
    TW_RETURN_IF_ERROR(TranslateExec(operation == "companion_exec_run", args));
  }
  return Translation{std::string(row->native), WriteArgumentObject(args),
                     std::string(row->category)};
}

bool hybridCompanionArtifactRoute(std::string_view operation, std::string_view arguments) {
  if (operation != "artifact_stat" && operation != "artifact_read" &&
      operation != "artifact_release") {
    return false;
  }
  const json args = ReadArgumentObject(arguments);
  const auto ref = args.find("artifact_ref");
  if (ref == args.end() || !ref->is_string()) return false;
  const std::string& text = ref->get_ref<const std::string&>();
  return text.size() >= 10 && text.starts_with("companion:");
}

}  // namespace linkapi
