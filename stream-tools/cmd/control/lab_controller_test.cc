// The lab receiver's life under the controller, against the stand-in receiver and on a stepped
// clock: how it is started, what it is sent, and when it is stopped, restarted or left alone.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "stream-tools/cmd/control/control_window.h"
#include "stream-tools/cmd/control/controller.h"
#include "stream-tools/cmd/control/file_explorer.h"
#include "stream-tools/cmd/control/lab_peer.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace control {
namespace {

using namespace std::chrono_literals;
using Remaining = std::vector<std::chrono::nanoseconds>;

ControllerConfig LabConfig(const LabPeer& peer) {
  ControllerConfig c;
  c.path = TW_FAKE_PEER_PATH;
  c.native = "/opt/view";
  c.server = "http://127.0.0.1:18447";
  c.capture = "ddagrab-copy";
  c.token = kToken;
  c.audioAttenuation = 0;
  c.environment = {peer.EnvEntry()};
  return c;
}

struct Lab {
  explicit Lab(const std::function<void(ControllerConfig&)>& adjust = {}) {
    ::signal(SIGPIPE, SIG_IGN);
    ControllerConfig c = LabConfig(peer);
    if (adjust) adjust(c);
    ctrl = std::make_unique<controller>(std::move(c), &clock);
    ctrl->SetUpdate([this](message m) { records.Add(std::move(m)); });
  }
  // The records of one start; starts are numbered as the stand-in counts them.
  std::function<bool(const message&)> Of(int k, std::string type) {
    const ProcessId owner = Owner(k);
    return [owner, type](const message& m) { return m.type == type && m.owner == owner; };
  }
  ProcessId Owner(int k) {
    // Each start posts "connecting" first, so the k-th connecting record names its owner.
    auto connecting = records.WaitFor(OfType("connecting"), static_cast<size_t>(k));
    return connecting ? connecting->owner : 0;
  }
  LabPeer peer;
  continuous::FakeClock clock;
  Records records;
  std::unique_ptr<controller> ctrl;
};

TEST(LabControllerTest, StartsTheReceiverWithItsCommandLineEnvironmentAndStartLine) {
  nativestream::TempDir tmp;
  auto explorer = fileExplorerWindow::newFileExplorerWindow("/bin/true");
  ASSERT_TRUE(explorer) << explorer.error().Message();
  Lab lab([&](ControllerConfig& c) {
    c.cursorLogPath = tmp.path() + "/cursor";
    c.bufferMs = 60;
    c.avSyncPointMs = 25;
    c.audioSyncVideo = true;
    c.explorer = explorer->get();
    c.environment = {lab.peer.EnvEntry(), "TW_LAB_TOKEN=inherited", "TW_LAB_ICE_MODE=auto",
                     "TW_LAB_TURN_CREDENTIALS_FILE=/etc/tw/turn.json"};
  });
  lab.peer.Script(0, "await-input 1\nprint {\"type\":\"decoder\",\"name\":\"dav1d\"}\n");
  (void)lab.ctrl->setClipboard(true);  // stored only: no receiver runs yet
  lab.ctrl->switchCodec("vp9", 60, 12);
  ASSERT_TRUE(lab.records.WaitFor(lab.Of(1, "decoder")));
  ASSERT_TRUE(lab.ctrl->setAudioVolume(40));

  auto args = lab.peer.Args(1);
  ASSERT_EQ(args.size(), 24u);
  const std::vector<std::string> fixed(args.begin(), args.end() - 1);
  EXPECT_EQ(fixed, (std::vector<std::string>{
                       "-server", "http://127.0.0.1:18447", "-codec", "vp9", "-capture",
                       "ddagrab-copy", "-fps", "60", "-vbr-max-mbps", "12", "-buffer-ms", "60",
                       "-native-view", "/opt/view", "-audio-reserve-ms", "0",
                       "-audio-sync-video=true", "-control-stdio", "-av-sync-point-ms", "25",
                       "-audio-volume", "100", "-cursor-log"}));
  const std::string prefix = tmp.path() + "/cursor.";
  ASSERT_TRUE(args.back().starts_with(prefix) && args.back().ends_with(".log")) << args.back();
  const std::string stamp =
      args.back().substr(prefix.size(), args.back().size() - prefix.size() - 4);
  EXPECT_FALSE(stamp.empty());
  EXPECT_EQ(stamp.find_first_not_of("0123456789"), std::string::npos) << stamp;
  for (const auto& a : args) EXPECT_EQ(a.find(kToken), std::string::npos) << a;
  // The whole environment as the receiver reads it, entry by entry: this program's own in its
  // order (the lab start's route mode inherited), the lab's token in place of the inherited one
  // after them, and the file entries last, in their order.
  const std::string token = std::string("TW_LAB_TOKEN=") + kToken;
  const std::string config = "TW_FILE_API_CONFIG=" + (*explorer)->config();
  EXPECT_EQ(lab.peer.Env(1),
            (std::vector<std::string>{lab.peer.EnvEntry(), "TW_LAB_ICE_MODE=auto",
                                      "TW_LAB_TURN_CREDENTIALS_FILE=/etc/tw/turn.json", token,
                                      "TW_FILE_API=1", config, "TW_LAB_EXPLORER_FILES=1"}));

  // A route switch restarts with the mode in place of the inherited one and a fresh log name.
  ASSERT_TRUE(lab.ctrl->switchLabICE("relay-udp", "vp9", 60, 12));
  ASSERT_TRUE(lab.records.WaitFor(lab.Of(2, "decoder")));
  EXPECT_EQ(lab.peer.Input(1), (std::vector<std::string>{R"({"clipboard":true})",
                                                         R"({"audioVolume":40})", "<eof>"}));
  // The chosen mode replaces the inherited one and follows the token.
  EXPECT_EQ(lab.peer.Env(2),
            (std::vector<std::string>{
                lab.peer.EnvEntry(), "TW_LAB_TURN_CREDENTIALS_FILE=/etc/tw/turn.json", token,
                "TW_LAB_ICE_MODE=relay-udp", "TW_FILE_API=1", config, "TW_LAB_EXPLORER_FILES=1"}));
  auto args2 = lab.peer.Args(2);
  EXPECT_EQ(args2[21], "40") << "the volume of the next start";
  EXPECT_NE(args2.back(), args.back());
  lab.ctrl->close();
  EXPECT_EQ(lab.peer.Starts(), 2);
}

TEST(LabControllerTest, EndsWithoutRestartOnCleanExitAndTurnRefusal) {
  struct Case {
    std::string script;
    std::function<bool(const message&)> last;
  };
  const Case cases[] = {
      {"print {\"type\":\"decoder\"}\nprint {\"type\":\"stats\",\"frames\":5}\nexit 0\n",
       OfType("stopped")},
      {std::string("print {\"type\":\"error\",\"error\":\"") + kTurnRefusal + "\"}\nexit 1\n",
       Error(std::string("Stream beendet: ") + kTurnRefusal)},
  };
  for (const auto& c : cases) {
    Lab lab;
    lab.peer.Script(0, c.script);
    lab.ctrl->switchCodec("vp9", 30, 18);
    ASSERT_TRUE(lab.records.WaitFor(c.last));
    ASSERT_TRUE(lab.ctrl->tasks().WaitRunning(0, kBound)) << "no retry waits";
    EXPECT_EQ(lab.records.Count(c.last), 1u);
    EXPECT_EQ(lab.records.Count(OfType("stopped")) + lab.records.Count([](const message& m) {
                return m.error.starts_with("Stream beendet");
              }),
              1u);
    EXPECT_TRUE(lab.clock.Pending().empty());
    EXPECT_EQ(lab.peer.Starts(), 1);
  }
}

TEST(LabControllerTest, FailureBeforeAnyFrameFallsBackToTheLastGoodChoiceAtOnce) {
  Lab lab;
  lab.peer.Script(1,
                  "print {\"type\":\"decoder\"}\nprint {\"type\":\"stats\",\"frames\":30}\n");
  lab.peer.Script(2, "print {\"type\":\"error\",\"error\":\"kein VP8-Encoder\"}\nexit 3\n");
  lab.peer.Script(3, "print {\"type\":\"decoder\"}\n");
  lab.ctrl->switchCodec("vp9", 60, 12);
  ASSERT_TRUE(lab.records.WaitFor(lab.Of(1, "stats")));
  lab.ctrl->switchCodec("vp8", 30, 8);

  auto back = lab.records.WaitFor(OfType("fallback"));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->owner, lab.Owner(2));
  EXPECT_EQ(back->codec, "vp9");
  EXPECT_EQ(back->targetFps, 60);
  EXPECT_EQ(back->targetMbps, 12);
  EXPECT_EQ(back->error, "Codec vp8 fehlgeschlagen: kein VP8-Encoder. Rückkehr zu vp9 …");
  EXPECT_TRUE(lab.records.WaitFor(Error("Stream beendet: kein VP8-Encoder")));
  // The third start comes without any step of the clock.
  ASSERT_TRUE(lab.records.WaitFor(lab.Of(3, "decoder")));
  auto args = lab.peer.Args(3);
  ASSERT_GE(args.size(), 10u);
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.begin() + 10),
            (std::vector<std::string>{"-codec", "vp9", "-capture", "ddagrab-copy", "-fps", "60",
                                      "-vbr-max-mbps", "12"}));
  EXPECT_TRUE(lab.clock.WaitForPending({20s})) << "only the new run's watchdog";
}

TEST(LabControllerTest, FailuresInARowBackOffAndNineHundredFramesResetTheCount) {
  Lab lab;
  lab.peer.Script(0, "exit 1\n");
  lab.peer.Script(7, "print {\"type\":\"stats\",\"frames\":899}\nexit 1\n");
  lab.peer.Script(8, "print {\"type\":\"stats\",\"frames\":900}\nexit 1\n");
  lab.ctrl->switchCodec("vp9", 30, 18);
  const std::chrono::seconds waits[] = {2s, 4s, 8s, 16s, 30s, 30s, 30s, 2s};
  int start = 1;
  for (auto wait : waits) {
    ASSERT_TRUE(lab.clock.WaitForPending({wait}))
        << "after start " << start << ": " << lab.clock.Pending().size() << " waits";
    EXPECT_EQ(lab.peer.Starts(), start);
    lab.clock.Advance(wait);
    ++start;
    ASSERT_TRUE(lab.records.WaitFor(OfType("connecting"), static_cast<size_t>(start)));
  }
  EXPECT_TRUE(lab.records.WaitFor(Error("Stream beendet: exit status 1"), 9));
  auto args = lab.peer.Args(9);
  EXPECT_EQ(args[3], "vp9") << "a back-off restart keeps the run's choice";
}

TEST(LabControllerTest, WatchdogKillsARunWithoutFirstFrame) {
  struct Case {
    std::string capture;
    bool fileLab;
    int seconds;
  };
  for (const Case& c : {Case{"ddagrab-copy", false, 20}, Case{"native-sck", false, 120},
                        Case{"native-dxgi", true, 1800}}) {
    SCOPED_TRACE(c.capture);
    Lab lab([&](ControllerConfig& config) {
      config.capture = c.capture;
      config.fileLab = c.fileLab;
    });
    lab.peer.Script(0, "print {\"type\":\"decoder\"}\nprint {\"type\":\"stats\",\"frames\":0}\nhang\n");
    lab.ctrl->switchCodec("vp9", 30, 18);
    ASSERT_TRUE(lab.records.WaitFor(lab.Of(1, "stats")));
    ASSERT_TRUE(lab.clock.WaitForPending({std::chrono::seconds(c.seconds)}));
    lab.clock.Advance(std::chrono::seconds(c.seconds));
    EXPECT_TRUE(lab.records.WaitFor(Error("Kein erstes Videobild innerhalb von " +
                                          std::to_string(c.seconds) +
                                          " Sekunden; Wechsel wird zurückgenommen")));
    EXPECT_TRUE(lab.records.WaitFor(Error("Stream beendet: signal: killed")));
    EXPECT_TRUE(lab.clock.WaitForPending({2s}));
    ASSERT_GT(lab.peer.Pid(1), 0);
    EXPECT_EQ(::kill(lab.peer.Pid(1), 0), -1);
    lab.ctrl->close();
    EXPECT_EQ(lab.peer.Starts(), 1) << "closing ends the back-off without a restart";
  }
}

TEST(LabControllerTest, CloseEndsInputAndKillsAReceiverStillRunningAfterSixSeconds) {
  Lab lab;
  lab.peer.Script(0, "await-eof\nprint {\"type\":\"lab-loss\",\"name\":\"eof\"}\nhang\n");
  lab.ctrl->switchCodec("vp9", 30, 18);
  ASSERT_TRUE(lab.records.WaitFor(OfType("connecting")));
  std::thread closer([&] { lab.ctrl->close(); });
  ASSERT_TRUE(lab.records.WaitFor(OfType("lab-loss"))) << "standard input was closed";
  ASSERT_TRUE(lab.clock.WaitForPending({6s, 20s}));
  const pid_t pid = lab.peer.Pid(1);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0) << "still running before the six seconds";
  lab.clock.Advance(6s);
  closer.join();
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH) << "killed and reaped";
  EXPECT_EQ(lab.records.Count(OfType("stopped")), 0u);
  EXPECT_TRUE(lab.ctrl->tasks().WaitRunning(0, kBound));
}

TEST(LabControllerTest, UserSwitchMadeWhileARetryWaitsWins) {
  Lab lab;
  lab.peer.Script(1, "exit 1\n");
  lab.ctrl->switchCodec("vp9", 30, 18);
  ASSERT_TRUE(lab.clock.WaitForPending({2s}));
  lab.ctrl->switchCodec("vp8", 30, 18);
  ASSERT_TRUE(lab.clock.WaitForPending({2s, 20s}));
  lab.clock.Advance(2s);
  // Only the second run's reader, watchdog and exit watcher are left.
  ASSERT_TRUE(lab.ctrl->tasks().WaitRunning(3, kBound));
  ASSERT_TRUE(lab.peer.WaitUntil([&] { return lab.peer.Starts() >= 2; }));
  EXPECT_EQ(lab.peer.Starts(), 2);
  EXPECT_EQ(lab.peer.Args(2)[3], "vp8");
  ASSERT_TRUE(lab.ctrl->requestLabDrop()) << "the second run is still the current one";
  lab.ctrl->close();
  EXPECT_EQ(lab.peer.Input(2), (std::vector<std::string>{R"({"clipboard":false})",
                                                         R"({"labDropNext":true})", "<eof>"}));
}

TEST(LabControllerTest, LabRouteNeedsTurnCredentialsAndLeavesTheRunningReceiver) {
  Lab lab;
  lab.ctrl->switchCodec("vp9", 30, 18);
  ASSERT_TRUE(lab.records.WaitFor(OfType("connecting")));
  const std::string missing =
      "TURN-Zugang fehlt für diesen Laborstart; der bisherige Stream bleibt unverändert";
  for (const char* mode : {"auto", "relay-udp", "relay-tcp", "relay-tls"}) {
    auto st = lab.ctrl->switchLabICE(mode, "vp9", 30, 18);
    ASSERT_FALSE(st) << mode;
    EXPECT_EQ(st.error().Message(), missing);
  }
  auto unknown = lab.ctrl->switchLabICE("relay-quic", "vp9", 30, 18);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "unbekannter Labor-Verbindungsmodus");
  EXPECT_TRUE(lab.ctrl->validateLabICE(""));
  EXPECT_TRUE(lab.ctrl->validateLabICE("direct"));
  ASSERT_TRUE(lab.ctrl->setBuffer(80));
  lab.ctrl->close();
  EXPECT_EQ(lab.peer.Starts(), 1);
  EXPECT_EQ(lab.peer.Input(1), (std::vector<std::string>{R"({"clipboard":false})",
                                                         R"({"bufferMs":80})", "<eof>"}));
  auto closed = lab.ctrl->switchLabICE("direct", "vp9", 30, 18);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(),
            "Verbindungsmodus ist nur in einer offenen Laborsitzung veränderbar");

  Lab relative([](ControllerConfig& c) {
    c.environment.push_back("TW_LAB_TURN_CREDENTIALS_FILE=turn.json");
  });
  EXPECT_FALSE(relative.ctrl->validateLabICE("relay-udp")) << "only an absolute path counts";
}

TEST(LabControllerTest, StartFailureAndOverlongOutputLineAreReported) {
  Lab missing([](ControllerConfig& c) { c.path = "/nonexistent/tw-stream-receiver"; });
  missing.ctrl->switchCodec("vp9", 30, 18);
  auto failed = missing.records.WaitFor(OfType("error"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->error, "start /nonexistent/tw-stream-receiver: No such file or directory");
  EXPECT_EQ(failed->owner, 0u);

  Lab lab;
  lab.peer.Script(1, "print {\"type\":\"decoder\"}\nlong-line 65535\nprint {\"type\":\"buffer\"}\n"
                     "long-line 65536\nprint {\"type\":\"stats\",\"frames\":1}\n");
  lab.ctrl->switchCodec("vp9", 30, 18);
  EXPECT_TRUE(lab.records.WaitFor(Error("receiver output line too long")));
  EXPECT_EQ(lab.records.Count(OfType("buffer")), 1u) << "a line of 65535 bytes is read";
  EXPECT_EQ(lab.records.Count(OfType("stats")), 0u) << "nothing is read after the long line";
}

// The lab report's end of standard output, which a test can wait on.
class Report : public base::Writer {
 public:
  base::IoResult Write(base::ByteSpan data) override {
    {
      std::lock_guard lock(mu_);
      text_.append(base::AsText(data));
    }
    cv_.notify_all();
    return {static_cast<int64_t>(data.size()), std::nullopt};
  }
  bool WaitFor(const std::string& part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kBound, [&] { return text_.find(part) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

// A record of a run that a restart replaced while it waited for the main thread is reported,
// but never shown.
TEST(LabControllerTest, RecordsOfAnOldRunNeverReachTheRows) {
  LabPeer peer;
  peer.Script(1, "print {\"type\":\"audio-buffer\",\"name\":\"Tonpuffer alt\"}\n");
  base::StringWriter err;
  const std::vector<std::string> args = {"-receiver", TW_FAKE_PEER_PATH, "-native-view",
                                         "/opt/view", "-token", kToken};
  const Environment env = {{"TW_FAKE_PEER_DIR", peer.dir()}};
  const StartState start = std::get<StartState>(ParseStart(args, env, err));
  continuous::FakeClock clock;
  controller ctrl(ControllerConfigFor(start, nullptr, env), &clock);
  TaskQueue main;
  TaskQueue tasks;
  Report report;
  ControlWindow window(start, ctrl, main, tasks, WindowOutputs{&err, &report});
  ctrl.SetUpdate([&window](message m) { window.update(std::move(m)); });
  ctrl.switchCodec("vp9", 30, 18);
  ASSERT_TRUE(report.WaitFor("Tonpuffer alt"));
  ctrl.switchCodec("vp8", 30, 18);
  main.RunPending();
  EXPECT_EQ(window.model()[Id::kAudioBuffer].text, "Tonpuffer: warte auf Audiotrack");
  EXPECT_EQ(window.model()[Id::kStatus].text, "Verbinde: VP8");
  ctrl.close();
}

}  // namespace
}  // namespace control
