#include "companion-e2ee/cspmediaworker/receiver.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "base/io.h"
#include "companion-e2ee/cspmediaworker/participant.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/worker/child.h"
#include "streaming-worker/worker/line_reader.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/stream_builder.h"
#include "testing/nativestream/test_pattern.h"

namespace cspmediaworker {
namespace {

using cspapplication::MediaSignalRequest;
using cspapplication::MediaSignalResponse;
using std::chrono::seconds;

constexpr std::string_view kShowLine = R"({"type":"control","payload":{"windowVisible":true}})";
const std::string kOffer = R"(print {"type":"offer","payload":{"sdp":"v=0 offer","codec":"vp8",)"
                           R"("capture":"native-pipewire","fps":30,"vbrMaxMbps":10}})"
                           "\n";
const std::string kConnected = "print {\"type\":\"connected\"}\n";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Spins until `done` holds: for effects of other threads that nothing announces. Bounded only
// against a hang.
template <typename Done>
bool Eventually(Done done) {
  for (long i = 0; i < 2'000'000'000; ++i) {
    if (done()) return true;
    std::this_thread::yield();
  }
  return false;
}

MediaSignalRequest Request(std::string kind = "video") {
  MediaSignalRequest r;
  r.Action = "start";
  r.StreamID = "00112233445566778899aabbccddeeff";
  r.Kind = std::move(kind);
  r.Codec = "vp8";
  r.Capture = "native-pipewire";
  r.FPS = 30;
  r.BitrateMbps = 10;
  return r;
}

// The stream receiver played by the fake peer, the Companion by a signal hook that answers
// every start and records every request.
class MediaReceiver : public ::testing::Test {
 protected:
  void SetUp() override { Make(ctx_); }
  void TearDown() override {
    if (receiver_) receiver_->Close();
    cancel_();
  }

  void Make(const base::Context& ctx,
            std::shared_ptr<continuous::Clock> clock = continuous::SystemClock(),
            std::vector<std::string> args = {}, std::vector<std::string> env = {}) {
    worker::Spec spec;
    spec.Executable = TW_FAKE_PEER_PATH;
    spec.Args = std::move(args);
    env.push_back("TW_FAKE_PEER_DIR=" + dir_.path());
    spec.Env = std::move(env);
    spec.StopTimeout = seconds(10);  // every peer here ends at the end of its input
    auto signal = [this](const base::Context&,
                         const MediaSignalRequest& r) -> base::Result<MediaSignalResponse> {
      std::lock_guard lock(mu_);
      requests_.push_back(r);
      MediaSignalResponse answer{r.StreamID, r.Kind, "stopped", "", "", false};
      if (r.Action == "start") answer = {r.StreamID, r.Kind, "answer", "v=0 answer", r.Codec, true};
      if (r.Action == "status") answer.State = "connected";
      return answer;
    };
    auto made = Receiver::NewReceiver(
        ctx, signal, [] { return base::Ok(); }, nullptr, spec, std::move(clock));
    ASSERT_TRUE(made.has_value());
    receiver_ = *made;
  }
  void Script(int start, const std::string& text) {
    std::ofstream(dir_.path() + "/script." + std::to_string(start)) << text;
  }
  std::vector<std::string> Input(int start) {
    return Lines(ReadFile(dir_.path() + "/" + std::to_string(start) + ".input"));
  }
  std::vector<std::string> Actions() {
    std::lock_guard lock(mu_);
    std::vector<std::string> actions;
    for (const auto& r : requests_) actions.push_back(r.Action + " " + r.Kind);
    return actions;
  }
  std::vector<std::string> Reasons() {
    std::vector<std::string> reasons;
    auto queue = receiver_->Lifecycle();
    while (auto event = queue->TryReceive()) reasons.push_back(event->Reason);
    return reasons;
  }

  nativestream::TempDir dir_;
  std::pair<base::Context, base::CancelFunc> bound_ =
      base::Context::WithCancel(base::Context::Background());
  base::Context& ctx_ = bound_.first;
  base::CancelFunc& cancel_ = bound_.second;
  std::shared_ptr<Receiver> receiver_;
  std::mutex mu_;
  std::vector<MediaSignalRequest> requests_;
};

TEST_F(MediaReceiver, OfferAnswerConnectedAndTheControlsOfTheVideoStream) {
  Script(1,
         "print {\"type\":\"ready\"}\nawait-input 1\n" + kOffer +
             "await-input 2\n"
             "print {\"type\":\"telemetry\",\"payload\":{\"type\":\"decoder\",\"name\":\"x\"}}\n" +
             kConnected +
             "print {\"type\":\"telemetry\",\"payload\":{\"type\":\"stats\",\"fps\":30}}\n"
             "await-eof\n");
  ASSERT_TRUE(receiver_->Start(ctx_, Request(), 40).has_value());
  EXPECT_EQ(receiver_->CurrentVideoGeneration(), 1u);
  EXPECT_EQ(receiver_->Status(ctx_, "video"), "connected");
  EXPECT_EQ(receiver_->Status(ctx_, "files"), "stopped");
  ASSERT_TRUE(receiver_->ShowRenderWindow(ctx_).has_value());
  ASSERT_TRUE(receiver_->VideoControl(ctx_, R"({ "volume" : 40 })").has_value());
  EXPECT_FALSE(receiver_->VideoControl(ctx_, "{").has_value());
  EXPECT_FALSE(receiver_->VideoControl(ctx_, std::string(1025, ' ') + "1").has_value());
  ASSERT_TRUE(Eventually([&] { return receiver_->VideoTelemetrySnapshot().size() == 3; }));
  std::vector<VideoTelemetry> snapshot = receiver_->VideoTelemetrySnapshot();
  EXPECT_EQ(snapshot[0].Message, R"({"type":"connected"})");
  EXPECT_EQ(snapshot[1].Message, R"({"type":"stats","fps":30})");
  EXPECT_EQ(snapshot[2].Message, R"({"type":"decoder","name":"Nativer Decoder"})");
  EXPECT_TRUE(receiver_->IsCurrentVideoTelemetry(snapshot[0]));

  receiver_->Stop("video");
  EXPECT_EQ(Reasons(), std::vector<std::string>{"requested_stop"});
  EXPECT_EQ(Actions(), (std::vector<std::string>{"start video", "status video", "stop video"}));
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(requests_[0].SDP, "v=0 offer");
  }
  EXPECT_EQ(Input(1),
            (std::vector<std::string>{
                R"({"type":"start","payload":{"kind":"video","codec":"vp8",)"
                R"("capture":"native-pipewire","fps":30,"vbrMaxMbps":10,)"
                R"("bufferMs":40,"interactive":false}})",
                R"({"type":"answer","payload":{"sdp":"v=0 answer","codec":"vp8",)"
                R"("hardware":true}})",
                std::string(kShowLine), R"({"type":"control","payload":{"volume":40}})", "<eof>"}));
  EXPECT_FALSE(receiver_->IsCurrentVideoTelemetry(snapshot[0]));
  EXPECT_TRUE(receiver_->VideoTelemetrySnapshot().empty());
  EXPECT_EQ(receiver_->CurrentVideoGeneration(), 0u);
}

TEST_F(MediaReceiver, MismatchedOfferFailsTheNegotiationAndStopsRemotely) {
  Script(1,
         "print {\"type\":\"ready\"}\nawait-input 1\n"
         R"(print {"type":"offer","payload":{"sdp":"v=0","codec":"vp8",)"
         R"("capture":"native-pipewire","fps":25,"vbrMaxMbps":10}})"
         "\nawait-eof\n");
  EXPECT_TRUE(
      base::Is(receiver_->Start(ctx_, Request(), 0).error(), cspapplication::ErrMediaSignaling));
  EXPECT_EQ(Reasons(), std::vector<std::string>{"negotiation_failed"});
  EXPECT_EQ(Actions(), std::vector<std::string>{"stop video"});
  EXPECT_EQ(Input(1).size(), 2u);  // the start command and the end of input: no answer
  // A connected line before the answer fails too, and the kind is free again.
  Script(2, "print {\"type\":\"ready\"}\nawait-input 1\n" + kConnected + "await-eof\n");
  EXPECT_FALSE(receiver_->Start(ctx_, Request(), 0).has_value());
  EXPECT_EQ(Reasons(), std::vector<std::string>{"negotiation_failed"});
}

TEST_F(MediaReceiver, RefusalsBeforeAnyWorkerStarts) {
  MediaSignalRequest stop = Request();
  stop.Action = "stop";
  MediaSignalRequest offered = Request();
  offered.SDP = "v=0";
  MediaSignalRequest bad_node = Request();
  bad_node.MediaNode = "Bad";
  bad_node.ICE = "auto-udp";
  EXPECT_FALSE(receiver_->Start(ctx_, Request(), 201).has_value());
  EXPECT_FALSE(receiver_->Start(ctx_, Request(), -1).has_value());
  EXPECT_FALSE(receiver_->Start(ctx_, stop, 0).has_value());
  EXPECT_FALSE(receiver_->Start(ctx_, offered, 0).has_value());
  EXPECT_FALSE(receiver_->Start(ctx_, bad_node, 0).has_value());
  EXPECT_FALSE(receiver_->ShowRenderWindow(ctx_).has_value());
  EXPECT_FALSE(receiver_->FileAPIConfig(ctx_).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_.path() + "/1.claim"));
  EXPECT_TRUE(Actions().empty());
  EXPECT_TRUE(Reasons().empty());

  Script(1, "print {\"type\":\"ready\"}\nawait-input 1\n" + kOffer + "await-input 2\n" +
                kConnected + "await-eof\n");
  ASSERT_TRUE(receiver_->Start(ctx_, Request(), 0).has_value());
  EXPECT_FALSE(receiver_->Start(ctx_, Request(), 0).has_value());
  EXPECT_FALSE(receiver_->EnableFileAPI().has_value());
  EXPECT_EQ(receiver_->CurrentVideoGeneration(), 1u);  // the running stream is untouched
  EXPECT_TRUE(Reasons().empty());
}

TEST_F(MediaReceiver, FileServiceConnectionFile) {
  // A connection file as a real file service writes it.
  nativestream::TempDir service_dir;
  auto service =
      worker::Child::Start({.path = TW_FILE_SERVICE_PATH,
                            .args = {"--parent-pipe"},
                            .env = std::vector<std::string>{"TMPDIR=" + service_dir.path(),
                                                            "HOME=" + service_dir.path()},
                            .output = worker::ChildSpec::Output::kPipeOnly});
  ASSERT_TRUE(service.has_value());
  base::FdReader out((*service)->output().get());
  worker::LineReader lines(out);
  auto first = lines.Next();
  ASSERT_TRUE(first.has_value());
  const std::string path(*first);
  ASSERT_TRUE(path.find("/tw-file-api-") != std::string::npos) << path;

  const std::string file_api = R"(print {"type":"file-api","payload":{"path":")";
  // Refused on a video stream.
  Script(1, "print {\"type\":\"ready\"}\nawait-input 1\n" + file_api + path + "\"}}\nawait-eof\n");
  EXPECT_FALSE(receiver_->Start(ctx_, Request(), 0).has_value());

  ASSERT_TRUE(receiver_->EnableFileAPI().has_value());
  // Accepted once on a files stream; a second one ends the stream.
  Script(2, "print {\"type\":\"ready\"}\nawait-input 1\n" + kOffer + file_api + path +
                "\"}}\nawait-input 2\n" + kConnected + "await-input 3\n" + file_api + path +
                "\"}}\nawait-eof\n");
  ASSERT_TRUE(receiver_->Start(ctx_, Request("files"), 0).has_value());
  EXPECT_EQ(receiver_->FileAPIConfig(ctx_), path);
  EXPECT_FALSE(receiver_->ShowRenderWindow(ctx_).has_value());  // no video stream
  // The second file-api line waits for a third input, which never comes.
  EXPECT_EQ(
      Input(2)[0],
      R"({"type":"start","payload":{"kind":"files","codec":"vp8","capture":"native-pipewire",)"
      R"("fps":30,"vbrMaxMbps":10,"bufferMs":0,"fileAPI":true}})");
  receiver_->Stop("files");

  // Without the "tw-file-api-" prefix the same file is refused.
  const std::string other = service_dir.path() + "/files-elsewhere";
  std::filesystem::create_directory(other);
  std::filesystem::copy_file(path, other + "/connection.json");
  ::chmod((other + "/connection.json").c_str(), 0600);
  Script(3, "print {\"type\":\"ready\"}\nawait-input 1\n" + kOffer + "await-input 2\n" + file_api +
                other + "/connection.json\"}}\n" + kConnected + "await-eof\n");
  EXPECT_FALSE(receiver_->Start(ctx_, Request("files"), 0).has_value());
  EXPECT_EQ(Reasons(), (std::vector<std::string>{"negotiation_failed", "requested_stop",
                                                 "negotiation_failed"}));
  (*service)->input().Reset();
  EXPECT_TRUE((*service)->Wait(ctx_).has_value());
}

// The fake peer as the receiver of a files stream runs a real file service and reports the
// connection file it announces; the service ends with the stream and takes its directory along.
TEST_F(MediaReceiver, FakePeerReportsTheFileServiceItStarted) {
  nativestream::TempDir service_dir;
  receiver_->Close();
  Make(ctx_, continuous::SystemClock(), {},
       {"TMPDIR=" + service_dir.path(), "HOME=" + service_dir.path()});
  ASSERT_TRUE(receiver_->EnableFileAPI().has_value());
  Script(1, "print {\"type\":\"ready\"}\nawait-input 1\n" + kOffer +
                "file-service " TW_FILE_SERVICE_PATH "\nawait-input 2\n" + kConnected +
                "await-eof\n");
  ASSERT_TRUE(receiver_->Start(ctx_, Request("files"), 0).has_value());
  base::Result<std::string> config = receiver_->FileAPIConfig(ctx_);
  ASSERT_TRUE(config.has_value());
  const std::filesystem::path path = *config;
  EXPECT_EQ(path.filename(), "connection.json");
  EXPECT_EQ(path.parent_path().parent_path(), service_dir.path());
  EXPECT_TRUE(path.parent_path().filename().string().starts_with("tw-file-api-"));
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
  EXPECT_FALSE(ReadFile(dir_.path() + "/1.file-service").empty());

  receiver_->Stop("files");
  EXPECT_TRUE(Eventually([&] { return !std::filesystem::exists(path.parent_path()); }));
}

// The viewer the receiver was started with gets the prepared stream byte for byte on its
// standard input, and what it writes lands beside the peer's records.
TEST_F(MediaReceiver, FakePeerFeedsAPreparedStreamToItsViewer) {
  const std::string viewer = dir_.path() + "/viewer";
  std::ofstream(viewer) << "#!/bin/sh\necho viewing\nexec cat > \"$0.stream\"\n";
  ::chmod(viewer.c_str(), 0700);
  // Several pipe buffers of one frame, so the stream is written beside the peer's script.
  const base::Bytes frame = nativestream::Nv12Quadrants(640, 360, nativestream::TestQuadrants(),
                                                        nativeplatform::ColorMatrix::kBT601);
  const base::Bytes stream = nativestream::StreamBuilder()
                                 .RawHeader("VNV8", 640, 360)
                                 .Frame(frame)
                                 .Frame(frame)
                                 .End()
                                 .bytes();
  std::ofstream(dir_.path() + "/stream", std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()),
             static_cast<std::streamsize>(stream.size()));
  receiver_->Close();
  Make(ctx_, continuous::SystemClock(), {"-private-worker", "-native-view", viewer});
  Script(1, "print {\"type\":\"ready\"}\nawait-input 1\n" + kOffer +
                "viewer stream\nawait-input 2\n" + kConnected + "await-eof\n");
  ASSERT_TRUE(receiver_->Start(ctx_, Request(), 0).has_value());
  receiver_->Stop("video");
  // The viewer's input ends only when the peer, at the end of its own, closes it.
  ASSERT_TRUE(Eventually([&] {
    return std::filesystem::exists(dir_.path() + "/1.viewer") &&
           ReadFile(viewer + ".stream").size() == stream.size() &&
           ReadFile(dir_.path() + "/1.input").ends_with("<eof>\n");
  }));
  EXPECT_EQ(ReadFile(viewer + ".stream"), std::string(stream.begin(), stream.end()));
  EXPECT_EQ(ReadFile(dir_.path() + "/1.viewer-output"), "viewing\n");
}

TEST_F(MediaReceiver, SecondFileAPIEventEndsTheStream) {
  nativestream::TempDir files;
  const std::string folder = files.path() + "/tw-file-api-test";
  std::filesystem::create_directory(folder);
  std::ofstream(folder + "/connection.json") << "{}";
  ::chmod((folder + "/connection.json").c_str(), 0600);
  ::chmod(folder.c_str(), 0700);
  const std::string event =
      R"(print {"type":"file-api","payload":{"path":")" + folder + "/connection.json\"}}\n";
  ASSERT_TRUE(receiver_->EnableFileAPI().has_value());
  Script(1, "print {\"type\":\"ready\"}\nawait-input 1\n" + kOffer + "await-input 2\n" + event +
                kConnected + event + "await-eof\n");
  ASSERT_TRUE(receiver_->Start(ctx_, Request("files"), 0).has_value());
  auto ended = receiver_->Lifecycle()->Receive(ctx_);
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->Reason, "unexpected_control");
  EXPECT_EQ(ended->Kind, "files");
}

TEST_F(MediaReceiver, TelemetryQueueKeepsTheNewestOfAReplacedStreamNothing) {
  // Each stats record waits for a control, so that the worker's queue never drops one.
  std::string script =
      "print {\"type\":\"ready\"}\nawait-input 1\n" + kOffer + "await-input 2\n" + kConnected;
  for (int i = 1; i <= 33; ++i) {
    script += "await-input " + std::to_string(2 + i) + "\n" +
              "print {\"type\":\"telemetry\",\"payload\":{\"type\":\"stats\",\"frames\":" +
              std::to_string(i) + "}}\n";
  }
  Script(1, script + "await-eof\n");
  ASSERT_TRUE(receiver_->Start(ctx_, Request(), 0).has_value());
  for (int i = 1; i <= 33; ++i) {
    ASSERT_TRUE(receiver_->VideoControl(ctx_, "{}").has_value());
    const std::string expected = R"({"type":"stats","frames":)" + std::to_string(i) + "}";
    ASSERT_TRUE(Eventually([&] {
      auto snapshot = receiver_->VideoTelemetrySnapshot();
      return snapshot.size() == 2 && snapshot[1].Message == expected;
    }));
  }
  auto queue = receiver_->VideoTelemetry();
  ASSERT_EQ(queue->Size(), 32u);  // the connected record and the first stats record went
  EXPECT_EQ(queue->TryReceive()->Message, R"({"type":"stats","frames":2})");

  receiver_->Stop("video");
  Script(2, "print {\"type\":\"ready\"}\nawait-input 1\n" + kOffer + "await-input 2\n" +
                kConnected + "await-eof\n");
  ASSERT_TRUE(receiver_->Start(ctx_, Request(), 0).has_value());
  ASSERT_TRUE(Eventually([&] { return receiver_->VideoTelemetrySnapshot().size() == 1; }));
  EXPECT_EQ(receiver_->VideoTelemetrySnapshot()[0].Generation, 2u);
  receiver_->Close();
  EXPECT_TRUE(receiver_->VideoTelemetrySnapshot().empty());
  std::optional<VideoTelemetry> last;
  while (auto record = queue->Receive(ctx_)) last = record;
  ASSERT_TRUE(last.has_value());  // the queue was closed after what it held
  EXPECT_EQ(last->Generation, 2u);
}

TEST_F(MediaReceiver, LifecycleKeepsTheNewestAndCloseEndsWithTheOwner) {
  receiver_->Close();
  // Renewals on a stepped clock: every third one succeeds, the others are retried.
  auto clock = std::make_shared<continuous::FakeClock>(1'000'000'000);
  size_t asked = 0;
  cspapplication::MediaParticipantSource source =
      [&](const base::Context&, std::string_view node, std::string_view ice, base::ByteSpan,
          std::chrono::nanoseconds) -> base::Result<cspapplication::MediaParticipantGrant> {
    // The start's acquisition, then renewal rounds 1, 2, ...: every third is answered.
    const size_t round = asked++;
    if (round != 0 && round % 3 != 0) return base::Fail("Registry unreachable");
    auto p = std::make_shared<icehandoff::Participant>(
        std::string(ice), R"({"node_id":")" + std::string(node) + R"("})",
        continuous::OwnedTimeAnchor{1'700'000'000'000'000'000, *clock->Now(), 600'000'000'000},
        base::Bytes{});
    // Six seconds, so that the wait after an applied round is not the five of its command's
    // bound, which runs on the same clock.
    return cspapplication::MediaParticipantGrant{p, seconds(6)};
  };
  Make(cspapplication::ContextWithMediaParticipantSource(ctx_, source), clock);
  Script(1, "print {\"type\":\"ready\"}\nawait-input 1\n" + kOffer + "await-input 2\n" +
                kConnected + "await-eof\n");
  MediaSignalRequest relayed = Request();
  relayed.MediaNode = "media-1";
  relayed.ICE = "relay-udp";
  ASSERT_TRUE(receiver_->Start(ctx_, relayed, 0).has_value());
  // Before round r the task waits the grant's 6 s after an applied round (the start's
  // acquisition is round 0) and the retry's 5 s after a failed one.
  for (int round = 1; round <= 40; ++round) {
    const seconds wait = (round - 1) % 3 == 0 ? seconds(6) : seconds(5);
    ASSERT_TRUE(clock->WaitForPending({wait}));
    clock->Advance(wait);
  }
  ASSERT_TRUE(clock->WaitForPending({seconds(5)}));  // the fortieth is recorded
  auto lifecycle = receiver_->Lifecycle();
  receiver_->Close();
  EXPECT_EQ(receiver_->Lifecycle(), nullptr);
  std::vector<std::string> reasons;
  while (auto event = lifecycle->Receive(ctx_)) reasons.push_back(event->Reason);
  // Rounds 1 to 40 went applied, retry, retry, ...: the queue kept rounds 10 to 40 and the end.
  ASSERT_EQ(reasons.size(), 32u);
  for (int round = 10; round <= 40; ++round) {
    EXPECT_EQ(reasons[round - 10], round % 3 == 0 ? kRenewalApplied : kRenewalAcquisitionRetry)
        << round;
  }
  EXPECT_EQ(reasons.back(), "owner_ended");
  auto start = nlohmann::json::parse(Input(1)[0]);
  EXPECT_EQ(start["payload"]["ice"]["mode"], "relay-udp");
  EXPECT_EQ(start["payload"]["ice"]["credentials"]["node_id"], "media-1");
}

}  // namespace
}  // namespace cspmediaworker

namespace cspmediaworker {
namespace {

TEST(MediaReceiverRecommendation, NamesAreCheckedAndTheMissingNodeStaysRecognisable) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto signal = [](const base::Context&, const cspapplication::MediaSignalRequest&)
      -> base::Result<cspapplication::MediaSignalResponse> { return base::Fail("unused"); };
  struct Case {
    base::Result<std::string> answer;
    std::optional<std::string> name;  // nothing: refused
    bool missing_node;
  } cases[] = {
      {std::string("media-1.eu_2"), "media-1.eu_2", false},
      {std::string(64, 'm'), std::string(64, 'm'), false},
      {std::string(65, 'm'), std::nullopt, false},
      {std::string("Media-1"), std::nullopt, false},
      {std::string("-media"), std::nullopt, false},
      {std::string(""), std::nullopt, false},
      {base::Fail(base::Error("lookup", ErrNoAuthenticatedMediaNode)), std::nullopt, true},
      {base::Fail("Registry unreachable"), std::nullopt, false},
  };
  for (const Case& c : cases) {
    auto made = Receiver::NewReceiver(
        ctx, signal, [] { return base::Ok(); },
        [&](const base::Context& bounded) {
          EXPECT_TRUE(bounded.Deadline().has_value());
          return c.answer;
        },
        worker::Spec{});
    ASSERT_TRUE(made.has_value());
    auto node = (*made)->RecommendNode(ctx);
    ASSERT_EQ(node.has_value(), c.name.has_value());
    if (node) {
      EXPECT_EQ(*node, *c.name);
    } else {
      EXPECT_EQ(base::Is(node.error(), ErrNoAuthenticatedMediaNode), c.missing_node);
      EXPECT_EQ(base::Is(node.error(), cspapplication::ErrMediaSignaling), !c.missing_node);
    }
    (*made)->Close();
    EXPECT_FALSE((*made)->RecommendNode(ctx).has_value());
  }
  EXPECT_FALSE(
      Receiver::NewReceiver(
          base::Context::Background(), signal, [] { return base::Ok(); }, nullptr, worker::Spec{})
          .has_value());
  auto guarded = Receiver::NewReceiver(
      ctx, signal, [] { return base::Status(base::Fail("channel gone")); },
      [](const base::Context&) -> base::Result<std::string> { return std::string("media-1"); },
      worker::Spec{});
  ASSERT_TRUE(guarded.has_value());
  EXPECT_FALSE((*guarded)->RecommendNode(ctx).has_value());
}

// Steps `clock` to 1 ns before `bound`, where `ctx` still runs, then onto it, where it has ended.
void StepOverTheBound(continuous::FakeClock& clock, const base::Context& ctx,
                      std::chrono::nanoseconds bound) {
  EXPECT_FALSE(ctx.Deadline().has_value());  // kept on the clock, not on real time
  clock.Advance(bound - std::chrono::nanoseconds(1));
  EXPECT_FALSE(ctx.Done());
  clock.Advance(std::chrono::nanoseconds(1));
  ASSERT_TRUE(ctx.Done());
  EXPECT_TRUE(base::Is(*ctx.Err(), base::ErrDeadlineExceeded));
}

TEST(MediaReceiverBounds, ARecommendationAndAnAcquisitionEndOnTheClockHandedIn) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto clock = std::make_shared<continuous::FakeClock>(1'000'000'000);
  auto signal = [](const base::Context&, const cspapplication::MediaSignalRequest&)
      -> base::Result<cspapplication::MediaSignalResponse> { return base::Fail("unused"); };
  auto made = Receiver::NewReceiver(
      ctx, signal, [] { return base::Ok(); },
      [&](const base::Context& bounded) -> base::Result<std::string> {
        StepOverTheBound(*clock, bounded, seconds(10));
        return std::string("media-1");
      },
      worker::Spec{}, clock);
  ASSERT_TRUE(made.has_value());
  auto node = (*made)->RecommendNode(ctx);
  ASSERT_FALSE(node.has_value());  // the answer came after the bound
  EXPECT_TRUE(base::Is(node.error(), cspapplication::ErrMediaSignaling));
  (*made)->Close();

  MediaSignalRequest relayed = Request();
  relayed.MediaNode = "media-1";
  relayed.ICE = "relay-udp";
  std::shared_ptr<icehandoff::Participant> given;
  cspapplication::MediaParticipantSource source =
      [&](const base::Context& bounded, std::string_view, std::string_view, base::ByteSpan,
          std::chrono::nanoseconds) -> base::Result<cspapplication::MediaParticipantGrant> {
    StepOverTheBound(*clock, bounded, seconds(30));
    given = std::make_shared<icehandoff::Participant>(
        "relay-udp", R"({"node_id":"media-1"})",
        continuous::OwnedTimeAnchor{1'700'000'000'000'000'000, *clock->Now(), 600'000'000'000},
        base::Bytes{});
    return cspapplication::MediaParticipantGrant{given, seconds(200)};
  };
  auto acquired = acquireParticipant(ctx, *clock, source, relayed);
  ASSERT_FALSE(acquired.has_value());
  EXPECT_TRUE(base::Is(acquired.error(), cspapplication::ErrMediaSignaling));
  ASSERT_NE(given, nullptr);
  EXPECT_EQ(given->CredentialsJSON.find_first_not_of('\0'), std::string::npos);  // wiped
  EXPECT_TRUE(clock->Pending().empty());
}

}  // namespace
}  // namespace cspmediaworker
