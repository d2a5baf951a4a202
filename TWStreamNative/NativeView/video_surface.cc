#include "TWStreamNative/NativeView/video_surface.h"

namespace NativeView {

VideoSurface::VideoSurface(nativeplatform::DisplayLayer& layer, const EnvironmentLookup& env)
    : videoLayer(layer),
      viewOnly(EnvironmentFlag(env, "TW_VIEW_ONLY")),
      keyboardDisabled(EnvironmentFlag(env, "TW_KEYBOARD_DISABLED")) {}

}  // namespace NativeView
