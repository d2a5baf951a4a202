/*
 * Matches command-line arguments against a fixed flag table and runs the self-check that was
 * picked. SelectSelfCheck turns arguments into a mode, and RunSelfCheck turns that mode into an
 * exit status, either by answering on the spot or by handing over to a check function. Results go
 * to the line writer, while refusals go to diagnostics.
 */
#include "TWStreamNative/NativeView/viewer_entry.h"

#include <algorithm>
#include <array>

#include "TWStreamNative/NativeView/self_check.h"

namespace NativeView {
namespace {

// Row order is priority when several flags are given. The size is written by hand: raising it
// without adding a row leaves an entry with an empty flag, which an empty argument would match.
constexpr std::array<std::pair<SelfCheckMode, std::string_view>, 8> kFlags = {{
    {SelfCheckMode::kLabPointerProbe, "--lab-pointer-probe-selfcheck"},
    {SelfCheckMode::kLabCapabilities, "--lab-capabilities"},
    {SelfCheckMode::kLabAudioEngine, "--lab-audio-engine-selfcheck"},
    {SelfCheckMode::kCursorGeometry, "--test-cursor-geometry"},
    {SelfCheckMode::kFullscreenWindow, "--test-fullscreen-window"},
    {SelfCheckMode::kFullscreenPolicy, "--test-fullscreen-policy"},
    {SelfCheckMode::kShortcutPolicy, "--test-shortcut-policy"},
    {SelfCheckMode::kOwnedWindowLifecycle, "--test-owned-window-lifecycle"},
}};

void Line(base::Writer& out, std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  out.Write(base::AsBytes(line));
}

}  // namespace

std::string_view SelfCheckFlag(SelfCheckMode mode) {
  for (const auto& [m, flag] : kFlags) {
    if (m == mode) return flag;
  }
  // A mode without a row gives an empty view.
  return {};
}

std::optional<SelfCheckMode> SelectSelfCheck(std::span<const std::string> args) {
  for (const auto& [mode, flag] : kFlags) {
    if (std::find(args.begin(), args.end(), flag) != args.end()) return mode;
  }
  return std::nullopt;
}

int RunSelfCheck(SelfCheckMode mode, LineWriter& output, base::Writer& diagnostics,
                 const EnvironmentLookup& env) {
  switch (mode) {
    case SelfCheckMode::kLabPointerProbe:
      Line(diagnostics, "Pointer probe selfcheck requires a development-only diagnostic build");
      // Status 2 marks a mode that is refused here with only a diagnostic line; standard output
      // stays empty.
      return 2;
    case SelfCheckMode::kLabAudioEngine:
      Line(diagnostics, "Silent selfcheck requires a development-only muted build");
      return 2;
    case SelfCheckMode::kLabCapabilities:
      // Written as text: the line is byte-for-byte fixed, keys in this order.
      output.writeTextLine(
          R"({"contract":"tw-native-silent-test-v1","audio_output_muted":false,"native_audio_pipeline":true})");
      return 0;
    case SelfCheckMode::kFullscreenWindow:
      return CheckFullscreenWindow(output, diagnostics);
    case SelfCheckMode::kFullscreenPolicy:
      return CheckFullscreenPolicy(output);
    case SelfCheckMode::kShortcutPolicy:
      return CheckShortcutPolicy(output);
    case SelfCheckMode::kOwnedWindowLifecycle:
      return CheckOwnedWindowLifecycle(output, diagnostics, env);
    case SelfCheckMode::kCursorGeometry:
      return CheckCursorGeometry(output);
  }
  // Reached only when the value is none of the enumerators, since each case above returns.
  return 1;
}

}  // namespace NativeView
