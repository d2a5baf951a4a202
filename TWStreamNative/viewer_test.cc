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
    return {"DISPLAY=" + xvfb->display(), "PULSE_SERVER=unix:" + dir.path() + "/no-pulse"};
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
  EXPECT_EQ(viewer->Wait(kBound), 0);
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
  EXPECT_EQ(viewer->Wait(kBound), 0);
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
  EXPECT_EQ(viewer->Wait(kBound), 0);

  auto lines = JsonLines(viewer->Stdout());
  EXPECT_EQ(lines.front(),
            (nlohmann::json{{"type", "decoder"}, {"name", "dav1d AV1"}, {"hardware", false}}));
  for (const auto& line : lines) {
    if (line["type"] == "native-enqueue") {
      EXPECT_GT(line["fps"].get<double>(), 5);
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
  EXPECT_EQ(viewer->Wait(kBound), 0);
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
  EXPECT_EQ(viewer->Wait(kBound), 0);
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
  EXPECT_EQ(viewer->Wait(kBound), 0);
  EXPECT_EQ(viewer->Stderr().find("system audio output unavailable"), std::string::npos)
      << viewer->Stderr();
}

}  // namespace
