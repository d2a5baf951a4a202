// The window on a private X server with a window manager, driven as a person does, by pointer and
// keys: over fakes in this program, found by the rectangles the widget layer noted; and as the
// program itself (one window of its size, a second `gui` that raises it or is refused, the window
// manager's close ending the owner; from a package, found by the words tesseract reads).
#include <GLFW/glfw3.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/uilayer/ui_layer.h"
#include "companion-e2ee/cmd/tw-link/window/desktop_window.h"
#include "companion-e2ee/cmd/tw-link/window/fake_window_owner.h"
#include "companion-e2ee/cmd/tw-link/window/window_app.h"
#include "companion-e2ee/cmd/tw-link/window/window_test_fixture.h"
#include "companion-e2ee/cspproductpackage/manifest.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/screen_png.h"
#include "testing/nativestream/xvfb_server.h"

extern char** environ;

// Mesa's software driver keeps a few allocations for the life of the process and is unloaded
// when a window's GL ends, which leaves LeakSanitizer stacks it cannot name; kept loaded (below),
// they are named, and taken for the driver's.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:swrast_dri.so\nleak:libGLX_mesa.so\nleak:libLLVM\n";
}

namespace twlink {
namespace {

constexpr char kSoftwareDriver[] = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so";

using namespace std::chrono_literals;
constexpr auto kBound = 30s;
// Frames before a wait for the window gives up, each drawn at the latest after kFrameWait.
constexpr int kFrames = 400;
constexpr double kFrameWait = 0.05;
// How long the window is looked at for a text before it is taken as missing.
constexpr auto kLookBound = 60s;

class DesktopWindowXvfbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto xvfb = nativestream::XvfbServer::Start();
    ASSERT_TRUE(xvfb) << xvfb.error().Message();
    xvfb_ = std::move(*xvfb);
    auto wm = nativestream::WindowManager::Start(xvfb_->display());
    ASSERT_TRUE(wm) << wm.error().Message();
    wm_ = std::move(*wm);
    // Keys do not repeat on this display: a key held until the window has seen it is one press.
    ASSERT_TRUE(nativestream::KeysDoNotRepeat(xvfb_->display()));
    char scratch[] = "/tmp/tw-window-xvfb-XXXXXX";
    ASSERT_NE(mkdtemp(scratch), nullptr);
    scratch_ = scratch;
  }
  void TearDown() override {
    if (here_) here_->raiseShutdown();
    // Tasks may hand off tasks of their own while they end.
    for (;;) {
      std::vector<std::thread> ending;
      {
        std::lock_guard lock(tasksMu_);
        ending.swap(tasks_);
      }
      if (ending.empty()) break;
      for (std::thread& task : ending) task.join();
    }
    here_.reset();
    shell_.reset();
    wm_.reset();
    xvfb_.reset();
    if (!scratch_.empty()) std::filesystem::remove_all(scratch_);
  }

  // The program with a private cache directory (and so a private owner socket) on the display.
  std::unique_ptr<nativestream::ChildProcess> run(std::vector<std::string> args,
                                                  const std::string& program = TW_LINK_EXECUTABLE) {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") ||
          v.starts_with("XDG_CACHE_HOME=") || v.starts_with("ASAN_OPTIONS=")) {
        continue;
      }
      env.emplace_back(v);
    }
    // Among the X libraries' threads LeakSanitizer's stop-the-world is not reliable.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:abort_on_error=1");
    env.push_back("DISPLAY=" + xvfb_->display());
    env.push_back("XDG_CACHE_HOME=" + scratch_ + "/cache");
    args.insert(args.begin(), program);
    auto child = nativestream::ChildProcess::Start({args, env, {}, true});
    EXPECT_TRUE(child) << child.error().Message();
    return child ? std::move(*child) : nullptr;
  }

  // The window as it is on screen now, kept under `name` for a person to look at; with `forOcr`
  // also a copy scaled by two for tesseract (uncompressed: the encoder is slow under the
  // sanitizers), whose path is returned.
  std::string shoot(const nativestream::WindowInfo& window, const std::string& name,
                    bool forOcr = false) {
    std::filesystem::create_directories(TW_ARTEFACT_DIR);
    const nativestream::Crop crop{window.x, window.y, window.width, window.height};
    auto shot = nativestream::CaptureScreen(xvfb_->display());
    EXPECT_TRUE(shot) << shot.error().Message();
    if (!shot) return {};
    EXPECT_TRUE(
        nativestream::WritePng(*shot, std::string(TW_ARTEFACT_DIR) + "/" + name + ".png", 1, crop));
    if (!forOcr) return {};
    const std::string scaled = scratch_ + "/" + name + "-scaled.ppm";
    EXPECT_TRUE(nativestream::WritePng(*shot, scaled, 2, crop));
    return scaled;
  }

  int xdotool(const std::vector<std::string>& args) {
    return nativestream::Xdotool(xvfb_->display(), args);
  }
  // At a point of the window's content.
  void moveTo(const nativestream::WindowInfo& window, int x, int y) {
    EXPECT_EQ(xdotool({"mousemove", std::to_string(window.x + x), std::to_string(window.y + y)}),
              0);
  }

  std::string store() const { return scratch_ + "/sessions"; }

  // The window in this program over the fakes, drawn through the program's own shell; what it
  // hands off runs on threads of its own, as in the program.
  void openHere() {
    ASSERT_EQ(setenv("DISPLAY", xvfb_->display().c_str(), 1), 0);
    shell_ = std::make_unique<guiWindowShell>();
    base::Status opened = shell_->open();
    ASSERT_TRUE(opened) << opened.error().Message();
    (void)dlopen(kSoftwareDriver, RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    owner_->saved.Host = "relay.example";
    owner_->saved.Port = 7443;
    desktopWindowOptions options;
    options.owner = owner_;
    options.invitations = std::make_shared<fakeInvitations>();
    options.storeRoot = store();
    options.version = "TW Link 1.2.3";
    options.runTask = [this](std::function<void()> task) {
      std::lock_guard lock(tasksMu_);
      tasks_.emplace_back(std::move(task));
    };
    here_ = std::make_unique<desktopWindow>(std::move(options));
    here_->queue().setWake([] { glfwPostEmptyEvent(); });
    here_->start();
    here_->controls().shown = true;
    here_->controls().focusRequested = true;
  }

  // Draws frames as the program's loop does, each after the window's events or a short wait,
  // until `done` holds after a frame; false when it still does not after the bound.
  bool pumpUntil(const std::function<bool()>& done) {
    for (int frame = 0; frame < kFrames; ++frame) {
      glfwWaitEventsTimeout(kFrameWait);
      here_->queue().drain();
      shell_->frame(*here_);
      if (done()) return true;
    }
    return false;
  }

  // The pointer at the centre of the control noted under `id` in the last frame, seen there by
  // the window, and a click.
  void clickNoted(const nativestream::WindowInfo& window, std::string_view id) {
    // A dialog that has just appeared still sizes itself: its controls settle a frame later.
    std::optional<ImVec2> at;
    ASSERT_TRUE(pumpUntil([&] {
      const uilayer::Item* item = uilayer::log().find(id);
      if (item == nullptr) return false;
      const ImVec2 centre((item->min.x + item->max.x) / 2, (item->min.y + item->max.y) / 2);
      const bool settled = at && at->x == centre.x && at->y == centre.y;
      at = centre;
      return settled;
    })) << id;
    moveTo(window, static_cast<int>(at->x), static_cast<int>(at->y));
    ASSERT_TRUE(pumpUntil([&] {
      const ImVec2 seen = ImGui::GetIO().MousePos;
      return static_cast<int>(seen.x) == static_cast<int>(at->x) &&
             static_cast<int>(seen.y) == static_cast<int>(at->y);
    })) << id;
    ASSERT_EQ(xdotool({"click", "1"}), 0);
  }

  void typeInto(const nativestream::WindowInfo& window, std::string_view id,
                const std::string& text, std::string windowControls::*field) {
    clickNoted(window, id);
    ASSERT_TRUE(pumpUntil([&] { return ImGui::GetIO().WantTextInput; })) << id;
    ASSERT_EQ(xdotool({"type", "--delay", "5", text}), 0);
    ASSERT_TRUE(pumpUntil([&] { return here_->controls().*field == text; }))
        << id << ": " << here_->controls().*field;
  }

  // Enter as a person presses it: held until the window has seen it.
  void pressEnter(const std::function<bool()>& seen) {
    ASSERT_EQ(xdotool({"keydown", "Return"}), 0);
    EXPECT_TRUE(pumpUntil(seen));
    ASSERT_EQ(xdotool({"keyup", "Return"}), 0);
  }

  nativestream::WindowInfo hereOnScreen() {
    std::optional<nativestream::WindowInfo> found;
    EXPECT_TRUE(pumpUntil([&] {
      found = nativestream::FindWindow(xvfb_->display(), "Tarnwick Link");
      return found && found->viewable && uilayer::log().find("manual") != nullptr;
    }));
    return found.value_or(nativestream::WindowInfo{});
  }

  // The window shot again, as `shoot` keeps it for tesseract, until `done` holds of the shot or
  // the bound has passed. The program draws a frame only for an event and reads the pointer where
  // it is when it draws: before each shot the pointer moves by a pixel at (x, y), so a frame is
  // drawn with the pointer resting there, where the last click left it until its effect shows.
  bool lookUntil(const nativestream::WindowInfo& window, const std::string& shot,
                 const std::function<bool(const std::string&)>& done, int x = 600, int y = 500) {
    const auto deadline = std::chrono::steady_clock::now() + kLookBound;
    for (int look = 0; std::chrono::steady_clock::now() < deadline; ++look) {
      moveTo(window, x + look % 2, y);
      if (done(shoot(window, shot, true))) return true;
    }
    return false;
  }
  // What tesseract reads in the window once it holds every one of `words`, or at the bound.
  std::string readUntil(const nativestream::WindowInfo& window, const std::string& shot,
                        std::initializer_list<std::string_view> words, int x = 600, int y = 500) {
    std::string read;
    (void)lookUntil(
        window, shot,
        [&](const std::string& scaled) {
          read = nativestream::Ocr(scaled);
          return std::ranges::all_of(
              words, [&](std::string_view w) { return read.find(w) != std::string::npos; });
        },
        x, y);
    return read;
  }

  // Where tesseract reads a word for which `match` holds, in the window's content; looked for
  // as `lookUntil` looks, with the pointer resting at (x, y).
  std::optional<nativestream::OcrWord> findWord(
      const nativestream::WindowInfo& window, const std::string& shot,
      const std::function<bool(const nativestream::OcrWord&)>& match, int x = 600, int y = 500) {
    std::optional<nativestream::OcrWord> best;
    (void)lookUntil(
        window, shot,
        [&](const std::string& scaled) {
          for (nativestream::OcrWord& word : nativestream::OcrWords(scaled)) {
            if (match(word) && (!best || word.x > best->x)) best = std::move(word);
          }
          return best.has_value();
        },
        x, y);
    if (best) {
      // Back from the scaled copy.
      best->x /= 2, best->y /= 2, best->w /= 2, best->h /= 2;
    }
    return best;
  }
  std::optional<nativestream::OcrWord> findWord(const nativestream::WindowInfo& window,
                                                const std::string& shot, std::string_view text,
                                                int x = 600, int y = 500) {
    return findWord(
        window, shot, [text](const nativestream::OcrWord& w) { return w.text == text; }, x, y);
  }

  // A press and its release, once, with the pointer left there (see `lookUntil`).
  void clickAt(const nativestream::WindowInfo& window, int x, int y) {
    moveTo(window, x, y);
    ASSERT_EQ(xdotool({"click", "1"}), 0);
  }

  std::shared_ptr<fakeWindowOwner> owner_ = std::make_shared<fakeWindowOwner>();
  std::unique_ptr<guiWindowShell> shell_;
  std::unique_ptr<desktopWindow> here_;
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;
  std::string socket() const { return scratch_ + "/cache/TarnwickLink/run/agent.sock"; }

  std::unique_ptr<nativestream::XvfbServer> xvfb_;
  std::unique_ptr<nativestream::WindowManager> wm_;
  std::string scratch_;
};

TEST_F(DesktopWindowXvfbTest, OneWindowASecondGuiAndTheClose) {
  auto owner = run({"gui", "--store", store()});
  ASSERT_TRUE(owner);
  // xdotool waits for the window itself.
  ASSERT_EQ(nativestream::Xdotool(xvfb_->display(), {"search", "--sync", "--onlyvisible", "--name",
                                                     "^Tarnwick Link$"}),
            0);
  auto window = nativestream::FindWindow(xvfb_->display(), "Tarnwick Link");
  ASSERT_TRUE(window);
  EXPECT_EQ(window->width, 620);
  EXPECT_EQ(window->height, 510);
  EXPECT_TRUE(std::filesystem::exists(socket()));

  // The start screen as a person reads it, once its settled layout is drawn; the shot is kept for
  // a person to look at.
  const std::string read =
      readUntil(*window, "desktop-window-start", {"Sitzungen", "verbunden"}, 300, 480);
  for (const char* word : {"Wormhole-Code", "Sitzungen", "Nicht", "verbunden", "Verbinden"}) {
    EXPECT_NE(read.find(word), std::string::npos) << word << " in:\n" << read;
  }

  auto raise = run({"gui"});
  ASSERT_TRUE(raise);
  EXPECT_EQ(raise->Wait(kBound), 0) << raise->Stderr();

  struct Refusal {
    std::vector<std::string> args;
    std::string line;
  } refusals[] = {
      {{"gui", "--endpoint-type", "mobile", "--computer-id", "123456789", "--store", store()},
       "tw-link: another Tarnwick Link GUI is already running\n"},
      {{"gui", "extra"}, "tw-link: native GUI received unsupported arguments\n"},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.args.back());
    auto refused = run(refusal.args);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Wait(kBound), 1);
    EXPECT_TRUE(refused->Stderr().ends_with(refusal.line)) << refused->Stderr();
  }

  nativestream::RequestClose(xvfb_->display(), window->id);
  EXPECT_EQ(owner->Wait(kBound), 0) << owner->Stderr();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  const std::string events = owner->Stderr();
  EXPECT_NE(events.find("\"event\":\"gui.close_requested\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"event\":\"gui.stopped\""), std::string::npos) << events;
}

// The person's way through the form here, by the rectangles the widget layer noted: both sections
// opened, "Zielrechner" and "LAN" chosen, address, ID and password typed, Enter; the start gets
// the LAN address and shows the security code until it ends; a waiting agent's chooser is
// answered with "OK".
TEST_F(DesktopWindowXvfbTest, TheFormHereByPointerAndKeys) {
  std::mutex mu;
  std::optional<guiLaunchRequest> started;
  // The start holds until the test has looked at the security code.
  struct gate {
    std::promise<void> open;
    ~gate() { open.set_value(); }
  } startEnds;
  std::shared_future<void> mayEnd = startEnds.open.get_future().share();
  // The future by value: a start still waiting when the test ends outlives the test's own.
  owner_->onStart = [this, &mu, &started, mayEnd](const base::Context&,
                                                  const guiLaunchRequest& request) -> base::Status {
    {
      std::lock_guard lock(mu);
      started = request;
    }
    companionPrompts prompts = here_->nativeCompanionPrompts();
    base::Result<cspjoinruntime::CodeReview> review = prompts.compare(comparison());
    mayEnd.wait();
    prompts.release();
    return review ? base::Ok() : base::Fail(review.error());
  };
  openHere();
  ASSERT_NE(here_, nullptr);
  const nativestream::WindowInfo window = hereOnScreen();
  ASSERT_NE(window.id, 0u);
  windowControls& c = here_->controls();
  shoot(window, "here-1-start");

  const auto noted = [](std::string_view id) { return uilayer::log().find(id) != nullptr; };
  clickNoted(window, "manual");
  ASSERT_TRUE(pumpUntil([&] { return noted("advanced"); }));
  clickNoted(window, "advanced");
  ASSERT_TRUE(pumpUntil([&] { return noted("route:LAN"); }));
  clickNoted(window, "target:Zielrechner");
  ASSERT_TRUE(pumpUntil([&] { return c.target == "Zielrechner"; }));
  clickNoted(window, "route:LAN");
  ASSERT_TRUE(pumpUntil([&] { return noted("lan-address"); }));
  EXPECT_EQ(c.routePort, "47641");
  shoot(window, "here-2-sections-open");

  typeInto(window, "lan-address", "192.168.1.20", &windowControls::routeHost);
  typeInto(window, "id", kComputerID, &windowControls::id);
  typeInto(window, "password", kPassword, &windowControls::password);
  shoot(window, "here-3-typed");

  pressEnter([&] { return !c.dialogs.empty(); });
  ASSERT_EQ(c.dialogs.size(), 1u);
  EXPECT_EQ(c.dialogs[0].title, "Sicherheitscode");
  ASSERT_TRUE(pumpUntil([&] { return uilayer::log().hasText("417 902"); }));
  shoot(window, "here-4-security-code");
  {
    std::lock_guard lock(mu);
    ASSERT_TRUE(started);
    EXPECT_EQ(started->LANAddress, "192.168.1.20:47641");
    EXPECT_EQ(started->RelayAddress, "");
    EXPECT_EQ(started->EndpointType, "companion");
    EXPECT_EQ(started->ComputerID, kComputerID);
  }
  // The password entry was emptied as the attempt began.
  EXPECT_EQ(c.password, "");

  startEnds.open.set_value();
  startEnds.open = std::promise<void>();
  ASSERT_TRUE(pumpUntil([&] { return c.dialogs.empty() && c.connectEnabled; }));

  std::promise<base::Result<std::string>> chosen;
  std::thread agent([&] {
    chosen.set_value(here_->nativeChooseTarget("Claude",
                                               {{"s1", "Sitzung 1 · Smartphone", "111111111", 1},
                                                {"s2", "Sitzung 2 · Zielrechner", "222222222", 2}},
                                               "sitzung 2"));
  });
  ASSERT_TRUE(pumpUntil([&] { return noted("dialog:chooser:confirm"); }));
  shoot(window, "here-5-chooser");
  clickNoted(window, "dialog:chooser:confirm");
  std::future<base::Result<std::string>> answer = chosen.get_future();
  const bool answered = pumpUntil([&] { return c.dialogs.empty(); });
  if (!answered) here_->raiseShutdown();
  agent.join();
  ASSERT_TRUE(answered);
  base::Result<std::string> session = answer.get();
  ASSERT_TRUE(session) << session.error().Message();
  EXPECT_EQ(*session, "s2");
}

// A prompt that another task raises, drawn as the program's loop draws: a frame only when an
// event wakes it, with the pointer at rest. The dialog is looked for on the screen, from a task of
// its own, until tesseract reads its title there.
TEST_F(DesktopWindowXvfbTest, APromptRaisedByAnotherTaskIsDrawnWithoutAPointerMove) {
  openHere();
  ASSERT_NE(here_, nullptr);
  const nativestream::WindowInfo window = hereOnScreen();
  ASSERT_NE(window.id, 0u);
  const struct {
    const char* shot;
    const char* title;
    std::function<void()> raise;
  } prompts[] = {
      {"prompt-chooser", "Agentenziel",
       [this] {
         (void)here_->nativeChooseTarget("Claude",
                                         {{"s1", "Sitzung 1 · Smartphone", "111111111", 1},
                                          {"s2", "Sitzung 2 · Zielrechner", "222222222", 2}},
                                         "");
       }},
      {"prompt-security-code", "Sicherheitscode",
       [this] { (void)here_->nativeCompanionPrompts().compare(comparison()); }},
  };
  for (const auto& prompt : prompts) {
    SCOPED_TRACE(prompt.title);
    // Nothing is pending once the window has drawn its settled frame.
    ASSERT_TRUE(pumpUntil([&] { return here_->queue().drain() == 0; }));
    std::atomic<bool> seen = false;
    std::atomic<bool> looked = false;
    std::thread looker([&] {
      const auto deadline = std::chrono::steady_clock::now() + kLookBound;
      while (!seen && std::chrono::steady_clock::now() < deadline) {
        seen = nativestream::Ocr(shoot(window, prompt.shot, true)).find(prompt.title) !=
               std::string::npos;
      }
      looked = true;
      glfwPostEmptyEvent();
    });
    std::thread asking(prompt.raise);
    while (!looked) {
      glfwWaitEvents();
      here_->queue().drain();
      shell_->frame(*here_);
    }
    looker.join();
    EXPECT_TRUE(seen) << "the dialog stayed unseen until an event came";
    // Dismissed, as a person would: the chooser's caller gets its refusal.
    while (!here_->controls().dialogs.empty()) here_->answerDialog(0, false, -1);
    asking.join();
  }
}

// The program's window closed while an agent's `mcp` shim holds a stream to its owner: the
// process ends within the bound, and so does the shim, whose stream the owner closed.
TEST_F(DesktopWindowXvfbTest, ClosingTheWindowEndsTheProgramWithAnAgentConnected) {
  auto owner = run({"gui", "--store", store()});
  ASSERT_TRUE(owner);
  ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Tarnwick Link$"}), 0);
  auto window = nativestream::FindWindow(xvfb_->display(), "Tarnwick Link");
  ASSERT_TRUE(window);
  ASSERT_TRUE(std::filesystem::exists(socket()));
  auto agent = run({"mcp"});
  ASSERT_TRUE(agent);
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":)"
      R"("2025-06-18","capabilities":{},"clientInfo":{"name":"test","version":"1"}}})"
      "\n";
  ASSERT_TRUE(agent->WriteStdin(base::AsBytes(initialize)));
  ASSERT_TRUE(agent->WaitForStdout(
      [](const std::string& out) { return out.find("\"serverInfo\"") != std::string::npos; },
      kBound))
      << agent->Stdout() << agent->Stderr();

  nativestream::RequestClose(xvfb_->display(), window->id);
  EXPECT_EQ(owner->Wait(kBound), 0) << owner->Stderr();
  EXPECT_FALSE(std::filesystem::exists(socket()));
  // The shim's input stays open: only the owner's end of its stream ends it.
  EXPECT_NE(agent->Wait(kBound), -SIGKILL) << agent->Stderr();
}

// The packaged program with one byte of its release claim changed, driven by the words tesseract
// reads: the LAN start it is asked for is refused as a version the peer does not admit, read on
// the status line, before anything is dialled.
TEST_F(DesktopWindowXvfbTest, APackageWithAChangedReleaseClaimRefusesTheLANStart) {
  const std::filesystem::path package = std::filesystem::path(scratch_) / "package";
  // Linked rather than copied, the large executable costs nothing; the claim alone is a copy of
  // its own, changed.
  std::error_code linked;
  std::filesystem::copy(
      TW_LINK_PACKAGE_DIR, package,
      std::filesystem::copy_options::recursive | std::filesystem::copy_options::create_hard_links,
      linked);
  if (linked) {
    std::filesystem::remove_all(package);
    std::filesystem::copy(TW_LINK_PACKAGE_DIR, package, std::filesystem::copy_options::recursive);
  }
  const std::filesystem::path claim = package / cspproductpackage::kReleaseFileName;
  std::filesystem::remove(claim);
  std::filesystem::copy_file(
      std::filesystem::path(TW_LINK_PACKAGE_DIR) / cspproductpackage::kReleaseFileName, claim);
  {
    std::fstream f(claim, std::ios::in | std::ios::out | std::ios::binary);
    ASSERT_TRUE(f);
    const auto middle = static_cast<std::streamoff>(std::filesystem::file_size(claim) / 2);
    f.seekg(middle);
    const char byte = static_cast<char>(f.get());
    f.seekp(middle);
    f.put(static_cast<char>(byte ^ 0x01));
    ASSERT_TRUE(f);
  }
  auto owner =
      run({"gui", "--store", store(), "--endpoint-type", "companion", "--computer-id", kComputerID},
          (package / "TarnwickLink").string());
  ASSERT_TRUE(owner);
  ASSERT_EQ(xdotool({"search", "--sync", "--onlyvisible", "--name", "^Tarnwick Link$"}), 0);
  auto found = nativestream::FindWindow(xvfb_->display(), "Tarnwick Link");
  ASSERT_TRUE(found);
  const nativestream::WindowInfo window = *found;
  // The window takes the pointer's place only while it has the focus.
  ASSERT_EQ(xdotool({"windowfocus", "--sync", std::to_string(window.id)}), 0);
  // Each control is clicked once, at its centre, and the pointer rests there while the effect
  // is looked for.
  struct point {
    int x, y;
  };
  const auto centre = [&](const nativestream::OcrWord& w) {
    const point at{w.x + w.w / 2, w.y + w.h / 2};
    clickAt(window, at.x, at.y);
    return at;
  };

  auto manual = findWord(window, "package-1-start", "Manuelle");
  ASSERT_TRUE(manual);
  point at = centre(*manual);
  auto advanced = findWord(window, "package-2-manual", "Erweiterte", at.x, at.y);
  ASSERT_TRUE(advanced);
  at = centre(*advanced);
  auto lan = findWord(window, "package-3-advanced", "LAN", at.x, at.y);
  ASSERT_TRUE(lan);
  at = centre(*lan);
  // The entries stand right of their labels; the password's placeholder is read as its label.
  auto address = findWord(
      window, "package-4-lan",
      [](const nativestream::OcrWord& w) { return w.text.starts_with("LAN-Adresse"); }, at.x, at.y);
  ASSERT_TRUE(address);
  // The typed address is read before the pointer moves on: the click's frame may come after it.
  const point entry{address->x + address->w + 60, address->y + address->h / 2};
  clickAt(window, entry.x, entry.y);
  ASSERT_EQ(xdotool({"type", "--delay", "5", "127.0.0.1"}), 0);
  // The same shot gives the password's placeholder, the rightmost "Passwort".
  std::optional<nativestream::OcrWord> password;
  ASSERT_TRUE(lookUntil(
      window, "package-5-address",
      [&](const std::string& scaled) {
        bool typed = false;
        password.reset();
        for (nativestream::OcrWord& word : nativestream::OcrWords(scaled)) {
          typed = typed || word.text.starts_with("127.0.0.1");
          if (word.text == "Passwort" && (!password || word.x > password->x)) password = word;
        }
        return typed && password.has_value();
      },
      entry.x, entry.y));
  // Back from the scaled copy.
  password->x /= 2, password->y /= 2, password->w /= 2, password->h /= 2;
  ASSERT_TRUE(password);
  at = centre(*password);
  ASSERT_EQ(xdotool({"type", "--delay", "5", kPassword}), 0);
  // Enter stays down until the status line has changed: the frame loop sees a key only while
  // it is down at a frame.
  ASSERT_EQ(xdotool({"keydown", "Return"}), 0);
  const std::string read = readUntil(window, "package-6-refused", {"zugelassen"}, at.x, at.y);
  ASSERT_EQ(xdotool({"keyup", "Return"}), 0);
  for (const char* word : {"Produktversion", "Gegenstelle", "Verbindung", "zugelassen."}) {
    EXPECT_NE(read.find(word), std::string::npos) << word << " in:\n" << read;
  }

  nativestream::RequestClose(xvfb_->display(), window.id);
  EXPECT_EQ(owner->Wait(kBound), 0) << owner->Stderr();
}

}  // namespace
}  // namespace twlink
