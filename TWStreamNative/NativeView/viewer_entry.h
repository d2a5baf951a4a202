#ifndef TWSTREAMNATIVE_NATIVEVIEW_VIEWER_ENTRY_H_
#define TWSTREAMNATIVE_NATIVEVIEW_VIEWER_ENTRY_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "TWStreamNative/NativeView/line_writer.h"
#include "TWStreamNative/NativeView/viewer_environment.h"
#include "base/io.h"

namespace NativeView {

// The self-check modes of the command line, in the order they are looked for.
enum class SelfCheckMode {
  kLabPointerProbe,
  kLabCapabilities,
  kLabAudioEngine,
  kCursorGeometry,
  kFullscreenWindow,
  kFullscreenPolicy,
  kShortcutPolicy,
  kOwnedWindowLifecycle,
};

// The flag of each mode.
std::string_view SelfCheckFlag(SelfCheckMode mode);

// The first mode, in the table's order, whose flag is one whole argument anywhere in the list
// (the program name included); nothing when none is there and the ordinary viewer runs.
std::optional<SelfCheckMode> SelectSelfCheck(std::span<const std::string> args);

// Runs a mode and gives the process's exit status.
int RunSelfCheck(SelfCheckMode mode, LineWriter& output, base::Writer& diagnostics,
                 const EnvironmentLookup& env);

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_VIEWER_ENTRY_H_
