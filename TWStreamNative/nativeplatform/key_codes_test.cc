/*
 * Checks the key table through its public function, first with chosen pairs and then with a sweep
 * over the whole GLFW key range, and checks the modifier translation by its flags.
 */
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <set>

#include "TWStreamNative/nativeplatform/key_event.h"

namespace nativeplatform {
namespace {

TEST(KeyCodesTest, PositionsMapToTheReceiversCodes) {
  struct Case {
    int key;
    uint16_t code;
  } cases[] = {
      {GLFW_KEY_A, 0},           {GLFW_KEY_C, 8},           {GLFW_KEY_Q, 12},
      {GLFW_KEY_E, 14},          {GLFW_KEY_ENTER, 36},      {GLFW_KEY_TAB, 48},
      {GLFW_KEY_SPACE, 49},      {GLFW_KEY_BACKSPACE, 51},  {GLFW_KEY_ESCAPE, 53},
      {GLFW_KEY_LEFT_SUPER, 55}, {GLFW_KEY_RIGHT_SUPER, 54}, {GLFW_KEY_LEFT_SHIFT, 56},
      {GLFW_KEY_RIGHT_SHIFT, 60}, {GLFW_KEY_CAPS_LOCK, 57}, {GLFW_KEY_LEFT_ALT, 58},
      {GLFW_KEY_RIGHT_ALT, 61},  {GLFW_KEY_LEFT_CONTROL, 59}, {GLFW_KEY_RIGHT_CONTROL, 62},
      {GLFW_KEY_KP_ENTER, 76},   {GLFW_KEY_DELETE, 117},    {GLFW_KEY_F1, 122},
      {GLFW_KEY_LEFT, 123},      {GLFW_KEY_RIGHT, 124},     {GLFW_KEY_DOWN, 125},
      {GLFW_KEY_UP, 126},        {GLFW_KEY_0, 29},          {GLFW_KEY_GRAVE_ACCENT, 50},
  };
  for (const auto& c : cases) EXPECT_EQ(VirtualKeyCode(c.key), c.code) << c.key;
  // Unmapped keys must give an empty optional rather than 0, because 0 is the code of the A key.
  for (int none : {GLFW_KEY_UNKNOWN, GLFW_KEY_PRINT_SCREEN, GLFW_KEY_MENU, GLFW_KEY_F25}) {
    EXPECT_EQ(VirtualKeyCode(none), std::nullopt) << none;
  }
  // No two keys share a code.
  std::set<uint16_t> seen;
  int mapped = 0;
  for (int key = 0; key <= GLFW_KEY_LAST; ++key) {
    if (auto code = VirtualKeyCode(key)) {
      ++mapped;
      // The second member of what insert returns is false when the code was already in the set, so
      // a shared code fails here and names the later key.
      EXPECT_TRUE(seen.insert(*code).second) << key;
    }
  }
  // This is the size of the table. A key listed twice would be found once in the sweep and lower
  // the count.
  EXPECT_EQ(mapped, 110);
}

TEST(KeyCodesTest, SuperIsCommandAndAltIsOption) {
  EXPECT_EQ(ModifierFlags(GLFW_MOD_SUPER), kCommandFlag);
  EXPECT_EQ(ModifierFlags(GLFW_MOD_ALT), kOptionFlag);
  // The Caps Lock bit is passed in to show that it leaves no trace in the flags.
  EXPECT_EQ(ModifierFlags(GLFW_MOD_SHIFT | GLFW_MOD_CONTROL | GLFW_MOD_CAPS_LOCK),
            kShiftFlag | kControlFlag);
}

}  // namespace
}  // namespace nativeplatform
