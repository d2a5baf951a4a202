#include "companion-e2ee/cmd/tw-link/entry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <regex>

#include "base/option_set.h"
#include "companion-e2ee/cmd/tw-link/version.h"

namespace twlink {
namespace {

EnvironmentLookup Env(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

struct Outcome {
  base::Status status;
  std::string out;
};

Outcome RunLink(std::vector<std::string> args, std::map<std::string, std::string> env = {},
                std::string_view os = "linux") {
  base::StringWriter out;
  base::FdReader in(-1);
  Outcome o{runWith(args, in, out, Env(std::move(env)), os), ""};
  o.out = out.Text();
  return o;
}

const char kHelp[] =
    "Tarnwick Link\n"
    "No graphical session was detected; no connection was started.\n"
    "Use 'TarnwickLink gui' after starting a graphical session, or 'TarnwickLink help' for this "
    "help.\n"
    "Human-password connection:\n"
    "  TarnwickLink gui-connect --endpoint-type mobile --computer-id ID\n"
    "  TarnwickLink gui-connect --endpoint-type mobile --computer-id ID --password-stdin\n"
    "ID login resolves the target-selected Relay through Registry. ID is nine digits; no Relay "
    "override.\n"
    "Each gui-connect adds one session and returns a target_ref; keep its own process pipe for "
    "calls.\n"
    "Run gui-connect again for another target. Do not guess among sessions with one-shot "
    "call/status/disconnect.\n"
    "  TarnwickLink resume-code\n"
    "  TarnwickLink resume --confirmation-code CODE\n"
    "  TarnwickLink continue < continuation-and-requests.txt\n"
    "  TarnwickLink capture --target mobile --format jpeg --output current-view.jpg\n"
    "Automation commands: connect, product-connect, status, call, capture, discover, mcp, "
    "disconnect, handover, session, lan-rendezvous, lan-discover, lan-advertise, version.\n";

TEST(EntryTest, HelpWithoutGraphicalSessionAndForEveryHelpWord) {
  for (auto args : std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"help"}}) {
    Outcome o = RunLink(args, {{"DISPLAY", "  \t"}});
    ASSERT_TRUE(o.status);
    EXPECT_EQ(o.out, kHelp);
  }
}

TEST(EntryTest, GraphicalSession) {
  struct Case {
    std::string os;
    std::map<std::string, std::string> env;
    bool graphical;
  };
  const Case cases[] = {
      {"darwin", {}, true},
      {"windows", {}, true},
      {"linux", {}, false},
      {"linux", {{"DISPLAY", "   "}}, false},
      {"linux", {{"DISPLAY", ":0"}}, true},
      {"linux", {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", " wayland-0 "}}, true},
      {"linux", {{"WAYLAND_DISPLAY", "\t"}}, false},
      {"freebsd", {{"DISPLAY", ":0"}}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(graphicalSession(c.os, Env(c.env)), c.graphical) << c.os;
}

TEST(EntryTest, UnknownWords) {
  for (const char* word : {"Connect", "frobnicate", ""}) {
    Outcome o = RunLink({word});
    ASSERT_FALSE(o.status);
    EXPECT_EQ(o.status.error().Message(), "unknown TarnwickLink command");
    EXPECT_TRUE(o.out.empty());
  }
}

// The words of the libraries above the entry come as a table of their own, behind the entry's.
TEST(EntryTest, WordsOfTheProgramsTableFollowTheEntrysOwn) {
  std::vector<std::string> seen;
  const CommandTable more{
      {"extra",
       [&](const CommandIO& io) {
         seen.assign(io.args.begin(), io.args.end());
         return base::Ok();
       }},
      {"version", [](const CommandIO&) { return base::Status(base::Fail("shadowed")); }},
  };
  base::StringWriter out;
  base::FdReader in(-1);
  const std::vector<std::string> extra = {"extra", "--a", "b"};
  ASSERT_TRUE(runWith(extra, in, out, Env({}), "linux", more));
  EXPECT_EQ(seen, (std::vector<std::string>{"--a", "b"}));
  EXPECT_TRUE(runWith(std::vector<std::string>{"version"}, in, out, Env({}), "linux", more));
  auto unknown = runWith(std::vector<std::string>{"other"}, in, out, Env({}), "linux", more);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unknown TarnwickLink command");
}

TEST(EntryTest, VersionCommand) {
  const buildIdentity id = BuildIdentity();
  EXPECT_FALSE(id.Version.empty());
  EXPECT_TRUE(std::regex_match(id.SourceCommit, std::regex("[0-9a-f]{40}"))) << id.SourceCommit;

  Outcome plain = RunLink({"version"});
  ASSERT_TRUE(plain.status);
  EXPECT_EQ(plain.out, id.Version + "\n");

  Outcome json = RunLink({"version", "--json"});
  ASSERT_TRUE(json.status);
  EXPECT_EQ(json.out,
            "{\"version\":\"" + id.Version + "\",\"source_commit\":\"" + id.SourceCommit + "\"}\n");

  Outcome extra = RunLink({"version", "--json", "now"});
  ASSERT_FALSE(extra.status);
  EXPECT_EQ(extra.status.error().Message(), "version accepts only --json");

  Outcome help = RunLink({"version", "-h"});
  ASSERT_FALSE(help.status);
  EXPECT_TRUE(base::Is(help.status.error(), base::ErrHelp));
  EXPECT_EQ(help.out, "Usage of version:\n  -json\n    \tprint machine-readable build identity\n");

  Outcome bad = RunLink({"version", "--yaml"});
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().Message(), "flag provided but not defined: -yaml");
  EXPECT_TRUE(bad.out.starts_with("flag provided but not defined: -yaml\nUsage of version:\n"));
}

TEST(EntryTest, VersionDisplay) {
  EXPECT_EQ(productVersionDisplayFor("  V220 "), "TW Link V220");
  EXPECT_EQ(productVersionDisplayFor("220"), "TW Link \u00b7 220");
  EXPECT_EQ(productVersionDisplayFor("v2"), "TW Link \u00b7 v2");
  EXPECT_EQ(productVersionDisplayFor(" \t"), "TW Link");
}

TEST(EntryTest, WithoutAWindowABuildSaysSo) {
  Outcome o = RunLink({}, {{"DISPLAY", ":0"}});
  ASSERT_FALSE(o.status);
  EXPECT_EQ(o.status.error().Message(), "desktop window not available in this build");
}

// The program itself: failures go to standard error behind "tw-link:" with status 1.
TEST(EntryTest, ProcessExitStatusAndFailureLine) {
  std::string command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + TW_LINK_EXECUTABLE +
                        " Connect 2>&1 >/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buf[256] = {};
  size_t n = fread(buf, 1, sizeof buf - 1, pipe);
  int status = pclose(pipe);
  EXPECT_EQ(std::string(buf, n), "tw-link: unknown TarnwickLink command\n");
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);

  command = std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + TW_LINK_EXECUTABLE + " >/dev/null";
  EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace twlink
