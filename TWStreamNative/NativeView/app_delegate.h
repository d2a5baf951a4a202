#ifndef TWSTREAMNATIVE_NATIVEVIEW_APP_DELEGATE_H_
#define TWSTREAMNATIVE_NATIVEVIEW_APP_DELEGATE_H_

#include <memory>

#include "TWStreamNative/NativeView/mac_system_audio_output.h"
#include "TWStreamNative/NativeView/native_decoder.h"
#include "TWStreamNative/NativeView/native_raw_renderer.h"
#include "TWStreamNative/NativeView/native_stream_reader.h"
#include "TWStreamNative/NativeView/video_surface.h"
#include "TWStreamNative/NativeView/viewer_context.h"
#include "TWStreamNative/NativeView/viewer_environment.h"
#include "TWStreamNative/nativeplatform/render_window.h"

namespace NativeView {

// The application's delegate: builds the viewer at launch and owns what it built for the rest
// of the run. Background readers hold it weakly and stop touching it once it is gone.
class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
 public:
  // Reads TW_WINDOW_OWNED now.
  AppDelegate(const ViewerContext& context, EnvironmentLookup env);
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  // Builds the audio output, surface and window, places and shows the window, and starts the
  // side-channel and stream readers. Main thread.
  void applicationDidFinishLaunching();

  // Shows or hides the owned window.
  void setWindowVisible(bool visible);

  // Reads the native stream on standard input to its end, then asks for termination.
  void readStream();

 private:
  class StreamHost;

  void placeWindow();
  void applyControl(const ControlRecord& action);
  FrameHandler* setUpStream(const NativeStreamConfiguration& configuration);

  ViewerContext context_;
  EnvironmentLookup env_;
  const bool ownedWindow_;

  std::shared_ptr<MacSystemAudioOutput> audioOutput_;
  std::unique_ptr<nativeplatform::RenderWindow> window_;
  std::unique_ptr<VideoSurface> surface_;
  // Set once by the stream's set-up on the main queue, read by the reader thread afterwards.
  std::unique_ptr<NativeDecoder> decoder_;
  std::unique_ptr<NativeRawRenderer> rawRenderer_;
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_APP_DELEGATE_H_
