#include "companion-e2ee/linkapi/translate.h"

#include <gtest/gtest.h>

#include <string>

namespace linkapi {
namespace {

struct CompanionRow {
  const char* operation;
  const char* native;
  const char* category;
};

// The Companion's table, row by row as its protocol lists it.
constexpr CompanionRow kCompanionRows[] = {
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
};

struct MobileRow {
  const char* operation;
  const char* catalog;
};

constexpr MobileRow kMobileRows[] = {
    {"session_status", "session"},         {"session_pause", "session"},
    {"session_resume", "session"},         {"session_end", "session"},
    {"operation_status", "operation"},     {"operation_wait", "operation"},
    {"operation_cancel", "operation"},     {"context_snapshot", "context"},
    {"context_events", "context"},         {"artifact_stat", "artifact"},
    {"artifact_read", "artifact"},         {"artifact_release", "artifact"},
    {"input_release_all", "input.safety"},
};

TEST(OperationTranslation, EveryCompanionRowNamesItsNativeOperationAndCategory) {
  EXPECT_EQ(std::size(kCompanionRows), 35u);
  for (const CompanionRow& row : kCompanionRows) {
    base::Result<Translation> got = translateCompanion(row.operation, R"({"x":1})");
    ASSERT_TRUE(got) << row.operation << ": " << got.error().Message();
    EXPECT_EQ(got->operation, row.native) << row.operation;
    EXPECT_EQ(got->category, row.category) << row.operation;
  }
  for (const char* missing : {"companion_files_mkdir", "operation_status", "input_release_all",
                              "companion_transfer_send"}) {
    base::Result<Translation> got = translateCompanion(missing, "{}");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), std::string(missing) +
                                         " is catalogued but not implemented by this Companion "
                                         "revision");
  }
}

TEST(OperationTranslation, EveryMobileRowKeepsItsNameAndNeedsItsCatalog) {
  EXPECT_EQ(std::size(kMobileRows), 13u);
  for (const MobileRow& row : kMobileRows) {
    base::Result<Translation> got = translateMobile(row.operation, "null", row.catalog);
    ASSERT_TRUE(got) << row.operation;
    EXPECT_EQ(got->operation, row.operation);
    EXPECT_EQ(got->arguments, "{}");
    EXPECT_EQ(got->category, row.catalog);
    base::Result<Translation> wrong = translateMobile(row.operation, "{}", "mobile.camera");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().Message(),
              std::string(row.operation) + " Mobile catalog binding rejected");
  }
  base::Result<Translation> camera =
      translateMobile("mobile_camera_capture", R"({"b":2,"a":[1]})", "mobile.camera");
  ASSERT_TRUE(camera);
  EXPECT_EQ(camera->operation, "mobile_camera_capture");
  EXPECT_EQ(camera->arguments, R"({"a":[1],"b":2})");
  EXPECT_EQ(camera->category, "mobile.camera");
  for (auto [operation, catalog] : {std::pair{"chat_visual_list", "chat.visual"},
                                    std::pair{"mobile_camera_capture", "chat.visual"}}) {
    base::Result<Translation> got = translateMobile(operation, "{}", catalog);
    ASSERT_FALSE(got) << operation;
    EXPECT_EQ(got.error().Message(), std::string(operation) + " is not a Mobile operation");
  }
}

TEST(OperationTranslation, PauseAndResumeSetTheirFlag) {
  base::Result<Translation> resume = translateCompanion("session_resume", R"({"paused":true})");
  ASSERT_TRUE(resume);
  EXPECT_EQ(resume->operation, "session.pause");
  EXPECT_EQ(resume->arguments, R"({"paused":false})");
  base::Result<Translation> pause = translateCompanion("session_pause", "[1,2]");
  ASSERT_TRUE(pause);
  EXPECT_EQ(pause->arguments, R"({"paused":true})");
}

TEST(OperationTranslation, ExecRunRewritesItsArgumentsByteForByte) {
  base::Result<Translation> got = translateCompanion(
      "companion_exec_run",
      R"({"timeout_ms":1500,"environment":{"A":"1"},"stdout":{"overflow":"artifact",)"
      R"("inline_max_bytes":4096,"artifact_max_bytes":262144}})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->arguments,
            R"({"env":{"A":"1"},"output_artifact_max_bytes":262144,"output_limit":4096,)"
            R"("output_overflow":"artifact","timeout_seconds":1.5})");
  // A timeout of another kind stays where it is; numbers are read as doubles.
  got = translateCompanion(
      "companion_exec_open",
      R"({"timeout_ms":"5","environment":null,"n":1e3,"stdout":{"overflow":5}})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->arguments, R"({"env":null,"n":1000,"timeout_ms":"5"})");
  // In the conventional form, which the inner request carries as it is.
  got = translateCompanion("companion_exec_open",
                           R"({"environment":{"X":"<a&b>\u2028é"},"n":0.1,"big":1e21})");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->arguments, R"({"big":1e+21,"env":{"X":"\u003ca\u0026b\u003e\u2028é"},"n":0.1})");
}

TEST(OperationTranslation, StdoutPoliciesOutsideTheirBoundsAreRefused) {
  struct Case {
    const char* operation;
    const char* stdout_policy;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {"companion_exec_open", R"({"overflow":"artifact"})",
       "persistent output artifacts are unsupported"},
      {"companion_exec_open", R"({"artifact_max_bytes":262144})",
       "persistent output artifacts are unsupported"},
      {"companion_exec_open", R"({"overflow":"truncate","inline_max_bytes":1023})",
       "stdout inline limit is outside advertised bounds"},
      {"companion_exec_run", R"({"inline_max_bytes":1024.5})",
       "stdout inline limit is outside advertised bounds"},
      {"companion_exec_run", R"({"inline_max_bytes":262145})",
       "stdout inline limit is outside advertised bounds"},
      {"companion_exec_run", R"({"inline_max_bytes":"4096"})",
       "stdout inline limit is outside advertised bounds"},
      {"companion_exec_run", R"({"artifact_max_bytes":262143})",
       "stdout artifact limit is outside advertised bounds"},
      {"companion_exec_run", R"({"artifact_max_bytes":1073741825})",
       "stdout artifact limit is outside advertised bounds"},
      {"companion_exec_run", R"({"overflow":"drop"})", "unsupported stdout overflow policy"},
      {"companion_exec_run", R"("all")", "stdout policy must be a bounded object"},
      {"companion_exec_run", "null", "stdout policy must be a bounded object"},
      {"companion_exec_run", R"({"inline_max_bytes":1024,"artifact_max_bytes":1073741824})", ""},
      {"companion_exec_open", R"({"overflow":"truncate","inline_max_bytes":262144})", ""},
  };
  for (const Case& c : cases) {
    const std::string arguments = std::string(R"({"stdout":)") + c.stdout_policy + "}";
    base::Result<Translation> got = translateCompanion(c.operation, arguments);
    if (*c.error == '\0') {
      ASSERT_TRUE(got) << arguments << ": " << got.error().Message();
      EXPECT_EQ(got->arguments.find("stdout"), std::string::npos);
    } else {
      ASSERT_FALSE(got) << arguments;
      EXPECT_EQ(got.error().Message(), c.error) << arguments;
    }
  }
}

TEST(OperationTranslation, OnlyALongCompanionReferenceTakesTheArtifactRoute) {
  EXPECT_TRUE(hybridCompanionArtifactRoute("artifact_read", R"({"artifact_ref":"companion:"})"));
  EXPECT_TRUE(hybridCompanionArtifactRoute("artifact_stat", R"({"artifact_ref":"companion:x"})"));
  EXPECT_FALSE(hybridCompanionArtifactRoute("artifact_read", R"({"artifact_ref":"companion"})"));
  EXPECT_FALSE(
      hybridCompanionArtifactRoute("artifact_read", R"({"artifact_ref":"mobile:abcdef"})"));
  EXPECT_FALSE(hybridCompanionArtifactRoute("artifact_read", R"({"artifact_ref":5})"));
  EXPECT_FALSE(hybridCompanionArtifactRoute("artifact_read", R"(["companion:x"])"));
  EXPECT_FALSE(
      hybridCompanionArtifactRoute("context_snapshot", R"({"artifact_ref":"companion:x"})"));
}

TEST(OperationTranslation, DeeplyNestedArgumentsReadAsAnEmptyObject) {
  const std::string deep = "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  base::Result<Translation> got = translateCompanion("session_status", deep);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->arguments, "{}");
}

}  // namespace
}  // namespace linkapi
