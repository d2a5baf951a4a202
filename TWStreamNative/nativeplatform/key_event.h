#ifndef TWSTREAMNATIVE_NATIVEPLATFORM_KEY_EVENT_H_
#define TWSTREAMNATIVE_NATIVEPLATFORM_KEY_EVENT_H_

#include <cstdint>
#include <optional>
#include <string>

namespace nativeplatform {

// Modifier flags as the receiver's key model has them.
inline constexpr uint32_t kShiftFlag = 0x20000;
inline constexpr uint32_t kControlFlag = 0x40000;
inline constexpr uint32_t kOptionFlag = 0x80000;
inline constexpr uint32_t kCommandFlag = 0x100000;

// One keyboard event in the receiver's terms: the virtual key code of the key's position, and
// for a press the text it typed on the local layout. A modifier or Caps Lock key gives a
// modifier change instead of a press or release.
struct KeyEvent {
  enum class Kind { kDown, kUp, kModifiersChanged };
  Kind kind = Kind::kDown;
  uint16_t code = 0;
  std::string characters;
  bool repeat = false;
  // The modifier flags in force once the event has happened.
  uint32_t modifierFlags = 0;
};

// The virtual key code of a GLFW key (a key position); nothing for keys the receiver has no
// code for.
std::optional<uint16_t> VirtualKeyCode(int glfwKey);

// The modifier flags of GLFW's modifier bits (Super is Command, Alt is Option).
uint32_t ModifierFlags(int glfwMods);

}  // namespace nativeplatform

#endif  // TWSTREAMNATIVE_NATIVEPLATFORM_KEY_EVENT_H_
