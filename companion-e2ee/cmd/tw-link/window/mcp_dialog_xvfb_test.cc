// The MCP dialog as a person uses it: opened from the desktop window's menu on a private X
// server with a window manager, read by tesseract, with a stand-in of Claude Code on the path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "testing/nativestream/child_process.h"
#include "testing/nativestream/screen_png.h"
#include "testing/nativestream/xvfb_server.h"

extern char** environ;

namespace twlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kOwnerBound = 30s;
// How long a look for a window or a text goes on before it is taken as missing.
constexpr auto kDialogLookBound = 60s;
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

  void moveTo(int x, int y) {
    nativestream::Xdotool(xvfb_->display(), {"mousemove", std::to_string(x), std::to_string(y)});
  }

  // A press and its release, once. The window draws a frame only for an event, and reads the
  // pointer where it is when it draws: the release may be seen only with the next event, so the
  // pointer stays on the place (see `readUntil`) until the click's effect shows.
  void click(int x, int y) {
    nativestream::Xdotool(xvfb_->display(),
                          {"mousemove", std::to_string(x), std::to_string(y), "click", "1"});
  }

  // What tesseract reads in `crop` (kept as `artefacts/<name>.png`), looked at again until it
  // holds `expected` or the bound has passed. Before each look the pointer moves by a pixel at
  // (`atX`, `atY`), which makes the window draw a frame with the pointer where it rests.
  std::string readUntil(const nativestream::Crop& crop, const std::string& name,
                        const std::string& expected, int atX, int atY) {
    fs::create_directories(TW_ARTEFACT_DIR);
    const std::string kept = std::string(TW_ARTEFACT_DIR) + "/" + name + ".png";
    const std::string scaled = scratch_.path() + "/" + name + "-scaled.ppm";
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + kDialogLookBound;
    for (int look = 0; std::chrono::steady_clock::now() < deadline; ++look) {
      moveTo(atX + look % 2, atY);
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

  // The dialog with its title bar.
  static nativestream::Crop withTitle(const nativestream::WindowInfo& w) {
    const int top = std::max(0, w.y - 28);
    return {w.x, top, w.width, w.height + (w.y - top)};
  }
  // Reads the dialog with the pointer resting at (x, y) in it.
  std::string readDialog(const nativestream::WindowInfo& w, const std::string& name,
                         const std::string& expected, int x, int y) {
    return readUntil(withTitle(w), name, expected, w.x + x, w.y + y);
  }

  // The dialogs open now, once `count` of them are mapped, or what is there when the bound has
  // passed. The pointer rests on the menu item that was clicked meanwhile.
  std::vector<nativestream::WindowInfo> dialogsOnceThereAre(size_t count, int atX, int atY) {
    std::vector<nativestream::WindowInfo> dialogs;
    const auto mapped = [&] {
      dialogs = nativestream::FindWindows(xvfb_->display(), kDialogTitle);
      return std::count_if(dialogs.begin(), dialogs.end(),
                           [](const auto& d) { return d.viewable; }) >= static_cast<long>(count);
    };
    const auto deadline = std::chrono::steady_clock::now() + kDialogLookBound;
    for (int look = 0; !mapped() && std::chrono::steady_clock::now() < deadline; ++look) {
      moveTo(atX + look % 2, atY);
      // Another client's map sends this one no event.
      std::this_thread::sleep_for(50ms);
    }
    return dialogs;
  }

  // "Agenten" once its menu bar is drawn, then "KI-Agenten / MCP …" once its menu is drawn:
  // each click once, on a drawn control. Gives where the item was clicked.
  std::pair<int, int> chooseMcpFromTheMenu(const nativestream::WindowInfo& main) {
    const nativestream::Crop menu{main.x, main.y, 260, 60};
    const int menuX = main.x + 30, menuY = main.y + 10;
    EXPECT_NE(
        readUntil(menu, "mcp-menu-bar", "Agenten", main.x + 300, main.y + 400).find("Agenten"),
        std::string::npos);
    click(menuX, menuY);
    EXPECT_NE(readUntil(menu, "mcp-menu-open", "MCP", menuX, menuY).find("MCP"), std::string::npos);
    const int itemX = main.x + 60, itemY = main.y + 36;
    click(itemX, itemY);
    return {itemX, itemY};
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
  auto [itemX, itemY] = chooseMcpFromTheMenu(*main);
  std::vector<nativestream::WindowInfo> dialogs = dialogsOnceThereAre(1, itemX, itemY);
  ASSERT_EQ(dialogs.size(), 1u) << owner->Stderr();
  const nativestream::WindowInfo dialog = dialogs[0];
  ASSERT_TRUE(dialog.viewable);
  EXPECT_EQ(dialog.width, 680);
  EXPECT_EQ(dialog.height, 520);
  // The window manager may leave the focus with the desktop window; the dialog sees the
  // pointer once it has it.
  ASSERT_EQ(nativestream::Xdotool(xvfb_->display(),
                                  {"windowactivate", "--sync", std::to_string(dialog.id)}),
            0);
  const std::string opened =
      readDialog(dialog, "mcp-dialog-open", "Noch nicht eingerichtet", 600, 500);
  // The title bar's bold capitals read as "MIT" at times.
  for (const char* words : {"KI-Agenten verbinden", "Claude Code", "Noch nicht eingerichtet",
                            "Einrichten / Aktualisieren", "Erneut prüfen"}) {
    EXPECT_NE(opened.find(words), std::string::npos) << words << " in:\n" << opened;
  }

  // The places of "Einrichten / Aktualisieren" and of the confirmation's two buttons, as the
  // shots show them; each is inert once its click has taken effect, so the pointer rests there
  // while the effect is read.
  const int registerX = 93, registerY = 134;
  const int confirmX = 143, dismissX = 276, answerY = 317;
  const auto clickAndRead = [&](int x, int y, const std::string& name,
                                const std::string& expected) {
    click(dialog.x + x, dialog.y + y);
    return readDialog(dialog, name, expected, x, y);
  };
  const std::string before = fileText(config());

  const std::string asked =
      clickAndRead(registerX, registerY, "mcp-dialog-confirm", "Konfigurationsänderung bestätigen");
  ASSERT_NE(asked.find("Konfigurationsänderung bestätigen"), std::string::npos) << asked;
  const std::string dismissed =
      clickAndRead(dismissX, answerY, "mcp-dialog-dismissed", "Abgebrochen");
  EXPECT_NE(dismissed.find("Abgebrochen. Keine Konfigurationsänderung."), std::string::npos)
      << dismissed;
  EXPECT_EQ(fileText(config()), before);

  const std::string askedAgain =
      clickAndRead(registerX, registerY, "mcp-dialog-confirm", "Konfigurationsänderung bestätigen");
  ASSERT_NE(askedAgain.find("Konfigurationsänderung bestätigen"), std::string::npos) << askedAgain;
  const std::string saved =
      clickAndRead(confirmX, answerY, "mcp-dialog-saved", "Bereits eingerichtet");
  for (const char* words :
       {"Konfiguration gespeichert und erneut geprüft.", "Sicherung:", "Bereits eingerichtet"}) {
    EXPECT_NE(saved.find(words), std::string::npos) << words << " in:\n" << saved;
  }
  EXPECT_NE(fileText(config()).find("\"" + executable_ + "\""), std::string::npos)
      << fileText(config());

  // The menu item chosen again opens a second dialog beside the first.
  ASSERT_EQ(nativestream::Xdotool(xvfb_->display(),
                                  {"windowactivate", "--sync", std::to_string(main->id)}),
            0);
  std::tie(itemX, itemY) = chooseMcpFromTheMenu(*main);
  dialogs = dialogsOnceThereAre(2, itemX, itemY);
  ASSERT_EQ(dialogs.size(), 2u) << owner->Stderr();
  EXPECT_NE(dialogs[0].id, dialogs[1].id);
  for (const nativestream::WindowInfo& d : dialogs) {
    EXPECT_TRUE(d.viewable);
    EXPECT_EQ(d.width, 680);
    EXPECT_EQ(d.height, 520);
  }

  nativestream::RequestClose(xvfb_->display(), main->id);
  EXPECT_EQ(owner->Wait(kOwnerBound), 0) << owner->Stderr();
}

}  // namespace
}  // namespace twlink
