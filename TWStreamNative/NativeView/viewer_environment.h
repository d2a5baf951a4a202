#ifndef TWSTREAMNATIVE_NATIVEVIEW_VIEWER_ENVIRONMENT_H_
#define TWSTREAMNATIVE_NATIVEVIEW_VIEWER_ENVIRONMENT_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace NativeView {

// Looks up one environment variable; nothing when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
EnvironmentLookup ProcessEnvironment();

// A flag variable: true only for the exact value "1".
bool EnvironmentFlag(const EnvironmentLookup& env, const char* name);

// A descriptor variable: an optional sign and decimal digits, fitting a signed 32-bit integer,
// and above `bound`; anything else gives nothing.
std::optional<int> ParseDescriptorVariable(const std::optional<std::string>& value, int bound);

inline constexpr std::string_view kDefaultWindowTitle = "Tarnwick – Native Stream";

// The variables start-up reads (the surface and the delegate read their flags themselves).
struct StartupEnvironment {
  std::string windowTitle;
  // TW_WINDOW_VISIBLE is exactly "0": an owned window stays off screen at start.
  bool keepOwnedWindowHidden = false;
  std::optional<int> cursorPositionFd;  // above 2
  std::optional<int> systemAudioFd;     // above 3
};

StartupEnvironment ReadStartupEnvironment(const EnvironmentLookup& env);

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_VIEWER_ENVIRONMENT_H_
