/*
 * Checks the path rules, the platform names and the launch settings with tables of inputs and
 * expected results. The path cases are plain text and need no matching folders on the machine that
 * runs them.
 */
#include "tw_file_explorer/path_helpers.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tw_file_explorer/launch_settings.h"
#include "tw_file_explorer/platform_label.h"

namespace tw_file_explorer {
namespace {

TEST(PathHelpersTest, TreeRootFor) {
  const std::optional<std::string> none;
  const std::optional<std::string> drives = std::string(kWindowsDrives);
  // The same "C:\Users" appears with and without the drive overview as browser root, since that
  // decides between the overview and the drive itself. An incomplete network path and a relative
  // path both fall back to "/".
  struct Case {
    std::string path, os;
    std::optional<std::string> browserRoot;
    std::string root;
  } cases[] = {
      {"", "linux", none, ""},
      {"/home/u", "linux", none, "/"},
      {"/Users/u", "darwin", none, "/"},
      {"/shares/x", "shared", none, "/shares"},
      {"/shares/x", "shared", std::string("/granted"), "/granted"},
      {"C:\\Users", "windows", drives, "tw://windows-drives"},
      {"tw://windows-drives", "windows", drives, "tw://windows-drives"},
      {"c:/Users", "windows", none, "c:\\"},
      {"C:\\Users", "windows", none, "C:\\"},
      {"\\\\srv\\data\\x", "windows", none, "\\\\srv\\data\\"},
      {"\\\\srv", "windows", none, "/"},
      {"relative", "windows", none, "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(treeRootFor(c.path, c.os, c.browserRoot), c.root) << c.path << " on " << c.os;
  }
}

TEST(PathHelpersTest, TreeAncestors) {
  using V = std::vector<std::string>;
  EXPECT_EQ(treeAncestors("", "/a"), V{});
  EXPECT_EQ(treeAncestors("/", "/Users/user/Documents"),
            (V{"/", "/Users", "/Users/user", "/Users/user/Documents"}));
  // Windows roots match without regard to case, and the result keeps the root's capital letter.
  EXPECT_EQ(treeAncestors("C:\\", "c:\\Windows\\System32"),
            (V{"C:\\", "C:\\Windows", "C:\\Windows\\System32"}));
  EXPECT_EQ(treeAncestors("tw://windows-drives", "D:\\Data"),
            (V{"tw://windows-drives", "D:\\", "D:\\Data"}));
  EXPECT_EQ(treeAncestors("tw://windows-drives", "tw://windows-drives"),
            (V{"tw://windows-drives"}));
  EXPECT_EQ(treeAncestors("tw://windows-drives", "C:\\Users"),
            (V{"tw://windows-drives", "C:\\", "C:\\Users"}));
  // A path outside the root gives the root alone, not an empty list.
  EXPECT_EQ(treeAncestors("/shares", "/elsewhere"), (V{"/shares"}));
  EXPECT_EQ(treeAncestors("/", "//a///b/"), (V{"/", "/a", "/a/b"}));
  // Case matters outside Windows roots.
  EXPECT_EQ(treeAncestors("/Shares", "/shares/a"), (V{"/Shares"}));

  // Builds 70 levels, /d0 to /d69, to go past the limit of 64.
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "/d" + std::to_string(i);
  auto chain = treeAncestors("/", deep);
  // The root plus 64 levels. The last one kept is /d63, so the expected text is cut just before
  // "/d64".
  ASSERT_EQ(chain.size(), 65u);
  EXPECT_EQ(chain.back(), deep.substr(0, deep.find("/d64")));
}

TEST(PathHelpersTest, ParentOfPath) {
  // A drive root is its own parent, as is a name without a separator. On Linux the backslash is an
  // ordinary character, so "C:\x" comes back whole.
  struct Case {
    std::string path, os, parent;
  } cases[] = {
      {"/Users/user/a.txt", "linux", "/Users/user"},
      {"/a.txt", "darwin", "/"},
      {"C:\\a.txt", "windows", "C:\\"},
      {"C:\\Users\\user", "windows", "C:\\Users"},
      {"C:\\", "windows", "C:\\"},
      {"report", "linux", "report"},
      {"C:\\x", "linux", "C:\\x"},
  };
  for (const auto& c : cases) EXPECT_EQ(parentOfPath(c.path, c.os), c.parent) << c.path;
}

TEST(PathHelpersTest, PlatformLabel) {
  // Known names match in either case; "FreeBSD" is unknown and keeps its own spelling.
  struct Case {
    std::string os, label;
  } cases[] = {{"windows", "Windows"}, {"Darwin", "Mac"},
               {"MacOS", "Mac"},       {"macos", "Mac"},
               {"LINUX", "Linux"},     {"shared", "Freigegebene Ordner"},
               {"FreeBSD", "FreeBSD"}, {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(platformLabel(c.os), c.label) << c.os;
}

TEST(LaunchSettingsTest, CommandLineAndEnvironment) {
  using A = std::vector<std::string>;
  // An attached start needs the --config flag; the environment alone does not do. A flag without a
  // value takes the path from the environment, but an explicitly empty value makes the settings
  // unusable. The first --config wins over a second, and a start that is not attached may go
  // without a path.
  struct Case {
    A args;
    const char* env;
    bool usable;
    bool attached;
    std::optional<std::string> config;
  } cases[] = {
      {{"--attached-stdio"}, nullptr, false, true, std::nullopt},
      {{"--attached-stdio"}, "/env.json", false, true, std::nullopt},
      {{"--attached-stdio", "--config"}, nullptr, false, true, std::nullopt},
      {{"--attached-stdio", "--config"}, "", false, true, std::nullopt},
      {{"--attached-stdio", "--config"}, "/env.json", true, true, "/env.json"},
      {{"--attached-stdio", "--config", ""}, "/env.json", false, true, std::nullopt},
      {{"--config", "/a.json", "--attached-stdio"}, nullptr, true, true, "/a.json"},
      {{"--config", "/a.json", "--config", "/b.json"}, nullptr, true, false, "/a.json"},
      {{}, nullptr, true, false, std::nullopt},
      {{"--other", "x"}, "/env.json", true, false, "/env.json"},
  };
  // Rows that are not usable end at the has_value() check, so their attached and config columns
  // are not compared.
  for (const auto& c : cases) {
    auto settings = readLaunchSettings(c.args, c.env);
    ASSERT_EQ(settings.has_value(), c.usable) << ::testing::PrintToString(c.args);
    if (!settings) continue;
    EXPECT_EQ(settings->attached, c.attached);
    EXPECT_EQ(settings->configPath, c.config);
  }
}

}  // namespace
}  // namespace tw_file_explorer
