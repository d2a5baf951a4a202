#include "TWStreamNative/NativeView/app_delegate.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "TWStreamNative/NativeView/window_placement.h"
#include "TWStreamNative/nativeplatform/decompression_session.h"

namespace NativeView {

// The reader's view of the delegate, which outlives it: the delegate joins its readers.
class AppDelegate::StreamHost : public NativeStreamHost {
 public:
  StreamHost(AppDelegate& delegate, const base::Context& ctx) : delegate_(delegate), ctx_(ctx) {}

  FrameHandler* setUpStream(const NativeStreamConfiguration& configuration) override {
    // Waits for the main queue, or for the reader's end: the delegate may be joining this reader
    // from the main thread, which then runs nothing more.
    struct Slot {
      FrameHandler* handler = nullptr;
    };
    auto slot = std::make_shared<Slot>();
    auto [set_up, mark] = base::Context::WithCancel(ctx_);
    std::weak_ptr<AppDelegate> weak = delegate_.weak_from_this();
    delegate_.context_.mainQueue.Post([weak, slot, configuration, mark = mark] {
      if (auto self = weak.lock()) slot->handler = self->setUpStream(configuration);
      mark();
    });
    set_up.Wait();
    return ctx_.Done() ? nullptr : slot->handler;
  }
  bool ownedWindow() override { return delegate_.ownedWindow_; }
  void postControl(ControlRecord action) override {
    std::weak_ptr<AppDelegate> weak = delegate_.weak_from_this();
    delegate_.context_.mainQueue.Post([weak, action = std::move(action)] {
      if (auto self = weak.lock()) self->applyControl(action);
    });
  }
  void requestTermination() override {
    nativeplatform::RunLoop& loop = delegate_.context_.mainQueue;
    loop.Post([&loop] { loop.Quit(); });
  }

 private:
  AppDelegate& delegate_;
  base::Context ctx_;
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
  wireSurface();
  placeWindow();
  if (!ownedWindow_ || !startup.keepOwnedWindowHidden) window_->OrderFrontWithoutFocus();

  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The hover timer: the pointer poll, and through it the toolbar's policy.
  context_.mainQueue.AddRepeatingTimer(std::chrono::nanoseconds(1'000'000'000 / 60), [weak] {
    if (auto self = weak.lock()) self->surface_->pollCursorPosition();
  });
  positionPresenter_ = std::make_shared<CursorPositionPresenter>(context_, surface_.get());
  // The runner is stopped only by the delegate's end, so it takes every reader.
  if (startup.cursorPositionFd) {
    (void)readers_.Start([presenter = positionPresenter_,
                          fd = *startup.cursorPositionFd](const base::Context& ctx) {
      readCursorPositions(
          fd, [&presenter](const RemoteCursorPosition& position) { presenter->offer(position); },
          ctx);
    });
  }
  if (startup.systemAudioFd) {
    (void)readers_.Start([output = audioOutput_, fd = *startup.systemAudioFd](
                             const base::Context& ctx) { readSystemAudio(fd, output, ctx); });
  }
  (void)readers_.Start([this](const base::Context& ctx) { readStream(ctx); });
}

void AppDelegate::wireSurface() {
  surface_->attach(*window_, context_);
  window_->SetInput(this);
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  surface_->exitFullscreen = [weak] {
    if (auto self = weak.lock()) self->leaveRemoteFullscreen();
  };
  surface_->minimizeFullscreen = [weak] {
    if (auto self = weak.lock()) {
      self->leaveRemoteFullscreen();
      self->window_->Iconify();
    }
  };
  surface_->fullscreenToolbar.requestReveal = [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->window_->ShowAndFocus();
    self->context_.mainQueue.PostAfter(std::chrono::milliseconds(100), [weak] {
      auto again = weak.lock();
      if (!again) return;
      again->surface_->fullscreenToolbar.finishReveal(again->context_.clock.UptimeSeconds(),
                                                      again->window_->ApplicationActive(),
                                                      again->window_->WindowIsKey());
      again->window_->Redraw();
    });
  };
  window_->SetOverlay([weak] {
    auto self = weak.lock();
    return self ? self->overlayScene() : nativeplatform::OverlayScene{};
  });
}

nativeplatform::OverlayScene AppDelegate::overlayScene() {
  using Item = nativeplatform::OverlayScene::Item;
  nativeplatform::OverlayScene scene;
  const LocalFullscreenToolbar& toolbar = surface_->fullscreenToolbar;
  double height = window_->ContentSize().height;
  // Surface coordinates are y up from the bottom, the overlay's y down from the top.
  auto flip = [height](const nativeplatform::Rect& r) {
    return nativeplatform::Rect{r.x, height - r.maxY(), r.width, r.height};
  };
  if (surface_->drawnCursorFrame && surface_->remoteCursor) {
    const Rect& clip = surface_->cursorClip;
    Rect frame = *surface_->drawnCursorFrame;
    frame.x += clip.x;
    frame.y += clip.y;
    const CursorBitmap& bits = surface_->remoteCursor->image.bitmap;
    scene.cursor = nativeplatform::OverlayScene::Cursor{
        flip(clip), flip(frame), surface_->remoteCursorGeneration, bits.width, bits.height,
        &bits.rgba};
  }
  if (!toolbar.enabled) return scene;
  if (!toolbar.panel.hidden) {
    nativeplatform::Rect panel = flip(toolbar.panel.frame);
    scene.items.push_back({Item::Kind::kPanel, panel, ""});
    for (const ToolbarControl* button : {&toolbar.exitButton, &toolbar.minimizeButton}) {
      nativeplatform::Rect r = button->frame;
      r.x += panel.x;
      r.y = panel.y + (panel.height - r.maxY());
      scene.items.push_back({Item::Kind::kButton, r, button->title});
    }
  }
  if (!toolbar.revealButton.hidden) {
    scene.items.push_back(
        {Item::Kind::kRevealButton, flip(toolbar.revealButton.frame), toolbar.revealButton.title});
  }
  return scene;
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
  if (!window_) return;
  if (visible) {
    // Showing always activates the application.
    window_->ShowAndFocus();
    if (surface_) surface_->becomeFirstResponder();
    return;
  }
  if (inRemoteFullscreen()) leaveRemoteFullscreen();
  if (surface_) {
    surface_->releaseHeldButtons();
    surface_->releaseHeldKeys();
    surface_->stopShortcutCapture();
    surface_->restoreCursorOnExit();
  }
  restorePresentation();
  // The surface stays in the hidden window and keeps receiving pictures.
  window_->Hide();
}

bool AppDelegate::windowShouldClose() {
  if (!ownedWindow_) return true;
  setWindowVisible(false);
  return false;
}

void AppDelegate::restorePresentation() {
  if (savedPresentation_ && window_) window_->SetFullscreenState(*savedPresentation_);
}

void AppDelegate::applicationWillTerminate() {
  restorePresentation();
  if (surface_) {
    // Held mouse buttons are not released at termination; held keys are.
    surface_->releaseHeldKeys();
    surface_->stopShortcutCapture();
    surface_->restoreCursorOnExit();
  }
}

void AppDelegate::applicationDidBecomeActive() {
  if (!surface_) return;
  surface_->startShortcutCapture();
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  context_.mainQueue.Post([weak] {
    auto self = weak.lock();
    if (self && self->surface_) self->surface_->startShortcutCapture();
  });
}

void AppDelegate::applicationDidResignActive() {
  if (surface_) {
    surface_->stopShortcutCapture();
    surface_->releaseHeldButtons();
    surface_->releaseHeldKeys();
    surface_->reportWindowFocus(false);
  }
  restorePresentation();
}

void AppDelegate::windowDidBecomeKey() {
  if (!window_ || !surface_) return;
  if (inRemoteFullscreen() && window_->ApplicationActive() && window_->WindowIsKey()) {
    window_->SetFullscreenState(true);
  }
  surface_->becomeFirstResponder();
  surface_->reportWindowFocus(true);
  surface_->startShortcutCapture();
}

void AppDelegate::windowDidResignKey() {
  if (surface_) surface_->stopShortcutCapture();
  restorePresentation();
  if (surface_) {
    surface_->releaseHeldButtons();
    surface_->releaseHeldKeys();
    surface_->reportWindowFocus(false);
  }
}

void AppDelegate::toggleRemoteFullscreen() {
  if (inRemoteFullscreen()) {
    leaveRemoteFullscreen();
    return;
  }
  if (!window_ || !surface_) return;
  auto screen = window_->Screen();
  if (!screen) return;
  surface_->releaseHeldButtons();
  surface_->releaseHeldKeys();
  savedWindowFrame_ = window_->RestingFrame();
  savedWindowStyle_ = window_->Decorated();
  savedWindowShadow_ = true;
  savedPresentation_ = window_->FullscreenState();
  window_->usingRemoteFullscreen = true;
  window_->SetDecorated(false);
  window_->SetContentFrame(screen->frame);
  window_->ShowAndFocus();
  surface_->becomeFirstResponder();
  surface_->setRemoteFullscreen(true);
  if (window_->ApplicationActive() && window_->WindowIsKey()) window_->SetFullscreenState(true);
  WriteDiagnostic(context_, "Remote fullscreen entered; local toolbar available at upper edge");
}

void AppDelegate::leaveRemoteFullscreen() {
  if (!savedWindowFrame_ || !savedWindowStyle_ || !window_ || !surface_) return;
  surface_->releaseHeldButtons();
  surface_->releaseHeldKeys();
  surface_->setRemoteFullscreen(false);
  restorePresentation();
  nativeplatform::Rect frame = *savedWindowFrame_;
  bool decorated = *savedWindowStyle_;
  savedWindowFrame_.reset();
  savedWindowStyle_.reset();
  savedPresentation_.reset();
  window_->usingRemoteFullscreen = false;
  window_->SetDecorated(decorated);
  window_->SetContentFrame(frame);
  bool onScreen = false;
  for (const auto& visible : window_->VisibleScreenFrames()) {
    onScreen = onScreen || (frame.x < visible.maxX() && visible.x < frame.maxX() &&
                            frame.y < visible.maxY() && visible.y < frame.maxY());
  }
  if (!onScreen) window_->Center();
  surface_->becomeFirstResponder();
  surface_->rebuildRemoteCursor();
  WriteDiagnostic(context_, "Remote fullscreen exited; ordinary window restored");
}

void AppDelegate::MouseMoved(nativeplatform::Point p) {
  if (surface_) surface_->dispatchMouseMoved(p);
}

void AppDelegate::MouseButton(bool right, bool down, nativeplatform::Point p) {
  if (surface_) surface_->dispatchMouseButton(right, down, p);
}

void AppDelegate::Scroll(nativeplatform::Point p, double deltaX, double deltaY) {
  // Wheels here scroll by lines.
  if (surface_) surface_->dispatchScroll(p, deltaX, deltaY, false);
}

void AppDelegate::Key(const nativeplatform::KeyEvent& event) {
  if (surface_) surface_->dispatchKeyEvent(event);
}

void AppDelegate::FocusChanged(bool focused) {
  // One window: becoming key and becoming active come together, as do their losses.
  if (focused) {
    applicationDidBecomeActive();
    windowDidBecomeKey();
  } else {
    windowDidResignKey();
    applicationDidResignActive();
  }
}

void AppDelegate::CloseRequested() {
  if (!windowShouldClose() || terminating_) return;
  // The ordinary window is the viewer: its close ends the application.
  terminating_ = true;
  window_->Hide();
  if (applicationShouldTerminateAfterLastWindowClosed()) {
    applicationWillTerminate();
    context_.mainQueue.Quit();
  }
}

void AppDelegate::ZoomRequested() { toggleRemoteFullscreen(); }

bool AppDelegate::checkOwnedWindowLifecycle() {
  if (!ownedWindow_) return false;
  auto window = nativeplatform::RenderWindow::Create(nativeplatform::Size{160, 100},
                                                     "Tarnwick owned-window test", "TW Stream");
  if (!window) return false;
  window_ = std::move(*window);
  surface_ = std::make_unique<VideoSurface>(window_->displayLayer(), env_);
  surface_->attach(*window_, context_);
  window_->SetInput(this);
  VideoSurface* surface = surface_.get();
  window_->OrderFrontWithoutFocus();
  if (!window_->Visible()) return false;
  window_->PerformClose();
  if (window_->Visible()) return false;
  window_->OrderFrontWithoutFocus();
  if (!window_->Visible() || surface_.get() != surface || surface_->host() != window_.get()) {
    return false;
  }
  setWindowVisible(false);
  return !window_->Visible();
}

FrameHandler* AppDelegate::setUpStream(const NativeStreamConfiguration& configuration) {
  surface_->imageWidth = configuration.width;
  surface_->imageHeight = configuration.height;
  surface_->rebuildRemoteCursor();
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
    surface_->updateRemoteOverlay();
    surface_->refreshHoverCursor();
  } else if (const auto* shape = std::get_if<CursorShapeAction>(&action)) {
    surface_->remoteCursorVisible = shape->visible;
    surface_->updateRemoteOverlay();
    if (const auto& s = shape->shape) {
      surface_->setRemoteCursorShape(s->png, s->hotX, s->hotY, s->kind, s->inkHeight,
                                     s->sourceScale, s->pixelExact);
    }
    surface_->refreshHoverCursor();
  }
}

void AppDelegate::readStream(const base::Context& ctx) {
  StreamHost host(*this, ctx);
  base::FdReader input(0, ctx);
  NativeView::readStream(input, host, context_.diagnostics);
}

}  // namespace NativeView
