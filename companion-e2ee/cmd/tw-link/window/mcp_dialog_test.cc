#include "companion-e2ee/cmd/tw-link/window/mcp_dialog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "base/jsonrecord/tree.h"
#include "base/uilayer/headless_ui.h"
#include "companion-e2ee/cmd/tw-link/window/desktop_window.h"
#include "companion-e2ee/cmd/tw-link/window/fake_window_owner.h"
#include "companion-e2ee/cmd/tw-link/window/mcp_dialog_view.h"
#include "companion-e2ee/cmd/tw-link/window/window_view.h"
#include "testing/nativestream/child_process.h"

namespace twlink {
namespace {

namespace fs = std::filesystem;

constexpr char kExecutable[] = "/opt/tarnwick/TarnwickLink";
// The command here must stay equal to `kExecutable`: the dialog takes the entry as up to date
// because the two match, and the "current" row and the no-change test rest on that.
constexpr char kCurrentEntry[] =
    R"({"mcpServers":{"tarnix":{"command":"/opt/tarnwick/TarnwickLink","args":["mcp"],)"
    R"("type":"stdio"}}})";

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives an
// empty string, so absence has to be checked with `fs::exists`.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent directories first, as `bin` does not exist in a new home, and replaces
// earlier content. The stream is a temporary, so it is closed and flushed before the function
// returns.
void writeFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The dialog over the real configuration code in a temporary home whose search path holds only
// the stand-ins a test puts there. Writes run when settle() says.
class McpDialogTest : public ::testing::Test {
 protected:
  // Clears the variables that could lead the dialog to the real user's configuration, then sets
  // the two it needs. `PATH` names one directory, which need not exist until `tool()` writes into
  // it.
  void SetUp() override {
    home_ = home_dir_.path();
    for (const char* name : {"HOME", "PATH", "CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG",
                             "XDG_CONFIG_HOME"}) {
      // The value is copied before `unsetenv`, which may invalidate the pointer. A variable that
      // was not set is not saved, and so stays unset after the test.
      if (const char* value = std::getenv(name)) saved_.emplace_back(name, value);
      unsetenv(name);
    }
    setenv("HOME", home_.c_str(), 1);
    setenv("PATH", (home_ + "/bin").c_str(), 1);
  }
  void TearDown() override {
    // Unset first, so that a variable missing before the test is missing again; those that had a
    // value get it back from `saved_`. The other four were left unset by SetUp and need no
    // clearing here.
    for (const char* name : {"HOME", "PATH"}) unsetenv(name);
    for (const auto& [name, value] : saved_) setenv(name.c_str(), value.c_str(), 1);
  }

  // An executable stand-in of an outside tool on the search path.
  void tool(const std::string& name) {
    const std::string path = home_ + "/bin/" + name;
    writeFile(path, "#!/bin/sh\nexit 0\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
  }

  std::string claudeConfig() const { return home_ + "/.claude.json"; }

  // Replaces the dialog of an earlier call, so a reference from that call must not be used
  // afterwards. `executable` may carry an error instead of a path, and an empty `discover` leaves
  // the option's default in place.
  mcpDialog& open(base::Result<std::string> executable = std::string(kExecutable),
                  std::function<base::Result<std::vector<mcpconfig::Client>>()> discover = {}) {
    mcpDialogOptions options;
    options.executable = std::move(executable);
    options.runTask = tasks_.runner();
    options.post = [this](std::function<void()> work) { queue_.post(std::move(work)); };
    if (discover) options.discover = std::move(discover);
    dialog_ = mcpDialog::open(std::move(options));
    return *dialog_;
  }

  // Runs tasks and posted outcomes by turns, since a finished write posts its outcome and an
  // outcome may start more work. One write with one outcome: the first check runs the task, the
  // second finds no task and drains the outcome, the third finds neither and ends the loop.
  void settle() {
    while (tasks_.runAll() > 0 || queue_.drain() > 0) {
    }
  }

  mcpDialogControls& c() { return dialog_->controls(); }

  // The drawing callback looks up `dialog_` anew in a frame, so a dialog must be open before the
  // first one and must not be reset while frames are still drawn.
  std::unique_ptr<uilayer::HeadlessUi> headless() {
    return std::make_unique<uilayer::HeadlessUi>(
        [this] { drawMCPDialog(*dialog_); }, ImVec2(kMCPDialogWidth, kMCPDialogHeight),
        [](ImGuiIO& io) {
          auto fonts = loadWindowFonts(*io.Fonts);
          // Checked before `*fonts` is read; the callback returns nothing, so the failure leaves
          // as an exception and fails the test.
          if (!fonts) throw std::runtime_error(fonts.error().Message());
          uilayer::fonts() = *fonts;
          io.FontDefault = fonts->regular;
        });
  }

  // The backups beside the Claude configuration.
  std::vector<std::string> backups() const {
    std::vector<std::string> found;
    // Directory order is unspecified, so tests may rely on the number of backups and, with a
    // single one, on its path, but not on their sequence.
    for (const auto& e : fs::directory_iterator(home_)) {
      if (e.path().filename().string().starts_with(".claude.json.tarnix-backup-")) {
        found.push_back(e.path().string());
      }
    }
    return found;
  }

  nativestream::TempDir home_dir_;
  std::string home_;
  std::vector<std::pair<std::string, std::string>> saved_;
  manualTasks tasks_;
  uiQueue queue_;
  // Declared after `tasks_` and `queue_`, so it is released before them: the dialog's callbacks
  // refer to both.
  std::shared_ptr<mcpDialog> dialog_;
};

TEST_F(McpDialogTest, OpensOnTheFirstToolAndKeepsTheChoiceOnRecheck) {
  open();
  auto ui = headless();
  ui->frames(2);
  EXPECT_TRUE(ui->log().hasText(kMCPDialogIntro));
  EXPECT_TRUE(ui->log().hasText(kMCPDialogNote));
  EXPECT_EQ(ui->item("mcp:client").label, "Claude Code");
  EXPECT_EQ(ui->item("mcp:status").label, "Nicht gefunden");
  EXPECT_FALSE(ui->item("mcp:register").enabled);
  EXPECT_FALSE(ui->item("mcp:remove").enabled);
  EXPECT_TRUE(ui->item("mcp:refresh").enabled);
  EXPECT_EQ(ui->item("mcp:result").label, "");

  ASSERT_TRUE(ui->click("mcp:client"));
  ui->frame();
  // Entry identifiers count from 1, so "mcp:client:3" is the label at index 2, and the click on
  // "mcp:client:2" below picks index 1, Codex.
  EXPECT_EQ(ui->item("mcp:client:3").label, "OpenCode");
  ASSERT_TRUE(ui->click("mcp:client:2"));
  ui->frames(2);
  EXPECT_EQ(ui->item("mcp:client").label, "Codex");

  // A tool installed since is found by "Erneut prüfen", and the choice stays on it.
  tool("codex");
  ASSERT_TRUE(ui->click("mcp:refresh"));
  ui->frame();
  EXPECT_EQ(ui->item("mcp:client").label, "Codex");
  EXPECT_EQ(ui->item("mcp:status").label,
            "Programm gefunden\nNoch nicht eingerichtet\nBenutzerkonfiguration: " + home_ +
                "/.codex/config.toml");
  EXPECT_TRUE(ui->item("mcp:register").enabled);
  EXPECT_FALSE(ui->item("mcp:remove").enabled);
}

TEST_F(McpDialogTest, SelectionSetsStatusAndButtonsFromTheInspection) {
  // One case: what lies in the home before the dialog opens, and the controls that must follow. A
  // `status` ending in `where` gets the configuration path added in the loop, as the path is known
  // only at run time.
  struct row {
    std::string name;
    bool program;
    std::optional<std::string> config;
    std::string status;  // after the detection text and a line feed, when there is one
    bool registerEnabled, removeEnabled;
  };
  const std::string where = "\nBenutzerkonfiguration: ";
  const std::vector<row> rows = {
      {"not found", false, std::nullopt, "", false, false},
      {"program only", true, std::nullopt, "Noch nicht eingerichtet" + where, true, false},
      {"current", false, kCurrentEntry, "Bereits eingerichtet" + where, false, true},
      {"other start program", true,
       R"({"mcpServers":{"tarnix":{"command":"/usr/bin/old","args":["mcp"]}}})",
       "Vorhandene Registrierung prüfen / aktualisieren" + where, true, true},
      {"disabled", false,
       R"({"mcpServers":{"tarnix":{"command":"/opt/tarnwick/TarnwickLink","enabled":false}}})",
       "Bewusst deaktiviert; Aktivierung nur nach Bestätigung" + where, true, true},
      {"comment", false, "// mine\n{}", "Claude-Konfiguration ist kein gültiges JSON", false,
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The rows share one home, so the program and configuration of the previous row have to go
    // first. Removing what is not there is no error.
    fs::remove_all(home_ + "/bin");
    fs::remove(claudeConfig());
    if (r.program) tool("claude");
    if (r.config) writeFile(claudeConfig(), *r.config);
    open();
    // A found program outranks a found configuration: "other start program" has both and reads
    // "Programm gefunden", while "current" has the file alone and reads "Konfiguration vorhanden".
    const std::string detection = r.program  ? "Programm gefunden"
                                  : r.config ? "Konfiguration vorhanden"
                                             : "Nicht gefunden";
    std::string status = detection;
    if (!r.status.empty()) status += "\n" + r.status;
    // For "program only" this gives "Programm gefunden", "Noch nicht eingerichtet" and
    // "Benutzerkonfiguration: " with the path, on three lines. The "comment" row ends in the parse
    // error, so no path is added.
    if (r.status.ends_with(where)) status += claudeConfig();
    EXPECT_EQ(c().status, status);
    EXPECT_EQ(c().registerEnabled, r.registerEnabled);
    EXPECT_EQ(c().removeEnabled, r.removeEnabled);
  }
}

TEST_F(McpDialogTest, ConfirmedRegistrationNamesTheBackupAndRechecks) {
  tool("claude");
  const std::string before = "{\n  \"theme\": \"dark\"\n}\n";
  writeFile(claudeConfig(), before);
  open();
  auto ui = headless();
  ui->frame();
  ASSERT_TRUE(ui->click("mcp:register"));
  ui->frames(2);
  ASSERT_TRUE(c().confirmation);
  EXPECT_TRUE(ui->log().hasText(kMCPConfirmTitle));
  EXPECT_EQ(ui->item("mcp:confirm").label, "Einrichten / Aktualisieren");
  EXPECT_EQ(ui->item("mcp:dismiss").label, "Abbrechen");
  // What the person reads is the plan's own summary, which Apply checks again.
  EXPECT_TRUE(c().confirmation->summary.starts_with(
      "In Claude Code den lokalen MCP-Eintrag tarnix hinzufügen.\nStartprogramm: "
      "/opt/tarnwick/TarnwickLink\nStartargumente: mcp\nKonfiguration: " +
      claudeConfig()));
  EXPECT_TRUE(ui->log().hasText(c().confirmation->summary));

  ASSERT_TRUE(ui->click("mcp:confirm"));
  ui->frame();
  // The write runs off the UI thread; until it is back the choice and both actions are locked.
  EXPECT_EQ(tasks_.pending(), 1u);
  EXPECT_FALSE(ui->item("mcp:client").enabled);
  EXPECT_FALSE(ui->item("mcp:register").enabled);
  EXPECT_FALSE(ui->item("mcp:remove").enabled);
  // The task is still pending, so confirming alone must not have touched the file.
  EXPECT_EQ(readFile(claudeConfig()), before);

  settle();
  // `c()` reads the dialog's state directly, but `ui->item` gives what the last frame recorded, so
  // a frame is needed before the buttons are checked.
  ui->frame();
  const std::vector<std::string> kept = backups();
  ASSERT_EQ(kept.size(), 1u);
  // The backup must hold the exact bytes from before the write, including their spacing; the new
  // file is compared as parsed JSON, where layout does not matter.
  EXPECT_EQ(readFile(kept[0]), before);
  EXPECT_EQ(c().result, std::string(kMCPSaved) + "\nSicherung: " + kept[0]);
  EXPECT_EQ(c().status,
            "Programm gefunden\nBereits eingerichtet\nBenutzerkonfiguration: " + claudeConfig());
  EXPECT_TRUE(ui->item("mcp:client").enabled);
  EXPECT_FALSE(ui->item("mcp:register").enabled);
  EXPECT_TRUE(ui->item("mcp:remove").enabled);
  const auto written = jsonrecord::SortedTree::parse(readFile(claudeConfig()));
  EXPECT_EQ(written["theme"], "dark");
  EXPECT_EQ(written["mcpServers"]["tarnix"]["command"], kExecutable);

  // Removal asks with its own button and takes out the entry alone.
  ASSERT_TRUE(ui->click("mcp:remove"));
  ui->frames(2);
  EXPECT_EQ(ui->item("mcp:confirm").label, "Registrierung entfernen");
  ASSERT_TRUE(ui->click("mcp:confirm"));
  settle();
  // The emptied `mcpServers` object stays in the file, and the unrelated `theme` key survives both
  // writes.
  EXPECT_EQ(jsonrecord::SortedTree::parse(readFile(claudeConfig())),
            jsonrecord::SortedTree::parse(R"({"theme":"dark","mcpServers":{}})"));
  EXPECT_EQ(c().status,
            "Programm gefunden\nNoch nicht eingerichtet\nBenutzerkonfiguration: " + claudeConfig());
}

TEST_F(McpDialogTest, DismissedConfirmationChangesNothing) {
  tool("claude");
  const std::string before = "{\"theme\":\"dark\"}";
  writeFile(claudeConfig(), before);
  open();
  auto ui = headless();
  ui->frame();
  ASSERT_TRUE(ui->click("mcp:register"));
  ui->frames(2);
  ASSERT_TRUE(ui->click("mcp:dismiss"));
  ui->frame();
  // Gives a write started by mistake the chance to run, so that the unchanged file below means
  // something.
  settle();
  EXPECT_FALSE(c().confirmation);
  EXPECT_EQ(ui->item("mcp:result").label, kMCPCancelled);
  EXPECT_EQ(tasks_.pending(), 0u);
  EXPECT_EQ(readFile(claudeConfig()), before);
  EXPECT_TRUE(backups().empty());
  EXPECT_TRUE(ui->item("mcp:register").enabled);
}

TEST_F(McpDialogTest, EntryWrittenElsewhereSinceTheCheckNeedsNoChange) {
  tool("claude");
  open();
  ASSERT_TRUE(c().registerEnabled);
  // The dialog opened without an entry and still offers registration. Pressing has to look at the
  // file again: it finds the entry already current, asks nothing and leaves the bytes alone.
  writeFile(claudeConfig(), kCurrentEntry);
  dialog_->press("register");
  EXPECT_FALSE(c().confirmation);
  EXPECT_EQ(c().result, kMCPNoChange);
  EXPECT_EQ(readFile(claudeConfig()), kCurrentEntry);
}

TEST_F(McpDialogTest, LockedConfigurationReportsAndWritesNothing) {
  tool("claude");
  open();
  dialog_->press("register");
  ASSERT_TRUE(c().confirmation);
  // Placed after the confirmation is shown and before the write runs, so the lock is met by the
  // write itself. The file is empty: its presence is what counts.
  writeFile(claudeConfig() + ".tarnix.lock", "");
  dialog_->answerConfirmation(true);
  settle();
  EXPECT_EQ(c().result, "Konfiguration wird bereits bearbeitet; später erneut prüfen");
  EXPECT_FALSE(fs::exists(claudeConfig()));
  // A failed write must unlock the controls again, so the person can retry once the lock is gone.
  EXPECT_TRUE(c().choiceEnabled);
  EXPECT_TRUE(c().registerEnabled);
}

TEST_F(McpDialogTest, UnknownExecutableIsReportedAndNoActionWrites) {
  tool("claude");
  const std::string before =
      R"({"mcpServers":{"tarnix":{"command":"/usr/bin/old","args":["mcp"]}}})";
  writeFile(claudeConfig(), before);
  // The error text comes with blanks and a line feed around it; the expected result shows them
  // trimmed.
  open(base::Fail("  readlink /proc/self/exe failed \n"));
  EXPECT_EQ(c().result, "TW-Link-Programmpfad nicht verfügbar: readlink /proc/self/exe failed");
  EXPECT_FALSE(c().registerEnabled);
  EXPECT_TRUE(c().removeEnabled);
  // Calls `press` directly, which also reaches the disabled register button. Removal is offered
  // because an entry exists, yet without a program path neither action gets as far as a
  // confirmation.
  for (const char* action : {"register", "remove"}) {
    dialog_->press(action);
    EXPECT_FALSE(c().confirmation) << action;
  }
  settle();
  EXPECT_EQ(readFile(claudeConfig()), before);
  EXPECT_TRUE(backups().empty());
}

TEST_F(McpDialogTest, NoHomeDirectoryShowsTheDiscoveryError) {
  // Discovery is replaced by one that fails, so there are no labels and the choice falls back to
  // the placeholder, with the error in the status line.
  open(std::string(kExecutable), []() -> base::Result<std::vector<mcpconfig::Client>> {
    return base::Fail(mcpconfig::ErrNoHome);
  });
  auto ui = headless();
  ui->frame();
  EXPECT_EQ(ui->item("mcp:status").label, "Benutzerverzeichnis nicht verfügbar");
  EXPECT_EQ(ui->item("mcp:client").label, kMCPPlaceholder);
  EXPECT_FALSE(ui->item("mcp:register").enabled);
  EXPECT_FALSE(ui->item("mcp:remove").enabled);
}

TEST_F(McpDialogTest, WriteFinishingAfterTheDialogClosedIsDropped) {
  tool("claude");
  open();
  dialog_->press("register");
  dialog_->answerConfirmation(true);
  // The confirmed write is still waiting here, so it runs without the dialog. It must finish on
  // what it holds itself, and its outcome must not reach the released dialog; the file shows the
  // write was completed. `c()` must not be called from here on.
  dialog_.reset();
  settle();
  EXPECT_EQ(
      jsonrecord::SortedTree::parse(readFile(claudeConfig()))["mcpServers"]["tarnix"]["command"],
      kExecutable);
}

}  // namespace
}  // namespace twlink
