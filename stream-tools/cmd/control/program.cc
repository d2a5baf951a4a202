#include "stream-tools/cmd/control/program.h"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "stream-tools/cmd/control/attached_control.h"
#include "stream-tools/cmd/control/control_view.h"
#include "stream-tools/cmd/control/control_window.h"
#include "stream-tools/cmd/control/controller.h"
#include "stream-tools/cmd/control/file_explorer.h"

namespace control {
namespace {

void Log(base::Writer& err, const std::string& line) { err.Write(base::AsBytes(line + "\n")); }

// Runs `fn` on the main thread and waits until it has run.
void OnMainAndWait(Poster& main, std::function<void()> fn) {
  std::promise<void> done;
  main.Post([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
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
  // It may still be blocked reading standard input when the window closes, so it is never joined.
  std::thread([&, in] {
    OnMainAndWait(main, [&v] { v.placeControlWindow(); });
    if (!start.attached) {
      ctrl.switchCodec(start.options.initial_codec, start.options.initial_fps,
                       start.options.initial_vbr_max_mbps);
      return;
    }
    if (channel.EmitReady()) {
      base::FdReader input(in);
      (void)readAttached(
          input, [&main, &v] { main.Post([&v] { v.Show(); }); },
          [&window](message m) { window.update(std::move(m)); });
    }
    quit();
  }).detach();

  v.Run();
  window.SetStopped();
  ctrl.close();
  // The starter task may still wait on standard input and uses what this frame holds, so the
  // program ends here rather than unwinding it.
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace control
