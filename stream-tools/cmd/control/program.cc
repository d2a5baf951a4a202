#include "stream-tools/cmd/control/program.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/job_runner.h"
#include "stream-tools/cmd/control/attached_control.h"
#include "stream-tools/cmd/control/control_view.h"
#include "stream-tools/cmd/control/control_window.h"
#include "stream-tools/cmd/control/controller.h"
#include "stream-tools/cmd/control/file_explorer.h"

namespace control {
namespace {

void Log(base::Writer& err, const std::string& line) { err.Write(base::AsBytes(line + "\n")); }

// How long the end of the program waits for the starter task once the window has closed: it
// waits on nothing then but a first start that was already under way.
constexpr std::chrono::seconds kStarterBound{5};

// Runs `fn` on the main thread and waits until it has run; false when `ctx` ended first, as it
// does when the main loop has ended and will run nothing more.
bool OnMainAndWait(Poster& main, const base::Context& ctx, std::function<void()> fn) {
  auto [ran, mark_ran] = base::Context::WithCancel(base::Context());
  main.Post([fn = std::move(fn), mark_ran = mark_ran] {
    fn();
    mark_ran();
  });
  auto [either, end_either] = base::Context::WithCancel(ctx);
  base::Subscription link = ran.OnDone(end_either);
  either.Wait();
  end_either();
  return ran.Done();
}

}  // namespace

int RunProgram(const std::vector<std::string>& args, const Environment& env, int in, int out,
               int err) {
  base::FdWriter err_writer(err);
  base::FdWriter out_writer(out);
  auto parsed = ParseStart(args, env, err_writer);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const StartState start = std::get<StartState>(std::move(parsed));

  std::unique_ptr<fileExplorerWindow> explorer;
  if (!start.attached && !start.options.file_explorer.empty()) {
    auto prepared = fileExplorerWindow::newFileExplorerWindow(start.options.file_explorer);
    if (!prepared) {
      Log(err_writer, prepared.error().Message());
      return 1;
    }
    explorer = std::move(*prepared);
  }
  attachedControl channel(out_writer);
  controller ctrl(
      ControllerConfigFor(start, start.attached ? &channel : nullptr, env, explorer.get()));
  auto report_env = env.find("TW_LAB_CONTROL_REPORT_STDIO");
  bool report = !start.attached && report_env != env.end() && report_env->second == "1";
  TaskQueue main(WakeMainLoop);
  ThreadTasks tasks;
  ControlWindow window(start, ctrl, main, tasks,
                       WindowOutputs{&err_writer, report ? &out_writer : nullptr});
  ctrl.SetUpdate([&window](message m) { window.update(std::move(m)); });

  auto view = ControlView::Open(window, main);
  if (!view) {
    Log(err_writer, view.error().Message());
    return 1;
  }
  ControlView& v = **view;
  auto quit = [&main, &v] { main.Post([&v] { v.RequestQuit(); }); };
  v.SetCloseHandler([&] {
    tasks.Post([&ctrl, quit] {
      ctrl.close();
      quit();
    });
  });
  v.Show();

  // The starter task: placement on the main thread, then the first start or the attached channel.
  // It reads standard input under the runner's context, so the window's close ends it.
  base::JobRunner starter{base::Context()};
  base::Status started = starter.Start([&, in](const base::Context& ctx) {
    if (!OnMainAndWait(main, ctx, [&v] { v.placeControlWindow(); })) return;
    if (!start.attached) {
      ctrl.switchCodec(start.options.initial_codec, start.options.initial_fps,
                       start.options.initial_vbr_max_mbps);
      return;
    }
    if (channel.EmitReady()) {
      base::FdReader input(in, ctx);
      (void)readAttached(
          input, [&main, &v] { main.Post([&v] { v.Show(); }); },
          [&window](message m) { window.update(std::move(m)); });
    }
    if (!ctx.Done()) quit();
  });
  if (!started) {
    Log(err_writer, started.error().Message());
    return 1;
  }

  v.Run();
  window.SetStopped();
  ctrl.close();
  // The window and the view are torn down by the process's end, not here: the program has always
  // ended without unwinding them.
  (void)starter.Stop(kStarterBound);
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace control
