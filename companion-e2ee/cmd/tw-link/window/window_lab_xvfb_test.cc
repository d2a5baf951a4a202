// The packaged program's desktop window on a private X server against the lab's servers on the
// lab deployment's fixed ports (tw-lab-servers, which holds the machine's lock of them): agents'
// starts through `gui-connect` reach the lab's test Mobile by Computer ID and by its prepared LAN
// route, the window, read by tesseract, shows the sessions under "Sitzungen", a start typed into
// the form and a failed start carry their status text and reason code, a Companion session runs
// beside a Mobile session until the servers go, and the connect routine reaches the Mobile by an
// invitation's carrier route.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/nativestream/child_process.h"
#include "testing/nativestream/screen_png.h"
#include "testing/nativestream/xvfb_server.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nativestream::ChildProcess;

// Bounds on a hang of the sanitized programs on a loaded machine, never a pace.
constexpr auto kBound = 240s;
constexpr auto kLookBound = 90s;
constexpr char kCompanionID[] = "123456789";
constexpr char kMobileID[] = "234567891";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

size_t Count(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The owner's diagnostics events named `event`, in order.
std::vector<nlohmann::json> Events(const std::string& err, std::string_view event) {
  std::vector<nlohmann::json> found;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_object() && parsed.value("event", "") == event) found.push_back(parsed);
  }
  return found;
}

// The lab's servers on the embedded deployment, kept for the suite's tests until one of them
// stops them.
struct LabServers {
  nativestream::TempDir dir;
  std::unique_ptr<ChildProcess> servers;
  std::string companion_password, mobile_password;

  // Empty once the Companion and the Mobile wait; else why not.
  std::string Start() {
    const std::string deployment = dir.path() + "/deployment";
    fs::copy(TW_LAB_EMBEDDED_DEPLOYMENT, deployment, fs::copy_options::recursive);
    auto started = ChildProcess::Start({.argv = {TW_LAB_SERVERS_EXECUTABLE, deployment},
                                        .env = nativestream::EnvironmentWith({})});
    if (!started) return started.error().Message();
    servers = std::move(*started);
    // The Mobile's password file is the last line; another holder of the ports is waited for.
    constexpr std::string_view kMobileFile = "tw-lab-servers: Mobile password file ";
    if (!servers->WaitForStdout(
            [&](const std::string& out) {
              const size_t at = out.find(kMobileFile);
              return at != std::string::npos && out.find('\n', at) != std::string::npos;
            },
            kBound + 300s)) {
      return "tw-lab-servers did not start:\n" + servers->Stdout() + servers->Stderr();
    }
    companion_password = ReadFile(deployment + "/servers/companion-password");
    mobile_password = ReadFile(deployment + "/servers/mobile-password");
    return "";
  }
  // Whether they still serve.
  bool Serving() const { return servers != nullptr; }
  int Stop() {
    servers->CloseStdin();
    const int status = servers->Wait(kBound);
    servers.reset();
    return status;
  }
  size_t MobileWaits() { return Count(servers->Stdout(), "tw-test-mobile: waiting at the relay"); }

  // The Mobile's prepared LAN route of the moment: the directory of its descriptor and key files
  // and its discovery address, from the last line that names one.
  struct LANRoute {
    std::string dir, discovery;
  };
  LANRoute PreparedLANRoute() { return PreparedLANRoute(servers->Stdout()); }
  static LANRoute PreparedLANRoute(const std::string& out) {
    constexpr std::string_view kIn = "tw-test-mobile: LAN route in ";
    constexpr std::string_view kAt = " with discovery at ";
    const size_t begin = out.rfind(kIn);
    if (begin == out.npos) return {};
    const std::string line =
        out.substr(begin + kIn.size(), out.find('\n', begin) - begin - kIn.size());
    const size_t at = line.find(kAt);
    if (at == line.npos) return {};
    return {line.substr(0, at), line.substr(at + kAt.size())};
  }
};

class WindowLabXvfbTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    if (lab_ && lab_->Serving()) EXPECT_EQ(lab_->Stop(), 0);
    lab_.reset();
  }

  void SetUp() override {
    if (!lab_ || !lab_->Serving()) {
      lab_ = std::make_unique<LabServers>();
      ASSERT_EQ(lab_->Start(), "");
    }
    auto xvfb = nativestream::XvfbServer::Start();
    ASSERT_TRUE(xvfb) << xvfb.error().Message();
    xvfb_ = std::move(*xvfb);
    // Linked rather than copied: the package's executable is large.
    std::error_code linked;
    fs::copy(TW_LINK_PACKAGE_DIR, package(),
             fs::copy_options::recursive | fs::copy_options::create_hard_links, linked);
    if (linked) {
      fs::remove_all(package());
      fs::copy(TW_LINK_PACKAGE_DIR, package(), fs::copy_options::recursive);
    }
  }
  void TearDown() override {
    for (auto& client : clients_) client->CloseStdin();
    clients_.clear();
    if (gui_) {
      if (auto window = nativestream::FindWindow(xvfb_->display(), "Tarnwick Link")) {
        nativestream::RequestClose(xvfb_->display(), window->id);
      }
      EXPECT_EQ(gui_->Wait(kBound), 0) << gui_->Stderr();
      EXPECT_NE(gui_->Stderr().find(R"("event":"gui.stopped")"), std::string::npos);
    }
    gui_.reset();
    xvfb_.reset();
  }

  std::string package() const { return scratch_.path() + "/package"; }

  // The packaged program on the display with a private cache directory (and so a private owner
  // socket).
  std::unique_ptr<ChildProcess> Run(std::vector<std::string> args) {
    args.insert(args.begin(), package() + "/TarnwickLink");
    // Among the X libraries' threads LeakSanitizer's stop-the-world is not reliable.
    auto child = ChildProcess::Start(
        {.argv = std::move(args),
         .env = nativestream::EnvironmentWith(
             {"DISPLAY=" + xvfb_->display(), "XDG_CACHE_HOME=" + scratch_.path() + "/cache",
              "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1"},
             {"WAYLAND_DISPLAY"})});
    EXPECT_TRUE(child) << child.error().Message();
    return child ? std::move(*child) : nullptr;
  }

  // `gui`, until it has said that it started.
  void StartGUI(std::vector<std::string> prefill = {}) {
    std::vector<std::string> args{"gui", "--store", scratch_.path() + "/sessions"};
    args.insert(args.end(), prefill.begin(), prefill.end());
    gui_ = Run(std::move(args));
    ASSERT_TRUE(gui_);
    ASSERT_TRUE(gui_->WaitForStderr(
        [](const std::string& err) { return !Events(err, "gui.started").empty(); }, kBound))
        << gui_->Stderr();
  }

  // Once the window is shown, with the focus: the window takes the pointer's place only then.
  void FocusWindow() {
    ASSERT_EQ(nativestream::Xdotool(xvfb_->display(), {"search", "--sync", "--onlyvisible",
                                                       "--name", "^Tarnwick Link$"}),
              0);
    const auto window = nativestream::FindWindow(xvfb_->display(), "Tarnwick Link");
    ASSERT_TRUE(window);
    ASSERT_EQ(nativestream::Xdotool(xvfb_->display(),
                                    {"windowfocus", "--sync", std::to_string(window->id)}),
              0);
  }

  // The reason code of the owner's first failed start, once it has reported one.
  std::string FailureCode() {
    if (!gui_->WaitForStderr(
            [](const std::string& err) {
              return !Events(err, "session.connection_failed").empty();
            },
            kBound)) {
      return "no failed start";
    }
    return Events(gui_->Stderr(), "session.connection_failed")[0].value("error_code", "");
  }

  // An agent's start: the password handed over on the pipe, which stays open.
  ChildProcess& GUIConnect(const std::string& type, const std::string& id,
                           const std::string& password) {
    clients_.push_back(
        Run({"gui-connect", "--endpoint-type", type, "--computer-id", id, "--password-stdin"}));
    ChildProcess& client = *clients_.back();
    const std::string line = password + "\n";
    EXPECT_TRUE(client.WriteStdin(base::AsBytes(line)));
    return client;
  }
  // An agent's start on the Mobile's prepared LAN route, its files as the Mobile wrote them.
  ChildProcess& LANConnect(const LabServers::LANRoute& route,
                           const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{
        "gui-connect",   "--descriptor-file", route.dir + "/descriptor.json", "--lan-discovery",
        route.discovery, "--lan-auth-file",   route.dir + "/lan.key"};
    args.insert(args.end(), more.begin(), more.end());
    clients_.push_back(Run(std::move(args)));
    return *clients_.back();
  }
  static bool Connected(ChildProcess& client) {
    return client.WaitForStdout(
        [](const std::string& out) { return out.find(R"({"state":"connected")") != out.npos; },
        kBound);
  }

  // The state of the owner's answer to one request on a connected pipe.
  static std::string Ask(ChildProcess& client, const std::string& request_id,
                         const std::string& operation = "session_status") {
    const std::string line = R"({"request_id":")" + request_id + R"(","operation":")" + operation +
                             R"(","arguments":{}})" + "\n";
    if (!client.WriteStdin(base::AsBytes(line))) return "not written";
    const std::string marker = R"("request_id":")" + request_id + R"(")";
    std::string answer;
    const bool answered = client.WaitForStdout(
        [&](const std::string& out) {
          const size_t at = out.find(marker);
          if (at == out.npos) return false;
          const size_t begin = out.rfind('\n', at) + 1;
          const size_t end = out.find('\n', at);
          if (end == out.npos) return false;
          answer = out.substr(begin, end - begin);
          return true;
        },
        kBound);
    if (!answered) return "no answer";
    const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    return parsed.is_object() ? parsed.value("state", "") : answer;
  }

  // The window shot again, scaled by two for tesseract, until `done` holds of the scaled shot or
  // the bound has passed. The window draws a frame for an event: before each shot the pointer
  // moves by a pixel at (x, y) of its content, where the last click left it.
  bool LookUntil(const std::string& shot, const std::function<bool(const std::string&)>& done,
                 int x = 600, int y = 500) {
    const auto window = nativestream::FindWindow(xvfb_->display(), "Tarnwick Link");
    EXPECT_TRUE(window);
    if (!window) return false;
    fs::create_directories(TW_ARTEFACT_DIR);
    const nativestream::Crop crop{window->x, window->y, window->width, window->height};
    const std::string scaled = scratch_.path() + "/" + shot + "-scaled.ppm";
    const auto deadline = std::chrono::steady_clock::now() + kLookBound;
    for (int look = 0; std::chrono::steady_clock::now() < deadline; ++look) {
      (void)nativestream::Xdotool(
          xvfb_->display(),
          {"mousemove", std::to_string(window->x + x + look % 2), std::to_string(window->y + y)});
      auto screen = nativestream::CaptureScreen(xvfb_->display());
      if (!screen) continue;
      (void)nativestream::WritePng(*screen, std::string(TW_ARTEFACT_DIR) + "/" + shot + ".png", 1,
                                   crop);
      (void)nativestream::WritePng(*screen, scaled, 2, crop);
      if (done(scaled)) return true;
    }
    return false;
  }
  // What tesseract reads in the window once it holds every one of `words`, or at the bound.
  std::string ReadUntil(const std::string& shot, const std::vector<std::string>& words, int x = 600,
                        int y = 500) {
    std::string read;
    (void)LookUntil(
        shot,
        [&](const std::string& scaled) {
          read = nativestream::Ocr(scaled);
          return std::ranges::all_of(
              words, [&](const std::string& w) { return read.find(w) != read.npos; });
        },
        x, y);
    return read;
  }
  // Of the words tesseract reads as `text` in the window's content, once it reads one, the
  // rightmost on the row of the leftmost (an entry's placeholder right of its label, not the same
  // word in the status line below); a click at its centre, where the pointer then rests. Where it
  // was, or nothing.
  std::optional<std::pair<int, int>> ClickWord(const std::string& shot, std::string_view text,
                                               int x = 600, int y = 500) {
    std::optional<nativestream::OcrWord> best;
    (void)LookUntil(
        shot,
        [&](const std::string& scaled) {
          std::vector<nativestream::OcrWord> found;
          for (nativestream::OcrWord& word : nativestream::OcrWords(scaled)) {
            if (word.text == text) found.push_back(std::move(word));
          }
          if (found.empty()) return false;
          const auto left = std::ranges::min_element(found, {}, &nativestream::OcrWord::x);
          best = *left;
          for (const nativestream::OcrWord& word : found) {
            if (std::abs(word.y - left->y) < left->h && word.x > best->x) best = word;
          }
          return true;
        },
        x, y);
    const auto window = nativestream::FindWindow(xvfb_->display(), "Tarnwick Link");
    if (!best || !window) return std::nullopt;
    // Back from the scaled copy.
    const std::pair<int, int> at{(best->x + best->w / 2) / 2, (best->y + best->h / 2) / 2};
    if (nativestream::Xdotool(xvfb_->display(), {"mousemove", std::to_string(window->x + at.first),
                                                 std::to_string(window->y + at.second)}) != 0 ||
        nativestream::Xdotool(xvfb_->display(), {"click", "1"}) != 0) {
      return std::nullopt;
    }
    return at;
  }

  inline static std::unique_ptr<LabServers> lab_;
  nativestream::TempDir scratch_;
  std::unique_ptr<nativestream::XvfbServer> xvfb_;
  std::unique_ptr<ChildProcess> gui_;
  std::vector<std::unique_ptr<ChildProcess>> clients_;
};

// An agent that acts on the start line at once reaches the owner that printed it, and through it
// the lab's Mobile by its Computer ID; the window shows the session under "Sitzungen".
TEST_F(WindowLabXvfbTest, AnAgentRightAfterTheStartLineReachesTheMobileAndTheWindowShowsIt) {
  ASSERT_NO_FATAL_FAILURE(StartGUI());
  ChildProcess& mobile = GUIConnect("mobile", kMobileID, lab_->mobile_password);
  ASSERT_TRUE(Connected(mobile)) << mobile.Stdout() << mobile.Stderr() << gui_->Stderr();
  EXPECT_NE(mobile.Stdout().find(R"("endpoint":"mobile:)"), std::string::npos) << mobile.Stdout();
  // No second owner was started.
  EXPECT_EQ(Events(gui_->Stderr(), "gui.started").size(), 1u);
  const std::string active =
      ReadUntil("lab-1-mobile", {"1 Verbindung aktiv", "Smartphone", kMobileID});
  for (const char* word : {"Sitzungen", "1 Verbindung aktiv", "Smartphone", kMobileID}) {
    EXPECT_NE(active.find(word), std::string::npos) << word << " in:\n" << active;
  }
  EXPECT_TRUE(Events(gui_->Stderr(), "session.ended").empty()) << gui_->Stderr();
}

// A start with a wrong password fails at the Mobile's login: the agent's pipe ends with the
// owner's refusal, the owner reports the failure with its reason code; the Mobile waits again, and
// the right password reaches it.
TEST_F(WindowLabXvfbTest, AMobileStartWithAWrongPasswordFailsWithItsReasonCode) {
  ASSERT_NO_FATAL_FAILURE(StartGUI());
  const size_t waits = lab_->MobileWaits();
  ChildProcess& refused = GUIConnect("mobile", kMobileID, "not the Mobile's password");
  // The pipe ends with the owner's last line, which says the start is unavailable.
  EXPECT_EQ(refused.Wait(kBound), 0) << refused.Stdout() << refused.Stderr();
  EXPECT_NE(refused.Stdout().find(R"({"state":"unavailable")"), std::string::npos)
      << refused.Stdout();
  // The login's failure reads "authentication failed", which no row of the reason codes but the
  // last one matches.
  EXPECT_EQ(FailureCode(), "transport_failed") << gui_->Stderr();
  ASSERT_TRUE(lab_->servers->WaitForStdout(
      [&](const std::string& out) {
        return Count(out, "tw-test-mobile: waiting at the relay") > waits;
      },
      kBound))
      << lab_->servers->Stdout();
  ChildProcess& mobile = GUIConnect("mobile", kMobileID, lab_->mobile_password);
  ASSERT_TRUE(Connected(mobile)) << mobile.Stdout() << mobile.Stderr() << gui_->Stderr();
}

// An agent hands over the Mobile's prepared LAN route (its descriptor, discovery address and key
// files): the owner finds the Mobile by its discovery and connects over the LAN rendezvous it
// names, and the window shows the session.
TEST_F(WindowLabXvfbTest, AnAgentsPreparedLANRouteReachesTheMobileOverItsRendezvous) {
  ASSERT_NO_FATAL_FAILURE(StartGUI());
  const LabServers::LANRoute route = lab_->PreparedLANRoute();
  ASSERT_FALSE(route.discovery.empty()) << lab_->servers->Stdout();
  ChildProcess& mobile = LANConnect(route, {"--password-stdin"});
  ASSERT_TRUE(mobile.WriteStdin(base::AsBytes(lab_->mobile_password + "\n")));
  ASSERT_TRUE(Connected(mobile)) << mobile.Stdout() << mobile.Stderr() << gui_->Stderr();
  EXPECT_NE(mobile.Stdout().find(R"("transport":"opaque_lan_rendezvous")"), std::string::npos)
      << mobile.Stdout();
  EXPECT_EQ(Ask(mobile, "on-the-lan"), "completed") << mobile.Stdout() << gui_->Stderr();
  const std::string active = ReadUntil("lab-lan-mobile", {"1 Verbindung aktiv", kMobileID});
  for (const char* word : {"1 Verbindung aktiv", "Smartphone", kMobileID}) {
    EXPECT_NE(active.find(word), std::string::npos) << word << " in:\n" << active;
  }
  // The agent ends the session: nothing the owner staged for the route outlives it, and the
  // Mobile prepares its next route.
  EXPECT_EQ(Ask(mobile, "lan-end", "session_end"), "completed") << mobile.Stdout();
  EXPECT_EQ(mobile.Wait(kBound), 0) << mobile.Stdout() << mobile.Stderr();
  ASSERT_TRUE(gui_->WaitForStderr(
      [](const std::string& err) { return !Events(err, "session.ended").empty(); }, kBound))
      << gui_->Stderr();
  for (const auto& entry : fs::directory_iterator(scratch_.path() + "/sessions")) {
    EXPECT_EQ(entry.path().filename().string().rfind(".mobile-lan-", 0), std::string::npos)
        << entry.path();
  }
  ASSERT_TRUE(lab_->servers->WaitForStdout(
      [&](const std::string& out) { return LabServers::PreparedLANRoute(out).dir != route.dir; },
      kBound))
      << lab_->servers->Stdout();
  EXPECT_FALSE(fs::exists(route.dir)) << route.dir;
}

// The same route handed over without its password: the window names the prepared route, the
// person types the Mobile's password into the form, and the agent's pipe gets the session.
TEST_F(WindowLabXvfbTest, APersonTypesThePasswordOfAnAgentsPreparedLANRoute) {
  ASSERT_NO_FATAL_FAILURE(StartGUI());
  const LabServers::LANRoute route = lab_->PreparedLANRoute();
  ASSERT_FALSE(route.discovery.empty()) << lab_->servers->Stdout();
  ChildProcess& agent = LANConnect(route);
  ASSERT_NO_FATAL_FAILURE(FocusWindow());
  const std::string prepared = ReadUntil("lab-lan-form-1-prepared", {"vorbereitet."});
  EXPECT_NE(prepared.find("LAN-Verbindung zum Smartphone vorbereitet."), std::string::npos)
      << prepared;
  const auto manual = ClickWord("lab-lan-form-2-start", "Manuelle");
  ASSERT_TRUE(manual);
  const auto password =
      ClickWord("lab-lan-form-3-manual", "Passwort", manual->first, manual->second);
  ASSERT_TRUE(password);
  ASSERT_EQ(
      nativestream::Xdotool(xvfb_->display(), {"type", "--delay", "5", lab_->mobile_password}), 0);
  // Enter stays down until the status line has changed.
  ASSERT_EQ(nativestream::Xdotool(xvfb_->display(), {"keydown", "Return"}), 0);
  EXPECT_TRUE(LookUntil(
      "lab-lan-form-4-submitted",
      [](const std::string& scaled) {
        const std::string read = nativestream::Ocr(scaled);
        return read.find("hergestellt") != read.npos || read.find("Verbindung aktiv") != read.npos;
      },
      password->first, password->second));
  ASSERT_EQ(nativestream::Xdotool(xvfb_->display(), {"keyup", "Return"}), 0);
  ASSERT_TRUE(Connected(agent)) << agent.Stdout() << agent.Stderr() << gui_->Stderr();
  EXPECT_NE(agent.Stdout().find(R"("transport":"opaque_lan_rendezvous")"), std::string::npos)
      << agent.Stdout();
}

// A start typed into the window's own form with a wrong password: the window shows the status
// text of a failed login, and the owner reports the failure with its reason code.
TEST_F(WindowLabXvfbTest, AWrongPasswordTypedIntoTheFormShowsAFailedLogin) {
  ASSERT_NO_FATAL_FAILURE(StartGUI({"--endpoint-type", "mobile", "--computer-id", kMobileID}));
  ASSERT_NO_FATAL_FAILURE(FocusWindow());
  const auto manual = ClickWord("lab-form-1-start", "Manuelle");
  ASSERT_TRUE(manual);
  const auto password = ClickWord("lab-form-2-manual", "Passwort", manual->first, manual->second);
  ASSERT_TRUE(password);
  ASSERT_EQ(nativestream::Xdotool(xvfb_->display(),
                                  {"type", "--delay", "5", "not the Mobile's password"}),
            0);
  // Enter stays down until the status line has changed: the frame loop sees a key only while it
  // is down at a frame.
  ASSERT_EQ(nativestream::Xdotool(xvfb_->display(), {"keydown", "Return"}), 0);
  const std::string read = ReadUntil("lab-form-3-refused", {"Anmeldung", "fehlgeschlagen"},
                                     password->first, password->second);
  ASSERT_EQ(nativestream::Xdotool(xvfb_->display(), {"keyup", "Return"}), 0);
  for (const char* word : {"Anmeldung", "fehlgeschlagen.", "Bitte", "prüfen."}) {
    EXPECT_NE(read.find(word), std::string::npos) << word << " in:\n" << read;
  }
  EXPECT_EQ(FailureCode(), "transport_failed") << gui_->Stderr();
}

// The route a Mobile's invitation gives: the carrier address of its security node in place of the
// Registry's target route. The connect routine that the window runs for a received Mobile
// invitation reaches the lab's Mobile at the relay, which the Registry confirms as a current
// security node, and the Mobile's disconnect ends it.
TEST_F(WindowLabXvfbTest, TheInvitationsCarrierRouteReachesTheMobile) {
  auto connect = Run({"connect", "--endpoint-type", "mobile", "--computer-id", kMobileID,
                      "--invitation-relay", "127.0.0.1:7442", "--password-stdin"});
  ASSERT_TRUE(connect);
  ASSERT_TRUE(connect->WriteStdin(base::AsBytes(lab_->mobile_password + "\n")));
  ASSERT_TRUE(connect->WaitForStdout(
      [](const std::string& out) {
        return out.find("Tarnwick Link connected; private local IPC is ready.") != out.npos;
      },
      kBound))
      << connect->Stdout() << connect->Stderr();
  auto status = Run({"status"});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->Wait(kBound), 0) << status->Stderr();
  EXPECT_NE(status->Stdout().find("mobile:"), std::string::npos) << status->Stdout();
  auto disconnect = Run({"disconnect"});
  ASSERT_TRUE(disconnect);
  EXPECT_EQ(disconnect->Wait(kBound), 0) << disconnect->Stderr();
  EXPECT_EQ(connect->Wait(kBound), 0) << connect->Stderr();
}

// A Companion and a Mobile session side by side in one window: both stay up and answer until the
// lab's servers stop, and each then ends with its own reason code in the window. Stops the
// servers: the suite's next test starts them anew.
TEST_F(WindowLabXvfbTest, TheCompanionAndTheMobileSideBySideUntilTheirFarSideGoes) {
  ASSERT_NO_FATAL_FAILURE(StartGUI());
  ChildProcess& companion = GUIConnect("companion", kCompanionID, lab_->companion_password);
  ASSERT_TRUE(Connected(companion)) << companion.Stdout() << companion.Stderr() << gui_->Stderr();
  ChildProcess& mobile = GUIConnect("mobile", kMobileID, lab_->mobile_password);
  ASSERT_TRUE(Connected(mobile)) << mobile.Stdout() << mobile.Stderr() << gui_->Stderr();
  const std::string active = ReadUntil("lab-2-companion-and-mobile",
                                       {"2 Verbindungen aktiv", "Smartphone", "Zielrechner"});
  for (const char* word :
       {"2 Verbindungen aktiv", "Zielrechner", kCompanionID, "Smartphone", kMobileID}) {
    EXPECT_NE(active.find(word), std::string::npos) << word << " in:\n" << active;
  }
  // Both sessions still answer once the window has shown them.
  for (ChildProcess* client : {&companion, &mobile}) {
    EXPECT_EQ(Ask(*client, "still-there"), "completed") << client->Stdout() << gui_->Stderr();
  }
  EXPECT_TRUE(Events(gui_->Stderr(), "session.transport_ended").empty()) << gui_->Stderr();
  EXPECT_TRUE(Events(gui_->Stderr(), "session.ended").empty()) << gui_->Stderr();
  const std::string served = lab_->servers->Stdout();
  ASSERT_EQ(lab_->Stop(), 0);
  ASSERT_TRUE(gui_->WaitForStderr(
      [](const std::string& err) { return Events(err, "session.ended").size() >= 2; }, kBound))
      << gui_->Stderr() << served;
  // Each row became a recent session with the reason code its end had, in the window too.
  std::vector<std::string> codes;
  for (const nlohmann::json& ended : Events(gui_->Stderr(), "session.ended")) {
    codes.push_back(ended.value("error_code", ""));
    EXPECT_NE(codes.back(), "unknown") << gui_->Stderr();
  }
  const std::string ended = ReadUntil("lab-3-ended", {"Nicht verbunden"});
  EXPECT_EQ(ended.find("unknown"), std::string::npos) << ended;
  for (const std::string& code : codes) {
    std::string spaced = code;
    std::replace(spaced.begin(), spaced.end(), '_', ' ');
    EXPECT_TRUE(ended.find(code) != ended.npos || ended.find(spaced) != ended.npos)
        << code << " in:\n"
        << ended;
  }
}

}  // namespace
