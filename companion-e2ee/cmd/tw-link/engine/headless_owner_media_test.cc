// The window-less owner's media over a real product session (a real login to the test Companion,
// a real media channel on it): the broker's `media` operation reaches the session media through
// the owner's own wiring, the receiver opens from a signed package through the session's own
// release check, and the session's end closes it all. tw-lab-fake-peer stands in for the stream
// receiver and fakes for the two windows; everything else is the program's.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "companion-e2ee/cmd/tw-link/engine/headless_owner.h"
#include "companion-e2ee/cmd/tw-link/media/fake_peer_records.h"
#include "companion-e2ee/cmd/tw-link/media/fake_session_media.h"
#include "companion-e2ee/cmd/tw-link/media/packaged_media_openers.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_test_client.h"
#include "companion-e2ee/csplinkruntime/packaged_release.h"
#include "companion-e2ee/csplinkruntime/product_media_fixture.h"
#include "testing/nativestream/child_process.h"

namespace twlink {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

constexpr std::string_view kStopped = R"({"state":"completed","video":"stopped"})";
constexpr std::string_view kFailed = R"({"state":"unavailable","reason":"media_operation_failed"})";
constexpr std::string_view kInputLabel =
    "Bild und Eingabe freigegeben · Zwischenablage zunächst aus";

// The fake peer as the packaged receiver: the owner hands its children no TW_ variable, so the
// packaged program names the peer's directory itself.
constexpr std::string_view kReceiverScript =
    "print {\"type\":\"ready\"}\nawait-input 1\n"
    "print {\"type\":\"offer\",\"payload\":{\"sdp\":\"v=0 offer\",\"codec\":\"vp9\","
    "\"capture\":\"native-dxgi\",\"fps\":30,\"vbrMaxMbps\":4}}\n"
    "await-input 2\nprint {\"type\":\"connected\"}\nawait-eof\n";

std::vector<std::string> Below(const fs::path& dir, std::string_view prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(name);
  }
  return found;
}

class HeadlessOwnerMedia : public csplinkruntime::testing::ProductMediaFixture {
 protected:
  void SetUp() override {
    ProductMediaFixture::SetUp();
    ASSERT_EQ(::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1), 0);
    ASSERT_EQ(::setenv("TMPDIR", temp_.path().c_str(), 1), 0);
    ASSERT_EQ(::setenv("tw_Lab_Token", "secret", 1), 0);
    ASSERT_TRUE(media_peer_.started);
    ASSERT_NO_FATAL_FAILURE(OpenMediaSession());
    // The Registry's media service answers, but knows no node: "auto-udp" starts without one.
    UseMediaPeer(media_peer_);
    NoMediaNode();
  }
  void TearDown() override {
    if (owner_) owner_->Close();
    owner_.reset();
    ProductMediaFixture::TearDown();
  }

  // A package made by tw-package with the link program and, when `helpers`, every media helper.
  void Package(bool helpers) {
    const fs::path built = fs::path(temp_.path()) / "built";
    fs::create_directories(built);
    std::vector<std::string> argv = {TW_PACKAGE_EXECUTABLE, "-out", package_.string()};
    std::ofstream(built / "TarnwickLink") << "#!/bin/sh\n# link\n";
    argv.insert(argv.end(), {"-executable", (built / "TarnwickLink").string()});
    if (helpers) {
      std::ofstream(built / "tw-stream-receiver")
          << "#!/bin/sh\nTW_FAKE_PEER_DIR='" << peer_.path() << "' exec '" << TW_FAKE_PEER_PATH
          << "' \"$@\"\n";
      fs::permissions(built / "tw-stream-receiver", fs::perms::owner_all);
      for (const std::string name : {"tw-native-view", "tw-stream-control", "tw-stream-webdav",
                                     "tw-webdav-mount", "explorer"}) {
        std::ofstream(built / name) << "#!/bin/sh\n# " << name << "\n";
      }
      for (const std::string name : {"tw-stream-receiver", "tw-native-view", "tw-stream-control",
                                     "tw-stream-webdav", "tw-webdav-mount"}) {
        argv.insert(argv.end(), {"-" + name.substr(3), (built / name).string()});
      }
      argv.insert(argv.end(), {"-file-explorer", (built / "explorer").string()});
    }
    auto packaging = nativestream::ChildProcess::Start({.argv = argv});
    ASSERT_TRUE(packaging);
    ASSERT_EQ((*packaging)->Wait(std::chrono::seconds(60)), 0) << (*packaging)->Stderr();
    std::ofstream(fs::path(peer_.path()) / "script.1") << kReceiverScript;
  }

  // The owner serving the product session; its receiver is the packaged opener's, over the
  // package above as if it lay beside the running program.
  void StartOwner() {
    auto application = std::make_shared<linkApplicationSession>(
        linkIdentity{.SessionID = connected_->sessionID,
                     .Endpoint = connected_->endpoint,
                     .Transport = std::string(csplinkruntime::kTransportFramedRelay),
                     .ExpiresAt = connected_->expiresAt},
        std::make_shared<productCanonicalService>(session_), continuous::SystemClock());
    ownedApplicationOptions options;
    options.media.receiver = [this](const base::Context& ctx,
                                    csplinkruntime::ProductSession& product) {
      ++receiver_opens_;
      base::Result<packagedMediaLookup> lookup =
          packagedMediaResolverAt(ctx, (package_ / "TarnwickLink").string(), "/",
                                  [&product](const csplinkruntime::PackagedReleasePaths& paths) {
                                    return product.LoadOwnedPackagedRelease(paths);
                                  });
      if (!lookup) return base::Result<openedMediaReceiver>(base::Fail(lookup.error()));
      return openProductMediaReceiverWith(ctx, product, *lookup);
    };
    options.media.control = [this](
                                const base::Context&, csplinkruntime::ProductSession& product,
                                mediaControlHooks) -> base::Result<std::shared_ptr<mediaWindow>> {
      EXPECT_EQ(&product, session_.get());
      return std::shared_ptr<mediaWindow>(window_);
    };
    options.media.explorer = [this](const base::Context&, csplinkruntime::ProductSession&,
                                    std::function<base::Result<std::string>(const base::Context&)>)
        -> base::Result<std::shared_ptr<fileMediaWindow>> {
      return std::shared_ptr<fileMediaWindow>(files_);
    };
    auto owner = startOwnedApplicationWith(application, (cache_.path() + "/store"), options);
    ASSERT_TRUE(owner) << owner.error().Message();
    owner_ = std::move(*owner);
  }

  static std::string Media(std::string_view action) {
    base::Result<std::string> reply =
        exchangeWithOwner(agentIPCAddress(), R"({"operation":"media","media_action":")" +
                                                 std::string(action) + "\"}\n");
    if (!reply) return "no reply: " + reply.error().Message();
    std::string line = *reply;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
  }
  // The control window's calls but the telemetry, whose count depends on the coalescer's ticks.
  std::vector<std::string> WindowCalls() {
    std::vector<std::string> calls = window_->Calls();
    std::erase_if(calls, [](const std::string& c) { return c.starts_with("telemetry "); });
    return calls;
  }
  std::vector<std::string> Bundles() { return Below(temp_.path(), kNativeMediaPrefix); }
  std::string PeerFile(std::string_view kind) { return peer_.path() + "/1." + std::string(kind); }

  nativestream::TempDir cache_;
  nativestream::TempDir temp_;
  nativestream::TempDir peer_;
  csplinkruntime::testing::MediaPeer media_peer_;
  fs::path package_ = fs::path(temp_.path()) / "package";
  std::shared_ptr<FakeMediaWindow> window_ = std::make_shared<FakeMediaWindow>();
  std::shared_ptr<FakeFileMediaWindow> files_ = std::make_shared<FakeFileMediaWindow>();
  std::atomic<int> receiver_opens_ = 0;
  std::unique_ptr<ownedApplicationServer> owner_;
};

TEST_F(HeadlessOwnerMedia, ShowStartsThePackagedReceiverStopStopsItAndTheSessionsEndClosesAll) {
  ASSERT_NO_FATAL_FAILURE(Package(true));
  ASSERT_NO_FATAL_FAILURE(StartOwner());
  const linkRuntimeSnapshot offered = owner_->runtime()->Snapshot();
  ASSERT_EQ(offered.Active.size(), 1u);
  EXPECT_TRUE(offered.Active[0].MediaAvailable) << "a Companion product session offers media";

  // Nothing opened yet: the state is read without opening anything.
  EXPECT_EQ(Media("status"), kStopped);
  EXPECT_EQ(receiver_opens_, 0);
  EXPECT_TRUE(Bundles().empty());

  // The first show opens the media: the receiver from the package, started with its three
  // arguments and the filtered environment, the offer answered by the Companion.
  EXPECT_EQ(Media("show"), R"({"state":"completed","video":"connected"})");
  EXPECT_EQ(receiver_opens_, 1);
  ASSERT_EQ(Bundles().size(), 1u);
  const fs::path viewer =
      fs::path(temp_.path()) / Bundles()[0] / "TW Stream.app/Contents/MacOS/tw-native-view";
  EXPECT_THAT(PeerLines(PeerFile("args")),
              ElementsAre("-private-worker", "-native-view", viewer.string()));
  const std::vector<std::string> env = PeerLines(PeerFile("env"));
  EXPECT_TRUE(std::none_of(env.begin(), env.end(),
                           [](const std::string& e) { return e.starts_with("tw_Lab_Token="); }));
  EXPECT_NE(std::find(env.begin(), env.end(), "TMPDIR=" + temp_.path()), env.end());
  EXPECT_THAT(WindowCalls(), ElementsAre("show " + std::string(kInputLabel) + " · started"));
  // The show replays the receiver's telemetry; the coalescer may have handed the record on too.
  const std::vector<std::string> all = window_->Calls();
  EXPECT_NE(
      std::find(all.begin(), all.end(), R"(telemetry {"type":"connected","videoGeneration":1})"),
      all.end());

  // Stop ends the receiver's video worker; the media stays open for the next show.
  EXPECT_EQ(Media("stop"), kStopped);
  EXPECT_TRUE(WaitForPeerLines(PeerFile("input"), PeerInputEnded));
  EXPECT_THAT(WindowCalls(),
              ElementsAre("show " + std::string(kInputLabel) + " · started",
                          "state Video beendet · Dateiverbindungen bleiben bestehen"));
  EXPECT_EQ(Media("status"), kStopped);
  EXPECT_EQ(Bundles().size(), 1u);

  // The session's end closes the media through the registry's reaper, bundle and all.
  const std::shared_ptr<guiSession> entry = owner_->session();
  base::Result<std::string> disconnected =
      exchangeWithOwner(agentIPCAddress(), "{\"operation\":\"disconnect\"}\n");
  ASSERT_TRUE(disconnected) << disconnected.error().Message();
  entry->Terminated().Wait();
  EXPECT_EQ(WindowCalls().back(), "close");
  EXPECT_TRUE(Bundles().empty());
  EXPECT_EQ(receiver_opens_, 1);
}

TEST_F(HeadlessOwnerMedia, APackageWithoutTheHelpersRefusesTheShowAndLeavesNothing) {
  ASSERT_NO_FATAL_FAILURE(Package(false));
  ASSERT_NO_FATAL_FAILURE(StartOwner());
  EXPECT_EQ(Media("show"), kFailed);
  EXPECT_EQ(Media("files"), kFailed);
  EXPECT_EQ(receiver_opens_, 2) << "a failed opening keeps nothing, so each show tries again";
  EXPECT_TRUE(Bundles().empty());
  EXPECT_TRUE(WindowCalls().empty());
  EXPECT_EQ(Media("status"), kStopped);
}

// The program's own opener, the running test program lying in no package: refused, not fatal.
TEST_F(HeadlessOwnerMedia, TheRunningProgramsOwnPackageIsRefusedWhenItHasNone) {
  auto opened = openPackagedProductMediaReceiver(base::Context::Background(), *session_);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().Message(), "media signaling rejected");
  EXPECT_TRUE(Bundles().empty());
}

}  // namespace
}  // namespace twlink
