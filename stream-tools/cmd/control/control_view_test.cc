// The real window on a private X server: where it opens, what it shows, and that clicks at the
// controls' drawn rectangles write their command lines; then the program itself, driven over its
// standard streams as the link program drives it.
#include "stream-tools/cmd/control/control_view.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>

#include "stream-tools/cmd/control/file_explorer.h"
#include "stream-tools/cmd/control/lab_peer.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/xvfb_server.h"
// Last: Xlib defines macros with common names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Bool
#undef Status
#undef None

// The window loads Mesa's llvmpipe, and with it libLLVM, into this process, and libLLVM's
// thread-local block of the main thread is dynamic TLS, which glibc 2.36 takes from malloc. The
// sanitizers' __tls_get_addr hook (compiler-rt 16) guesses a new block's size from a header that
// glibc once put before such blocks and no longer writes: when the block falls 16 bytes past a
// page boundary, as it did in about half our runs with ctest's environment, the hook reads
// AddressSanitizer's own chunk header as that header and hands LeakSanitizer a range from about
// 0xfc0 to about 100 GiB, whose first page ends the leak check at the process's end ("Tracer
// caught signal 11"). In every other run the hook gives the block no size, so without it
// LeakSanitizer scans just what it scans in those runs.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }

namespace control {
namespace {

class Pipe : public base::Writer {
 public:
  base::IoResult Write(base::ByteSpan data) override {
    text.append(base::AsText(data));
    return {static_cast<int64_t>(data.size()), std::nullopt};
  }
  std::string text;
};

struct Attached {
  explicit Attached(std::vector<std::string> args, Environment env = {}) {
    base::StringWriter err;
    start = std::get<StartState>(ParseStart(args, env, err));
    ctrl = std::make_unique<controller>(ControllerConfigFor(start, &channel));
    window = std::make_unique<ControlWindow>(start, *ctrl, main, tasks, WindowOutputs{});
    auto opened = ControlView::Open(*window, main);
    EXPECT_TRUE(opened) << opened.error().Message();
    if (opened) view = std::move(*opened);
  }
  // Turns of the event loop, running the background tasks in between, until `done` holds.
  bool FrameUntil(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      view->Frame(0.05);
      tasks.RunPending();
      if (done()) return true;
    }
    return false;
  }
  StartState start;
  Pipe pipe;
  attachedControl channel{pipe};
  TaskQueue main{WakeMainLoop};
  TaskQueue tasks;
  std::unique_ptr<controller> ctrl;
  std::unique_ptr<ControlWindow> window;
  std::unique_ptr<ControlView> view;
};

std::string ClassOf(const std::string& display, unsigned long window) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return "";
  XClassHint hint{};
  std::string name;
  if (XGetClassHint(d, window, &hint)) {
    name = hint.res_class != nullptr ? hint.res_class : "";
    XFree(hint.res_name);
    XFree(hint.res_class);
  }
  XCloseDisplay(d);
  return name;
}

void Click(const std::string& display, const nativestream::WindowInfo& w, const Rect& r) {
  nativestream::ChildOptions options;
  options.argv = {"/usr/bin/xdotool",
                  "mousemove",
                  std::to_string(w.x + int(r.x + r.width / 2)),
                  std::to_string(w.y + int(r.y + r.height / 2)),
                  "click",
                  "1"};
  options.env = nativestream::EnvironmentWith({"DISPLAY=" + display});
  options.pipeStdin = false;
  auto child = nativestream::ChildProcess::Start(options);
  ASSERT_TRUE(child) << child.error().Message();
  EXPECT_EQ((*child)->Wait(kBound), 0) << (*child)->Stderr();
}

// How many pixels of the rectangle differ from its top-left pixel: text or a frame drawn there.
int DrawnPixels(const nativestream::Screenshot& shot, const nativestream::WindowInfo& w,
                const Rect& r) {
  int x0 = w.x + int(r.x), y0 = w.y + int(r.y);
  auto base = shot.At(x0, y0);
  int count = 0;
  for (int y = y0; y < y0 + int(r.height); ++y) {
    for (int x = x0; x < x0 + int(r.width); ++x) {
      auto p = shot.At(x, y);
      count += p.r != base.r || p.g != base.g || p.b != base.b;
    }
  }
  return count;
}

TEST(ControlWindowOnXvfbTest, AttachedWindowOpensDrawsAndSendsClicks) {
  auto server = nativestream::XvfbServer::Start(1280, 1000);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string display = (*server)->display();
  setenv("DISPLAY", display.c_str(), 1);

  Attached a({"-attached-stdio", "-initial-codec", "vp9", "-initial-capture", "native-dxgi"});
  ASSERT_TRUE(a.view);
  a.view->Show();
  a.view->placeControlWindow();
  ASSERT_TRUE(a.channel.EmitReady());
  std::optional<nativestream::WindowInfo> w;
  ASSERT_TRUE(a.FrameUntil([&] {
    w = nativestream::FindWindow(display, "Tarnwick · Streamsteuerung");
    return w && w->viewable && w->x == 24 && w->y == 24;
  })) << (w ? std::to_string(w->x) + "," + std::to_string(w->y) : "no window");
  EXPECT_EQ(w->width, 660);
  EXPECT_EQ(w->height, 880);
  EXPECT_EQ(ClassOf(display, w->id), "TW Stream Control");

  RowModel& model = a.window->model();
  ASSERT_TRUE(a.FrameUntil([&] { return model[Id::kNote].rect.height > 0; }));
  auto shot = nativestream::CaptureScreen(display);
  ASSERT_TRUE(shot) << shot.error().Message();
  // The dark style's nearly opaque window background over the window's own.
  const nativestream::Rgb corner = shot->At(w->x + 2, w->y + 2);
  EXPECT_EQ(corner.r, 16);
  EXPECT_EQ(corner.g, 16);
  EXPECT_EQ(corner.b, 16);
  for (Id shown :
       {Id::kHeadline, Id::kProductRouteCaption, Id::kProductRouteSelect, Id::kCodecSelect}) {
    EXPECT_GT(DrawnPixels(*shot, *w, model[shown].rect), 20) << static_cast<int>(shown);
  }
  EXPECT_EQ(model[Id::kCodecSelect].options.size(), 2u);
  EXPECT_EQ(model[Id::kClipboardCheck].rect.height, 0) << "hidden rows are not drawn";

  auto choose = [&](Id select, size_t option, const std::string& line) {
    Click(display, *w, model[select].rect);
    // A popup is laid out on its first frames before it settles where it is shown.
    int settled = 0;
    ASSERT_TRUE(a.FrameUntil([&] {
      settled = model[select].option_rects.size() > option ? settled + 1 : 0;
      return settled == 3;
    }));
    Click(display, *w, model[select].option_rects[option]);
    ASSERT_TRUE(a.FrameUntil([&] { return a.pipe.text.find(line) != std::string::npos; }))
        << a.pipe.text;
  };
  choose(Id::kCodecSelect, 0,
         R"({"type":"command","payload":{"action":"settings","codec":"vp8","capture":)"
         R"("native-dxgi","fps":30,"bitrate_mbps":18,"buffer_ms":40}})"
         "\n");
  choose(Id::kProductRouteSelect, 2,
         R"({"type":"command","payload":{"action":"transport","ice_policy":"relay-udp"}})"
         "\n");
  Click(display, *w, model[Id::kVolumeButton].rect);
  ASSERT_TRUE(a.FrameUntil([&] {
    return a.pipe.text.ends_with(
        R"({"type":"command","payload":{"action":"control","control":{"audioVolume":0}}})"
        "\n");
  })) << a.pipe.text;
  EXPECT_EQ(model[Id::kVolumeButton].text, "Ton an");

  // A window with a title of its own keeps the place the window system gave it.
  Attached titled({"-attached-stdio", "-initial-codec", "vp8", "-initial-capture", "native-dxgi"},
                  {{"TW_LAB_WINDOW_TITLE", "Labor B"}});
  ASSERT_TRUE(titled.view);
  titled.view->Show();
  std::optional<nativestream::WindowInfo> own;
  ASSERT_TRUE(titled.FrameUntil([&] {
    own = nativestream::FindWindow(display, "Labor B");
    return own && own->viewable;
  }));
  const int x = own->x, y = own->y;
  titled.view->placeControlWindow();
  ASSERT_TRUE(titled.FrameUntil([&] { return titled.window->model()[Id::kNote].rect.height > 0; }));
  own = nativestream::FindWindow(display, "Labor B");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->x, x);
  EXPECT_EQ(own->y, y);
  EXPECT_NE(std::pair(own->x, own->y), std::pair(24, 24));
  // Without a handler a close request ends the view's loop and leaves the window to its owner.
  nativestream::RequestClose(display, own->id);
  EXPECT_TRUE(titled.FrameUntil([&] { return titled.view->QuitRequested(); }));
  EXPECT_FALSE(a.view->QuitRequested());
  own = nativestream::FindWindow(display, "Labor B");
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->viewable);
  titled.view.reset();
  a.view.reset();

  // The program as the link program starts it: the ready line first, then it reads snapshots,
  // show requests and telemetry until a line it refuses, or the end of its input, ends it with
  // status 0.
  auto run = [&](const std::string& input, bool close_input) {
    nativestream::ChildOptions options;
    options.argv = {TW_CONTROL_PATH,
                    "-attached-stdio",
                    "-initial-codec",
                    "vp9",
                    "-initial-capture",
                    "native-dxgi",
                    "-initial-fps",
                    "60",
                    "-attached-clipboard-enabled=false",
                    "-attached-ice-mode",
                    "auto-udp"};
    options.env = nativestream::EnvironmentWith({"DISPLAY=" + display},
                                                {"TW_LAB_TOKEN", "TW_LAB_WINDOW_TITLE"});
    auto child = nativestream::ChildProcess::Start(options);
    EXPECT_TRUE(child) << child.error().Message();
    if (!child) return;
    auto& c = **child;
    EXPECT_TRUE(c.WaitForStdout([](const std::string& out) { return !out.empty(); }, kBound));
    EXPECT_EQ(c.Stdout(), "{\"type\":\"ready\"}\n");
    c.WriteStdin(base::AsBytes(input));
    if (close_input) c.CloseStdin();
    EXPECT_EQ(c.Wait(kBound), 0) << c.Stderr();
    EXPECT_EQ(c.Stdout(), "{\"type\":\"ready\"}\n");
  };
  const std::string lines =
      R"({"type":"state","payload":{"type":"snapshot","name":"Laptop","codec":"vp9",)"
      R"("targetFps":60,"targetMbps":18,"bufferMs":40,"videoGeneration":1,"videoActive":true,)"
      R"("icePolicy":"auto-udp"}})"
      "\n{\"type\":\"show\"}\n"
      R"({"type":"state","payload":{"type":"stats","fps":59.9,"frames":100,"videoGeneration":1}})"
      "\n";
  run(lines + R"({"type":"show","payload":{}})"
              "\n",
      false);
  run(lines, true);
}

// The link program keeps the channel open; the window's close alone ends the program, and its
// reader of the channel, which nothing reaches, does not hold it.
TEST(ControlWindowOnXvfbTest, AttachedProgramEndsOnCloseWhileItsInputStaysOpen) {
  auto server = nativestream::XvfbServer::Start(1280, 1000);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string display = (*server)->display();
  nativestream::ChildOptions options;
  options.argv = {TW_CONTROL_PATH, "-attached-stdio",  "-initial-codec",
                  "vp9",           "-initial-capture", "native-dxgi"};
  options.env = nativestream::EnvironmentWith({"DISPLAY=" + display},
                                              {"TW_LAB_TOKEN", "TW_LAB_WINDOW_TITLE"});
  auto child = nativestream::ChildProcess::Start(options);
  ASSERT_TRUE(child) << child.error().Message();
  auto& c = **child;
  // The ready line follows the window's placement, so the window is there.
  ASSERT_TRUE(c.WaitForStdout([](const std::string& out) { return !out.empty(); }, kBound));
  auto w = nativestream::FindWindow(display, "Tarnwick · Streamsteuerung");
  ASSERT_TRUE(w);
  nativestream::RequestClose(display, w->id);
  EXPECT_EQ(c.Wait(kBound), 0) << c.Stderr();
  EXPECT_EQ(c.Stdout(), "{\"type\":\"ready\"}\n");
}

const std::vector<std::string> kLabArgs = {
    "-receiver", TW_FAKE_PEER_PATH,  "-native-view",   "/opt/view",
    "-token",    "0123456789abcdef", "-initial-codec", "vp9"};

TEST(ControlWindowOnXvfbTest, LabWindowFollowsTheReceiverAndOpensTheExplorer) {
  ::signal(SIGPIPE, SIG_IGN);
  auto server = nativestream::XvfbServer::Start(1280, 1000);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string display = (*server)->display();
  setenv("DISPLAY", display.c_str(), 1);

  LabPeer peer;
  // The explorer, which inherits this process's environment, records into the same place.
  setenv("TW_FAKE_PEER_DIR", peer.dir().c_str(), 1);
  peer.Script(1,
              "write-config 600 {\"port\":1}\n"
              "print {\"type\":\"connected\",\"codec\":\"vp9\"}\n"
              "print {\"type\":\"ice-route\",\"name\":\"host/udp\"}\n"
              "print {\"type\":\"decoder\",\"name\":\"libvpx\"}\n"
              "print {\"type\":\"stats\",\"fps\":29.5,\"frames\":300,\"videoMbps\":4}\n");
  std::vector<std::string> args = kLabArgs;
  args.insert(args.end(), {"-file-explorer", TW_FAKE_PEER_PATH});
  const Environment env = {{"TW_FAKE_PEER_DIR", peer.dir()}};
  base::StringWriter err;
  const StartState start = std::get<StartState>(ParseStart(args, env, err));
  auto explorer = fileExplorerWindow::newFileExplorerWindow(TW_FAKE_PEER_PATH);
  ASSERT_TRUE(explorer) << explorer.error().Message();
  controller ctrl(ControllerConfigFor(start, nullptr, env, explorer->get()));
  TaskQueue main{WakeMainLoop};
  ThreadTasks tasks;
  ControlWindow window(start, ctrl, main, tasks, WindowOutputs{});
  ctrl.SetUpdate([&window](message m) { window.update(std::move(m)); });
  auto opened = ControlView::Open(window, main);
  ASSERT_TRUE(opened) << opened.error().Message();
  ControlView& view = **opened;
  view.Show();
  view.placeControlWindow();
  tasks.Post([&] { ctrl.switchCodec("vp9", 30, 18); });

  auto frame_until = [&](const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      view.Frame(0.05);
      main.RunPending();
      if (done()) return true;
    }
    return false;
  };
  RowModel& model = window.model();
  ASSERT_TRUE(frame_until([&] {
    return model[Id::kReceiverMeasurement].text.starts_with("Empfänger (10 s): 29.5 fps") &&
           model[Id::kNote].rect.height > 0;
  })) << model[Id::kStatus].text;
  EXPECT_EQ(model[Id::kStatus].text,
            "Gegenstelle ausgehandelt · host/udp · Bilddaten empfangen; Anzeige noch nicht "
            "bestätigt");
  EXPECT_EQ(model[Id::kReceiverDecoder].text, "Empfänger-Decoder: libvpx · Software");
  EXPECT_EQ(model[Id::kActiveCodec].text, "Aktiver Codec: VP9 · Software-Encoder");
  std::optional<nativestream::WindowInfo> w;
  ASSERT_TRUE(frame_until([&] {
    w = nativestream::FindWindow(display, "Tarnwick · Streamsteuerung");
    return w && w->viewable;
  }));
  auto shot = nativestream::CaptureScreen(display);
  ASSERT_TRUE(shot) << shot.error().Message();
  for (Id shown : {Id::kStatus, Id::kReceiverDecoder, Id::kLabRouteSelect, Id::kExplorerButton}) {
    EXPECT_GT(DrawnPixels(*shot, *w, model[shown].rect), 20) << static_cast<int>(shown);
  }

  Click(display, *w, model[Id::kExplorerButton].rect);
  ASSERT_TRUE(frame_until([&] {
    return model[Id::kExplorerStatus].text == "Doppel-Explorer der aktuellen Sitzung geöffnet";
  })) << model[Id::kExplorerStatus].text;
  const std::string directory = (*explorer)->directory();
  const std::string config = (*explorer)->config();
  ctrl.close();  // waits for both, so what they recorded is complete
  EXPECT_EQ(peer.Args(2), (std::vector<std::string>{"--attached-stdio", "--config", config}));
  EXPECT_EQ(peer.Input(1).back(), "<eof>");
  EXPECT_EQ(peer.Input(2), (std::vector<std::string>{"<eof>"}));
  EXPECT_FALSE(std::filesystem::exists(directory));
  opened->reset();
  unsetenv("TW_FAKE_PEER_DIR");
}

// The program itself in lab mode, with the record report on: every accepted record is echoed on
// standard output, members in record order; closing the window ends the receiver and the program.
TEST(ControlWindowOnXvfbTest, LabProgramReportsRecordsAndEndsTheReceiverOnClose) {
  auto server = nativestream::XvfbServer::Start(1280, 1000);
  ASSERT_TRUE(server) << server.error().Message();
  const std::string display = (*server)->display();
  LabPeer peer;
  peer.Script(1,
              "print {\"type\":\"decoder\",\"name\":\"libvpx\",\"unknown\":1}\n"
              "print not a record\n"
              "print {\"type\":\"stats\",\"frames\":12,\"fps\":30}\n");
  nativestream::ChildOptions options;
  options.argv = {TW_CONTROL_PATH};
  options.argv.insert(options.argv.end(), kLabArgs.begin(), kLabArgs.end());
  options.env = nativestream::EnvironmentWith(
      {"DISPLAY=" + display, "TW_LAB_CONTROL_REPORT_STDIO=1", peer.EnvEntry()},
      {"TW_LAB_TOKEN", "TW_LAB_WINDOW_TITLE"});
  auto child = nativestream::ChildProcess::Start(options);
  ASSERT_TRUE(child) << child.error().Message();
  auto& c = **child;
  ASSERT_TRUE(c.WaitForStdout(
      [](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 3; }, kBound))
      << c.Stdout() << c.Stderr();
  std::vector<nlohmann::ordered_json> lines;
  std::istringstream out(c.Stdout());
  for (std::string line; std::getline(out, line);) {
    lines.push_back(nlohmann::ordered_json::parse(line));
  }
  ASSERT_EQ(lines.size(), 3u) << c.Stdout();
  EXPECT_EQ(lines[0]["type"], "connecting");
  EXPECT_EQ(lines[0]["codec"], "vp9");
  EXPECT_EQ(lines[1]["type"], "decoder");
  EXPECT_EQ(lines[1]["name"], "libvpx");
  EXPECT_FALSE(lines[1].contains("unknown"));
  EXPECT_EQ(lines[2]["type"], "stats");
  EXPECT_EQ(lines[2]["frames"], 12);
  std::vector<std::string> keys;
  for (const auto& [key, value] : lines[2].items()) keys.push_back(key);
  ASSERT_EQ(keys.size(), 68u) << "every member but the three written only when set";
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"type", "enabled", "codec", "hardware"}));
  EXPECT_EQ(keys[24], "frames");
  EXPECT_EQ(keys.back(), "error");

  // The window is shown before the first start is requested.
  auto w = nativestream::FindWindow(display, "Tarnwick · Streamsteuerung");
  ASSERT_TRUE(w);
  const pid_t receiver = peer.Pid(1);
  ASSERT_GT(receiver, 0);
  nativestream::RequestClose(display, w->id);
  EXPECT_EQ(c.Wait(kBound), 0) << c.Stderr();
  EXPECT_EQ(peer.Input(1), (std::vector<std::string>{R"({"clipboard":true})", "<eof>"}));
  errno = 0;
  EXPECT_EQ(::kill(receiver, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

}  // namespace
}  // namespace control
