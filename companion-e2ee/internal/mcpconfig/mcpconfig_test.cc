/*
 * Drives Discover, Inspect, Prepare and Apply against real files in a temporary home directory and
 * compares exact bytes, modes, German messages and leftover files. The fixture points HOME and
 * PATH into that directory, so a test usually takes its Client from Discover, writes a starting
 * text to that path, plans, applies and reads the disk again. Discovery depends on process-wide
 * environment variables, which therefore have to be set before it runs. Golden files fix the
 * expected bytes for edits of existing content, and Python's parsers serve as a second reader,
 * independent of the C++ ones.
 */
#include "companion-e2ee/internal/mcpconfig/mcpconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/jsonrecord/tree.h"
#include "companion-e2ee/internal/mcpconfig/config_edit.h"
#include "testing/nativestream/child_process.h"

namespace mcpconfig {
namespace {

namespace fs = std::filesystem;

// Absolute, because Prepare refuses a bare program name. The tests do not create this program, so
// planning and inspecting must work without it. The path also appears in the golden results, which
// have to change along with it.
constexpr char kExecutable[] = "/opt/tarnwick/TarnwickLink";

// A file that cannot be opened yields an empty string, the same as an empty file. A comparison
// with non-empty text still catches a missing file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// Truncates and rewrites an existing file in place, so the file keeps its inode. The test for
// replaced files needs a new inode and therefore adds a rename.
void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// TW_SOURCE_DIR must be set in the test's environment, because a std::string cannot be built from
// the null that getenv gives otherwise.
std::string Golden(const std::string& name) {
  return ReadFile(std::string(std::getenv("TW_SOURCE_DIR")) +
                  "/companion-e2ee/internal/mcpconfig/testdata/" + name);
}

// Uses lstat, so a link would report its own mode and not its target's. The mask keeps the setuid,
// setgid and sticky bits too, so a comparison with 0600 also requires those to be clear.
unsigned Mode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The files beside a configuration whose names start with `prefix`.
std::vector<std::string> Beside(const std::string& config, const std::string& prefix) {
  // Directory iteration has no defined order. The callers expect no match or a single one, so the
  // result needs no sorting.
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(fs::path(config).parent_path())) {
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().string());
  }
  return found;
}

// The entries as Python's own readers see them: `json` for the JSON files, `tomllib` for TOML.
Json ReadBackWithPython(const std::vector<std::pair<std::string, std::string>>& files) {
  // The arguments arrive as triples of format, section and path. With `-c`, sys.argv[0] is "-c"
  // itself, so the three slices start at 1, 2 and 3 and step by 3. The result is one JSON array in
  // the order of the files, and a missing section or entry ends the script with an error.
  static const char kScript[] = R"(
import json, sys, tomllib
out = []
for kind, section, path in zip(sys.argv[1::3], sys.argv[2::3], sys.argv[3::3]):
    with open(path, "rb") as f:
        doc = tomllib.load(f) if kind == "toml" else json.load(f)
    out.append(doc[section]["tarnix"])
print(json.dumps(out))
)";
  nativestream::ChildOptions options;
  // An absolute interpreter path, since SetUp has pointed PATH at the temporary home.
  options.argv = {"/usr/bin/python3", "-c", kScript};
  for (const auto& [format, path] : files) {
    options.argv.push_back(format);
    // Whatever is neither "toml" nor "json" gets OpenCode's section. The script still reads such a
    // file with json.load, so a JSONC file may be passed here only while it has no comments or
    // trailing commas.
    options.argv.push_back(format == "toml"   ? "mcp_servers"
                           : format == "json" ? "mcpServers"
                                              : "mcp");
    options.argv.push_back(path);
  }
  options.env = nativestream::EnvironmentWith({});
  options.pipeStdin = false;
  auto child = nativestream::ChildProcess::Start(options);
  EXPECT_TRUE(child);
  if (!child) return Json();
  EXPECT_EQ((*child)->Wait(std::chrono::seconds(60)), 0) << (*child)->Stderr();
  // The last argument turns parse exceptions off, so unreadable output shows up as a failed
  // comparison in the calling test and not as an exception.
  return Json::parse((*child)->Stdout(), nullptr, false);
}

// GoogleTest builds a new fixture object for each test, so files do not carry over from one test
// to the next. The environment does carry over, and SetUp therefore sets or clears all six
// variables again.
class McpConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = home_dir_.path();
    setenv("HOME", home_.c_str(), 1);
    // Keeps tools installed on the machine out of discovery: only a program that a test places in
    // this bin directory can be found through PATH.
    setenv("PATH", (home_ + "/bin").c_str(), 1);
    // These variables redirect configuration paths. A CODEX_HOME inherited from the developer's
    // shell, for example, would lead the tests to that person's real file.
    for (const char* name :
         {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG", "XDG_CONFIG_HOME"}) {
      unsetenv(name);
    }
  }

  // Runs discovery again on each call, so the result reflects the variables and files of that
  // moment. An unknown ID records a failure and returns an empty Client.
  Client ClientFor(const std::string& id) {
    auto clients = Discover();
    EXPECT_TRUE(clients);
    for (const Client& c : *clients) {
      if (c.ID == id) return c;
    }
    ADD_FAILURE() << id;
    return {};
  }

  // Plans and applies with the person's agreement.
  base::Result<Result> Register(const Client& client, const std::string& action = "register") {
    // An error from Prepare goes back to the caller unchanged and Apply does not run, so callers
    // can check a single result for both steps.
    TW_ASSIGN_OR_RETURN(const Plan plan, Prepare(client, kExecutable, action));
    return Apply(&plan, [](const std::string&) { return true; });
  }

  nativestream::TempDir home_dir_;
  // Kept apart from home_dir_ because the discovery test points it at a new directory for each
  // case.
  std::string home_;
};

TEST_F(McpConfigTest, MissingFilesAreCreatedWithOnlyTheSectionAndTheEntry) {
  // With a zero umask the modes on disk are exactly those requested. Under a umask of 077, a file
  // created with 0666 would also show 0600 and hide a missing mode argument.
  const mode_t old_mask = umask(0);
  const struct Expect {
    const char* id;
    const char* relative;
    // Compared byte for byte, so the two-space indentation, the alphabetical key order and the
    // blank line at the start of the TOML text are all part of the expectation.
    const char* text;
  } expected[] = {
      {"claude", ".claude.json",
       "{\n  \"mcpServers\": {\n    \"tarnix\": {\n      \"args\": [\n        \"mcp\"\n      ],\n"
       "      \"command\": \"/opt/tarnwick/TarnwickLink\",\n      \"type\": \"stdio\"\n    }\n"
       "  }\n}\n"},
      {"codex", ".codex/config.toml",
       "\n[mcp_servers.tarnix]\nargs = [ \"mcp\" ]\ncommand = \"/opt/tarnwick/TarnwickLink\"\n"},
      {"opencode", ".config/opencode/opencode.json",
       "{\n  \"mcp\": {\n    \"tarnix\": {\n      \"command\": [\n"
       "        \"/opt/tarnwick/TarnwickLink\",\n        \"mcp\"\n      ],\n"
       "      \"enabled\": true,\n      \"type\": \"local\"\n    }\n  }\n}\n"},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (const Expect& e : expected) {
    const Client client = ClientFor(e.id);
    const std::string path = home_ + "/" + e.relative;
    // Stops before anything is written if discovery points outside the temporary home.
    ASSERT_EQ(client.Path, path);
    auto result = Register(client);
    ASSERT_TRUE(result) << e.id << ": " << result.error().Message();
    EXPECT_TRUE(result->Changed);
    EXPECT_EQ(result->Backup, "") << e.id;
    EXPECT_EQ(ReadFile(path), e.text) << e.id;
    EXPECT_EQ(Mode(path), 0600u) << e.id;
    // The 0700 applies to the directories that had to be created for Codex and OpenCode. The
    // Claude file lies directly in the home directory, which existed before, so that mode is
    // compared with itself.
    EXPECT_EQ(Mode(fs::path(path).parent_path()),
              e.id == std::string("claude") ? Mode(home_) : 0700u);
    // This prefix matches both a leftover lock file, `.claude.json.tarnix.lock`, and a backup,
    // `.claude.json.tarnix-backup-...`. The temporary file has a prefix of its own and is checked
    // next.
    EXPECT_EQ(Beside(path, fs::path(path).filename().string() + ".tarnix"),
              std::vector<std::string>{});
    EXPECT_EQ(Beside(path, ".tarnix-config-"), std::vector<std::string>{});
    files.emplace_back(client.Format, path);
  }
  umask(old_mask);
  EXPECT_EQ(ReadBackWithPython(files), Json::parse(R"([
    {"type": "stdio", "command": "/opt/tarnwick/TarnwickLink", "args": ["mcp"]},
    {"command": "/opt/tarnwick/TarnwickLink", "args": ["mcp"]},
    {"type": "local", "command": ["/opt/tarnwick/TarnwickLink", "mcp"], "enabled": true}])"));
}

// Other servers, keys, comments and trailing commas stay byte for byte; the old entry leaves and
// the new one comes last in its section, and the backup holds the old bytes.
TEST_F(McpConfigTest, FilesWithOtherContentChangeByTheEntryOnly) {
  const struct Case {
    const char* id;
    const char* relative;
    const char* before;
    const char* after;
  } cases[] = {
      {"claude", ".claude.json", "claude_before.json", "claude_after.json"},
      {"codex", ".codex/config.toml", "codex_before.toml", "codex_after.toml"},
      {"opencode", ".config/opencode/opencode.json", "opencode_before.jsonc",
       "opencode_after.jsonc"},
  };
  std::vector<std::pair<std::string, std::string>> files;
  for (const Case& c : cases) {
    const std::string path = home_ + "/" + c.relative;
    // Written before ClientFor, so discovery already sees the file.
    WriteFile(path, Golden(c.before));
    const Client client = ClientFor(c.id);
    auto result = Register(client);
    ASSERT_TRUE(result) << c.id << ": " << result.error().Message();
    EXPECT_TRUE(result->Changed);
    EXPECT_EQ(ReadFile(path), Golden(c.after)) << c.id;
    const std::string name = fs::path(path).filename().string();
    // Requires exactly one backup, and that it is the one Apply reported.
    EXPECT_EQ(Beside(path, name + ".tarnix-backup-"), std::vector<std::string>{result->Backup});
    EXPECT_EQ(ReadFile(result->Backup), Golden(c.before)) << c.id;
    EXPECT_EQ(Mode(result->Backup), 0600u);
    EXPECT_EQ(Beside(path, name + ".tarnix.lock"), std::vector<std::string>{});
    // Python's json.load rejects comments and trailing commas, so the byte comparison above has to
    // do for the JSONC file.
    if (client.Format != "jsonc") files.emplace_back(client.Format, path);
  }
  // A newly created entry has neither `env` nor `startup_timeout_sec`. Their presence here shows
  // that registering merges into the old entry and does not build it anew.
  EXPECT_EQ(ReadBackWithPython(files), Json::parse(R"([
    {"type": "stdio", "command": "/opt/tarnwick/TarnwickLink", "args": ["mcp"],
     "env": {"TW_TRACE": "1"}},
    {"command": "/opt/tarnwick/TarnwickLink", "args": ["mcp"], "startup_timeout_sec": 20,
     "env": {"TW_TRACE": "1"}}])"));
}

// What a plan refuses, before anything is written.
TEST_F(McpConfigTest, PlansRefuseWhatTheyCannotEditSafely) {
  std::string deep = "[";
  // Together with the `a]` added in the first case this forms one table header of 5001 dotted
  // names, which means 5001 tables nested in one another.
  for (int i = 0; i < 5000; ++i) deep += "a.";
  const struct Case {
    const char* id;
    std::string text;
    const char* action;
    const char* error;
  } cases[] = {
      // Deep enough to exhaust the stack of a recursive reader.
      {"codex", deep + "a]\n", "register", "TOML-Konfiguration ist ungültig; keine Änderung"},
      {"claude", "{\"mcpServers\": {} // note\n}", "register",
       "Claude-Konfiguration ist kein gültiges JSON"},
      {"claude", "{\"mcpServers\": {},}", "register",
       "Claude-Konfiguration ist kein gültiges JSON"},
      {"claude", R"({"theme": {"a": 1, "a": 2}, "mcpServers": {}})", "register",
       "Doppelte Konfigurationsschlüssel; keine Änderung"},
      {"opencode", R"({"list": [{"k": 1, "\u006b": 2}]})", "remove",
       "Doppelte Konfigurationsschlüssel; keine Änderung"},
      {"claude", "{\"mcpServers\": ", "register",
       "JSON-Konfiguration ist ungültig; keine Änderung"},
      {"opencode", "[]", "register", "Konfiguration muss ein Objekt sein"},
      {"claude", "null", "register", "Konfiguration muss ein Objekt sein"},
      {"claude", R"({"mcpServers": []})", "register",
       "MCP-Bereich ist kein Objekt; keine Änderung"},
      {"codex", "mcp_servers = 1\n", "register", "MCP-Bereich ist kein Objekt; keine Änderung"},
      {"codex", "[mcp_servers\n", "register", "TOML-Konfiguration ist ungültig; keine Änderung"},
      // toml++ writes this key bare, which no reader takes back.
      {"codex", "[mcp_servers.tarnix.env]\n\"it's\" = \"x\"\n", "register",
       "MCP-TOML-Eintrag nicht erzeugbar"},
      {"claude", R"({"mcpServers": {"tarnix": "/x"}})", "register",
       "Vorhandener Eintrag ist ungültig"},
      {"claude", R"({"mcpServers": {"tarnix": {"url": "https://x.example/mcp"}}})", "register",
       "Namenskonflikt mit nicht lokalem MCP-Server; keine automatische Umstellung"},
      {"opencode", R"({"mcp": {"tarnix": {"type": "sse", "command": ["/x"]}}})", "register",
       "Namenskonflikt mit nicht lokalem MCP-Server; keine automatische Umstellung"},
      {"codex", "[mcp_servers.tarnix]\ntype = \"http\"\n", "register",
       "Namenskonflikt mit nicht lokalem MCP-Server; keine automatische Umstellung"},
      {"codex", "mcp_servers.tarnix.command = \"/x\"\n", "register",
       "TOML-Konfiguration ist ungültig; keine Änderung"},
      {"claude", "{}", "add", "Unbekannte Registrierungsaktion"},
  };
  for (const Case& c : cases) {
    const Client client = ClientFor(c.id);
    WriteFile(client.Path, c.text);
    auto plan = Prepare(client, kExecutable, c.action);
    ASSERT_FALSE(plan) << c.text;
    EXPECT_EQ(plan.error().Message(), c.error) << c.text;
    EXPECT_EQ(ReadFile(client.Path), c.text);
  }
  const Client claude = ClientFor("claude");
  // Inspect is as strict as Prepare about comments in Claude's file, so the dialog cannot show a
  // state for a file that could not be edited.
  WriteFile(claude.Path, "{\"mcpServers\": {} // note\n}");
  EXPECT_EQ(Inspect(claude, kExecutable).error().Message(),
            "Claude-Konfiguration ist kein gültiges JSON");
  // Inspect words this differently from Prepare, which calls an entry that is no object
  // "Vorhandener Eintrag ist ungültig".
  WriteFile(claude.Path, R"({"mcpServers": {"tarnix": []}})");
  EXPECT_EQ(Inspect(claude, kExecutable).error().Message(), "Vorhandener MCP-Eintrag ist ungültig");
  // The file still holds the invalid entry from above, so this also fixes the order: the program
  // path is refused before the entry is judged.
  EXPECT_EQ(Prepare(claude, "TarnwickLink", "register").error().Message(),
            "Absolute Programm- und Konfigurationspfade erforderlich");
}

TEST_F(McpConfigTest, ANonLocalEntryCanStillBeRemoved) {
  const Client client = ClientFor("opencode");
  // The entry is the last member, so removing it has to take the comma after `"a": {}` as well, or
  // strict JSON readers would reject the result. Registering over the same `sse` type is refused
  // in the test above.
  WriteFile(client.Path,
            "{\n  \"mcp\": {\n    \"a\": {},\n    \"tarnix\": {\"type\": \"sse\"}\n  }\n}\n");
  ASSERT_TRUE(Register(client, "remove"));
  EXPECT_EQ(ReadFile(client.Path), "{\n  \"mcp\": {\n    \"a\": {}\n  }\n}\n");
}

TEST_F(McpConfigTest, ALinkInPlaceOfTheConfigurationIsNeverFollowed) {
  const Client client = ClientFor("claude");
  const std::string target = home_ + "/real.json";
  // The target is a valid document, so the refusal can only come from the link.
  WriteFile(target, "{}");
  ASSERT_EQ(symlink(target.c_str(), client.Path.c_str()), 0);
  const std::string text =
      "Konfiguration ist kein reguläres begrenztes Dokument (Symlinks werden nicht geändert)";
  EXPECT_EQ(Prepare(client, kExecutable, "register").error().Message(), text);
  EXPECT_EQ(Inspect(client, kExecutable).error().Message(), text);
  EXPECT_EQ(ReadFile(target), "{}");
}

TEST_F(McpConfigTest, RegisteringTwiceChangesNothingTheSecondTime) {
  for (const char* id : {"claude", "codex", "opencode"}) {
    const Client client = ClientFor(id);
    // The file exists but has no MCP section, which Inspect reports as "absent", just like a
    // missing entry.
    WriteFile(client.Path, client.Format == "toml" ? "model = \"x\"\n" : "{\"x\": 1}\n");
    EXPECT_EQ(Inspect(client, kExecutable)->State, "absent");
    ASSERT_TRUE(Register(client)) << id;
    const std::string written = ReadFile(client.Path);
    auto inspection = Inspect(client, kExecutable);
    ASSERT_TRUE(inspection);
    EXPECT_EQ(inspection->State, "current") << id;
    EXPECT_EQ(inspection->Text, "Bereits eingerichtet");
    EXPECT_EQ(inspection->Command, kExecutable);
    auto again = Prepare(client, kExecutable, "register");
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->Changed) << id;
    bool asked = false;
    // The callback would agree if asked. An unchanged result therefore comes from the plan alone,
    // and `asked` staying false shows that the person is not bothered with an empty edit.
    auto result = Apply(&*again, [&](const std::string&) { return asked = true; });
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->Changed);
    EXPECT_FALSE(asked);
    EXPECT_EQ(ReadFile(client.Path), written);
    // The one backup stems from the first registration; the second must not add another.
    EXPECT_EQ(
        Beside(client.Path, fs::path(client.Path).filename().string() + ".tarnix-backup-").size(),
        1u)
        << id;
    // The state is relative to the program passed in: the same file is "current" for one path and
    // "update" for another.
    EXPECT_EQ(Inspect(client, "/opt/other/TarnwickLink")->State, "update");
  }
}

TEST_F(McpConfigTest, ADisabledEntryIsReEnabledAndTheSummarySaysSo) {
  const Client client = ClientFor("claude");
  WriteFile(client.Path, R"({"mcpServers": {"tarnix": {"command": "/old/TarnwickLink",)"
                         R"( "args": ["mcp"], "enabled": false}}})");
  auto inspection = Inspect(client, kExecutable);
  ASSERT_TRUE(inspection);
  // The program path is outdated too, which alone would give "update". Being disabled takes
  // precedence, so the person's decision stays visible.
  EXPECT_EQ(inspection->State, "disabled");
  EXPECT_EQ(inspection->Text, "Bewusst deaktiviert; Aktivierung nur nach Bestätigung");
  EXPECT_EQ(inspection->Command, "/old/TarnwickLink");
  auto plan = Prepare(client, kExecutable, "register");
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Summary,
            "In Claude Code den lokalen MCP-Eintrag tarnix aktualisieren.\n"
            "Startprogramm: /opt/tarnwick/TarnwickLink\nStartargumente: mcp\n"
            "Bisheriges Startprogramm: /old/TarnwickLink\n"
            "Der bisher deaktivierte Eintrag wird aktiviert.\n"
            "Konfiguration: " +
                client.Path +
                "\n"
                "Vorher wird eine geschützte Sicherung angelegt. Andere Einstellungen bleiben "
                "unverändert. Der Agent muss eventuell neu geladen werden.");
  std::string shown;
  ASSERT_TRUE(Apply(&*plan, [&](const std::string& summary) {
    shown = summary;
    return true;
  }));
  EXPECT_EQ(shown, plan->Summary);
  EXPECT_EQ(Inspect(client, kExecutable)->State, "current");
  // The key is set to true and not dropped, although a newly created Claude entry has no
  // `enabled`.
  EXPECT_EQ(Json::parse(ReadFile(client.Path))["mcpServers"]["tarnix"]["enabled"], true);
}

TEST_F(McpConfigTest, TheSummaryOfARemovalAndOfANewEntry) {
  const Client client = ClientFor("opencode");
  const std::string tail = "\nKonfiguration: " + client.Path +
                           "\nVorher wird eine geschützte Sicherung angelegt. Andere "
                           "Einstellungen bleiben unverändert. Der Agent muss eventuell neu "
                           "geladen werden.";
  // No configuration exists at this point, so the verb is "hinzufügen" and the lines about a
  // previous program and a disabled entry are missing.
  EXPECT_EQ(Prepare(client, kExecutable, "register")->Summary,
            "In OpenCode den lokalen MCP-Eintrag tarnix hinzufügen.\nStartprogramm: "
            "/opt/tarnwick/TarnwickLink\nStartargumente: mcp" +
                tail);
  // The wording follows the requested action even though there is nothing to remove yet.
  EXPECT_EQ(Prepare(client, kExecutable, "remove")->Summary,
            "In OpenCode ausschließlich tarnix entfernen. TW Link und laufende Verbindungen "
            "werden nicht beendet." +
                tail);
}

// A program path written through a link to the same program is the person's and stays.
TEST_F(McpConfigTest, AnExistingPathToTheSameProgramIsKept) {
  const std::string program = home_ + "/TarnwickLink";
  const std::string link = home_ + "/link-to-TarnwickLink";
  // An empty file without execute permission is enough, so the match below depends on both paths
  // leading to the same file and not on what it contains.
  WriteFile(program, "");
  ASSERT_EQ(symlink(program.c_str(), link.c_str()), 0);
  const Client client = ClientFor("codex");
  WriteFile(client.Path, "[mcp_servers.tarnix]\ncommand = \"" + link + "\"\nargs = [\"mcp\"]\n");
  EXPECT_EQ(Inspect(client, program)->State, "current");
  auto plan = Prepare(client, program, "register");
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->Changed);
  // Asks the edit helper directly: given the existing command, it returns the link's spelling and
  // not the path passed in. That is what leaves the plan above without a change.
  EXPECT_EQ(desiredEntry(client, program, Json{{"command", link}})["command"], link);
}

TEST_F(McpConfigTest, RemovingWithoutTheSectionLeavesTheFile) {
  const Client client = ClientFor("claude");
  const std::string text = "{\n  \"theme\": \"dark\"\n}\n";
  WriteFile(client.Path, text);
  auto plan = Prepare(client, kExecutable, "remove");
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->Changed);
  // Removal must not add an empty section on the way, so the planned text equals the original byte
  // for byte.
  EXPECT_EQ(plan->after, text);
}

// A lock file, a refusal, or a file that changed after the preview: the configuration stays as
// it was and no backup or temporary file is left.
TEST_F(McpConfigTest, ApplyWritesNothingWhenItMayNot) {
  const Client client = ClientFor("opencode");
  const std::string text = "{\"theme\": \"dark\"}\n";
  const std::string name = fs::path(client.Path).filename().string();
  const struct Case {
    const char* what;
    // Runs between Prepare and Apply, the time in which the person reads the preview and another
    // program may touch the file.
    std::function<void()> meanwhile;
    bool agree;
    const char* error;
  } cases[] = {
      {"lock", [&] { WriteFile(client.Path + ".tarnix.lock", ""); }, true,
       "Konfiguration wird bereits bearbeitet; später erneut prüfen"},
      {"refused", [] {}, false, "Änderung nicht bestätigt; Konfiguration unverändert"},
      {"changed", [&] { WriteFile(client.Path, "{\"theme\": \"light\"}\n"); }, true,
       "Konfiguration hat sich seit der Vorschau geändert; bitte erneut prüfen und bestätigen"},
      {"replaced",
       [&] {
         // The same bytes under a new inode. Comparing contents would find no difference, so Apply
         // must also hold the file against the identity kept in the plan.
         WriteFile(client.Path + ".new", text);
         fs::rename(client.Path + ".new", client.Path);
       },
       true,
       "Konfiguration hat sich seit der Vorschau geändert; bitte erneut prüfen und bestätigen"},
  };
  for (const Case& c : cases) {
    WriteFile(client.Path, text);
    auto plan = Prepare(client, kExecutable, "register");
    ASSERT_TRUE(plan);
    c.meanwhile();
    // Read after the interference, because what must survive is the other writer's version and not
    // the text that was planned on.
    const std::string now = ReadFile(client.Path);
    auto result = Apply(&*plan, [&](const std::string&) { return c.agree; });
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().Message(), c.error) << c.what;
    EXPECT_EQ(ReadFile(client.Path), now) << c.what;
    EXPECT_EQ(Beside(client.Path, name + ".tarnix-backup-"), std::vector<std::string>{});
    EXPECT_EQ(Beside(client.Path, ".tarnix-config-"), std::vector<std::string>{});
    // A lock file that is not this call's stays for whoever made it.
    EXPECT_EQ(fs::exists(client.Path + ".tarnix.lock"), c.what == std::string("lock"));
    // Without this, the lock left by the first case would make the following ones fail as busy.
    fs::remove(client.Path + ".tarnix.lock");
  }
  // Calling an empty std::function throws, so the missing plan has to be reported before the
  // confirmation is asked for.
  EXPECT_EQ(Apply(nullptr, {}).error().Message(), "Änderungsplan fehlt");
}

TEST_F(McpConfigTest, DiscoveryFollowsTheEnvironmentAndWhatIsInstalled) {
  const struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> files;  // below the home directory; "bin/x" becomes a program
    std::vector<std::string> paths;  // claude, codex, opencode; "~" for the home directory
    std::vector<std::string> detections;
  } cases[] = {
      {"nothing",
       {},
       {},
       {"~/.claude.json", "~/.codex/config.toml", "~/.config/opencode/opencode.json"},
       {"Nicht gefunden", "Nicht gefunden", "Nicht gefunden"}},
      {"programs and files",
       {},
       {"bin/claude", ".codex/config.toml", "bin/opencode", ".config/opencode/opencode.json"},
       {"~/.claude.json", "~/.codex/config.toml", "~/.config/opencode/opencode.json"},
       {"Programm gefunden", "Konfiguration vorhanden", "Programm gefunden"}},
      {"own directories",
       {{"CLAUDE_CONFIG_DIR", "~/c"}, {"CODEX_HOME", "~/x"}, {"XDG_CONFIG_HOME", "~/cfg"}},
       {"Applications/Codex.app/Info.plist"},
       {"~/.claude.json", "~/x/config.toml", "~/cfg/opencode/opencode.json"},
       {"Eigenes CLAUDE_CONFIG_DIR: automatische Änderung nicht unterstützt", "Codex-App gefunden",
        "Nicht gefunden"}},
      {"relative",
       {{"CODEX_HOME", "x"}, {"OPENCODE_CONFIG", "oc.json"}},
       {},
       {"~/.claude.json", "x/config.toml", "oc.json"},
       {"Nicht gefunden", "Konfigurationspfad ist nicht absolut",
        "Konfigurationspfad ist nicht absolut"}},
      {"jsonc only",
       {},
       {".config/opencode/opencode.jsonc"},
       {"~/.claude.json", "~/.codex/config.toml", "~/.config/opencode/opencode.jsonc"},
       {"Nicht gefunden", "Nicht gefunden", "Konfiguration vorhanden"}},
      {"both",
       {},
       {".config/opencode/opencode.jsonc", ".config/opencode/opencode.json"},
       {"~/.claude.json", "~/.codex/config.toml", "~/.config/opencode/opencode.json"},
       {"Nicht gefunden", "Nicht gefunden",
        "JSON und JSONC vorhanden: bitte erst die verwendete Konfiguration klären"}},
      {"named file",
       {{"OPENCODE_CONFIG", "~/o.jsonc"}},
       {"o.jsonc"},
       {"~/.claude.json", "~/.codex/config.toml", "~/o.jsonc"},
       {"Nicht gefunden", "Nicht gefunden", "Konfiguration vorhanden"}},
  };
  // Replaces a leading "~" with the current case's home, so "~/x/config.toml" becomes home_ +
  // "/x/config.toml". Other values such as "x/config.toml" pass through and stay relative.
  const auto expand = [&](std::string s) { return s.starts_with("~") ? home_ + s.substr(1) : s; };
  for (const Case& c : cases) {
    // A new directory for each case keeps the files of one from being discovered in the next.
    nativestream::TempDir dir;
    home_ = dir.path();
    setenv("HOME", home_.c_str(), 1);
    // The search has to get past a directory that does not exist and an empty PATH element before
    // it reaches bin.
    setenv("PATH", ("/nonexistent::" + home_ + "/bin").c_str(), 1);
    for (const char* name :
         {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG", "XDG_CONFIG_HOME"}) {
      unsetenv(name);
    }
    for (const auto& [name, value] : c.env) setenv(name.c_str(), expand(value).c_str(), 1);
    for (const std::string& file : c.files) {
      // The files are empty, so "Konfiguration vorhanden" rests on existence and not on readable
      // content.
      WriteFile(home_ + "/" + file, "");
      // WriteFile does not set the execute bit, which a file needs to count as a program here.
      if (file.starts_with("bin/")) fs::permissions(home_ + "/" + file, fs::perms::owner_all);
    }
    auto clients = Discover();
    ASSERT_TRUE(clients);
    ASSERT_EQ(clients->size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const Client& client = (*clients)[i];
      EXPECT_EQ(client.ID, (std::vector<std::string>{"claude", "codex", "opencode"})[i]);
      EXPECT_EQ(client.Path, expand(c.paths[i])) << c.what << " " << client.ID;
      // Where both a program and a configuration exist, as for OpenCode in the second case, the
      // program is the one named. A CLAUDE_CONFIG_DIR changes the status text but leaves the path
      // at ~/.claude.json.
      EXPECT_EQ(client.Detection, c.detections[i]) << c.what << " " << client.ID;
      // The texts that ask for something to be settled first, such as JSON beside JSONC or a
      // relative path, count as not detected, even when a file is there.
      EXPECT_EQ(client.Detected, c.detections[i] == "Programm gefunden" ||
                                     c.detections[i] == "Konfiguration vorhanden" ||
                                     c.detections[i] == "Codex-App gefunden")
          << c.what << " " << client.ID;
    }
    EXPECT_EQ((*clients)[0].Label + "/" + (*clients)[1].Label + "/" + (*clients)[2].Label,
              "Claude Code/Codex/OpenCode");
    EXPECT_EQ((*clients)[1].Format + (*clients)[1].Section, "tomlmcp_servers");
  }
}

// The entry's own tables below it, arrays of tables and texts with line feeds included, are
// written under the section and read back as they were.
TEST_F(McpConfigTest, AnEntryWithTablesBelowItKeepsThemUnderTheSection) {
  const Client client = ClientFor("codex");
  // The `\\n` reaches the file as the TOML escape `\n`, so NOTE decodes to two lines. Writing it
  // back has to escape or quote the line feed again.
  WriteFile(client.Path,
            "[mcp_servers.tarnix]\ncommand = \"/old\"\n[mcp_servers.tarnix.env]\n"
            "NOTE = \"two\\nlines\"\n[[mcp_servers.tarnix.hooks]]\nrun = \"a\"\n"
            "[[mcp_servers.tarnix.hooks]]\nrun = \"b\"\n");
  ASSERT_TRUE(Register(client));
  // Compares decoded values and not bytes, which leaves the layout of the tables open. The old
  // command is replaced and `args` added, while `env` and both hooks keep their values and order.
  EXPECT_EQ(ReadBackWithPython({{"toml", client.Path}}), Json::parse(R"([{
    "command": "/opt/tarnwick/TarnwickLink", "args": ["mcp"],
    "env": {"NOTE": "two\nlines"}, "hooks": [{"run": "a"}, {"run": "b"}]}])"));
}

}  // namespace
}  // namespace mcpconfig
