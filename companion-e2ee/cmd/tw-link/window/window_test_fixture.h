#ifndef COMPANION_E2EE_CMD_TW_LINK_WINDOW_WINDOW_TEST_FIXTURE_H_
#define COMPANION_E2EE_CMD_TW_LINK_WINDOW_WINDOW_TEST_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

#include "base/uilayer/headless_ui.h"
#include "companion-e2ee/cmd/tw-link/window/desktop_window.h"
#include "companion-e2ee/cmd/tw-link/window/fake_window_owner.h"
#include "companion-e2ee/cmd/tw-link/window/window_view.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace twlink {

inline constexpr char kPassword[] = "correct horse battery";
inline constexpr char kComputerID[] = "123456789";

// What a Companion start asks the window to show as its security code.
inline csplinkruntime::ProductComparisonPrompt comparison() {
  csplinkruntime::ProductComparisonPrompt prompt;
  prompt.CompanionPublicID = cspidentity::PublicID(123456789);
  prompt.CompanionDisplayName = "Werkstatt-PC";
  prompt.SAS = "417 902";
  return prompt;
}

// The window over fakes: tasks run when settle() says, the UI queue is drained there too.
class WindowTest : public ::testing::Test {
 public:
  WindowTest() {
    owner->saved.Host = "relay.example";
    owner->saved.Port = 7443;
  }

  desktopWindow& open(const std::function<void(desktopWindowOptions&)>& edit = {}) {
    desktopWindowOptions options;
    options.owner = owner;
    options.invitations = invitations;
    options.storeRoot = "/store/sessions";
    options.version = "TW Link 1.2.3";
    options.runTask = tasks.runner();
    options.openURL = [this](const std::string& url) { opened.push_back(url); };
    options.clock = clock;
    if (edit) edit(options);
    window = std::make_unique<desktopWindow>(std::move(options));
    window->start();
    return *window;
  }

  // Runs what was handed off and what was posted until nothing is left.
  void settle() {
    while (tasks.runAll() > 0 || window->queue().drain() > 0) {
    }
  }

  windowControls& c() { return window->controls(); }

  // The view of the window in headless frames of the window's size.
  std::unique_ptr<uilayer::HeadlessUi> headless() {
    return std::make_unique<uilayer::HeadlessUi>(
        [this] { drawDesktopWindow(*window); }, ImVec2(kWindowWidth, kWindowHeight),
        [](ImGuiIO& io) {
          auto fonts = loadWindowFonts(*io.Fonts);
          if (!fonts) throw std::runtime_error(fonts.error().Message());
          uilayer::fonts() = *fonts;
          io.FontDefault = fonts->regular;
        });
  }

  std::shared_ptr<fakeWindowOwner> owner = std::make_shared<fakeWindowOwner>();
  std::shared_ptr<fakeInvitations> invitations = std::make_shared<fakeInvitations>();
  std::shared_ptr<continuous::FakeClock> clock = std::make_shared<continuous::FakeClock>();
  manualTasks tasks;
  std::vector<std::string> opened;
  std::unique_ptr<desktopWindow> window;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_WINDOW_WINDOW_TEST_FIXTURE_H_
