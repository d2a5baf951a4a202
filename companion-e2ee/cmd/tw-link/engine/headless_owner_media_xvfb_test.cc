// The window-less owner's media on a private X server, every helper the one the build packaged:
// a real login to the test Companion, a copy of the build's package of the media helpers around a
// stand-in for the link program (the owner is this process), the receiver (tw-lab-fake-peer as
// packaged) running the packaged viewer with a prepared test pattern or the build's file service,
// the packaged control window and the explorer unpacked from the package's archive. Every window is
// kept as a picture in `artefacts`.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "companion-e2ee/cmd/tw-link/engine/headless_owner.h"
#include "companion-e2ee/cmd/tw-link/media/explorer_archive.h"
#include "companion-e2ee/cmd/tw-link/media/fake_peer_records.h"
#include "companion-e2ee/cmd/tw-link/media/media_control_window.h"
#include "companion-e2ee/cmd/tw-link/media/media_explorer_window.h"
#include "companion-e2ee/cmd/tw-link/media/packaged_media_openers.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_socket.h"
#include "companion-e2ee/cmd/tw-link/owner/owner_test_client.h"
#include "companion-e2ee/csplinkruntime/product_media_fixture.h"
#include "testing/nativestream/screen_png.h"
#include "testing/nativestream/stream_builder.h"
#include "testing/nativestream/test_pattern.h"
#include "testing/nativestream/xvfb_server.h"

namespace twlink {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kViewerTitle = "Tarnwick – Native Stream";
constexpr std::string_view kControlTitle = "Tarnwick · Streamsteuerung";
constexpr std::string_view kExplorerTitle = "Tarnwick – Dateien";
constexpr auto kBound = 60s;

// The receiver answers the offer, then runs the packaged viewer with the pattern stream; the
// stream has no end marker, so the picture stays until the receiver ends.
constexpr std::string_view kPatternReceiverScript =
    "print {\"type\":\"ready\"}\nawait-input 1\n"
    "print {\"type\":\"offer\",\"payload\":{\"sdp\":\"v=0 offer\",\"codec\":\"vp9\","
    "\"capture\":\"native-dxgi\",\"fps\":30,\"vbrMaxMbps\":4}}\n"
    "await-input 2\nprint {\"type\":\"connected\"}\nviewer pattern.stream\nawait-eof\n";

// The receiver of the files stream runs the build's file service and reports its connection file
// before the stream connects; the service ends when the receiver does.
constexpr std::string_view kFilesReceiverScript =
    "print {\"type\":\"ready\"}\nawait-input 1\n"
    "print {\"type\":\"offer\",\"payload\":{\"sdp\":\"v=0 offer\",\"codec\":\"vp9\","
    "\"capture\":\"native-dxgi\",\"fps\":30,\"vbrMaxMbps\":8}}\n"
    "file-service " TW_FILE_SERVICE_PATH
    "\n"
    "await-input 2\nprint {\"type\":\"connected\"}\nawait-eof\n";

std::string Describe(const nativestream::Rgb& c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

class HeadlessOwnerMediaXvfb : public csplinkruntime::testing::ProductMediaFixture {
 protected:
  void SetUp() override {
    auto server = nativestream::XvfbServer::Start(1280, 1000);
    ASSERT_TRUE(server) << server.error().Message();
    xvfb_ = std::move(*server);
    ProductMediaFixture::SetUp();
    // The owner hands its children this environment without the TW_ entries: the display, no
    // sound server, and the peer's directory under the name the packaged receiver reads.
    ASSERT_EQ(::setenv("XDG_CACHE_HOME", cache_.path().c_str(), 1), 0);
    ASSERT_EQ(::setenv("TMPDIR", temp_.path().c_str(), 1), 0);
    ASSERT_EQ(::setenv("DISPLAY", xvfb_->display().c_str(), 1), 0);
    ASSERT_EQ(::setenv("PULSE_SERVER", ("unix:" + temp_.path() + "/no-pulse").c_str(), 1), 0);
    ASSERT_EQ(::setenv("FAKE_PEER_DIR", peer_.path().c_str(), 1), 0);
    // The children under a display skip the leak check at exit: LeakSanitizer's stop-the-world
    // among the GL and X libraries' threads crashed now and then. This process is checked still.
    if (const char* asan = ::getenv("ASAN_OPTIONS")) asan_options_ = asan;
    ASSERT_EQ(::setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1), 0);
    ASSERT_TRUE(media_peer_.started);
    ASSERT_NO_FATAL_FAILURE(OpenMediaSession());
    UseMediaPeer(media_peer_);
    NoMediaNode();
    fs::copy(TW_LINK_MEDIA_HELPERS_PACKAGE_DIR, package_, fs::copy_options::recursive);
  }
  void TearDown() override {
    if (owner_) owner_->Close();
    owner_.reset();
    ProductMediaFixture::TearDown();
    for (const char* name : {"DISPLAY", "PULSE_SERVER", "FAKE_PEER_DIR"}) ::unsetenv(name);
    if (asan_options_) {
      ::setenv("ASAN_OPTIONS", asan_options_->c_str(), 1);
    } else {
      ::unsetenv("ASAN_OPTIONS");
    }
  }

  base::Result<packagedMediaLookup> Lookup(
      const base::Context& ctx, csplinkruntime::ProductSession& product,
      std::shared_ptr<const mediaPackageRefresh>* refresh = nullptr) {
    return packagedMediaResolverAt(
        ctx, (package_ / "TarnwickLink").string(), "/",
        [&product](const csplinkruntime::PackagedReleasePaths& paths) {
          return product.LoadOwnedPackagedRelease(paths);
        },
        refresh);
  }

  // The script of the receiver's start `k`.
  void Script(int k, std::string_view text) {
    std::ofstream(fs::path(peer_.path()) / ("script." + std::to_string(k))) << text;
  }

  // The owner serving the product session, its receiver and both windows opened from the copied
  // package as if it lay beside the running program.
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
      base::Result<packagedMediaLookup> lookup = Lookup(ctx, product);
      if (!lookup) return base::Result<openedMediaReceiver>(base::Fail(lookup.error()));
      return openProductMediaReceiverWith(ctx, product, *lookup);
    };
    options.media.control = [this](const base::Context& ctx,
                                   csplinkruntime::ProductSession& product,
                                   mediaControlHooks hooks) {
      base::Result<packagedMediaLookup> lookup = Lookup(ctx, product);
      if (!lookup) return base::Result<std::shared_ptr<mediaWindow>>(base::Fail(lookup.error()));
      return openProductMediaControlWith(ctx, product, std::move(hooks), *lookup);
    };
    options.media.explorer =
        [this](const base::Context& ctx, csplinkruntime::ProductSession& product,
               std::function<base::Result<std::string>(const base::Context&)> config)
        -> base::Result<std::shared_ptr<fileMediaWindow>> {
      std::shared_ptr<const mediaPackageRefresh> refresh;
      base::Result<packagedMediaLookup> lookup = Lookup(ctx, product, &refresh);
      if (!lookup) return base::Fail(lookup.error());
      return openProductMediaExplorerWith(ctx, product, std::move(config), std::move(refresh));
    };
    auto owner = startOwnedApplicationWith(application, (cache_.path() + "/store"), options);
    ASSERT_TRUE(owner) << owner.error().Message();
    owner_ = std::move(*owner);
  }

  // Ends the session through the owner's socket and waits until the registry's reaper, which
  // closes the media, has run.
  void Disconnect() {
    const std::shared_ptr<guiSession> entry = owner_->session();
    base::Result<std::string> disconnected =
        exchangeWithOwner(agentIPCAddress(), "{\"operation\":\"disconnect\"}\n");
    ASSERT_TRUE(disconnected) << disconnected.error().Message();
    entry->Terminated().Wait();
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

  // What another process does sends this one no event: it is looked at until `done` holds.
  static bool Eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (done()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return done();
  }

  // Another client's map sends this one no event: the window is looked for until it shows.
  std::optional<nativestream::WindowInfo> WaitForWindow(std::string_view title) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto w = nativestream::FindWindow(xvfb_->display(), std::string(title));
      if (w && w->viewable) return w;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  bool WaitUntilGone(std::string_view title) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto w = nativestream::FindWindow(xvfb_->display(), std::string(title));
      if (!w || !w->viewable) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The four quadrants inside the window, read until they show; the last reading in `seen`.
  // The window titled `title` shows the test pattern's four quadrants. Its place and stacking are
  // read again and it is raised again at every look: a window mapped after it (the control
  // window) may cover it after the first raise.
  bool WaitForQuadrants(std::string_view title, std::string* seen) {
    const nativestream::Quadrants colors = nativestream::TestQuadrants();
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      auto w = nativestream::FindWindow(xvfb_->display(), std::string(title));
      if (!w || !w->viewable) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      (void)nativestream::Xdotool(xvfb_->display(), {"windowraise", std::to_string(w->id)});
      if (auto shot = nativestream::CaptureScreen(xvfb_->display())) {
        auto at = [&](double fx, double fy) {
          return shot->At(w->x + static_cast<int>(w->width * fx),
                          w->y + static_cast<int>(w->height * fy));
        };
        const nativestream::Rgb got[4] = {at(0.25, 0.3), at(0.75, 0.3), at(0.25, 0.7),
                                          at(0.75, 0.7)};
        bool all = true;
        seen->clear();
        for (int i = 0; i < 4; ++i) {
          all = all && nativestream::Near(got[i], colors[i], 6);
          *seen += Describe(got[i]);
        }
        if (all) return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // The window as it is on screen, kept as `name`.png in `artefacts`; returns a copy of its top
  // `ocr_rows` scaled by two for tesseract, which reads a strip far faster than the window.
  std::string Shoot(const nativestream::WindowInfo& w, const std::string& name, int ocr_rows = 0) {
    fs::create_directories(TW_ARTEFACT_DIR);
    const nativestream::Crop crop{w.x, w.y, w.width, w.height};
    auto shot = nativestream::CaptureScreen(xvfb_->display());
    EXPECT_TRUE(shot) << shot.error().Message();
    if (!shot) return {};
    EXPECT_TRUE(
        nativestream::WritePng(*shot, std::string(TW_ARTEFACT_DIR) + "/" + name + ".png", 1, crop));
    if (ocr_rows == 0) return {};
    const std::string scaled = temp_.path() + "/" + name + "-scaled.ppm";
    EXPECT_TRUE(
        nativestream::WritePng(*shot, scaled, 2, nativestream::Crop{w.x, w.y, w.width, ocr_rows}));
    return scaled;
  }

  // What tesseract reads in the window's top `rows`, shot again until it holds `text`; a window
  // just shown may not have drawn its texts yet.
  std::string ReadUntil(const nativestream::WindowInfo& w, const std::string& name, int rows,
                        std::string_view text) {
    std::string read;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    do {
      read = nativestream::Ocr(Shoot(w, name, rows));
    } while (read.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline);
    return read;
  }

  // The entries of the owner's temporary directory whose names begin with `prefix`.
  std::vector<std::string> Temporary(std::string_view prefix) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(temp_.path())) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(prefix)) found.push_back(std::move(name));
    }
    return found;
  }
  std::vector<std::string> Bundles() { return Temporary(kNativeMediaPrefix); }

  // The live processes whose executable's path begins with `prefix`; a removed executable still
  // names its old path, an ended process none.
  static std::vector<pid_t> Running(const std::string& prefix) {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::error_code ec;
      const fs::path exe = fs::read_symlink(entry.path() / "exe", ec);
      if (!ec && exe.string().starts_with(prefix)) found.push_back(std::stoi(name));
    }
    return found;
  }
  static std::vector<std::string> Arguments(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> args;
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
    return args;
  }
  // Whether `pid` still runs `executable`.
  static bool Runs(pid_t pid, const std::string& executable) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    return !ec && exe == fs::canonical(executable, ec);
  }

  std::unique_ptr<nativestream::XvfbServer> xvfb_;
  nativestream::TempDir cache_;
  nativestream::TempDir temp_;
  nativestream::TempDir peer_;
  csplinkruntime::testing::MediaPeer media_peer_;
  fs::path package_ = fs::path(temp_.path()) / "package";
  std::unique_ptr<ownedApplicationServer> owner_;
  std::optional<std::string> asan_options_;
};

TEST_F(HeadlessOwnerMediaXvfb, ShowOpensThePackagedViewerAndControlWindowTheSessionsEndClosesBoth) {
  Script(1, kPatternReceiverScript);
  const base::Bytes frame = nativestream::Nv12Quadrants(640, 360, nativestream::TestQuadrants(),
                                                        nativeplatform::ColorMatrix::kBT601);
  nativestream::StreamBuilder pattern;
  pattern.RawHeader("VNV8", 640, 360).Frame(frame);
  const base::Bytes& stream = pattern.bytes();
  std::ofstream(fs::path(peer_.path()) / "pattern.stream", std::ios::binary)
      .write(reinterpret_cast<const char*>(stream.data()),
             static_cast<std::streamsize>(stream.size()));
  ASSERT_NO_FATAL_FAILURE(StartOwner());

  EXPECT_EQ(Media("show"), R"({"state":"completed","video":"connected"})");
  ASSERT_EQ(Bundles().size(), 1u);

  // Without a window manager the two windows overlap; each is raised before it is read. The
  // viewer the receiver ran is the bundle's copy of the packaged one, showing the pattern.
  std::optional<nativestream::WindowInfo> viewer = WaitForWindow(kViewerTitle);
  ASSERT_TRUE(viewer) << "no viewer window";
  std::optional<nativestream::WindowInfo> control = WaitForWindow(kControlTitle);
  ASSERT_TRUE(control) << "no control window";
  std::string seen;
  EXPECT_TRUE(WaitForQuadrants(kViewerTitle, &seen)) << seen;
  Shoot(*viewer, "session-media-viewer");

  // The control window names the mode the media runs in.
  EXPECT_EQ(nativestream::Xdotool(xvfb_->display(), {"windowraise", std::to_string(control->id)}),
            0);
  EXPECT_THAT(ReadUntil(*control, "session-media-control", 30, "Bild und Ton"),
              ::testing::HasSubstr("Bild und Ton"));

  // Stop ends the receiver's video worker, and with it the viewer it ran.
  EXPECT_EQ(Media("stop"), R"({"state":"completed","video":"stopped"})");
  EXPECT_TRUE(WaitForPeerLines(peer_.path() + "/1.input", PeerInputEnded));
  EXPECT_TRUE(WaitUntilGone(kViewerTitle)) << "the viewer outlived its receiver";

  // The session's end closes the media: the control window goes, and the bundle with it.
  ASSERT_NO_FATAL_FAILURE(Disconnect());
  EXPECT_TRUE(WaitUntilGone(kControlTitle)) << "the control window outlived the session";
  EXPECT_TRUE(Bundles().empty());
}

// The explorer is the package's, unpacked, on the file service the receiver's files stream ran;
// the session's end takes the explorer, its window, the service and every directory along.
TEST_F(HeadlessOwnerMediaXvfb,
       FilesOpensThePackagedExplorerOnTheReceiversFileServiceTheEndClosesAll) {
  Script(1, kFilesReceiverScript);
  ASSERT_NO_FATAL_FAILURE(StartOwner());

  // Files start no picture.
  EXPECT_EQ(Media("files"), R"({"state":"completed","video":"stopped"})");
  EXPECT_EQ(Temporary(kExplorerDirectoryPrefix).size(), 1u);
  const std::string temp = fs::canonical(temp_.path()).string();
  const std::vector<pid_t> explorers = Running(temp + "/" + std::string(kExplorerDirectoryPrefix));
  ASSERT_EQ(explorers.size(), 1u);
  const std::vector<std::string> args = Arguments(explorers[0]);
  ASSERT_EQ(args.size(), 4u);
  EXPECT_TRUE(args[0].ends_with("/" + std::string(kExplorerExecutable))) << args[0];
  EXPECT_EQ(args[1], "--attached-stdio");
  EXPECT_EQ(args[2], "--config");
  // The connection file is the one the service the receiver ran announced, in a directory of its
  // own in the owner's temporary directory.
  const fs::path config = args[3];
  EXPECT_EQ(config.filename(), "connection.json");
  EXPECT_TRUE(config.parent_path().filename().string().starts_with("tw-file-api-")) << config;
  EXPECT_EQ(fs::canonical(config.parent_path().parent_path()).string(), temp);
  EXPECT_TRUE(fs::is_regular_file(config));
  std::ifstream pid_file(peer_.path() + "/1.file-service");
  pid_t service = 0;
  pid_file >> service;
  EXPECT_TRUE(Runs(service, TW_FILE_SERVICE_PATH));

  // The explorer's window, its status line as a person reads it: the service answered for the
  // local side, and the fake receiver gave it no peer.
  std::optional<nativestream::WindowInfo> explorer = WaitForWindow(kExplorerTitle);
  ASSERT_TRUE(explorer) << "no explorer window";
  EXPECT_THAT(ReadUntil(*explorer, "session-media-explorer", 30, "keine Remote-Verbindung"),
              ::testing::HasSubstr("keine Remote-Verbindung"));

  ASSERT_NO_FATAL_FAILURE(Disconnect());
  EXPECT_TRUE(WaitUntilGone(kExplorerTitle)) << "the explorer's window outlived the session";
  EXPECT_TRUE(Eventually([&] {
    return Running(temp + "/" + std::string(kExplorerDirectoryPrefix)).empty();
  })) << "the explorer outlived the session";
  EXPECT_TRUE(Eventually([&] { return !Runs(service, TW_FILE_SERVICE_PATH); }))
      << "the file service outlived the session";
  EXPECT_TRUE(Eventually([&] { return !fs::exists(config.parent_path()); }))
      << "the file service left its directory";
  EXPECT_TRUE(Temporary(kExplorerDirectoryPrefix).empty());
  EXPECT_TRUE(Bundles().empty());
}

}  // namespace
}  // namespace twlink
