/*
 * Checks the environment parsing against maps instead of the process environment, so the results
 * do not depend on the shell that starts the tests. The cases cover descriptor syntax and limits,
 * the start-up defaults and the exact match that flags need.
 */
#include "TWStreamNative/NativeView/viewer_environment.h"

#include <gtest/gtest.h>

#include <map>

namespace NativeView {
namespace {

EnvironmentLookup From(std::map<std::string, std::string> vars) {
  // The map is captured by value, so the lookup stays valid after From returns and its parameter
  // is gone.
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The pairs around each limit matter most: 3 against bounds 2 and 3, and 2147483647 against
// 2147483648. The 23-digit value fails earlier, in the 64-bit parse, and "0004" shows that leading
// zeros are allowed.
TEST(ViewerEnvironmentTest, DescriptorVariables) {
  struct Case {
    std::optional<std::string> value;
    int bound;
    std::optional<int> want;
  } cases[] = {
      {"3", 2, 3},
      {"3", 3, std::nullopt},
      {"4", 3, 4},
      {"+5", 3, 5},
      {"-4", 3, std::nullopt},
      {" 4", 3, std::nullopt},
      {"4x", 3, std::nullopt},
      {"", 3, std::nullopt},
      {"+", 3, std::nullopt},
      {"2147483647", 3, 2147483647},
      {"2147483648", 3, std::nullopt},
      {"99999999999999999999999", 3, std::nullopt},
      {std::nullopt, 3, std::nullopt},
      {"text", 2, std::nullopt},
      {"0004", 3, 4},
  };
  for (const auto& c : cases) {
    // The input is added to the failure message because the loop reports the same source line for
    // every row.
    EXPECT_EQ(ParseDescriptorVariable(c.value, c.bound), c.want) << c.value.value_or("(unset)");
  }
}

TEST(ViewerEnvironmentTest, StartupVariables) {
  StartupEnvironment unset = ReadStartupEnvironment(From({}));
  EXPECT_EQ(unset.windowTitle, "Tarnwick – Native Stream");
  EXPECT_FALSE(unset.keepOwnedWindowHidden);
  EXPECT_FALSE(unset.cursorPositionFd);
  EXPECT_FALSE(unset.systemAudioFd);

  // Both descriptors are given as 3 on purpose: the cursor one accepts it and the audio one
  // refuses it, which shows that their bounds differ.
  StartupEnvironment set = ReadStartupEnvironment(From({{"TW_LAB_WINDOW_TITLE", ""},
                                                        {"TW_WINDOW_VISIBLE", "0"},
                                                        {"TW_CURSOR_POSITION_FD", "3"},
                                                        {"TW_SYSTEM_AUDIO_FD", "3"}}));
  EXPECT_EQ(set.windowTitle, "");
  EXPECT_TRUE(set.keepOwnedWindowHidden);
  EXPECT_EQ(set.cursorPositionFd, 3);
  EXPECT_FALSE(set.systemAudioFd);

  // Only "0" hides the window, so "false" leaves it shown.
  EXPECT_FALSE(
      ReadStartupEnvironment(From({{"TW_WINDOW_VISIBLE", "false"}})).keepOwnedWindowHidden);
  EXPECT_EQ(ReadStartupEnvironment(From({{"TW_SYSTEM_AUDIO_FD", "4"}})).systemAudioFd, 4);
}

TEST(ViewerEnvironmentTest, FlagsAreTrueOnlyForOne) {
  // D is absent from the map and covers the unset case.
  auto env = From({{"A", "1"}, {"B", "true"}, {"C", "01"}});
  EXPECT_TRUE(EnvironmentFlag(env, "A"));
  EXPECT_FALSE(EnvironmentFlag(env, "B"));
  EXPECT_FALSE(EnvironmentFlag(env, "C"));
  EXPECT_FALSE(EnvironmentFlag(env, "D"));
}

}  // namespace
}  // namespace NativeView
