#include "companion-e2ee/internal/mcpconfig/mcpconfig.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/jsonrecord/tree.h"
#include "companion-e2ee/internal/mcpconfig/config_edit.h"
#include "testing/nativestream/child_process.h"

namespace mcpconfig {
namespace {

namespace fs = std::filesystem;

constexpr char kExecutable[] = "/opt/tarnwick/TarnwickLink";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Golden(const std::string& name) {
  return ReadFile(std::string(std::getenv("TW_SOURCE_DIR")) +
                  "/companion-e2ee/internal/mcpconfig/testdata/" + name);
}

unsigned Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The files beside a configuration whose names start with `prefix`.
std::vector<std::string> Beside(const std::string& config, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(fs::path(config).parent_path())) {
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().string());
  }
  return found;
}

// The entries as Python's own readers see them: `json` for the JSON files, `tomllib` for TOML.
Json ReadBackWithPython(const std::vector<std::pair<std::string, std::string>>& files) {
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
  options.argv = {"/usr/bin/python3", "-c", kScript};
  for (const auto& [format, path] : files) {
    options.argv.push_back(format);
    options.argv.push_back(format == "toml" ? "mcp_servers" : format == "json" ? "mcpServers" : "mcp");
    options.argv.push_back(path);
  }
  options.env = nativestream::EnvironmentWith({});
  options.pipeStdin = false;
  auto child = nativestream::ChildProcess::Start(options);
  EXPECT_TRUE(child);
  if (!child) return Json();
  EXPECT_EQ((*child)->Wait(std::chrono::seconds(60)), 0) << (*child)->Stderr();
  return Json::parse((*child)->Stdout(), nullptr, false);
}

class McpConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = home_dir_.path();
    setenv("HOME", home_.c_str(), 1);
    setenv("PATH", (home_ + "/bin").c_str(), 1);
    for (const char* name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME", "OPENCODE_CONFIG",
                             "XDG_CONFIG_HOME"}) {
      unsetenv(name);
    }
  }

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
    TW_ASSIGN_OR_RETURN(const Plan plan, Prepare(client, kExecutable, action));
    return Apply(&plan, [](const std::string&) { return true; });
  }

  nativestream::TempDir home_dir_;
  std::string home_;
};

TEST_F(McpConfigTest, MissingFilesAreCreatedWithOnlyTheSectionAndTheEntry) {
  const mode_t old_mask = umask(0);
  const struct Expect {
    const char* id;
    const char* relative;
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
    ASSERT_EQ(client.Path, path);
    auto result = Register(client);
    ASSERT_TRUE(result) << e.id << ": " << result.error().Message();
    EXPECT_TRUE(result->Changed);
    EXPECT_EQ(result->Backup, "") << e.id;
    EXPECT_EQ(ReadFile(path), e.text) << e.id;
    EXPECT_EQ(Mode(path), 0600u) << e.id;
    EXPECT_EQ(Mode(fs::path(path).parent_path()), e.id == std::string("claude") ? Mode(home_) : 0700u);
    EXPECT_EQ(Beside(path, fs::path(path).filename().string() + ".tarnix"), std::vector<std::string>{});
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
    WriteFile(path, Golden(c.before));
    const Client client = ClientFor(c.id);
    auto result = Register(client);
    ASSERT_TRUE(result) << c.id << ": " << result.error().Message();
    EXPECT_TRUE(result->Changed);
    EXPECT_EQ(ReadFile(path), Golden(c.after)) << c.id;
    const std::string name = fs::path(path).filename().string();
    EXPECT_EQ(Beside(path, name + ".tarnix-backup-"), std::vector<std::string>{result->Backup});
    EXPECT_EQ(ReadFile(result->Backup), Golden(c.before)) << c.id;
    EXPECT_EQ(Mode(result->Backup), 0600u);
    EXPECT_EQ(Beside(path, name + ".tarnix.lock"), std::vector<std::string>{});
    if (client.Format != "jsonc") files.emplace_back(client.Format, path);
  }
  EXPECT_EQ(ReadBackWithPython(files), Json::parse(R"([
    {"type": "stdio", "command": "/opt/tarnwick/TarnwickLink", "args": ["mcp"],
     "env": {"TW_TRACE": "1"}},
    {"command": "/opt/tarnwick/TarnwickLink", "args": ["mcp"], "startup_timeout_sec": 20,
     "env": {"TW_TRACE": "1"}}])"));
}

}  // namespace
}  // namespace mcpconfig
