// The program's window on a private X server with a window manager: one window of its size, a
// second `gui` that raises it or is refused, and the window manager's close ending the owner.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "testing/nativestream/child_process.h"
#include "testing/nativestream/screen_png.h"
#include "testing/nativestream/xvfb_server.h"

extern char** environ;

namespace twlink {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 30s;

class DesktopWindowXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = nativestream::XvfbServer::Start();
    ASSERT_TRUE(xvfb) << xvfb.error().Message();
    xvfb_ = std::move(*xvfb);
    auto wm = nativestream::WindowManager::Start(xvfb_->display());
    ASSERT_TRUE(wm) << wm.error().Message();
    wm_ = std::move(*wm);
    char scratch[] = "/tmp/tw-window-xvfb-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    scratch_ = scratch;
  }
  void TearDown() override {
    wm_.reset();
    xvfb_.reset();
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  // The program with a private cache directory (and so a private owner socket) on the display.
  std::unique_ptr<nativestream::ChildProcess> run(std::vector<std::string> args) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
          v.starts_with("XDG_CACHE_HOME=") || v.starts_with("ASAN_OPTIONS=")) {
        continue;
      }
      env.emplace_back(v);
    }
    // Among the X libraries' threads LeakSanitizer's stop-the-world is not reliable.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    env.push_back("DISPLAY=" + xvfb_->display());
    env.push_back("XDG_CACHE_HOME=" + scratch_ + "/cache");
    args.insert(args.begin(), TW_LINK_EXECUTABLE);
    auto child = nativestream::ChildProcess::Start({args, env, {}, true});
    EXPECT_TRUE(child) << child.error().Message();
    return child ? std::move(*child) : nullptr;
  }

  std::string store() const { return scratch_ + "/sessions"; }
  std::string socket() const { return scratch_ + "/cache/TarnwickLink/run/agent.sock"; }

  std::unique_ptr<nativestream::XvfbServer> xvfb_;
  std::unique_ptr<nativestream::WindowManager> wm_;
  std::string scratch_;
};

TEST_F(DesktopWindowXvfbTest, OneWindowASecondGuiAndTheClose) {
  auto owner = run({"gui", "--store", store()});
  ASSERT_TRUE(owner);
  // xdotool waits for the window itself.
  ASSERT_EQ(nativestream::Xdotool(xvfb_->display(), {"search", "--sync", "--onlyvisible", "--name",
                                                     "^Tarnwick Link$"}),
            0);
  auto window = nativestream::FindWindow(xvfb_->display(), "Tarnwick Link");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 620);
  EXPECT_EQ(window->height, 510);
  EXPECT_TRUE(std::filesystem::exists(socket()));

  // The start screen as a person reads it. Each pointer move makes the window draw a frame, so
  // a few moves leave the settled layout on screen; the shot is kept for a person to look at.
  std::filesystem::create_directories(TW_ARTEFACT_DIR);
  const std::string kept = std::string(TW_ARTEFACT_DIR) + "/desktop-window-start.png";
  const std::string scaled = scratch_ + "/start-scaled.png";
  std::string read;
  for (int attempt = 0; attempt < 5; ++attempt) {
    for (int step = 0; step < 3; ++step) {
      nativestream::Xdotool(xvfb_->display(),
                            {"mousemove", std::to_string(window->x + 300 + attempt + step),
                             std::to_string(window->y + 480)});
    }
    auto shot = nativestream::CaptureScreen(xvfb_->display());
    ASSERT_TRUE(shot) << shot.error().Message();
    ASSERT_TRUE(
        nativestream::WritePng(*shot, kept, 1, nativestream::Crop{window->x, window->y, 620, 510}));
    ASSERT_TRUE(nativestream::WritePng(*shot, scaled, 2,
                                       nativestream::Crop{window->x, window->y, 620, 510}));
    read = nativestream::Ocr(scaled);
    if (read.find("Sitzungen") != std::string::npos &&
        read.find("verbunden") != std::string::npos) {
      break;
    }
  }
  for (const char* word : {"Wormhole-Code", "Sitzungen", "Nicht", "verbunden", "Verbinden"}) {
    EXPECT_NE(read.find(word), std::string::npos) << word << " in:\n" << read;
  }

  auto raise = run({"gui"});
  ASSERT_TRUE(raise);
  EXPECT_EQ(raise->Wait(kBound), 0) << raise->Stderr();

  struct Refusal {
    std::vector<std::string> args;
    std::string line;
  } refusals[] = {
      {{"gui", "--endpoint-type", "mobile", "--computer-id", "123456789", "--store", store()},
       "tw-link: another Tarnwick Link GUI is already running\n"},
      {{"gui", "extra"}, "tw-link: native GUI received unsupported arguments\n"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.args.back());
    auto refused = run(refusal.args);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Wait(kBound), 1);
    EXPECT_TRUE(refused->Stderr().ends_with(refusal.line)) << refused->Stderr();
  }

  nativestream::RequestClose(xvfb_->display(), window->id);
  EXPECT_EQ(owner->Wait(kBound), 0) << owner->Stderr();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  const std::string events = owner->Stderr();
  EXPECT_NE(events.find("\"event\":\"gui.close_requested\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"event\":\"gui.stopped\""), std::string::npos) << events;
}

}  // namespace
}  // namespace twlink
