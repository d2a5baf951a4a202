#ifndef TWSTREAMNATIVE_NATIVEVIEW_SELF_CHECK_H_
#define TWSTREAMNATIVE_NATIVEVIEW_SELF_CHECK_H_

#include "TWStreamNative/NativeView/line_writer.h"
#include "TWStreamNative/NativeView/viewer_environment.h"
#include "base/io.h"

namespace NativeView {

// The self-checks of the cursor geometry, the full-screen window, the toolbar policy with the picture mapping, the
// shortcut policy and the owned window. Each gives the process's exit status and writes its
// success line only when every requirement held.
int CheckCursorGeometry(LineWriter& output);
int CheckFullscreenWindow(LineWriter& output, base::Writer& diagnostics);
int CheckFullscreenPolicy(LineWriter& output);
int CheckShortcutPolicy(LineWriter& output);
int CheckOwnedWindowLifecycle(LineWriter& output, base::Writer& diagnostics,
                              const EnvironmentLookup& env);

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_SELF_CHECK_H_
