// A session's media over a fake receiver, control window and explorer, on sessions of the real
// registry: when it is opened, what a show does with the video's state, what the control window's
// commands change, and when the media is closed for good.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "base/encoding.h"
#include "base/random.h"
#include "companion-e2ee/cmd/tw-link/media/fake_session_media.h"
#include "companion-e2ee/cmd/tw-link/media/session_media_entry.h"
#include "companion-e2ee/cmd/tw-link/sessions/hybrid_companion.h"
#include "companion-e2ee/cmd/tw-link/sessions/session_registry_fixture.h"
#include "companion-e2ee/csplinkruntime/product_connected_session.h"

namespace twlink {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

constexpr std::string_view kInputClipboardOff =
    "Bild und Eingabe freigegeben · Zwischenablage zunächst aus";
constexpr std::string_view kInputClipboardOn =
    "Bild und Eingabe freigegeben · Zwischenablage eingeschaltet";
constexpr std::string_view kViewOnly = "Nur Bild · Eingabe und Zwischenablage nicht freigegeben";

std::string Named(std::string_view label, std::string_view state) {
  return "show " + std::string(label) + " · " + std::string(state);
}
std::string Command(std::string_view payload) {
  return R"({"type":"command","payload":)" + std::string(payload) + "}";
}
std::string Control(std::string_view record) {
  return Command(R"({"action":"control","control":)" + std::string(record) + "}");
}
std::string Transport(std::string_view policy) {
  return Command(R"({"action":"transport","ice_policy":")" + std::string(policy) + R"("})");
}
bool Refused(const base::Status& status) {
  return !status && base::Is(status.error(), cspapplication::ErrMediaSignaling);
}

std::shared_ptr<csplinkruntime::ProductSession> NewProduct() {
  return csplinkruntime::ProductSession::New(
      {.connected = std::make_shared<csplinkruntime::productConnectedSession>()});
}

class SessionMedia : public ::testing::Test {
 protected:
  SessionMedia() {
    registry.next = [this](const base::Context& lifetime, const guiLaunchRequest&) {
      return registry.Session(lifetime, service);
    };
  }
  // A started session over the product service, with its media shown once.
  std::shared_ptr<guiSession> Shown() {
    std::shared_ptr<guiSession> session = registry.Start();
    EXPECT_TRUE(host.showSelectedMedia(session.get(), base::Context(), false));
    return session;
  }
  // The media of a shown session, its calls so far forgotten.
  std::shared_ptr<linkSessionMedia> MediaOf(guiSession& session) {
    std::lock_guard lock(session.mediaMu());
    receiver->ClearCalls();
    window->ClearCalls();
    return session.mediaLocked();
  }

  std::shared_ptr<FakeMediaReceiver> receiver = std::make_shared<FakeMediaReceiver>();
  std::shared_ptr<FakeMediaWindow> window = std::make_shared<FakeMediaWindow>();
  std::shared_ptr<FakeFileMediaWindow> files = std::make_shared<FakeFileMediaWindow>();
  std::atomic<int> receivers = 0, releases = 0, windows = 0, explorers = 0;
  base::Status receiver_result, window_result;
  std::function<void()> while_opening;
  base::FakeRandom random{7};
  std::shared_ptr<csplinkruntime::ProductSession> product = NewProduct();
  std::shared_ptr<canonicalService> service = std::make_shared<productCanonicalService>(product);
  RegistryFixture registry;
  sessionMediaHost host{sessionMediaHost::Settings{
      .openers = {
          .receiver = [this](const base::Context&, csplinkruntime::ProductSession& opened)
              -> base::Result<openedMediaReceiver> {
            EXPECT_EQ(&opened, product.get());
            ++receivers;
            if (while_opening) while_opening();
            if (!receiver_result) return base::Fail(receiver_result.error());
            return openedMediaReceiver{.receiver = receiver, .release = [this] { ++releases; }};
          },
          .control = [this](const base::Context&, csplinkruntime::ProductSession&,
                            mediaControlHooks) -> base::Result<std::shared_ptr<mediaWindow>> {
            ++windows;
            if (!window_result) return base::Fail(window_result.error());
            return std::shared_ptr<mediaWindow>(window);
          },
          .explorer = [this](const base::Context&, csplinkruntime::ProductSession&,
                             std::function<base::Result<std::string>(const base::Context&)> config)
              -> base::Result<std::shared_ptr<fileMediaWindow>> {
            ++explorers;
            EXPECT_TRUE(config(base::Context()));
            return std::shared_ptr<fileMediaWindow>(files);
          }},
      .clock = registry.clock,
      .random = &random}};
};

TEST_F(SessionMedia, TwoShowsAtOnceOpenOneMediaAndTheSecondOnlyShows) {
  std::shared_ptr<guiSession> session = registry.Start();
  ASSERT_NE(session, nullptr);
  std::promise<void> entered;
  std::promise<void> go;
  std::shared_future<void> opened = go.get_future().share();
  while_opening = [&] {
    entered.set_value();
    opened.wait();
  };
  std::future<base::Status> first = std::async(std::launch::async, [&] {
    return host.showSelectedMedia(session.get(), base::Context(), false);
  });
  entered.get_future().wait();
  std::future<base::Status> second = std::async(std::launch::async, [&] {
    return host.showSelectedMedia(session.get(), base::Context(), false);
  });
  go.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(receivers, 1);
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(receiver->Starts().size(), 1u);
  EXPECT_THAT(window->Calls(), ElementsAre(Named(kInputClipboardOff, "started"),
                                           Named(kInputClipboardOff, "running")));
}

TEST_F(SessionMedia, AFailedOpeningLeavesNothingAndTheNextShowTriesAgain) {
  std::shared_ptr<guiSession> session = registry.Start();
  struct {
    bool receiver_fails;
    int releases;
  } rows[] = {{true, 0}, {false, 1}};
  int attempts = 0;
  for (const auto& row : rows) {
    ++attempts;
    const int released = releases;
    receiver_result =
        row.receiver_fails ? base::Status(base::Fail("receiver unavailable")) : base::Ok();
    window_result = row.receiver_fails ? base::Ok() : base::Status(base::Fail("no control"));
    EXPECT_TRUE(Refused(host.showSelectedMedia(session.get(), base::Context(), false)));
    EXPECT_EQ(releases - released, row.releases);
    std::lock_guard lock(session->mediaMu());
    EXPECT_EQ(session->mediaLocked(), nullptr);
  }
  EXPECT_TRUE(receiver->Starts().empty());
  window_result = base::Ok();
  EXPECT_TRUE(host.showSelectedMedia(session.get(), base::Context(), false));
  EXPECT_EQ(receivers, attempts + 1);
}

TEST_F(SessionMedia, AReapedSessionRefusesAndItsMediaStaysClosed) {
  std::shared_ptr<guiSession> shown = Shown();
  std::shared_ptr<guiSession> never = registry.Start();
  ASSERT_TRUE(registry.runtime->Disconnect(shown->ID()));
  ASSERT_TRUE(registry.runtime->Disconnect(never->ID()));
  shown->Terminated().Wait();
  never->Terminated().Wait();
  // The reaper's hook, as the owner wires it.
  host.closeMedia(*shown);
  host.closeMedia(*never);
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(window->Calls().back(), "close");
  for (const auto& session : {shown, never}) {
    EXPECT_TRUE(Refused(host.showSelectedMedia(session.get(), base::Context(), false)));
    EXPECT_TRUE(Refused(host.showSelectedMedia(session.get(), base::Context(), true)));
    EXPECT_EQ(*host.mediaVideoState(*session, base::Context()), "stopped");
  }
  EXPECT_EQ(receivers, 1);
  EXPECT_EQ(explorers, 0);
}

TEST_F(SessionMedia, AShowStartsOnlyAStoppedVideoAndNamesTheState) {
  const struct {
    std::string state;
    bool starts;
    std::string name;
  } rows[] = {
      {"stopped", true, Named(kInputClipboardOff, "started")},
      {"running", false, Named(kInputClipboardOff, "running")},
      {"failed", false, Named(kInputClipboardOff, "failed")},
  };
  std::shared_ptr<guiSession> session = Shown();
  std::shared_ptr<linkSessionMedia> media = MediaOf(*session);
  for (const auto& row : rows) {
    receiver->ClearCalls();
    window->ClearCalls();
    if (row.state == "stopped") {
      receiver->Stop("video");
      receiver->ClearCalls();
    } else {
      receiver->Report("video", row.state);
    }
    ASSERT_TRUE(media->show(base::Context())) << row.state;
    EXPECT_EQ(receiver->Starts().size(), row.starts ? 1u : 0u) << row.state;
    EXPECT_EQ(receiver->Calls().back(), "render") << row.state;
    EXPECT_EQ(window->Calls().front(), row.name);
  }
  EXPECT_EQ(*host.mediaVideoState(*session, base::Context()), "failed");
}

TEST_F(SessionMedia, AVideoStartAsksForInputOnceAndTheModeLabelFollows) {
  std::shared_ptr<guiSession> session = Shown();
  std::shared_ptr<linkSessionMedia> media = MediaOf(*session);
  // Clipboard and volume chosen while input is granted are sent again after the next start.
  ASSERT_TRUE(media->windowCommand(Control(R"({"clipboard":true})")));
  ASSERT_TRUE(media->windowCommand(Control(R"({"audioVolume":70})")));
  receiver->Stop("video");
  receiver->ClearCalls();
  window->ClearCalls();
  ASSERT_TRUE(media->show(base::Context()));
  EXPECT_THAT(receiver->Calls(), ElementsAre("control {\"audioVolume\":70}",
                                             "control {\"clipboard\":true}", "render"));
  EXPECT_EQ(window->Calls().front(), Named(kInputClipboardOn, "started"));

  // A Companion that refuses input gets a view-only start; the clipboard choice is gone.
  receiver->Stop("video");
  receiver->ClearCalls();
  window->ClearCalls();
  receiver->FailStarts({cspapplication::ErrMediaSignaling});
  ASSERT_TRUE(media->show(base::Context()));
  std::vector<std::pair<cspapplication::MediaSignalRequest, int64_t>> starts = receiver->Starts();
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].first.Interactive, true);
  EXPECT_EQ(starts[1].first.Interactive, false);
  EXPECT_NE(starts[0].first.StreamID, starts[1].first.StreamID);
  EXPECT_EQ(starts[1].first.StreamID.size(), 32u);
  EXPECT_THAT(receiver->Calls(), ElementsAre("control {\"audioVolume\":70}", "render"));
  EXPECT_EQ(window->Calls().front(), Named(kViewOnly, "started"));
  EXPECT_TRUE(Refused(media->windowCommand(Control(R"({"clipboard":true})"))));

  // Any other failure is not retried; a failing volume control stops the new video.
  receiver->Stop("video");
  receiver->ClearCalls();
  receiver->FailStarts({base::Error("companion busy")});
  EXPECT_FALSE(media->show(base::Context()));
  EXPECT_EQ(receiver->Starts().size(), 1u);
  receiver->SetControl(base::Fail("control lost"));
  receiver->ClearCalls();
  EXPECT_TRUE(Refused(media->show(base::Context())));
  EXPECT_EQ(receiver->Calls().back(), "stop video");
}

TEST_F(SessionMedia, SettingsRestartTheVideoOnlyWhenTheyChange) {
  std::shared_ptr<guiSession> session = Shown();
  std::shared_ptr<linkSessionMedia> media = MediaOf(*session);
  const std::string defaults = Command(
      R"({"action":"settings","codec":"vp9","capture":"native-dxgi","fps":30,"bitrate_mbps":4,)"
      R"("buffer_ms":110})");
  ASSERT_TRUE(media->windowCommand(defaults));
  EXPECT_TRUE(receiver->Calls().empty());
  EXPECT_TRUE(window->Calls().empty());

  ASSERT_TRUE(media->windowCommand(Command(
      R"({"action":"settings","codec":"vp8","capture":"native-dxgi","fps":60,"bitrate_mbps":12,)"
      R"("buffer_ms":0})")));
  EXPECT_EQ(receiver->Calls().front(), "stop video");
  ASSERT_EQ(receiver->Starts().size(), 1u);
  EXPECT_EQ(receiver->Starts()[0].first.Codec, "vp8");
  EXPECT_EQ(receiver->Starts()[0].first.BitrateMbps, 12);
  EXPECT_EQ(receiver->Starts()[0].second, 0);
  EXPECT_THAT(window->Calls(), ElementsAre(Named(kInputClipboardOff, "started")));
  EXPECT_EQ(window->Shown().Codec, "vp8");

  // A start that fails is reported to the window and ends the command without error.
  window->ClearCalls();
  receiver->FailStarts({base::Error("companion busy")});
  ASSERT_TRUE(media->windowCommand(defaults));
  EXPECT_THAT(window->Calls(), ElementsAre("state " + std::string(kVideoSettingsNotReady)));
  window->ClearCalls();
  receiver->SetRenderWindow(base::Fail("no window"));
  ASSERT_TRUE(media->windowCommand(Command(
      R"({"action":"settings","codec":"vp8","capture":"native-dxgi","fps":30,"bitrate_mbps":4,)"
      R"("buffer_ms":110})")));
  EXPECT_THAT(window->Calls(), ElementsAre("state " + std::string(kRenderWindowFailed)));

  for (
      std::string_view refused : {
          R"({"action":"settings","codec":"h264","capture":"native-dxgi","fps":30,"bitrate_mbps":4,"buffer_ms":110})",
          R"({"action":"settings","codec":"vp9","capture":"native-dxgi","fps":30,"bitrate_mbps":4,"buffer_ms":110,"ice_policy":"direct"})",
          R"({"action":"settings","codec":"vp9","capture":"native-dxgi","fps":30,"bitrate_mbps":81,"buffer_ms":110})",
          R"({"action":"pause"})",
      }) {
    EXPECT_TRUE(Refused(media->windowCommand(Command(refused)))) << refused;
  }
}

TEST_F(SessionMedia, ControlCommandsOutsideTheRulesEndTheControlWindow) {
  std::shared_ptr<guiSession> session = Shown();
  std::shared_ptr<linkSessionMedia> media = MediaOf(*session);
  for (std::string_view refused : {
           R"({"bufferMs":1,"audioVolume":2})",
           R"({"bufferMs":1,"clipboard":null})",
           R"({"clipboard":null})",
           R"({})",
           R"({"bufferMs":201})",
           R"({"bufferMs":-1})",
           R"({"audioVolume":101})",
           R"({"volume":1})",
       }) {
    EXPECT_TRUE(Refused(media->windowCommand(Control(refused)))) << refused;
  }
  EXPECT_TRUE(Refused(
      media->windowCommand(Command(R"({"action":"control","fps":30,"control":{"bufferMs":1}})"))));
  EXPECT_TRUE(receiver->Calls().empty());

  ASSERT_TRUE(media->windowCommand(Control(R"({"bufferMs":200})")));
  ASSERT_TRUE(media->windowCommand(Control(R"({"labDropNext":true})")));
  EXPECT_THAT(receiver->Calls(),
              ElementsAre("control {\"bufferMs\":200}", "control {\"labDropNext\":true}"));
  ASSERT_TRUE(media->show(base::Context()));
  EXPECT_EQ(window->Shown().Buffer, 200);
  EXPECT_EQ(window->Shown().Codec, "vp9");

  // A forwarding error is the command's own.
  receiver->SetControl(base::Fail("video worker gone"));
  EXPECT_FALSE(media->windowCommand(Control(R"({"captureOnly":true})")));

  // Once the receiver started a view-only video, the clipboard may not be shared.
  receiver->SetControl(base::Ok());
  receiver->Stop("video");
  receiver->FailStarts({cspapplication::ErrMediaSignaling});
  ASSERT_TRUE(media->show(base::Context()));
  EXPECT_TRUE(Refused(media->windowCommand(Control(R"({"clipboard":false})"))));
}

TEST_F(SessionMedia, TransportCommandsReportWhatTheyDid) {
  std::shared_ptr<guiSession> session = Shown();
  std::shared_ptr<linkSessionMedia> media = MediaOf(*session);

  // The current policy while the video runs changes nothing.
  ASSERT_TRUE(media->windowCommand(Transport("auto-udp")));
  EXPECT_TRUE(receiver->Starts().empty());
  EXPECT_THAT(window->Calls(), ElementsAre("state " + std::string(kInputClipboardOff) +
                                           " · Verbindungsweg unverändert"));

  // The current policy after the video failed restarts it on the same node.
  window->ClearCalls();
  receiver->Report("video", "failed");
  ASSERT_TRUE(media->windowCommand(Transport("auto-udp")));
  ASSERT_EQ(receiver->Starts().size(), 1u);
  EXPECT_EQ(receiver->Starts()[0].first.MediaNode, "node-1.eu");
  EXPECT_EQ(receiver->Starts()[0].first.ICE, "auto-udp");
  EXPECT_THAT(receiver->Calls(), ElementsAre("stop video", "render"));  // no node asked for
  EXPECT_THAT(window->Calls(), ElementsAre("state " + std::string(kInputClipboardOff) +
                                           " · UDP-Verbindungsweg übernommen"));

  // Without an authenticated node "relay-udp" is refused and the video stays as it was, while
  // "auto-udp" (after "direct") starts without node and mode.
  receiver->ClearCalls();
  window->ClearCalls();
  receiver->SetRecommendation(base::Fail(cspmediaworker::ErrNoAuthenticatedMediaNode));
  ASSERT_TRUE(media->windowCommand(Transport("relay-udp")));
  EXPECT_THAT(receiver->Calls(), ElementsAre("recommend"));
  EXPECT_THAT(window->Calls(), ElementsAre("state " + std::string(kTransportNotReady)));
  ASSERT_TRUE(media->windowCommand(Transport("direct")));
  ASSERT_TRUE(media->windowCommand(Transport("auto-udp")));
  std::vector<std::pair<cspapplication::MediaSignalRequest, int64_t>> starts = receiver->Starts();
  ASSERT_EQ(starts.size(), 2u);
  for (const auto& [request, buffer] : starts) {
    EXPECT_EQ(request.MediaNode, "");
    EXPECT_EQ(request.ICE, "");
    EXPECT_EQ(buffer, 110);
  }

  // A recommended node must be a node identifier.
  for (const std::string& node :
       std::vector<std::string>{"Node-1", "-node", ".node", "_node", std::string(65, 'n')}) {
    receiver->Report("video", "failed");
    receiver->SetRecommendation(node);
    window->ClearCalls();
    ASSERT_TRUE(media->windowCommand(Transport("relay-udp")));
    EXPECT_THAT(window->Calls(), ElementsAre("state " + std::string(kTransportNotReady))) << node;
  }
  receiver->SetRecommendation(std::string(64, 'n'));
  window->ClearCalls();
  ASSERT_TRUE(media->windowCommand(Transport("relay-udp")));
  EXPECT_EQ(receiver->Starts().back().first.MediaNode, std::string(64, 'n'));
  EXPECT_TRUE(Refused(media->windowCommand(Transport("tcp"))));
}

TEST_F(SessionMedia, StoppingTheVideoLeavesTheFilesRunning) {
  std::shared_ptr<guiSession> session = Shown();
  ASSERT_TRUE(host.showSelectedMedia(session.get(), base::Context(), true));
  ASSERT_TRUE(host.showSelectedMedia(session.get(), base::Context(), true));
  EXPECT_EQ(explorers, 1);
  EXPECT_THAT(files->Calls(), ElementsAre("show", "show"));
  std::vector<std::pair<cspapplication::MediaSignalRequest, int64_t>> starts = receiver->Starts();
  ASSERT_EQ(starts.size(), 2u);  // the video, then the one file stream
  EXPECT_EQ(starts[1].first.Kind, "files");
  EXPECT_FALSE(starts[1].first.Interactive.has_value());
  EXPECT_EQ(starts[1].first.BitrateMbps, 8);
  EXPECT_EQ(starts[1].second, 40);

  std::shared_ptr<linkSessionMedia> media = MediaOf(*session);
  host.stopMediaVideo(*session);
  EXPECT_THAT(receiver->Calls(), ElementsAre("stop video"));
  EXPECT_THAT(window->Calls(),
              ElementsAre("state Video beendet · Dateiverbindungen bleiben bestehen"));
  EXPECT_EQ(*host.mediaVideoState(*session, base::Context()), "stopped");
  EXPECT_EQ(*receiver->Status(base::Context(), "files"), "running");

  // A failed file stream is started anew.
  receiver->Report("files", "failed");
  ASSERT_TRUE(host.showSelectedMedia(session.get(), base::Context(), true));
  EXPECT_THAT(receiver->Calls(), ElementsAre("stop video", "stop files"));
  EXPECT_EQ(receiver->Starts().back().first.Kind, "files");
}

TEST_F(SessionMedia, TelemetryReachesTheWindowOnlyForTheCurrentVideo) {
  std::shared_ptr<guiSession> session = Shown();
  std::shared_ptr<linkSessionMedia> media = MediaOf(*session);
  const uint64_t current = receiver->Generation();
  media->updateTelemetry(
      {.Type = "rtt", .Generation = current, .Message = R"({"ms":4,"videoGeneration":"x"})"});
  media->updateTelemetry({.Type = "rtt", .Generation = current + 1, .Message = R"({"ms":5})"});
  media->updateTelemetry({.Type = "rtt", .Generation = current, .Message = R"([1])"});
  EXPECT_THAT(
      window->Calls(),
      ElementsAre("telemetry {\"ms\":4,\"videoGeneration\":" + std::to_string(current) + "}"));

  // A show replays the receiver's latest record of each type.
  window->ClearCalls();
  receiver->SetSnapshot({{.Type = "fps", .Generation = current, .Message = R"({"fps":30})"}});
  ASSERT_TRUE(media->show(base::Context()));
  EXPECT_EQ(window->Calls().back(),
            "telemetry {\"fps\":30,\"videoGeneration\":" + std::to_string(current) + "}");
}

TEST_F(SessionMedia, FortyTypesInOnePeriodDeliverThirtyTwoNewest) {
  auto clock = std::make_shared<continuous::FakeClock>(1000);
  worker::Queue<cspmediaworker::VideoTelemetry> queue(128);
  for (int i = 0; i < 40; ++i) {
    queue.TryPush({.Type = "t" + std::to_string(i), .Generation = 1, .Message = "{\"n\":1}"});
  }
  queue.TryPush({.Type = "t0", .Generation = 1, .Message = "{\"n\":2}"});
  queue.TryPush({.Type = "", .Generation = 1, .Message = "{}"});
  std::mutex mu;
  std::condition_variable delivered_cv;
  std::map<std::string, std::string> delivered;
  int deliveries = 0;
  std::thread coalescer([&] {
    coalesceProductTelemetry(base::Context(), *clock, queue, kTelemetryPeriod,
                             [&](const cspmediaworker::VideoTelemetry& record) {
                               std::lock_guard lock(mu);
                               delivered[record.Type] = record.Message;
                               ++deliveries;
                               delivered_cv.notify_all();
                             });
  });
  ASSERT_TRUE(clock->WaitForPending({kTelemetryPeriod}, 10s));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(deliveries, 0);
  }
  clock->Advance(kTelemetryPeriod);
  {
    std::unique_lock lock(mu);
    delivered_cv.wait(lock, [&] { return deliveries == 32; });
  }
  queue.TryPush({.Type = "t39", .Generation = 1, .Message = "{\"n\":3}"});
  ASSERT_TRUE(clock->WaitForPending({kTelemetryPeriod}, 10s));
  clock->Advance(kTelemetryPeriod);
  {
    std::unique_lock lock(mu);
    delivered_cv.wait(lock, [&] { return deliveries == 33; });
  }
  queue.Close();
  coalescer.join();
  EXPECT_EQ(delivered.size(), 33u);
  EXPECT_EQ(delivered["t0"], "{\"n\":2}");
  EXPECT_EQ(delivered["t39"], "{\"n\":3}");
  EXPECT_EQ(delivered.count("t32"), 0u);
}

TEST_F(SessionMedia, AMobileRouteOffersNoMediaUntilTheProductRouteIsChosen) {
  auto mobile = std::make_shared<FakeBoundedService>();
  std::string status = R"({"connection_mode":"direct_id","connected":true,"target_binding":")" +
                       base::Base64UrlEncode(base::Bytes(32, 7)) + R"("})";
  mobile->SetAnswer([&](const base::Context&, const linkapi::Call& call) {
    return FakeCanonicalService::Completed(
        call, call.operation == "mobile_companion_status" ? status : "{}");
  });
  auto hybrid = [&] {
    return std::make_shared<hybridCompanionService>(hybridCompanionService::Setup{
        .base = mobile,
        .passphrase = base::Bytes(20, 'p'),
        .connect = [this](const base::Context&, const std::shared_ptr<mobileLink>&, base::ByteSpan)
            -> base::Result<attachedCompanion> { return attachedCompanion{.service = service}; },
        .clock = registry.clock});
  };
  linkapi::Call call{.request_id = "agent-1", .operation = "companion_system_info"};
  call.arguments.text = "{}";

  std::shared_ptr<hybridCompanionService> direct = hybrid();
  std::shared_ptr<hybridCompanionService> chosen = hybrid();
  registry.next = [&, direct](const base::Context& lifetime, const guiLaunchRequest&) {
    return registry.Session(lifetime, direct);
  };
  std::shared_ptr<guiSession> on_mobile = registry.Start();
  registry.next = [&, chosen](const base::Context& lifetime, const guiLaunchRequest&) {
    return registry.Session(lifetime, chosen);
  };
  std::shared_ptr<guiSession> on_product = registry.Start();
  EXPECT_EQ(selectedMediaCompanion(*on_product), nullptr);  // no route chosen yet

  (void)direct->Call(base::Context(), call);  // the Mobile chooses its own route
  status = R"({"connection_mode":"mobile_product","connected":true})";
  (void)chosen->Call(base::Context(), call);
  EXPECT_EQ(selectedMediaCompanion(*on_mobile), nullptr);
  EXPECT_TRUE(Refused(host.showSelectedMedia(on_mobile.get(), base::Context(), false)));
  EXPECT_EQ(receivers, 0);
  EXPECT_EQ(selectedMediaCompanion(*on_product), product);
  EXPECT_TRUE(host.showSelectedMedia(on_product.get(), base::Context(), false));
  (void)chosen->Close();
  EXPECT_EQ(selectedMediaCompanion(*on_product), nullptr);
}

}  // namespace
}  // namespace twlink
