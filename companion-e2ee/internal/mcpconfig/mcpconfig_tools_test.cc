// The entry as independent readers see it: the npm package jsonc-parser, and the command lines
// of the three tools themselves, which read their configuration offline.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/jsonrecord/tree.h"
#include "companion-e2ee/internal/mcpconfig/mcpconfig.h"
#include "testing/nativestream/child_process.h"

namespace mcpconfig {
namespace {

namespace fs = std::filesystem;
using Json = jsonrecord::SortedTree;

// The same path is spelled out in the expected JSON and in the output checks below, so a change
// here has to be made there as well.
constexpr char kLinkProgram[] = "/opt/tarnwick/TarnwickLink";

// TW_NPM_DIR wins whenever it is set; otherwise the path hangs below HOME, so the result changes
// once a test replaces HOME.
std::string NpmModules() {
  const char* dir = std::getenv("TW_NPM_DIR");
  const char* home = std::getenv("HOME");
  return (dir != nullptr ? std::string(dir)
                         : std::string(home ? home : "") + "/.cache/tarnwick/npm") +
         "/node_modules";
}

// TW_SOURCE_DIR must be set: unlike NpmModules, there is no fallback.
std::string Testdata(const std::string& name) {
  return std::string(std::getenv("TW_SOURCE_DIR")) +
         "/companion-e2ee/internal/mcpconfig/testdata/" + name;
}

// A child that could not be started is reported as status -1 with the reason in err, so a check
// for status 0 that prints err covers that case too.
struct ProgramRun {
  int status;
  std::string out;
  std::string err;
};

// The tools keep scratch files in TMPDIR; they stay inside the test's home directory.
ProgramRun RunProgram(std::vector<std::string> argv, const std::string& home) {
  // The directory has to exist before the child starts, because TMPDIR names it.
  fs::create_directories(home + "/tmp");
  nativestream::ChildOptions options;
  options.argv = std::move(argv);
  // The second list holds the variables that can point a tool at configuration outside HOME. The
  // registration test unsets the same four in its own process, so that writer and readers look in
  // the same place.
  options.env = nativestream::EnvironmentWith(
      {"HOME=" + home, "TMPDIR=" + home + "/tmp", "PATH=/usr/bin:/bin",
       "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "NO_COLOR=1"},
      {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG", "XDG_CONFIG_HOME"});
  options.pipeStdin = false;
  auto child = nativestream::ChildProcess::Start(options);
  if (!child) return {-1, "", child.error().Message()};
  // Output is collected after the wait, which is bounded at two minutes for each program.
  const int status = (*child)->Wait(std::chrono::seconds(120));
  return {status, (*child)->Stdout(), (*child)->Stderr()};
}

TEST(McpConfigToolsTest, JsoncParserReadsTheEntriesBack) {
  if (!fs::exists(NpmModules() + "/jsonc-parser")) {
    GTEST_SKIP() << "jsonc-parser is not installed in " << NpmModules()
                 << "; scripts/deps.sh installs it";
  }
  nativestream::TempDir home;
  // After the modules directory the arguments come in pairs, a top-level member and the file to
  // read it from; the expected array has one element for each pair, in the same order.
  const ProgramRun run =
      RunProgram({"/usr/bin/node", Testdata("read_jsonc.cjs"), NpmModules(), "mcpServers",
                  Testdata("claude_after.json"), "mcp", Testdata("opencode_after.jsonc")},
                 home.path());
  ASSERT_EQ(run.status, 0) << run.err;
  // Both sides are parsed, so blanks and line breaks do not count. The two forms differ: one has a
  // command string with separate args, the other a single command array and its own name for the
  // environment.
  EXPECT_EQ(Json::parse(run.out), Json::parse(R"([
    {"type": "stdio", "command": "/opt/tarnwick/TarnwickLink", "args": ["mcp"],
     "env": {"TW_TRACE": "1"}},
    {"type": "local", "command": ["/opt/tarnwick/TarnwickLink", "mcp"], "enabled": true,
     "environment": {"TW_TRACE": "1"}}])"));
}

// The tools' own command lines, run on a home directory where the entry was registered into
// files that did not exist.
TEST(McpConfigToolsTest, TheToolsReadTheRegisteredEntry) {
  // Must be read before HOME is replaced below: without TW_NPM_DIR the path would otherwise lead
  // into the new temporary home.
  const std::string modules = NpmModules();
  const std::string claude = modules + "/@anthropic-ai/claude-code-linux-x64/claude";
  const std::string codex = modules + "/@openai/codex/bin/codex.js";
  const std::string opencode = modules + "/opencode-linux-x64/bin/opencode";
  // One absent program skips the whole test, before anything is registered.
  for (const std::string& program : {claude, codex, opencode}) {
    if (!fs::exists(program)) {
      GTEST_SKIP() << program << " is absent: scripts/deps.sh installs the AI tools' command "
                   << "lines (scripts/npm) into " << NpmModules();
    }
  }
  nativestream::TempDir home;
  // Discover runs in this process rather than in a child, so the process's own environment has to
  // point at the temporary home.
  setenv("HOME", home.path().c_str(), 1);
  for (const char* name :
       {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG", "XDG_CONFIG_HOME"}) {
    unsetenv(name);
  }
  auto clients = Discover();
  ASSERT_TRUE(clients);
  for (const Client& client : *clients) {
    // A failed assertion leaves the test at once, so the command lines below run only after every
    // discovered client has been registered.
    auto plan = Prepare(client, kLinkProgram, "register");
    ASSERT_TRUE(plan) << plan.error().Message();
    ASSERT_TRUE(Apply(&*plan, [](const std::string&) { return true; })) << client.ID;
  }

  const ProgramRun got = RunProgram({claude, "mcp", "get", "tarnix"}, home.path());
  ASSERT_EQ(got.status, 0) << got.out << got.err;
  EXPECT_NE(got.out.find("Type: stdio"), std::string::npos) << got.out;
  // The line feed in the searched text pins the end of the value: a path with anything appended
  // would not match.
  EXPECT_NE(got.out.find("Command: /opt/tarnwick/TarnwickLink\n"), std::string::npos) << got.out;
  EXPECT_NE(got.out.find("Args: mcp\n"), std::string::npos) << got.out;

  // This tool is a script run by node, while the other two are started directly. Its JSON output
  // lets single fields be compared exactly.
  const ProgramRun codex_got =
      RunProgram({"/usr/bin/node", codex, "mcp", "get", "tarnix", "--json"}, home.path());
  ASSERT_EQ(codex_got.status, 0) << codex_got.err;
  const Json server = Json::parse(codex_got.out);
  EXPECT_EQ(server["name"], "tarnix");
  EXPECT_EQ(server["enabled"], true);
  EXPECT_EQ(server["transport"]["type"], "stdio");
  EXPECT_EQ(server["transport"]["command"], kLinkProgram);
  EXPECT_EQ(server["transport"]["args"], Json::array({"mcp"}));

  const ProgramRun listed = RunProgram({opencode, "mcp", "list"}, home.path());
  ASSERT_EQ(listed.status, 0) << listed.out << listed.err;
  EXPECT_NE(listed.out.find("tarnix"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("/opt/tarnwick/TarnwickLink mcp"), std::string::npos) << listed.out;
  // The count shows that the entry is the only server listed.
  EXPECT_NE(listed.out.find("1 server(s)"), std::string::npos) << listed.out;
}

}  // namespace
}  // namespace mcpconfig
