// The MCP dialog as a person uses it: opened from the desktop window's menu on a private X
// server with a window manager, read by tesseract, with a stand-in of Claude Code on the path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "testing/nativestream/child_process.h"
#include "testing/nativestream/screen_png.h"
#include "testing/nativestream/xvfb_server.h"

extern char** environ;

namespace twlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kOwnerBound = 30s;
constexpr char kDialogTitle[] = "Mit KI-Agenten verbinden · MCP";

std::string fileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

class McpDialogXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = nativestream::XvfbServer::Start();
    ASSERT_TRUE(xvfb) << xvfb.error().Message();
    xvfb_ = std::move(*xvfb);
    auto wm = nativestream::WindowManager::Start(xvfb_->display());
    ASSERT_TRUE(wm) << wm.error().Message();
    wm_ = std::move(*wm);
    home_ = scratch_.path() + "/home";
    fs::create_directories(home_ + "/bin");
    std::ofstream(home_ + "/bin/claude") << "#!/bin/sh\nexit 0\n";
    ASSERT_EQ(chmod((home_ + "/bin/claude").c_str(), 0755), 0);
    std::ofstream(config()) << "{\"theme\": \"dark\"}\n";
    // The summary names the program's path; a short one keeps the confirmation's buttons where
    // the test clicks them, wherever the build tree lies.
    executable_ = scratch_.path() + "/TarnwickLink";
    std::error_code linked;
    fs::create_hard_link(TW_LINK_EXECUTABLE, executable_, linked);
    if (linked) executable_ = TW_LINK_EXECUTABLE;
  }
  void TearDown() override {
    wm_.reset();
    xvfb_.reset();
  }

  std::string config() const { return home_ + "/.claude.json"; }

  // The program in the temporary home, whose search path finds only the stand-in among the
  // tools, with a private owner socket.
  std::unique_ptr<nativestream::ChildProcess> run() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      const std::string name(v.substr(0, v.find('=')));
      if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "XDG_CACHE_HOME" ||
          name == "ASAN_OPTIONS" || name == "HOME" || name == "PATH" ||
          name == "CLAUDE_CONFIG_DIR" || name == "CODEX_HOME" || name == "OPENCODE_CONFIG" ||
          name == "XDG_CONFIG_HOME") {
        continue;
      }
      env.emplace_back(v);
    }
    // Among the X libraries' threads LeakSanitizer's stop-the-world is not reliable.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    env.push_back("DISPLAY=" + xvfb_->display());
    env.push_back("HOME=" + home_);
    env.push_back("PATH=" + home_ + "/bin:/usr/bin:/bin");
    env.push_back("XDG_CACHE_HOME=" + scratch_.path() + "/cache");
    std::vector<std::string> args = {executable_, "gui", "--store", scratch_.path() + "/sessions"};
    auto child = nativestream::ChildProcess::Start({args, env, {}, true});
    EXPECT_TRUE(child) << child.error().Message();
    return child ? std::move(*child) : nullptr;
  }

  void moves(int x, int y) {
    for (int step = 0; step < 3; ++step) {
      nativestream::Xdotool(xvfb_->display(),
                            {"mousemove", std::to_string(x + step), std::to_string(y)});
    }
  }

  // A press and its release; the moves after it draw the frames that see the release.
  void click(int x, int y) {
    nativestream::Xdotool(xvfb_->display(),
                          {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
    moves(x, y + 1);
  }

  // The dialog with its title bar as tesseract reads it, kept as `artefacts/<name>.png`; the
  // pointer's moves make the window draw until `expected` is read or the tries are used up.
  std::string read(const nativestream::WindowInfo& w, const std::string& name,
                   const std::string& expected, int tries = 6) {
    fs::create_directories(TW_ARTEFACT_DIR);
    const std::string kept = std::string(TW_ARTEFACT_DIR) + "/" + name + ".png";
    const std::string scaled = scratch_.path() + "/" + name + "-scaled.png";
    const int top = std::max(0, w.y - 28);
    const nativestream::Crop crop{w.x, top, w.width, w.height + (w.y - top)};
    std::string text;
    for (int attempt = 0; attempt < tries; ++attempt) {
      for (int step = 0; step < 3; ++step) {
        nativestream::Xdotool(
            xvfb_->display(),
            {"mousemove", std::to_string(w.x + 600 + attempt + step), std::to_string(w.y + 500)});
      }
      auto shot = nativestream::CaptureScreen(xvfb_->display());
      EXPECT_TRUE(shot) << shot.error().Message();
      if (!shot) return {};
      EXPECT_TRUE(nativestream::WritePng(*shot, kept, 1, crop));
      EXPECT_TRUE(nativestream::WritePng(*shot, scaled, 2, crop));
      text = nativestream::Ocr(scaled);
      if (text.find(expected) != std::string::npos) break;
    }
    return text;
  }

  // Clicks at a place until `expected` is read: a click that came before the window had the
  // pointer is tried again. Every place clicked is inert once the click has taken effect.
  std::string clickUntil(const nativestream::WindowInfo& w, int x, int y, const std::string& name,
                         const std::string& expected) {
    std::string text;
    for (int attempt = 0; attempt < 3; ++attempt) {
      click(x, y);
      text = read(w, name, expected, 2);
      if (text.find(expected) != std::string::npos) break;
    }
    return text;
  }

  std::unique_ptr<nativestream::XvfbServer> xvfb_;
  std::unique_ptr<nativestream::WindowManager> wm_;
  nativestream::TempDir scratch_;
  std::string home_;
  std::string executable_;
};

TEST_F(McpDialogXvfbTest, OpenedFromTheMenuRegistersAfterConfirmation) {
  auto owner = run();
  ASSERT_TRUE(owner);
  ASSERT_EQ(nativestream::Xdotool(xvfb_->display(), {"search", "--sync", "--onlyvisible", "--name",
                                                     "^Tarnwick Link$"}),
            0);
  auto main = nativestream::FindWindow(xvfb_->display(), "Tarnwick Link");
  ASSERT_TRUE(main);
  // "Agenten", then its one item in the menu below it. Every pointer move draws a frame; a
  // click that reached the window before its first settled frame is tried again.
  for (int attempt = 0; attempt < 4; ++attempt) {
    moves(main->x + 300, main->y + 400);
    click(main->x + 30, main->y + 10);
    moves(main->x + 60, main->y + 30);
    click(main->x + 60, main->y + 36);
    if (nativestream::FindWindow(xvfb_->display(), kDialogTitle)) break;
  }
  ASSERT_EQ(nativestream::Xdotool(xvfb_->display(), {"search", "--sync", "--onlyvisible", "--name",
                                                     "^Mit KI-Agenten verbinden"}),
            0)
      << owner->Stderr();
  auto dialog = nativestream::FindWindow(xvfb_->display(), kDialogTitle);
  ASSERT_TRUE(dialog) << owner->Stderr();
  EXPECT_EQ(dialog->width, 680);
  EXPECT_EQ(dialog->height, 520);
  // A retried click on the menu may have raised the desktop window over the dialog.
  nativestream::Xdotool(xvfb_->display(), {"windowactivate", "--sync", std::to_string(dialog->id)});
  const std::string opened = read(*dialog, "mcp-dialog-open", "Noch nicht eingerichtet");
  // The title bar's bold capitals read as "MIT" at times.
  for (const char* words : {"KI-Agenten verbinden", "Claude Code", "Noch nicht eingerichtet",
                            "Einrichten / Aktualisieren", "Erneut prüfen"}) {
    EXPECT_NE(opened.find(words), std::string::npos) << words << " in:\n" << opened;
  }

  // The places of "Einrichten / Aktualisieren" and of the confirmation's two buttons, as the
  // shots show them.
  const int registerX = dialog->x + 93, registerY = dialog->y + 134;
  const int confirmX = dialog->x + 143, dismissX = dialog->x + 276, answerY = dialog->y + 317;
  const std::string before = fileText(config());

  const std::string asked = clickUntil(*dialog, registerX, registerY, "mcp-dialog-confirm",
                                       "Konfigurationsänderung bestätigen");
  EXPECT_NE(asked.find("Konfigurationsänderung bestätigen"), std::string::npos) << asked;
  const std::string dismissed =
      clickUntil(*dialog, dismissX, answerY, "mcp-dialog-dismissed", "Abgebrochen");
  EXPECT_NE(dismissed.find("Abgebrochen. Keine Konfigurationsänderung."), std::string::npos)
      << dismissed;
  EXPECT_EQ(fileText(config()), before);

  (void)clickUntil(*dialog, registerX, registerY, "mcp-dialog-confirm",
                   "Konfigurationsänderung bestätigen");
  const std::string saved =
      clickUntil(*dialog, confirmX, answerY, "mcp-dialog-saved", "Bereits eingerichtet");
  for (const char* words :
       {"Konfiguration gespeichert und erneut geprüft.", "Sicherung:", "Bereits eingerichtet"}) {
    EXPECT_NE(saved.find(words), std::string::npos) << words << " in:\n" << saved;
  }
  EXPECT_NE(fileText(config()).find("\"" + executable_ + "\""), std::string::npos)
      << fileText(config());

  nativestream::RequestClose(xvfb_->display(), main->id);
  EXPECT_EQ(owner->Wait(kOwnerBound), 0) << owner->Stderr();
}

}  // namespace
}  // namespace twlink
