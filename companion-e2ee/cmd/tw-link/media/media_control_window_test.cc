// The control window's worker: the fake peer plays the control program where a test must see
// what it was sent and make it answer; the real tw-stream-control shows that it takes the
// arguments it is started with, on a virtual display.
#include "companion-e2ee/cmd/tw-link/media/media_control_window.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "companion-e2ee/cmd/tw-link/media/fake_peer_records.h"
#include "companion-e2ee/cmd/tw-link/media/media_helpers.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/xvfb_server.h"

namespace twlink {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::string_view kSnapshotPrefix = R"({"type":"state","payload":{"type":"snapshot")";

class MediaControlWindow : public ::testing::Test {
 protected:
  std::shared_ptr<mediaControlWindow> Make(std::string executable, std::vector<std::string> env) {
    auto [lifetime, cancel] = base::Context::WithCancel(base::Context::Background());
    auto made = mediaControlWindow::newMediaControlWindow(mediaControlWindow::Setup{
        .lifetime = lifetime,
        .cancel = cancel,
        .executable = std::move(executable),
        .environment = std::move(env),
        .guard = [this](const base::Context&) { return guard; },
        .hooks = {.command = [this](std::string_view line) -> base::Status {
                    std::lock_guard lock(mu);
                    commands.emplace_back(line);
                    base::Result<mediaCommandPayload> decoded = decodeMediaCommandLine(line);
                    if (!decoded) return base::Fail(decoded.error());
                    return base::Ok();
                  },
                  .interactive = [this] { return interactive; },
                  .preferences = [this] { return preferences; }}});
    EXPECT_TRUE(made);
    return made ? *made : nullptr;
  }
  std::shared_ptr<mediaControlWindow> MakePeer() {
    return Make(TW_FAKE_PEER_PATH, {"TW_FAKE_PEER_DIR=" + dir.path()});
  }
  void Script(int start, const std::string& text) {
    std::ofstream(dir.path() + "/script." + std::to_string(start)) << text;
  }
  std::string File(int start, std::string_view kind) {
    return dir.path() + "/" + std::to_string(start) + "." + std::string(kind);
  }

  nativestream::TempDir dir;
  base::Status guard;
  bool interactive = false;
  mediaPreferences preferences;
  std::mutex mu;
  std::vector<std::string> commands;
};

TEST_F(MediaControlWindow, AShowStartsTheProgramWithTheSettingsThenSendsSnapshotAndShow) {
  Script(1, "print {\"type\":\"ready\"}\n");
  Script(2, "print {\"type\":\"ready\"}\n");
  preferences.ICEPolicy = "auto-udp";
  std::shared_ptr<mediaControlWindow> window = MakePeer();
  ASSERT_TRUE(window->Show(base::Context(), kDefaultMediaSettings, "Nur Bild · started"));
  EXPECT_THAT(PeerLines(File(1, "args")),
              ElementsAre("-attached-stdio", "-initial-codec", "vp9", "-initial-capture",
                          "native-dxgi", "-initial-fps", "30", "-initial-vbr-max-mbps", "4",
                          "-initial-buffer-ms", "110", "-initial-audio-volume", "100",
                          "-attached-clipboard-enabled=false", "-attached-ice-mode", "auto-udp"));
  EXPECT_THAT(PeerLines(File(1, "env")), ElementsAre("TW_FAKE_PEER_DIR=" + dir.path()));
  ASSERT_TRUE(WaitForPeerLines(File(1, "input"), [](const auto& l) { return l.size() >= 2; }));
  std::vector<std::string> sent = PeerLines(File(1, "input"));
  EXPECT_EQ(
      sent[0],
      std::string(kSnapshotPrefix) +
          R"(,"name":"Nur Bild · started","codec":"vp9","targetFps":30,"targetMbps":4,)"
          R"("bufferMs":110,"videoGeneration":0,"videoActive":false,"icePolicy":"auto-udp"}})");
  EXPECT_EQ(sent[1], R"({"type":"show"})");

  // The same grant shows the running program again; input granted restarts it with input.
  ASSERT_TRUE(window->Show(base::Context(), kDefaultMediaSettings, "again"));
  ASSERT_TRUE(WaitForPeerLines(File(1, "input"), [](const auto& l) { return l.size() >= 4; }));
  interactive = true;
  preferences.Clipboard = true;
  ASSERT_TRUE(window->Show(base::Context(), kDefaultMediaSettings, "mit Eingabe"));
  EXPECT_TRUE(PeerInputEnded(PeerLines(File(1, "input"))));
  std::vector<std::string> args = PeerLines(File(2, "args"));
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "-attached-interactive");
  EXPECT_EQ(args[13], "-attached-clipboard-enabled=true");
  window->Close();
  EXPECT_TRUE(PeerInputEnded(PeerLines(File(2, "input"))));
}

TEST_F(MediaControlWindow, RefusedShowsLeaveTheRunningProgramAlone) {
  Script(1, "print {\"type\":\"ready\"}\n");
  std::shared_ptr<mediaControlWindow> window = MakePeer();
  ASSERT_TRUE(window->Show(base::Context(), kDefaultMediaSettings, "x"));
  ASSERT_TRUE(WaitForPeerLines(File(1, "input"), [](const auto& l) { return l.size() >= 2; }));
  const struct {
    std::string why;
    mediaSettings settings;
    mediaPreferences preferences;
    base::Status guard;
  } rows[] = {
      {"bitrate", {"vp9", "native-dxgi", 30, 81, 110}, {}, base::Ok()},
      {"codec", {"h264", "native-dxgi", 30, 4, 110}, {}, base::Ok()},
      {"volume", kDefaultMediaSettings, {.AudioVolume = 101}, base::Ok()},
      {"clipboard without input", kDefaultMediaSettings, {.Clipboard = true}, base::Ok()},
      {"policy", kDefaultMediaSettings, {.ICEPolicy = "tcp"}, base::Ok()},
      {"guard", kDefaultMediaSettings, {}, base::Fail("tw-stream-control changed")},
  };
  for (const auto& row : rows) {
    preferences = row.preferences;
    guard = row.guard;
    EXPECT_FALSE(window->Show(base::Context(), row.settings, "x")) << row.why;
  }
  EXPECT_EQ(PeerLines(File(1, "input")).size(), 2u);
  EXPECT_FALSE(std::ifstream(File(2, "args")).good());
}

TEST_F(MediaControlWindow, TelemetryUpToItsBoundReachesTheReadyProgram) {
  Script(1, "print {\"type\":\"ready\"}\n");
  std::shared_ptr<mediaControlWindow> window = MakePeer();
  const std::string head = R"({"pad":")";
  const std::string largest = head + std::string(kMaxTelemetryValue - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(largest.size(), 32768u);
  // Before any start nothing is sent and nothing fails.
  EXPECT_TRUE(window->UpdateTelemetry(base::Context(), largest));
  ASSERT_TRUE(window->Show(base::Context(), kDefaultMediaSettings, "x"));
  EXPECT_TRUE(window->UpdateTelemetry(base::Context(), largest));
  EXPECT_FALSE(window->UpdateTelemetry(base::Context(), largest + " "));
  EXPECT_FALSE(window->UpdateTelemetry(base::Context(), R"({"a":)"));
  EXPECT_FALSE(window->UpdateTelemetry(base::Context(), ""));
  ASSERT_TRUE(WaitForPeerLines(File(1, "input"), [](const auto& l) { return l.size() >= 3; }));
  EXPECT_EQ(PeerLines(File(1, "input"))[2], R"({"type":"state","payload":)" + largest + "}");
}

TEST_F(MediaControlWindow, ACommandTheMediaRefusesStopsTheProgram) {
  Script(1,
         "print {\"type\":\"ready\"}\nawait-input 2\n"
         "print {\"type\":\"command\",\"payload\":{\"action\":\"control\"}}\n"
         "print {\"type\":\"telemetry\",\"ignored\":true}\n"
         "print {\"type\":\"command\",\"payload\":{\"action\":\"control\"},\"extra\":1}\n");
  Script(2, "print {\"type\":\"ready\"}\n");
  std::shared_ptr<mediaControlWindow> window = MakePeer();
  ASSERT_TRUE(window->Show(base::Context(), kDefaultMediaSettings, "x"));
  ASSERT_TRUE(WaitForPeerLines(File(1, "input"), PeerInputEnded));
  {
    std::lock_guard lock(mu);
    EXPECT_THAT(commands,
                ElementsAre(R"({"type":"command","payload":{"action":"control"}})",
                            R"({"type":"command","payload":{"action":"control"},"extra":1})"));
  }
  // The next show starts a new program.
  ASSERT_TRUE(window->Show(base::Context(), kDefaultMediaSettings, "x"));
  EXPECT_TRUE(std::ifstream(File(2, "args")).good());
}

TEST_F(MediaControlWindow, TheRealProgramStartsAttachedAndTakesTheShow) {
  auto server = nativestream::XvfbServer::Start(1280, 1000);
  ASSERT_TRUE(server) << server.error().Message();
  std::vector<std::string> env = productMediaEnvironment(
      nativestream::EnvironmentWith({"DISPLAY=" + (*server)->display(), "TW_LAB_TOKEN=secret"}));
  for (const std::string& entry : env) EXPECT_FALSE(entry.starts_with("TW_")) << entry;
  std::shared_ptr<mediaControlWindow> window = Make(TW_CONTROL_PATH, env);
  ASSERT_TRUE(window->Show(base::Context(), kDefaultMediaSettings,
                           "Nur Bild · Eingabe und Zwischenablage nicht freigegeben · started"));
  EXPECT_TRUE(nativestream::FindWindow((*server)->display(), "Tarnwick · Streamsteuerung"));
  EXPECT_TRUE(window->UpdateTelemetry(base::Context(), R"({"type":"stats","fps":30})"));
  EXPECT_TRUE(window->UpdateState(base::Context(), kDefaultMediaSettings, "Video beendet"));
  window->Close();
  EXPECT_FALSE(window->Show(base::Context(), kDefaultMediaSettings, "x"));
}

}  // namespace
}  // namespace twlink
