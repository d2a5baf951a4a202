// The real explorer window on a private X server against two file services joined by a wire:
// both panes list their folders, the window's title and texts as a person reads them, and one
// transfer driven with the pointer and keys through the X server.
#include <gtest/gtest.h>
#include <imgui.h>
#include <stdlib.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "tw_file_explorer/explorer_window.h"
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include "base/uilayer/ui_layer.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/screen_png.h"
#include "testing/nativestream/xvfb_server.h"

namespace tw_file_explorer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr auto kBound = 60s;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// One X server for the binary: GLFW connects to a single display per process.
nativestream::XvfbServer* Display() {
  static std::unique_ptr<nativestream::XvfbServer> server = [] {
    auto s = nativestream::XvfbServer::Start(1280, 800);
    if (!s) return std::unique_ptr<nativestream::XvfbServer>();
    // A key held down until the window has seen it (or xdotool's typing held up on a loaded
    // machine) stays one press.
    if (!nativestream::KeysDoNotRepeat((*s)->display())) {
      return std::unique_ptr<nativestream::XvfbServer>();
    }
    setenv("DISPLAY", (*s)->display().c_str(), 1);
    return std::move(*s);
  }();
  return server.get();
}

using nativestream::Crop;
using nativestream::Ocr;
using nativestream::WritePng;

class ExplorerWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Display(), nullptr);
    std::string pattern = (fs::temp_directory_path() / "tw-explorer-window-XXXXXX").string();
    dir = mkdtemp(pattern.data());
    home = fs::path(dir) / "home";
    fs::create_directories(home / "ziel");
    std::ofstream(home / "bericht.txt") << "vom entfernten Computer\n";
    std::ofstream(home / "ziel" / "bericht.txt") << "schon am Ziel\n";
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (!v.starts_with("HOME=")) env.emplace_back(v);
    }
    env.push_back("HOME=" + home.string());
    auto pair = nativestream::ChildProcess::Start({{TW_FILE_PAIR_BINARY}, env, {}, true});
    ASSERT_TRUE(pair) << pair.error().Message();
    service = std::move(*pair);
    ASSERT_TRUE(service->WaitForStdout(
        [](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 2; },
        std::chrono::duration_cast<std::chrono::milliseconds>(kBound)));
    std::istringstream lines(service->Stdout());
    std::getline(lines, connection);
    auto opened = ExplorerWindow::open(io, 1200, 760);
    ASSERT_TRUE(opened) << opened.error().Message();
    window = std::move(*opened);
    window->start(connection, nullptr);
  }
  void TearDown() override {
    window.reset();
    if (service) {
      service->CloseStdin();
      service->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kBound));
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }

  // Frames and turns of the UI task until `done` holds; the bound only ends a failing test.
  bool frameUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < end) {
      window->frame();
      if (io.stopped()) io.restart();
      io.run_for(5ms);
      if (done()) return true;
    }
    return false;
  }
  bool drawn(const std::string& id) { return uilayer::log().find(id) != nullptr; }
  std::optional<nativestream::WindowInfo> info() {
    return nativestream::FindWindow(Display()->display(), ExplorerWindow::kTitle);
  }
  // Moves the X pointer onto the control and clicks it there.
  void click(const std::string& id) {
    ASSERT_TRUE(frameUntil([&] { return drawn(id); })) << id;
    const uilayer::Item item = *uilayer::log().find(id);
    auto w = info();
    ASSERT_TRUE(w);
    const int x = w->x + static_cast<int>((item.min.x + item.max.x) / 2);
    const int y = w->y + static_cast<int>((item.min.y + item.max.y) / 2);
    ASSERT_EQ(nativestream::Xdotool(Display()->display(),
                                    {"mousemove", std::to_string(x), std::to_string(y)}),
              0);
    // The window sees the pointer arrive (its entry is an event of its own) before the button
    // goes down.
    const ImVec2 at(static_cast<float>(x - w->x), static_cast<float>(y - w->y));
    ASSERT_TRUE(frameUntil([&] {
      const ImVec2 seen = ImGui::GetIO().MousePos;
      return static_cast<int>(seen.x) == static_cast<int>(at.x) &&
             static_cast<int>(seen.y) == static_cast<int>(at.y);
    })) << id;
    ASSERT_EQ(nativestream::Xdotool(Display()->display(), {"click", "1"}), 0);
    // The press and the release reach ImGui, each in a frame, before anything else is sent.
    bool pressed = false;
    ASSERT_TRUE(frameUntil([&] {
      pressed = pressed || ImGui::GetIO().MouseDown[0];
      return pressed && !ImGui::GetIO().MouseDown[0];
    })) << id;
  }
  // Clicks a text field and waits until it takes the keys.
  void focus(const std::string& id) {
    click(id);
    ASSERT_TRUE(frameUntil([] { return ImGui::IsAnyItemActive(); })) << id;
  }
  void type(const std::string& text) {
    ASSERT_EQ(nativestream::Xdotool(Display()->display(), {"type", "--delay", "30", text}), 0);
    for (int i = 0; i < 3; ++i) frameUntil([] { return true; });
  }
  // Down and up, each seen by ImGui in a frame of its own (it reads a key's state once per
  // frame); `code` is the key's GLFW number, the index of its state in ImGui.
  void key(const std::string& name, int code) {
    ASSERT_EQ(nativestream::Xdotool(Display()->display(), {"keydown", name}), 0);
    ASSERT_TRUE(frameUntil([&] { return ImGui::GetIO().KeysDown[code]; })) << name;
    ASSERT_EQ(nativestream::Xdotool(Display()->display(), {"keyup", name}), 0);
    ASSERT_TRUE(frameUntil([&] { return !ImGui::GetIO().KeysDown[code]; })) << name;
  }
  bool listed() {
    return drawn("row-remote:" + (home / "bericht.txt").string()) &&
           drawn("row-local:" + (home / "bericht.txt").string());
  }

  boost::asio::io_context io;
  std::string dir;
  fs::path home;
  std::unique_ptr<nativestream::ChildProcess> service;
  std::string connection;
  std::unique_ptr<ExplorerWindow> window;
};

TEST_F(ExplorerWindowTest, BothPanesListTheirFoldersUnderTheWindowTitle) {
  ASSERT_TRUE(frameUntil([&] { return listed(); }));
  EXPECT_TRUE(uilayer::log().hasText("Verbunden · Linux ↔ Linux"));
  ASSERT_TRUE(info());
  EXPECT_EQ(
      nativestream::Xdotool(Display()->display(),
                            {"search", "--name", std::string("^") + ExplorerWindow::kTitle + "$"}),
      0);
  // The folder trees have listed the way down to the shown folder.
  ASSERT_TRUE(frameUntil([&] {
    return drawn("tree-row-remote:" + home.string()) && drawn("tree-row-local:" + home.string());
  }));
  EXPECT_EQ(uilayer::log().find("tree-row-local:" + home.string())->checked,
            std::optional<bool>(true));
  // OCR reads two strips of the window: the panes' headings and the transfer area's header,
  // shot again after another frame until the listing's pixels are on screen.
  auto w = info();
  ASSERT_TRUE(w);
  fs::create_directories(TW_ARTEFACT_DIR);
  const std::string kept = std::string(TW_ARTEFACT_DIR) + "/explorer-window.png";
  const std::string headings = dir + "/headings.ppm";
  const std::string transfers = dir + "/transfers.ppm";
  const auto hasAll = [](const std::string& text) {
    return std::ranges::all_of(
        std::initializer_list<const char*>{"Remote", "Lokal", "Übertragungen"},
        [&](const char* word) { return text.find(word) != std::string::npos; });
  };
  std::string read;
  const auto end = std::chrono::steady_clock::now() + kBound;
  do {
    frameUntil([] { return true; });
    const uilayer::Item& handle = *uilayer::log().find("transfer-resize");
    auto shot = nativestream::CaptureScreen(Display()->display());
    ASSERT_TRUE(shot) << shot.error().Message();
    ASSERT_TRUE(WritePng(*shot, kept));
    ASSERT_TRUE(WritePng(*shot, headings, 2, Crop{w->x, w->y + 40, w->width, 50}));
    ASSERT_TRUE(WritePng(*shot, transfers, 2,
                         Crop{w->x, w->y + static_cast<int>(handle.max.y), w->width / 2, 36}));
    read = Ocr(headings) + "\n" + Ocr(transfers);
  } while (!hasAll(read) && std::chrono::steady_clock::now() < end);
  for (const char* word : {"Remote", "Lokal", "Übertragungen"}) {
    EXPECT_NE(read.find(word), std::string::npos) << word << " in:\n" << read;
  }
}

TEST_F(ExplorerWindowTest, TransferDrivenByPointerAndKeysKeepsBoth) {
  ASSERT_TRUE(frameUntil([&] { return listed(); }));
  auto& local = window->screen().localModel();
  auto& remote = window->screen().remoteModel();
  // Type into the local search field.
  focus("search-local-0");
  type("ziel");
  ASSERT_TRUE(frameUntil([&] { return local.query == "ziel"; })) << local.query;
  // "Ordner öffnen": the local pane moves into the folder that already holds the file.
  click("path-local");
  ASSERT_TRUE(frameUntil([&] { return drawn("open-folder-local"); }));
  // The dialog's field has the focus once it is open.
  ASSERT_TRUE(frameUntil([] { return ImGui::IsAnyItemActive(); }));
  key("ctrl+a", GLFW_KEY_A);
  type((home / "ziel").string());
  ASSERT_TRUE(frameUntil([&] {
    return drawn("open-folder-local") &&
           uilayer::log().find("open-folder-local")->text == (home / "ziel").string();
  })) << (drawn("open-folder-local") ? uilayer::log().find("open-folder-local")->text : "");
  key("Return", GLFW_KEY_ENTER);
  ASSERT_TRUE(frameUntil([&] { return local.path == (home / "ziel").string(); })) << local.path;
  EXPECT_EQ(local.query, "") << "navigating resets the search";
  // A remote file's row, then "Nach Lokal".
  const std::string source = (home / "bericht.txt").string();
  click("row-remote:" + source);
  ASSERT_TRUE(frameUntil([&] { return remote.selected.contains(source); }));
  ASSERT_TRUE(frameUntil([&] { return uilayer::log().find("transfer-to-local")->enabled; }));
  click("transfer-to-local");
  // The conflict: "Beide behalten".
  ASSERT_TRUE(frameUntil([&] { return drawn("decision-keepBoth"); }));
  EXPECT_TRUE(uilayer::log().hasText("Datei existiert bereits"));
  EXPECT_EQ(uilayer::log().find("decision-keepBoth")->label, "Beide behalten");
  click("decision-keepBoth");
  auto arrived = [&] {
    for (const auto& e : fs::directory_iterator(home / "ziel")) {
      if (e.path().filename() != "bericht.txt" &&
          e.path().filename().string().find("bericht") == 0 &&
          ReadFile(e.path()) == "vom entfernten Computer\n") {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(frameUntil(arrived));
  EXPECT_EQ(ReadFile(home / "ziel" / "bericht.txt"), "schon am Ziel\n");
  ASSERT_TRUE(frameUntil([&] { return uilayer::log().hasText("Abgeschlossen"); }));
}

}  // namespace
}  // namespace tw_file_explorer
