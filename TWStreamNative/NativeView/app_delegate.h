#ifndef TWSTREAMNATIVE_NATIVEVIEW_APP_DELEGATE_H_
#define TWSTREAMNATIVE_NATIVEVIEW_APP_DELEGATE_H_

#include <memory>

#include "TWStreamNative/NativeView/cursor_position.h"
#include "TWStreamNative/NativeView/mac_system_audio_output.h"
#include "TWStreamNative/NativeView/native_decoder.h"
#include "TWStreamNative/NativeView/native_raw_renderer.h"
#include "TWStreamNative/NativeView/native_stream_reader.h"
#include "TWStreamNative/NativeView/video_surface.h"
#include "TWStreamNative/NativeView/viewer_context.h"
#include "TWStreamNative/NativeView/viewer_environment.h"
#include "TWStreamNative/nativeplatform/render_window.h"
#include "base/job_runner.h"

namespace NativeView {

// The application's delegate and its window's: builds the viewer at launch and owns what it built
// for the rest of the run, carries the window's life (owned windows hide on close, ordinary ones
// end the viewer), focus changes and remote full screen. Its background readers run on its job
// runner, which ends and joins them before the rest of it goes.
class AppDelegate : public std::enable_shared_from_this<AppDelegate>,
                    public nativeplatform::WindowInput {
 public:
  // Reads TW_WINDOW_OWNED now.
  AppDelegate(const ViewerContext& context, EnvironmentLookup env);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Builds the audio output, surface and window, places and shows the window, and starts the
  // side-channel and stream readers. Main thread.
  void applicationDidFinishLaunching();

  // Shows the window (in front, key, the application active) or hides it.
  void setWindowVisible(bool visible);

  bool applicationShouldTerminateAfterLastWindowClosed() const { return !ownedWindow_; }
  // True when the window may close; an owned window hides instead.
  bool windowShouldClose();
  void applicationWillTerminate();
  void applicationDidBecomeActive();
  void applicationDidResignActive();
  void windowDidBecomeKey();
  void windowDidResignKey();

  // Remote full screen: the window borderless over its whole screen with the toolbar.
  void toggleRemoteFullscreen();
  void leaveRemoteFullscreen();
  bool inRemoteFullscreen() const { return savedWindowFrame_.has_value(); }

  // The owned-window self-check: a plain window shown, closed, shown and hidden again. Returns
  // false at the first requirement that does not hold.
  bool checkOwnedWindowLifecycle();

  // WindowInput
  void MouseMoved(nativeplatform::Point p) override;
  void MouseButton(bool right, bool down, nativeplatform::Point p) override;
  void Scroll(nativeplatform::Point p, double deltaX, double deltaY) override;
  void Key(const nativeplatform::KeyEvent& event) override;
  void FocusChanged(bool focused) override;
  void CloseRequested() override;
  void ZoomRequested() override;

  // Reads the native stream on standard input to its end (or the end of `ctx`), then asks for
  // termination.
  void readStream(const base::Context& ctx);

 private:
  class StreamHost;

  void placeWindow();
  void restorePresentation();
  void wireSurface();
  nativeplatform::OverlayScene overlayScene();
  void applyControl(const ControlRecord& action);
  FrameHandler* setUpStream(const NativeStreamConfiguration& configuration);

  ViewerContext context_;
  EnvironmentLookup env_;
  const bool ownedWindow_;

  std::shared_ptr<MacSystemAudioOutput> audioOutput_;
  std::unique_ptr<nativeplatform::RenderWindow> window_;
  std::unique_ptr<VideoSurface> surface_;
  // Set once at launch before the position reader starts, which then only reads it.
  std::shared_ptr<CursorPositionPresenter> positionPresenter_;
  // Set once by the stream's set-up on the main queue, read by the reader thread afterwards.
  std::unique_ptr<NativeDecoder> decoder_;
  std::unique_ptr<NativeRawRenderer> rawRenderer_;

  // What entering remote full screen saved; the frame is there exactly while the mode is on.
  std::optional<nativeplatform::Rect> savedWindowFrame_;
  std::optional<bool> savedWindowStyle_;  // decorated
  bool savedWindowShadow_ = true;
  std::optional<bool> savedPresentation_;  // the window manager's full-screen state
  bool terminating_ = false;
  // The side-channel and stream readers. Declared last, so that it joins them first.
  base::JobRunner readers_{base::Context()};
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_APP_DELEGATE_H_
