#include "TWStreamNative/NativeView/app_delegate.h"

#include <cstdlib>
#include <thread>

#include "TWStreamNative/NativeView/window_placement.h"
#include "TWStreamNative/nativeplatform/decompression_session.h"

namespace NativeView {

// The reader's view of the delegate.
class AppDelegate::StreamHost : public NativeStreamHost {
 public:
  explicit StreamHost(std::shared_ptr<AppDelegate> delegate) : delegate_(std::move(delegate)) {}

  FrameHandler* setUpStream(const NativeStreamConfiguration& configuration) override {
    FrameHandler* handler = nullptr;
    delegate_->context_.mainQueue.PostAndWait(
        [&] { handler = delegate_->setUpStream(configuration); });
    return handler;
  }
  bool ownedWindow() override { return delegate_->ownedWindow_; }
  void postControl(ControlRecord action) override {
    std::weak_ptr<AppDelegate> weak = delegate_;
    delegate_->context_.mainQueue.Post([weak, action = std::move(action)] {
      if (auto self = weak.lock()) self->applyControl(action);
    });
  }
  void requestTermination() override {
    nativeplatform::RunLoop& loop = delegate_->context_.mainQueue;
    loop.Post([&loop] { loop.Quit(); });
  }

 private:
  std::shared_ptr<AppDelegate> delegate_;
};

AppDelegate::AppDelegate(const ViewerContext& context, EnvironmentLookup env)
    : context_(context),
      env_(std::move(env)),
      ownedWindow_(EnvironmentFlag(env_, "TW_WINDOW_OWNED")) {}

void AppDelegate::applicationDidFinishLaunching() {
  StartupEnvironment startup = ReadStartupEnvironment(env_);

  audioOutput_ = MacSystemAudioOutput::Create(nativeplatform::CreatePulseAudioEngine(), context_);

  auto window = nativeplatform::RenderWindow::Create(nativeplatform::Size{960, 600},
                                                     startup.windowTitle, "TW Stream");
  if (!window) {
    WriteDiagnostic(context_, window.error().Message());
    std::exit(1);
  }
  window_ = std::move(*window);
  surface_ = std::make_unique<VideoSurface>(window_->displayLayer(), env_);
  placeWindow();
  if (!ownedWindow_ || !startup.keepOwnedWindowHidden) window_->OrderFrontWithoutFocus();

  std::weak_ptr<AppDelegate> weak = weak_from_this();
  if (startup.systemAudioFd) {
    std::thread([weak, fd = *startup.systemAudioFd] {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<MacSystemAudioOutput> output = self->audioOutput_;
      self.reset();
      readSystemAudio(fd, output);
    }).detach();
  }
  std::thread([weak] {
    if (auto self = weak.lock()) self->readStream();
  }).detach();
}

void AppDelegate::placeWindow() {
  auto windows = nativeplatform::OnScreenWindowList();
  auto screen = window_->Screen();
  std::optional<ControlWindowBounds> control;
  if (windows) control = FindControlWindow(*windows);
  if (!windows || !screen || !control) {
    window_->Center();
    return;
  }
  // The placement works in desktop coordinates (y up from the main screen's bottom); the window
  // server's are y down from its top.
  const double h = screen->mainScreenHeight;
  auto flip = [h](const nativeplatform::Rect& r) {
    return nativeplatform::Rect{r.x, h - r.y - r.height, r.width, r.height};
  };
  nativeplatform::Size content = window_->ContentSize();
  nativeplatform::Size decoration = window_->Decoration();
  nativeplatform::Size frame{content.width + decoration.width, content.height + decoration.height};
  WindowPlacement placement = PlaceBesideControlWindow(
      *control, PlacementScreen{flip(screen->frame), flip(screen->visibleFrame)}, frame,
      decoration);
  if (placement.shrunkContent) window_->SetContentSize(*placement.shrunkContent);
  window_->SetFrameTopLeft(placement.x, h - placement.top);
}

void AppDelegate::setWindowVisible(bool visible) {
  if (visible) {
    window_->OrderFrontWithoutFocus();
  } else {
    window_->Hide();
  }
}

FrameHandler* AppDelegate::setUpStream(const NativeStreamConfiguration& configuration) {
  surface_->imageWidth = configuration.width;
  surface_->imageHeight = configuration.height;
  if (configuration.codec == NativeCodec::kAV1) {
    auto decoder =
        NativeDecoder::Create(configuration.width, configuration.height, configuration.extra,
                              *surface_, context_, nativeplatform::CreateDav1dSession);
    if (!decoder) {
      WriteDiagnostic(context_, "native decoder error: " + decoder.error().Message());
      return nullptr;
    }
    decoder_ = std::move(*decoder);
    return decoder_.get();
  }
  rawRenderer_ = std::make_unique<NativeRawRenderer>(
      configuration.width, configuration.height,
      configuration.codec == NativeCodec::kVP8 ? "VP8" : "VP9", *surface_, context_);
  return rawRenderer_.get();
}

void AppDelegate::applyControl(const ControlRecord& action) {
  if (const auto* visible = std::get_if<WindowVisibleAction>(&action)) {
    setWindowVisible(visible->visible);
  } else if (const auto* mode = std::get_if<CursorModeAction>(&action)) {
    surface_->cursorEmbedded = mode->embedded;
  } else if (const auto* shape = std::get_if<CursorShapeAction>(&action)) {
    surface_->remoteCursorVisible = shape->visible;
    if (shape->shape) surface_->cursorPresentation = *shape->shape;
  }
}

void AppDelegate::readStream() {
  StreamHost host(shared_from_this());
  base::FdReader input(0);
  NativeView::readStream(input, host, context_.diagnostics);
}

}  // namespace NativeView
