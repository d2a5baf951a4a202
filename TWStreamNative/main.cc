// TWStreamNative: the native stream viewer. Started and fed by the stream receiver.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "TWStreamNative/NativeView/app_delegate.h"
#include "TWStreamNative/NativeView/viewer_entry.h"
#include "TWStreamNative/nativeplatform/render_window.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (auto mode = NativeView::SelectSelfCheck(args)) {
    // A mode ends the process itself, without the application's termination sequence.
    std::exit(NativeView::RunSelfCheck(*mode, NativeView::StandardOutput(),
                                       NativeView::StandardError(),
                                       NativeView::ProcessEnvironment()));
  }

  if (base::Status ready = nativeplatform::InitializeWindowSystem(); !ready) {
    std::string line = ready.error().Message() + "\n";
    NativeView::StandardError().Write(base::AsBytes(line));
    return 1;
  }
  // Process-wide for the whole run and never torn down: readers may still be inside them when
  // the process exits.
  auto* mainQueue = new nativeplatform::RunLoop();
  mainQueue->SetWakeHook(nativeplatform::WakeWindowEvents);
  auto* context =
      new NativeView::ViewerContext{*mainQueue, nativeplatform::SystemPresentationClock(),
                                    NativeView::StandardOutput(), NativeView::StandardError()};
  auto* delegate = new std::shared_ptr<NativeView::AppDelegate>(
      std::make_shared<NativeView::AppDelegate>(*context, NativeView::ProcessEnvironment()));
  (*delegate)->applicationDidFinishLaunching();

  while (!mainQueue->QuitRequested()) {
    auto delay = mainQueue->NextTimerDelay();
    nativeplatform::WaitWindowEvents(delay ? std::chrono::duration<double>(*delay).count() : -1);
    mainQueue->RunPending();
  }
  std::exit(0);
}
