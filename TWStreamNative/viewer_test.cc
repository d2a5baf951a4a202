// The viewer as the stream receiver runs it: a child process fed on standard input, read on
// standard output, on a private X server (and, for sound, a private PulseAudio server).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "testing/nativestream/av1_clip.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/pulse_server.h"
#include "testing/nativestream/stream_builder.h"
#include "testing/nativestream/test_pattern.h"
#include "testing/nativestream/xvfb_server.h"

namespace {

using namespace std::chrono_literals;
using nativestream::ChildProcess;
using nativestream::StreamBuilder;

constexpr auto kBound = 60s;

std::unique_ptr<ChildProcess> StartViewer(const std::vector<std::string>& env,
                                          std::vector<std::string> args = {},
                                          std::vector<std::pair<int, int>> inherit = {}) {
  nativestream::ChildOptions options;
  options.argv = {TW_VIEWER_PATH};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env = nativestream::EnvironmentWith(
      env, {"TW_WINDOW_OWNED", "TW_WINDOW_VISIBLE", "TW_LAB_WINDOW_TITLE", "TW_SYSTEM_AUDIO_FD",
            "TW_CURSOR_POSITION_FD", "TW_VIEW_ONLY", "TW_KEYBOARD_DISABLED"});
  options.inherit = std::move(inherit);
  auto child = ChildProcess::Start(options);
  EXPECT_TRUE(child) << child.error().Message();
  return child ? std::move(*child) : nullptr;
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) break;
    auto parsed = nlohmann::json::parse(text.substr(start, end - start), nullptr, false);
    if (!parsed.is_discarded()) lines.push_back(parsed);
    start = end + 1;
  }
  return lines;
}

bool HasLineOfType(const std::string& text, const std::string& type) {
  for (const auto& line : JsonLines(text)) {
    if (line.is_object() && line.value("type", "") == type) return true;
  }
  return false;
}

class ViewerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = nativestream::XvfbServer::Start(1280, 800);
    ASSERT_TRUE(server) << server.error().Message();
    xvfb = std::move(*server);
  }

  // Display and a sound server that does not exist, so no test reaches a real one.
  std::vector<std::string> BaseEnv() {
    // The viewer under a display runs without the leak check at exit: among the threads of the
    // GL and X libraries LeakSanitizer's stop-the-world crashed now and then (signal 11 in its
    // tracer), failing a run that had passed. Its components are leak-checked in their own tests.
    return {"DISPLAY=" + xvfb->display(), "PULSE_SERVER=unix:" + dir.path() + "/no-pulse",
            "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"};
  }

  // Waits until the viewer's window is on screen and returns where it is.
  std::optional<nativestream::WindowInfo> WaitForWindow(const std::string& title, bool viewable) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto w = nativestream::FindWindow(xvfb->display(), title);
      if (w && w->viewable == viewable) return w;
      std::this_thread::sleep_for(20ms);  // the X server offers no event for another client's map
    }
    return std::nullopt;
  }

  // Waits until the four quadrants of the pattern show inside the window's picture area.
  bool WaitForQuadrants(const nativestream::WindowInfo& w, nativestream::Rgb corner, int tolerance,
                        std::string* seen) {
    auto colors = nativestream::TestQuadrants();
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto shot = nativestream::CaptureScreen(xvfb->display());
      if (shot) {
        auto at = [&](double fx, double fy) {
          return shot->At(w.x + static_cast<int>(w.width * fx),
                          w.y + static_cast<int>(w.height * fy));
        };
        nativestream::Rgb got[4] = {at(0.25, 0.3), at(0.75, 0.3), at(0.25, 0.7), at(0.75, 0.7)};
        bool all = true;
        for (int i = 0; i < 4; ++i) all = all && nativestream::Near(got[i], colors[i], tolerance);
        *seen = "";
        for (auto c : got) {
          *seen += "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," +
                   std::to_string(c.b) + ")";
        }
        auto edge = shot->At(w.x + 2, w.y + 2);
        *seen += " corner (" + std::to_string(edge.r) + "," + std::to_string(edge.g) + "," +
                 std::to_string(edge.b) + ")";
        if (all && nativestream::Near(edge, corner, 0)) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  nativestream::TempDir dir;
  std::unique_ptr<nativestream::XvfbServer> xvfb;
};

TEST(ViewerEntryProgramTest, CapabilitiesWinOverLaterFlags) {
  auto viewer = StartViewer({}, {"--test-shortcut-policy", "--lab-capabilities"});
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
  EXPECT_EQ(viewer->Stdout(),
            "{\"contract\":\"tw-native-silent-test-v1\",\"audio_output_muted\":false,"
            "\"native_audio_pipeline\":true}\n");
  EXPECT_EQ(viewer->Stderr(), "");
}

TEST(ViewerEntryProgramTest, RefusedLabCheckExitsTwo) {
  auto viewer = StartViewer({}, {"--lab-audio-engine-selfcheck"});
  ASSERT_TRUE(viewer);
  EXPECT_EQ(viewer->Wait(kBound), 2);
  EXPECT_EQ(viewer->Stderr(), "Silent selfcheck requires a development-only muted build\n");
  EXPECT_EQ(viewer->Stdout(), "");
}

TEST_F(ViewerTest, RawPicturesShowAspectFittedOnBlack) {
  // 640 × 200 in a 960 × 600 window: bars above and below.
  auto viewer = StartViewer(BaseEnv());
  ASSERT_TRUE(viewer);
  base::Bytes frame = nativestream::Nv12Quadrants(640, 200, nativestream::TestQuadrants(),
                                                  nativeplatform::ColorMatrix::kBT601);
  ASSERT_TRUE(viewer->WriteStdin(StreamBuilder().RawHeader("VNV8", 640, 200).Frame(frame).bytes()));
  auto window = WaitForWindow("Tarnwick – Native Stream", true);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 960);
  EXPECT_EQ(window->height, 600);
  // Centred on the 1280 × 800 screen without a control window.
  EXPECT_EQ(window->x, 160);
  EXPECT_EQ(window->y, 100);
  std::string seen;
  EXPECT_TRUE(WaitForQuadrants(*window, {0, 0, 0}, 6, &seen)) << seen;

  ASSERT_TRUE(viewer->WriteStdin(StreamBuilder().End().bytes()));
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
  EXPECT_EQ(JsonLines(viewer->Stdout()).front(),
            (nlohmann::json{{"type", "decoder"}, {"name", "libvpx VP8"}, {"hardware", false}}));
  EXPECT_NE(viewer->Stderr().find("native NV12 renderer ready: 640x200\n"), std::string::npos);
  EXPECT_NE(viewer->Stderr().find("system audio output unavailable: "), std::string::npos);
}

TEST_F(ViewerTest, Av1FromTheEncoderShowsAndReportsStatistics) {
  const int w = 320, h = 240;
  std::vector<base::Bytes> frames(30,
                                  nativestream::I420Quadrants(w, h, nativestream::TestQuadrants(),
                                                              nativeplatform::ColorMatrix::kBT601));
  auto clip = nativestream::EncodeAv1(frames, w, h, dir.path());
  ASSERT_TRUE(clip) << clip.error().Message();

  auto viewer = StartViewer(BaseEnv());
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->WriteStdin(StreamBuilder().Av1Header(w, h, clip->av1c).bytes()));
  auto window = WaitForWindow("Tarnwick – Native Stream", true);
  ASSERT_TRUE(window);

  // The clip starts with a key frame, so it can be sent again and again; the statistics windows
  // are ten seconds of the viewer's clock, so the stream runs until both lines have come.
  bool reported = false;
  auto deadline = std::chrono::steady_clock::now() + kBound;
  bool shown = false;
  std::string seen;
  while (!reported && std::chrono::steady_clock::now() < deadline) {
    for (const auto& unit : clip->temporalUnits) {
      ASSERT_TRUE(viewer->WriteStdin(StreamBuilder().Frame(unit).bytes()));
      // At the sender's pace: one unit each 1/30 s.
      std::this_thread::sleep_for(33ms);
    }
    if (!shown) shown = WaitForQuadrants(*window, {0, 0, 0}, 16, &seen);
    std::string out = viewer->Stdout();
    reported = HasLineOfType(out, "native-enqueue") && HasLineOfType(out, "decode-times") &&
               out.find("native decoded 300 frames, ") != std::string::npos;
  }
  EXPECT_TRUE(shown) << seen;
  ASSERT_TRUE(reported) << viewer->Stdout();
  ASSERT_TRUE(viewer->WriteStdin(StreamBuilder().End().bytes()));
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();

  auto lines = JsonLines(viewer->Stdout());
  EXPECT_EQ(lines.front(),
            (nlohmann::json{{"type", "decoder"}, {"name", "dav1d AV1"}, {"hardware", false}}));
  for (const auto& line : lines) {
    if (line["type"] == "native-enqueue") {
      // A rate of the viewer's clock: how high it is depends on how fast this machine decodes.
      EXPECT_GT(line["fps"].get<double>(), 0);
      EXPECT_GE(line["droppedTotal"].get<int>(), line["droppedWindow"].get<int>());
    }
    if (line["type"] == "decode-times") {
      EXPECT_GT(line["durationMs"].size(), 30u);
      for (double d : line["durationMs"]) EXPECT_LT(d, 5000);
    }
  }
  EXPECT_NE(viewer->Stdout().find("native decoded 300 frames, "), std::string::npos);
  EXPECT_NE(viewer->Stderr().find("native AV1 enqueue: "), std::string::npos);
}

TEST_F(ViewerTest, StreamFailuresGiveTheirTextsAndEndNormally) {
  struct Case {
    const char* name;
    base::Bytes stream;
    std::string stderrHas;
  } cases[] = {
      {"empty", {}, "native stream header missing\n"},
      {"wrong tag", StreamBuilder().RawHeader("VNV7", 4, 4).bytes(),
       "native stream header missing\n"},
      {"too wide", StreamBuilder().RawHeader("VNV8", 8193, 4).bytes(),
       "invalid native stream configuration\n"},
      {"short av1C", StreamBuilder().Header("VAV1", 4, 4, 3).Raw(base::Bytes(3)).bytes(),
       "invalid native stream configuration\n"},
      {"oversized control", StreamBuilder().RawHeader("VNV8", 4, 4).U32(0).U32(1048577).bytes(),
       ""},
      {"ends inside a frame",
       StreamBuilder().RawHeader("VNV8", 4, 4).U32(24).Raw(base::Bytes(10)).bytes(),
       "native NV12 renderer ready: 4x4\n"},
      {"wrong frame length",
       StreamBuilder().RawHeader("VNV9", 4, 4).Frame(base::Bytes(23)).End().bytes(),
       "native decode frame 0: invalid NV12 frame length\n"},
  };
  for (const auto& c : cases) {
    auto viewer = StartViewer(BaseEnv());
    ASSERT_TRUE(viewer);
    viewer->WriteStdin(c.stream);
    viewer->CloseStdin();
    EXPECT_EQ(viewer->Wait(kBound), 0) << c.name;
    EXPECT_NE(viewer->Stderr().find(c.stderrHas), std::string::npos)
        << c.name << ": " << viewer->Stderr();
    for (const char* absent : {"native decode frame", "header missing", "invalid native"}) {
      if (c.stderrHas.find(absent) == std::string::npos) {
        EXPECT_EQ(viewer->Stderr().find(absent), std::string::npos) << c.name;
      }
    }
  }
}

TEST_F(ViewerTest, PlacedBesideTheStreamControlWindow) {
  auto control = nativestream::ForeignWindow::Open(xvfb->display(), "Tarnwick · Streamsteuerung",
                                                   "TW Stream Control", 20, 40, 300, 500);
  ASSERT_TRUE(control) << control.error().Message();
  ASSERT_TRUE(WaitForWindow("Tarnwick · Streamsteuerung", true));
  auto env = BaseEnv();
  env.push_back("TW_LAB_WINDOW_TITLE=Lab viewer");
  auto viewer = StartViewer(env);
  ASSERT_TRUE(viewer);
  auto window = WaitForWindow("Lab viewer", true);
  ASSERT_TRUE(window);
  // Right of a control window counted as 620 wide; no room for 960, none on the left: shrunk to
  // end 16 before the screen's edge, with the height at 0.625 of the width.
  EXPECT_EQ(window->x, 20 + 620 + 16);
  EXPECT_EQ(window->width, 1280 - 656 - 16);
  EXPECT_EQ(window->height, static_cast<int>((1280 - 656 - 16) * 0.625));
  EXPECT_EQ(window->y, 40);
  viewer->CloseStdin();
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
}

TEST_F(ViewerTest, OwnedWindowStartsHiddenUntilTheStreamShowsIt) {
  auto env = BaseEnv();
  env.insert(env.end(), {"TW_WINDOW_OWNED=1", "TW_WINDOW_VISIBLE=0", "TW_LAB_WINDOW_TITLE=Owned"});
  auto viewer = StartViewer(env);
  ASSERT_TRUE(viewer);
  ASSERT_TRUE(viewer->WriteStdin(StreamBuilder().RawHeader("VNV8", 4, 4).bytes()));
  ASSERT_TRUE(viewer->WaitForStdout(
      [](const std::string& t) { return HasLineOfType(t, "decoder"); }, kBound));
  auto hidden = nativestream::FindWindow(xvfb->display(), "Owned");
  ASSERT_TRUE(hidden);
  EXPECT_FALSE(hidden->viewable);
  ASSERT_TRUE(viewer->WriteStdin(
      StreamBuilder().Control(R"({"type":"window-visible","visible":true})").bytes()));
  EXPECT_TRUE(WaitForWindow("Owned", true));
  ASSERT_TRUE(viewer->WriteStdin(
      StreamBuilder().Control(R"({"type":"window-visible","visible":false})").bytes()));
  EXPECT_TRUE(WaitForWindow("Owned", false));
  viewer->CloseStdin();
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
}

TEST_F(ViewerTest, SystemAudioReachesTheSoundServer) {
  auto pulse = nativestream::PulseServer::Start();
  ASSERT_TRUE(pulse) << pulse.error().Message();
  int audio[2];
  ASSERT_EQ(pipe2(audio, O_CLOEXEC), 0);
  auto env = BaseEnv();
  env[1] = "PULSE_SERVER=" + (*pulse)->address();
  env.push_back("TW_SYSTEM_AUDIO_FD=5");
  auto viewer = StartViewer(env, {}, {{audio[0], 5}});
  close(audio[0]);
  ASSERT_TRUE(viewer);
  // Start-up has started the audio reader once the window is on screen.
  ASSERT_TRUE(WaitForWindow("Tarnwick – Native Stream", true));

  // Four seconds of a constant level on both channels, fed at its own pace from a thread.
  std::thread feeder([fd = audio[1]] {
    base::Bytes chunk(3840);
    for (size_t i = 0; i < chunk.size(); i += 4) {
      chunk[i] = 0x00, chunk[i + 1] = 0x20;      // left 8192
      chunk[i + 2] = 0x00, chunk[i + 3] = 0xC0;  // right -16384
    }
    for (int i = 0; i < 200; ++i) {
      if (write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) break;
      std::this_thread::sleep_for(20ms);
    }
    close(fd);
  });
  auto recorded = (*pulse)->RecordSink(48000 * 4 * 2, 20s);
  feeder.join();
  ASSERT_TRUE(recorded) << recorded.error().Message();
  int matching = nativestream::FramesAtLevels(*recorded, 8192, -16384);
  EXPECT_GT(matching, 24000) << "frames at the fed levels";
  viewer->CloseStdin();
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
  EXPECT_EQ(viewer->Stderr().find("system audio output unavailable"), std::string::npos)
      << viewer->Stderr();
}

// ---- Input, focus and windows, driven from outside with xdotool ----

// A viewer over a 1920 × 1080 NV12 test pattern: 960 × 540 in the 960 × 600 surface, between
// bars 30 points high.
class InputTest : public ViewerTest {
 protected:
  void StartPattern(std::vector<std::string> extraEnv = {}, const std::string& title = "Input") {
    auto env = BaseEnv();
    env.push_back("TW_LAB_WINDOW_TITLE=" + title);
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    viewer = StartViewer(env);
    ASSERT_TRUE(viewer);
    base::Bytes frame = nativestream::Nv12Quadrants(1920, 1080, nativestream::TestQuadrants(),
                                                    nativeplatform::ColorMatrix::kBT709);
    ASSERT_TRUE(
        viewer->WriteStdin(StreamBuilder().RawHeader("VNV8", 1920, 1080).Frame(frame).bytes()));
    auto w = WaitForWindow(title, true);
    ASSERT_TRUE(w);
    window = *w;
    ASSERT_TRUE(viewer->WaitForStderr(
        [](const std::string& t) {
          return t.find("native NV12 renderer ready: 1920x1080") != std::string::npos;
        },
        kBound));
  }

  // Runs xdotool and requires it to succeed.
  void X(std::vector<std::string> args) {
    ASSERT_EQ(nativestream::Xdotool(xvfb->display(), args), 0);
  }
  // The pointer to a point of the surface given from its top left.
  void MoveTo(int x, int y) {
    X({"mousemove", std::to_string(window.x + x), std::to_string(window.y + y)});
  }

  // Waits until some line after the first `from` satisfies the condition.
  bool WaitForLine(size_t from, const std::function<bool(const nlohmann::json&)>& match) {
    return viewer->WaitForStdout(
        [&](const std::string& text) {
          auto lines = JsonLines(text);
          for (size_t i = from; i < lines.size(); ++i) {
            if (match(lines[i])) return true;
          }
          return false;
        },
        kBound);
  }
  bool WaitForText(const std::string& text) {
    return viewer->WaitForStderr(
        [&](const std::string& t) { return t.find(text) != std::string::npos; }, kBound);
  }
  size_t LineCount() { return JsonLines(viewer->Stdout()).size(); }
  // Lines of one type after the first `from`, without key repeats.
  std::vector<nlohmann::json> LinesOf(const std::string& type, size_t from = 0) {
    std::vector<nlohmann::json> out;
    auto lines = JsonLines(viewer->Stdout());
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].value("type", "") == type && !lines[i].value("repeat", false)) {
        out.push_back(lines[i]);
      }
    }
    return out;
  }
  static bool IsFocus(const nlohmann::json& l, bool focused) {
    return l.value("type", "") == "window-focus" && l.value("focused", !focused) == focused;
  }
  // Gives the viewer the keyboard focus and waits for its line.
  void FocusViewer() {
    size_t from = LineCount();
    X({"windowfocus", "--sync", std::to_string(window.id)});
    ASSERT_TRUE(WaitForLine(from, [](const nlohmann::json& l) { return IsFocus(l, true); }));
  }

  std::unique_ptr<ChildProcess> viewer;
  nativestream::WindowInfo window;
};

nlohmann::json KeyLine(const char* action, int code, const char* text = "") {
  return {{"type", "key"}, {"action", action}, {"code", code}, {"text", text}, {"repeat", false}};
}

TEST_F(InputTest, PointerLinesCarryPictureFractionsAndThePointersPlace) {
  StartPattern();
  // The pointer starts where the surface's last position is, at the picture's centre: one
  // point to the right is two picture pixels.
  MoveTo(480, 300);
  MoveTo(481, 300);
  ASSERT_TRUE(WaitForLine(0, [](const nlohmann::json& l) { return l["type"] == "pointer"; }));
  auto first = LinesOf("pointer").front();
  EXPECT_EQ(first["action"], "move");
  EXPECT_DOUBLE_EQ(first["x"].get<double>(), 481.0 / 960);
  EXPECT_DOUBLE_EQ(first["y"].get<double>(), 0.5);
  EXPECT_EQ(first["pixelX"], window.x + 481);
  EXPECT_EQ(first["pixelY"], window.y + 300);

  // A press in the bar above the picture writes nothing; its release there is clamped to y 0.
  MoveTo(240, 10);
  size_t from = LineCount();
  X({"mousedown", "1"});
  X({"mouseup", "1"});
  ASSERT_TRUE(WaitForLine(from, [](const nlohmann::json& l) { return l["action"] == "up"; }));
  auto pointer = LinesOf("pointer", from);
  ASSERT_EQ(pointer.size(), 1u);
  EXPECT_EQ(pointer[0]["button"], "left");
  EXPECT_DOUBLE_EQ(pointer[0]["x"].get<double>(), 0.25);
  EXPECT_EQ(pointer[0]["y"], 0);

  // Wheel steps over the picture.
  MoveTo(720, 165);
  from = LineCount();
  X({"click", "4"});
  X({"click", "5"});
  ASSERT_TRUE(WaitForLine(from, [](const nlohmann::json& l) {
    return l["action"] == "scroll" && l["wheelY"] == -120;
  }));
  std::vector<double> wheel;
  for (const auto& l : LinesOf("pointer", from)) {
    if (l["action"] == "scroll") {
      wheel.push_back(l["wheelY"].get<double>());
      EXPECT_EQ(l["wheelX"], 0);
      EXPECT_DOUBLE_EQ(l["x"].get<double>(), 0.75);
      EXPECT_DOUBLE_EQ(l["y"].get<double>(), 0.25);
    }
  }
  EXPECT_EQ(wheel, (std::vector<double>{120, -120}));
  viewer->CloseStdin();
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
}

TEST_F(InputTest, KeySequencesGoOutWithTheReceiversCodes) {
  StartPattern();
  FocusViewer();
  size_t from = LineCount();
  X({"key", "a"});
  X({"keydown", "super", "keydown", "c", "keyup", "c", "keyup", "super"});
  // The two Shift keys by their key codes (50 left, 62 right): xdotool adds a left Shift to a
  // keysym it thinks shifted, Shift_R among them.
  X({"keydown", "50", "keydown", "62", "keyup", "62", "keyup", "50"});
  X({"keydown", "62", "keydown", "50", "keyup", "50", "keyup", "62"});
  X({"key", "Caps_Lock"});
  X({"key", "Caps_Lock"});
  X({"key", "Return", "Tab", "space", "Escape", "Up"});
  std::vector<nlohmann::json> expected = {
      KeyLine("down", 0, "a"),
      KeyLine("up", 0),
      KeyLine("down", 55),
      KeyLine("down", 8, "c"),
      KeyLine("up", 8),
      KeyLine("up", 55),
      KeyLine("down", 56),
      KeyLine("down", 60),
      KeyLine("up", 60),
      KeyLine("up", 56),
      KeyLine("down", 60),
      KeyLine("down", 56),
      KeyLine("up", 56),
      KeyLine("up", 60),
      KeyLine("down", 57),
      KeyLine("up", 57),
      KeyLine("down", 57),
      KeyLine("up", 57),
      // The window system gives no text for control characters.
      KeyLine("down", 36),
      KeyLine("up", 36),
      KeyLine("down", 48),
      KeyLine("up", 48),
      KeyLine("down", 49, " "),
      KeyLine("up", 49),
      KeyLine("down", 53),
      KeyLine("up", 53),
      KeyLine("down", 126),
      KeyLine("up", 126),
  };
  ASSERT_TRUE(WaitForLine(from, [](const nlohmann::json& l) {
    return l["type"] == "key" && l["code"] == 126 && l["action"] == "up";
  }));
  EXPECT_EQ(LinesOf("key", from), expected);
  viewer->CloseStdin();
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
}

TEST_F(InputTest, FocusLossReleasesHeldKeysAndButtons) {
  auto other = nativestream::ForeignWindow::Open(xvfb->display(), "Other", "Other", 0, 0, 100, 80);
  ASSERT_TRUE(other) << other.error().Message();
  StartPattern();
  FocusViewer();
  MoveTo(240, 165);
  size_t from = LineCount();
  // One at a time, so that both presses are out before the focus goes.
  X({"keydown", "a"});
  ASSERT_TRUE(WaitForLine(
      from, [](const nlohmann::json& l) { return l["type"] == "key" && l["action"] == "down"; }));
  X({"mousedown", "1"});
  ASSERT_TRUE(WaitForLine(
      from, [](const nlohmann::json& l) { return l["action"] == "down" && l.contains("button"); }));
  from = LineCount();
  X({"windowfocus", "--sync", std::to_string((*other)->id())});
  ASSERT_TRUE(WaitForLine(from, [](const nlohmann::json& l) { return IsFocus(l, false); }));
  X({"keyup", "a"});
  X({"mouseup", "1"});
  // Both releases went out with the focus loss, before it was reported. Which of the two comes
  // first depends on whether the window system's own release of what it saw held reaches the
  // viewer before or after its focus change, so either order passes.
  X({"mousemove", "0", "0"});
  auto lines = JsonLines(viewer->Stdout());
  std::vector<nlohmann::json> after;
  for (size_t i = from; i < lines.size(); ++i) {
    if (!lines[i].value("repeat", false)) after.push_back(lines[i]);
  }
  const std::string seen = nlohmann::json(after).dump();
  ASSERT_GE(after.size(), 4u) << seen;
  const bool pointerFirst = after[0]["type"] == "pointer";
  const nlohmann::json& pointer = after[pointerFirst ? 0 : 1];
  EXPECT_EQ(pointer["type"], "pointer") << seen;
  EXPECT_EQ(pointer["action"], "up") << seen;
  EXPECT_EQ(pointer["button"], "left") << seen;
  EXPECT_EQ(pointer.value("x", -1.0), 0.25) << seen;
  EXPECT_EQ(after[pointerFirst ? 1 : 0], KeyLine("up", 0)) << seen;
  EXPECT_TRUE(IsFocus(after[2], false)) << seen;
  EXPECT_TRUE(IsFocus(after[3], false)) << seen;
  viewer->CloseStdin();
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
  // The later real key release writes nothing.
  auto keys = LinesOf("key", from);
  EXPECT_EQ(keys, (std::vector<nlohmann::json>{KeyLine("up", 0)}));
}

TEST_F(InputTest, ViewOnlyAndKeyboardDisabledSilenceTheirLines) {
  struct Case {
    const char* env;
    bool pointer;
  } cases[] = {{"TW_VIEW_ONLY=1", false}, {"TW_KEYBOARD_DISABLED=1", true}};
  for (const auto& c : cases) {
    auto other =
        nativestream::ForeignWindow::Open(xvfb->display(), "Other", "Other", 0, 0, 100, 80);
    ASSERT_TRUE(other);
    StartPattern({c.env}, c.env);
    FocusViewer();
    MoveTo(480, 300);
    MoveTo(600, 200);
    X({"click", "1"});
    X({"key", "a", "ctrl+q"});
    size_t from = LineCount();
    X({"windowfocus", "--sync", std::to_string((*other)->id())});
    ASSERT_TRUE(WaitForLine(from, [](const nlohmann::json& l) { return IsFocus(l, false); }));
    EXPECT_TRUE(LinesOf("key").empty()) << c.env;
    EXPECT_EQ(!LinesOf("pointer").empty(), c.pointer) << c.env;
    viewer->CloseStdin();
    EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
  }
}

TEST_F(InputTest, CaptureTakesShortcutsFromOtherClientsWhileFocused) {
  auto other = nativestream::ForeignWindow::Open(xvfb->display(), "Other", "Other", 0, 0, 100, 80);
  ASSERT_TRUE(other);
  auto grab = nativestream::PassiveKeyGrab::Start(xvfb->display(), "q", /*ControlMask*/ 1 << 2);
  ASSERT_TRUE(grab) << grab.error().Message();
  StartPattern();
  FocusViewer();
  ASSERT_TRUE(WaitForText(
      "Remote system shortcut capture ready; interception limited to focused render surface\n"));
  size_t from = LineCount();
  X({"keydown", "ctrl", "keydown", "q", "keyup", "q", "keyup", "ctrl"});
  ASSERT_TRUE(WaitForLine(from, [](const nlohmann::json& l) {
    return l["type"] == "key" && l["code"] == 59 && l["action"] == "up";
  }));
  EXPECT_EQ(LinesOf("key", from),
            (std::vector<nlohmann::json>{KeyLine("down", 59), KeyLine("down", 12),
                                         KeyLine("up", 12), KeyLine("up", 59)}));
  EXPECT_EQ((*grab)->Presses(), 0);

  // After the focus loss the grab is gone: the other client's shortcut works again.
  from = LineCount();
  X({"windowfocus", "--sync", std::to_string((*other)->id())});
  ASSERT_TRUE(WaitForLine(from, [](const nlohmann::json& l) { return IsFocus(l, false); }));
  X({"key", "ctrl+q"});
  auto deadline = std::chrono::steady_clock::now() + kBound;
  while ((*grab)->Presses() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);  // the grab's client is told through its own queue
  }
  EXPECT_EQ((*grab)->Presses(), 1);
  EXPECT_TRUE(LinesOf("key", from).empty());
  viewer->CloseStdin();
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
  EXPECT_EQ(viewer->Stderr().find("Accessibility"), std::string::npos);
}

TEST_F(InputTest, OwnedWindowHidesOnCloseAndComesBackWithTheSameSurface) {
  StartPattern({"TW_WINDOW_OWNED=1"}, "Owned input");
  nativestream::RequestClose(xvfb->display(), window.id);
  ASSERT_TRUE(WaitForWindow("Owned input", false));
  // The stream goes on into the hidden window.
  base::Bytes frame = nativestream::Nv12Quadrants(1920, 1080, nativestream::TestQuadrants(),
                                                  nativeplatform::ColorMatrix::kBT709);
  ASSERT_TRUE(viewer->WriteStdin(StreamBuilder().Frame(frame).bytes()));
  size_t from = LineCount();
  ASSERT_TRUE(viewer->WriteStdin(
      StreamBuilder().Control(R"({"type":"window-visible","visible":true})").bytes()));
  auto shown = WaitForWindow("Owned input", true);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->id, window.id);
  // Shown means key and in front.
  EXPECT_TRUE(WaitForLine(from, [](const nlohmann::json& l) { return IsFocus(l, true); }));
  std::string seen;
  EXPECT_TRUE(WaitForQuadrants(*shown, {0, 0, 0}, 6, &seen)) << seen;
  viewer->CloseStdin();
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
}

TEST_F(InputTest, ClosingAnOrdinaryWindowEndsTheViewer) {
  StartPattern({}, "Ordinary");
  nativestream::RequestClose(xvfb->display(), window.id);
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
}

TEST_F(InputTest, MaximiseEntersRemoteFullScreenAndTheToolbarLeavesIt) {
  auto wm = nativestream::WindowManager::Start(xvfb->display());
  ASSERT_TRUE(wm) << wm.error().Message();
  StartPattern({}, "Full screen");
  auto before = WaitForWindow("Full screen", true);
  ASSERT_TRUE(before);
  nativestream::RequestMaximize(xvfb->display(), window.id);
  ASSERT_TRUE(WaitForText("Remote fullscreen entered; local toolbar available at upper edge\n"));
  // The window covers the 1280 × 800 screen without a frame.
  auto deadline = std::chrono::steady_clock::now() + kBound;
  std::optional<nativestream::WindowInfo> full;
  while (std::chrono::steady_clock::now() < deadline) {
    full = nativestream::FindWindow(xvfb->display(), "Full screen");
    if (full && full->x == 0 && full->y == 0 && full->width == 1280 && full->height == 800 &&
        full->frameWidth == 1280 && full->frameHeight == 800) {
      break;
    }
    std::this_thread::sleep_for(20ms);  // no event reaches an outside client for another's move
  }
  ASSERT_TRUE(full);
  EXPECT_EQ(full->width, 1280);
  EXPECT_EQ(full->height, 800);
  EXPECT_EQ(full->frameX, 0);
  EXPECT_EQ(full->frameY, 0);

  // Resting at the top edge shows the toolbar: 350 wide, centred, 8 below the top, 44 high.
  X({"mousemove", "640", "0"});
  ASSERT_TRUE(WaitForText("Local fullscreen toolbar shown\n"));
  // A click on the panel between its buttons reaches nothing.
  size_t from = LineCount();
  X({"mousemove", "673", "30", "click", "1"});
  // The exit button ("Vollbild verlassen") brings the window back as it was.
  X({"mousemove", "572", "30", "click", "1"});
  ASSERT_TRUE(WaitForText("Remote fullscreen exited; ordinary window restored\n"));
  EXPECT_TRUE(LinesOf("pointer", from).empty());
  std::optional<nativestream::WindowInfo> after;
  deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    after = nativestream::FindWindow(xvfb->display(), "Full screen");
    if (after && after->x == before->x && after->y == before->y &&
        after->frameWidth == before->frameWidth && after->frameHeight == before->frameHeight) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(after);
  EXPECT_EQ(std::tuple(after->x, after->y, after->width, after->height),
            std::tuple(before->x, before->y, before->width, before->height));
  EXPECT_EQ(std::tuple(after->frameX, after->frameY, after->frameWidth, after->frameHeight),
            std::tuple(before->frameX, before->frameY, before->frameWidth, before->frameHeight));
  viewer->CloseStdin();
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
}

// ---- The remote pointer's positions, from a side channel ----

TEST_F(InputTest, AVisiblePositionMovesTheRestingPointerAndItsEchoIsNotSent) {
  int positions[2];
  ASSERT_EQ(pipe2(positions, O_CLOEXEC), 0);
  auto env = BaseEnv();
  env.push_back("TW_LAB_WINDOW_TITLE=Cursor");
  env.push_back("TW_CURSOR_POSITION_FD=5");
  viewer = StartViewer(env, {}, {{positions[0], 5}});
  close(positions[0]);
  ASSERT_TRUE(viewer);
  base::Bytes frame = nativestream::Nv12Quadrants(1920, 1080, nativestream::TestQuadrants(),
                                                  nativeplatform::ColorMatrix::kBT709);
  ASSERT_TRUE(
      viewer->WriteStdin(StreamBuilder().RawHeader("VNV8", 1920, 1080).Frame(frame).bytes()));
  auto w = WaitForWindow("Cursor", true);
  ASSERT_TRUE(w);
  window = *w;
  ASSERT_TRUE(WaitForText("native NV12 renderer ready: 1920x1080"));
  // The pointer rests over the picture, and the viewer has seen it there.
  MoveTo(300, 200);
  ASSERT_TRUE(WaitForLine(0, [](const nlohmann::json& l) { return l["type"] == "pointer"; }));

  size_t from = LineCount();
  std::string line =
      R"({"type":"cursor-position","seq":1,"sentNs":77,"x":0,"y":0,"visible":true})"
      "\n";
  ASSERT_EQ(write(positions[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ASSERT_TRUE(WaitForLine(from, [](const nlohmann::json& l) { return l["type"] == "cursor-applied"; }));
  auto targets = LinesOf("cursor-target", from);
  ASSERT_EQ(targets.size(), 1u);
  // 0.0001 inside the picture's top left corner, which is 30 points below the surface's top.
  EXPECT_EQ(targets[0]["pixelX"], window.x);
  EXPECT_EQ(targets[0]["pixelY"], window.y + 30);
  auto applied = LinesOf("cursor-applied", from);
  EXPECT_EQ(applied[0]["seq"], 1);
  EXPECT_EQ(applied[0]["sentNs"], 77);
  // The server reports the warp as a motion before the next one: the first pointer line after
  // it is the operator's own move.
  MoveTo(480, 300);
  ASSERT_TRUE(WaitForLine(from, [](const nlohmann::json& l) { return l["type"] == "pointer"; }));
  auto pointer = LinesOf("pointer", from);
  EXPECT_DOUBLE_EQ(pointer[0]["x"].get<double>(), 0.5) << pointer[0].dump();
  close(positions[1]);
  viewer->CloseStdin();
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
}

TEST_F(InputTest, TheDrawnCursorSitsOnTheRemotePositionCutOffAtThePicture) {
  int positions[2];
  ASSERT_EQ(pipe2(positions, O_CLOEXEC), 0);
  auto env = BaseEnv();
  env.push_back("TW_LAB_WINDOW_TITLE=Drawn");
  env.push_back("TW_CURSOR_POSITION_FD=5");
  viewer = StartViewer(env, {}, {{positions[0], 5}});
  close(positions[0]);
  ASSERT_TRUE(viewer);
  // A 16 × 16 opaque magenta cursor with its hot spot at the top left: 8 × 8 points over a
  // picture at half a point per pixel.
  const std::string shape =
      R"({"type":"cursor-shape","visible":true,"hotX":0,"hotY":0,"pixelExact":true,"png":")"
      "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAGklEQVR42mP4z/D/PyWYYdSAUQNGDRguBgAAx4/"
      R"(9H5ua3FcAAAAASUVORK5CYII="})";
  base::Bytes frame = nativestream::Nv12Quadrants(1920, 1080, nativestream::TestQuadrants(),
                                                  nativeplatform::ColorMatrix::kBT709);
  ASSERT_TRUE(viewer->WriteStdin(StreamBuilder()
                                     .RawHeader("VNV8", 1920, 1080)
                                     .Control(R"({"type":"cursor-mode","embedded":false})")
                                     .Control(shape)
                                     .Frame(frame)
                                     .bytes()));
  auto w = WaitForWindow("Drawn", true);
  ASSERT_TRUE(w);
  window = *w;
  ASSERT_TRUE(WaitForText("native NV12 renderer ready: 1920x1080"));
  // The pointer away from the window, so the drawn cursor is the only one.
  X({"mousemove", std::to_string(window.x + window.width + 20), std::to_string(window.y + 10)});

  auto send = [&](uint64_t seq, double x, double y) {
    std::string line = nlohmann::json{{"type", "cursor-position"}, {"seq", seq}, {"sentNs", 5},
                                      {"x", x}, {"y", y}, {"visible", true}}
                           .dump() +
                       "\n";
    ASSERT_EQ(write(positions[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  // Waits until the screen shows the colour at a point of the window from its top left.
  auto waitFor = [&](int x, int y, auto match) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto shot = nativestream::CaptureScreen(xvfb->display());
      if (shot && match(shot->At(window.x + x, window.y + y))) return true;
      std::this_thread::sleep_for(50ms);  // the X server offers no event for a redraw
    }
    return false;
  };
  auto magenta = [](nativestream::Rgb c) { return c.r > 200 && c.g < 60 && c.b > 200; };
  // The picture's centre is (480, 300): the cursor hangs right and below of it.
  send(1, 0.5, 0.5);
  ASSERT_TRUE(waitFor(484, 304, magenta));
  auto shot = nativestream::CaptureScreen(xvfb->display());
  ASSERT_TRUE(shot);
  EXPECT_FALSE(magenta(shot->At(window.x + 478, window.y + 304))) << "left of the hot spot";
  EXPECT_FALSE(magenta(shot->At(window.x + 484, window.y + 298))) << "above the hot spot";
  // Just above the picture's bottom edge (y 570 from the top), at 567.3: the cursor shows down
  // to the edge, and what would hang into the bar below it is cut off.
  send(2, 0.25, 0.995);
  ASSERT_TRUE(waitFor(244, 568, magenta));
  shot = nativestream::CaptureScreen(xvfb->display());
  ASSERT_TRUE(shot);
  EXPECT_FALSE(magenta(shot->At(window.x + 244, window.y + 573))) << "in the bar";
  close(positions[1]);
  viewer->CloseStdin();
  EXPECT_EQ(viewer->Wait(kBound), 0) << viewer->Stderr();
}

// ---- Self-checks as the program runs them ----

TEST_F(ViewerTest, SelfChecksPrintTheirLines) {
  struct Case {
    const char* flag;
    std::vector<std::string> env;
    int status;
    const char* out;
  } cases[] = {
      {"--test-fullscreen-window", BaseEnv(), 0,
       "Fullscreen window: full screen frame/content, key capability, local toolbar and window "
       "restore passed (no focus change)\n"},
      {"--test-fullscreen-policy",
       {},
       0,
       "Fullscreen policy: delayed reveal, grace/hide, drag/focus gates and unchanged image "
       "mapping passed\n"},
      {"--test-shortcut-policy",
       {},
       0,
       "Shortcut policy: foreground PID, missing/stale focus, local controls, Command-C "
       "ownership and focus-loss reset passed (headless)\n"},
      {"--test-owned-window-lifecycle",
       [&] {
         auto env = BaseEnv();
         env.push_back("TW_WINDOW_OWNED=1");
         return env;
       }(),
       0,
       "Owned render window: close hides, reopen retains surface, stream lifetime independent "
       "(no transport/audio)\n"},
      // Not owned: the check fails without a word on standard output.
      {"--test-owned-window-lifecycle", BaseEnv(), 3, ""},
      {"--test-cursor-geometry",
       {},
       0,
       "Cursor geometry: pixel-exact/legacy size, hotspot, 1x/2x raster and image fitting passed "
       "(no window, pointer or clipboard change)\n"},
  };
  for (const auto& c : cases) {
    nativestream::ChildOptions options;
    options.argv = {TW_VIEWER_PATH, c.flag};
    options.env = nativestream::EnvironmentWith({}, {"DISPLAY", "TW_WINDOW_OWNED"});
    options.env.insert(options.env.end(), c.env.begin(), c.env.end());
    auto child = ChildProcess::Start(options);
    ASSERT_TRUE(child);
    EXPECT_EQ((*child)->Wait(kBound), c.status) << c.flag << (*child)->Stderr();
    EXPECT_EQ((*child)->Stdout(), c.out) << c.flag;
  }
}

TEST(ViewerEntryProgramTest, FullscreenWindowCheckNeedsADisplay) {
  nativestream::ChildOptions options;
  options.argv = {TW_VIEWER_PATH, "--test-fullscreen-window"};
  options.env = nativestream::EnvironmentWith({}, {"DISPLAY", "WAYLAND_DISPLAY"});
  auto child = ChildProcess::Start(options);
  ASSERT_TRUE(child);
  EXPECT_EQ((*child)->Wait(kBound), 1);
  EXPECT_EQ((*child)->Stdout(), "");
  EXPECT_NE((*child)->Stderr().find("No display for window geometry test\n"), std::string::npos);
}

}  // namespace
