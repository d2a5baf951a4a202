/*
 * Reads the viewer's settings through a lookup function, so the same parsing works on the real
 * environment or on a supplied map. ReadStartupEnvironment gathers the start-up values and sends
 * both descriptor variables through one strict parser, where malformed text counts the same as
 * unset.
 */
#include "TWStreamNative/NativeView/viewer_environment.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>

namespace NativeView {

EnvironmentLookup ProcessEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied at once, because the buffer getenv points to may change when the environment is
    // modified.
    return std::string(value);
  };
}

bool EnvironmentFlag(const EnvironmentLookup& env, const char* name) {
  std::optional<std::string> value = env(name);
  return value && *value == "1";
}

std::optional<int> ParseDescriptorVariable(const std::optional<std::string>& value, int bound) {
  if (!value) return std::nullopt;
  std::string_view text = *value;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // One sign is already gone, and from_chars would accept a further minus: without this check
  // "--4" would parse as -4 and be negated to 4.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Digits too many for 64 bits end here with a range error.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // The magnitude is not negative, so negating it cannot overflow.
  int64_t number = negative ? -magnitude : magnitude;
  if (number < INT32_MIN || number > INT32_MAX) return std::nullopt;
  // The bound itself is refused: "3" passes with bound 2 but not with bound 3.
  if (number <= bound) return std::nullopt;
  return static_cast<int>(number);
}

StartupEnvironment ReadStartupEnvironment(const EnvironmentLookup& env) {
  StartupEnvironment out;
  std::optional<std::string> title = env("TW_LAB_WINDOW_TITLE");
  // Only an unset variable gets the default; a title set to empty stays empty.
  out.windowTitle = title ? *title : std::string(kDefaultWindowTitle);
  std::optional<std::string> visible = env("TW_WINDOW_VISIBLE");
  out.keepOwnedWindowHidden = visible && *visible == "0";
  out.cursorPositionFd = ParseDescriptorVariable(env("TW_CURSOR_POSITION_FD"), 2);
  out.systemAudioFd = ParseDescriptorVariable(env("TW_SYSTEM_AUDIO_FD"), 3);
  return out;
}

}  // namespace NativeView
