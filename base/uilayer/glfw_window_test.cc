// The programs' GLFW window on a private X server: made as asked, gone without a trace when it
// cannot be, its frame filling it on the style's background or its own, a close request going to
// its handler, and each window's events reaching its own ImGui context whichever context is
// current.
#include "base/uilayer/glfw_window.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "base/uilayer/ui_layer.h"
#include "testing/nativestream/xvfb_server.h"

namespace uilayer {
namespace {

// Frames before a wait for the X server gives up, each after at most kFrameWait seconds.
constexpr int kFrames = 200;
constexpr double kFrameWait = 0.05;

// One X server for the program: GLFW connects to one display per process.
nativestream::XvfbServer* Display() {
  static std::unique_ptr<nativestream::XvfbServer> server = [] {
    auto started = nativestream::XvfbServer::Start(640, 480);
    if (!started) return std::unique_ptr<nativestream::XvfbServer>();
    setenv("DISPLAY", (*started)->display().c_str(), 1);
    // A key held until the window has seen it stays one press.
    if (!nativestream::KeysDoNotRepeat((*started)->display())) {
      return std::unique_ptr<nativestream::XvfbServer>();
    }
    if (glfwInit() != GLFW_TRUE) return std::unique_ptr<nativestream::XvfbServer>();
    return std::move(*started);
  }();
  return server.get();
}

GlfwWindow::Options Named(std::string title, int width = 240, int height = 160) {
  GlfwWindow::Options options;
  options.width = width;
  options.height = height;
  options.title = std::move(title);
  options.notMade = "the test window could not be made";
  return options;
}

base::Status LightStyle(ImGuiIO&) {
  ImGui::StyleColorsLight();
  return base::Ok();
}

// Takes the window's events until `done` holds; false when it still does not after the bound.
bool EventsUntil(const std::function<bool()>& done) {
  for (int i = 0; i < kFrames; ++i) {
    glfwWaitEventsTimeout(kFrameWait);
    if (done()) return true;
  }
  return false;
}

// Runs `read` with the window's ImGui context current and puts the one before back.
template <typename Read>
auto Within(const GlfwWindow& window, Read read) {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::SetCurrentContext(window.context());
  auto value = read(ImGui::GetIO());
  ImGui::SetCurrentContext(previous);
  return value;
}

class GlfwWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(Display(), nullptr); }
  int xdotool(const std::vector<std::string>& args) {
    return nativestream::Xdotool(Display()->display(), args);
  }
};

TEST_F(GlfwWindowTest, OpensHiddenOfItsSizeAndClassWithItsContextsCurrent) {
  GlfwWindow::Options options = Named("Fenster klein", 320, 200);
  options.hidden = true;
  options.x11Class = "eu.tarnwick.glfwtest";
  bool setUp = false;
  auto opened = GlfwWindow::Open(options, [&](ImGuiIO& io) {
    setUp = ImGui::GetCurrentContext() != nullptr && &io == &ImGui::GetIO() &&
            io.IniFilename == nullptr;
    return base::Ok();
  });
  ASSERT_TRUE(opened) << opened.error().Message();
  GlfwWindow& window = **opened;
  EXPECT_TRUE(setUp);
  EXPECT_EQ(glfwGetCurrentContext(), window.handle());
  EXPECT_EQ(ImGui::GetCurrentContext(), window.context());
  EXPECT_EQ(glfwGetWindowAttrib(window.handle(), GLFW_VISIBLE), GLFW_FALSE);
  EXPECT_EQ(glfwGetWindowAttrib(window.handle(), GLFW_OPENGL_PROFILE), GLFW_OPENGL_CORE_PROFILE);

  glfwShowWindow(window.handle());
  std::optional<nativestream::WindowInfo> shown;
  ASSERT_TRUE(EventsUntil([&] {
    shown = nativestream::FindWindow(Display()->display(), "Fenster klein");
    return shown && shown->viewable;
  }));
  EXPECT_EQ(shown->width, 320);
  EXPECT_EQ(shown->height, 200);
  EXPECT_EQ(xdotool({"search", "--classname", "^eu\\.tarnwick\\.glfwtest$"}), 0);
  EXPECT_EQ(xdotool({"search", "--class", "^eu\\.tarnwick\\.glfwtest$"}), 0);

  opened->reset();
  EXPECT_EQ(glfwGetCurrentContext(), nullptr);
  EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
}

TEST_F(GlfwWindowTest, AWindowThatCannotBeMadeLeavesTheContextsBeforeAndNoWindow) {
  auto first = GlfwWindow::Open(Named("Fenster bleibt"), nullptr);
  ASSERT_TRUE(first) << first.error().Message();
  const struct {
    const char* name;
    GlfwWindow::Options options;
    GlfwWindow::Setup setup;
    const char* error;
  } cases[] = {
      {"setup fails", Named("Fenster ohne Schrift"),
       [](ImGuiIO&) { return base::Status(base::Fail("no fonts for the test window")); },
       "no fonts for the test window"},
      {"no size", Named("Fenster ohne Größe", 0, 0), LightStyle,
       "the test window could not be made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = GlfwWindow::Open(c.options, c.setup);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().Message(), c.error);
    EXPECT_EQ(glfwGetCurrentContext(), (*first)->handle());
    EXPECT_EQ(ImGui::GetCurrentContext(), (*first)->context());
    glfwPollEvents();
    EXPECT_FALSE(nativestream::FindWindow(Display()->display(), c.options.title));
  }
}

base::Status SeeThroughStyle(ImGuiIO&) {
  ImGui::StyleColorsLight();
  ImGui::GetStyle().Colors[ImGuiCol_WindowBg].w = 0.0f;
  return base::Ok();
}

nativestream::Rgb Bytes(const ImVec4& c) {
  return {static_cast<int>(c.x * 255 + 0.5f), static_cast<int>(c.y * 255 + 0.5f),
          static_cast<int>(c.z * 255 + 0.5f)};
}

TEST_F(GlfwWindowTest, TheFrameFillsTheWindowOnItsBackground) {
  const struct {
    const char* title;
    GlfwWindow::Setup setup;
    std::optional<ImVec4> background;
    // Unset: the style's window background.
    std::optional<nativestream::Rgb> want;
  } cases[] = {
      {"Fenster gemalt", LightStyle, std::nullopt, std::nullopt},
      // Under an opaque frame another background would not show.
      {"Fenster durchsichtig", SeeThroughStyle, ImVec4(0.2f, 0.4f, 0.6f, 1.0f),
       nativestream::Rgb{51, 102, 153}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    GlfwWindow::Options options = Named(c.title, 200, 120);
    options.background = c.background;
    auto opened = GlfwWindow::Open(options, c.setup);
    ASSERT_TRUE(opened) << opened.error().Message();
    GlfwWindow& window = **opened;
    const nativestream::Rgb want =
        c.want.value_or(Bytes(ImGui::GetStyle().Colors[ImGuiCol_WindowBg]));
    log().add(Item{.id = "left over"});
    ImVec2 pos, size;
    std::optional<nativestream::WindowInfo> at;
    std::vector<nativestream::Rgb> seen;
    const bool filled = EventsUntil([&] {
      window.beginFrame("gemalt", ImGuiWindowFlags_NoScrollbar);
      EXPECT_EQ(log().find("left over"), nullptr);
      pos = ImGui::GetWindowPos();
      size = ImGui::GetWindowSize();
      window.presentFrame();
      at = nativestream::FindWindow(Display()->display(), c.title);
      if (!at || !at->viewable) return false;
      auto shot = nativestream::CaptureScreen(Display()->display());
      if (!shot) return false;
      seen.clear();
      for (auto [x, y] : {std::pair{100, 60}, std::pair{20, 100}, std::pair{180, 15}}) {
        seen.push_back(shot->At(at->x + x, at->y + y));
      }
      return std::all_of(seen.begin(), seen.end(), [&](const nativestream::Rgb& p) {
        return p.r == want.r && p.g == want.g && p.b == want.b;
      });
    });
    ASSERT_TRUE(filled) << "red " << (seen.empty() ? -1 : seen[0].r) << ", want " << want.r;
    EXPECT_EQ(pos.x, 0);
    EXPECT_EQ(pos.y, 0);
    EXPECT_EQ(size.x, 200);
    EXPECT_EQ(size.y, 120);
  }
}

TEST_F(GlfwWindowTest, ACloseRequestGoesToItsHandlerAndLeavesTheWindowOpen) {
  auto kept = GlfwWindow::Open(Named("Fenster bleibt offen"), LightStyle);
  ASSERT_TRUE(kept) << kept.error().Message();
  auto plain = GlfwWindow::Open(Named("Fenster schliesst"), LightStyle);
  ASSERT_TRUE(plain) << plain.error().Message();
  int asked = 0;
  (*kept)->setCloseHandler([&] { ++asked; });
  std::optional<nativestream::WindowInfo> keptAt, plainAt;
  ASSERT_TRUE(EventsUntil([&] {
    keptAt = nativestream::FindWindow(Display()->display(), "Fenster bleibt offen");
    plainAt = nativestream::FindWindow(Display()->display(), "Fenster schliesst");
    return keptAt && keptAt->viewable && plainAt && plainAt->viewable;
  }));

  nativestream::RequestClose(Display()->display(), keptAt->id);
  nativestream::RequestClose(Display()->display(), plainAt->id);
  EXPECT_TRUE(EventsUntil([&] { return asked == 1 && glfwWindowShouldClose((*plain)->handle()); }))
      << asked;
  EXPECT_FALSE(glfwWindowShouldClose((*kept)->handle()));
  nativestream::RequestClose(Display()->display(), keptAt->id);
  EXPECT_TRUE(EventsUntil([&] { return asked == 2; }));
  EXPECT_FALSE(glfwWindowShouldClose((*kept)->handle()));
  auto still = nativestream::FindWindow(Display()->display(), "Fenster bleibt offen");
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->viewable);
}

TEST_F(GlfwWindowTest, EachWindowTakesItsOwnEventsWhicheverContextIsCurrent) {
  auto first = GlfwWindow::Open(Named("Fenster eins"), LightStyle);
  ASSERT_TRUE(first) << first.error().Message();
  auto second = GlfwWindow::Open(Named("Fenster zwei"), LightStyle);
  ASSERT_TRUE(second) << second.error().Message();
  std::optional<nativestream::WindowInfo> target;
  ASSERT_TRUE(EventsUntil([&] {
    target = nativestream::FindWindow(Display()->display(), "Fenster zwei");
    return target && target->viewable;
  }));
  (*first)->makeCurrent();
  ASSERT_EQ(xdotool({"windowfocus", "--sync", std::to_string(target->id)}), 0);
  ASSERT_EQ(xdotool({"keydown", "a"}), 0);
  const auto keyA = [](ImGuiIO& io) { return io.KeysDown[GLFW_KEY_A]; };
  const auto typed = [](ImGuiIO& io) { return io.InputQueueCharacters.size(); };
  EXPECT_TRUE(EventsUntil([&] { return Within(**second, keyA); }));
  EXPECT_EQ(ImGui::GetCurrentContext(), (*first)->context());
  EXPECT_EQ(Within(**second, typed), 1);
  EXPECT_FALSE(Within(**first, keyA));
  EXPECT_EQ(Within(**first, typed), 0);
  ASSERT_EQ(xdotool({"keyup", "a"}), 0);
  EXPECT_TRUE(EventsUntil([&] { return !Within(**second, keyA); }));
}

}  // namespace
}  // namespace uilayer
