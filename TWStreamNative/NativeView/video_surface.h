#ifndef TWSTREAMNATIVE_NATIVEVIEW_VIDEO_SURFACE_H_
#define TWSTREAMNATIVE_NATIVEVIEW_VIDEO_SURFACE_H_

#include <cstdint>

#include "TWStreamNative/NativeView/mac_cursor_presentation.h"
#include "TWStreamNative/NativeView/viewer_environment.h"
#include "TWStreamNative/nativeplatform/display_layer.h"

namespace NativeView {

// The viewer's one content view: its display layer shows the video, and it keeps the state of
// the remote picture and the remote cursor that the stream's records set. Main thread only.
class VideoSurface {
 public:
  // The layer is the view's backing layer and must outlive it; the flags are read once here.
  VideoSurface(nativeplatform::DisplayLayer& videoLayer, const EnvironmentLookup& env);
  VideoSurface(const VideoSurface&) = delete;
  VideoSurface& operator=(const VideoSurface&) = delete;

  nativeplatform::DisplayLayer& videoLayer;
  int64_t imageWidth = 0;
  int64_t imageHeight = 0;
  bool cursorEmbedded = true;
  bool remoteCursorVisible = true;
  bool remoteCursorHasShape = false;
  MacCursorPresentation cursorPresentation;
  const bool viewOnly;
  const bool keyboardDisabled;
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_VIDEO_SURFACE_H_
