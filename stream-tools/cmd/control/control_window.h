#ifndef STREAM_TOOLS_CMD_CONTROL_CONTROL_WINDOW_H_
#define STREAM_TOOLS_CMD_CONTROL_CONTROL_WINDOW_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"
#include "stream-tools/cmd/control/controller.h"
#include "stream-tools/cmd/control/histogram.h"
#include "stream-tools/cmd/control/message.h"
#include "stream-tools/cmd/control/options.h"
#include "stream-tools/cmd/control/row_model.h"
#include "stream-tools/cmd/control/tasks.h"

namespace control {

// Where the window sends what it does not show itself.
struct WindowOutputs {
  base::Writer* log = nullptr;     // log lines (standard error)
  base::Writer* report = nullptr;  // the lab record report on standard output, or none
};

// The window's logic without its drawing: it builds every row from the start state, turns each
// record into row changes, and turns each user change into controller calls. Everything but
// `update` runs on the main thread; background work goes to `tasks` and comes back through
// `main`.
class ControlWindow {
 public:
  ControlWindow(const StartState& start, controller& ctrl, Poster& main, Poster& tasks,
                WindowOutputs outputs);
  ControlWindow(const ControlWindow&) = delete;
  ControlWindow& operator=(const ControlWindow&) = delete;

  RowModel& model() { return model_; }
  const RowModel& model() const { return model_; }
  const std::string& title() const { return title_; }

  // The record path, from any task: gating, the report, then the handler on the main thread.
  void update(message record);
  // Set once the event loop has returned; records are then still reported but never shown.
  void SetStopped() { stopped_.store(true); }
  // Shows a record on the main thread.
  void handle(const message& record);

  // User changes, as the toolkit reports them.
  void OnSelect(Id id, int index);
  void OnCheck(Id id, bool checked);
  void OnSlider(Id id, int value);
  void OnButton(Id id);

  // The window's current choice, which every restart request sends.
  const std::string& codec() const { return codec_; }
  int64_t fps() const { return fps_; }
  int64_t mbps() const { return mbps_; }
  // The sample list a chart is built from.
  const std::vector<double>& samples(Id chart) const;

 private:
  struct Histogram {
    Id select;
    Id chart;
    Id axis;
    std::vector<double> samples;
    double width = 0;
    histogramState state;
  };

  void Build(const StartState& start);
  void SetText(Id id, std::string text) { model_[id].text = std::move(text); }
  std::string SourceLabel() const;
  void RebuildSourceRates();
  void RebuildCursorDiagnosis();
  void DiagnosticsReset();
  void ConnectionReset(const message& r);
  void SettingsSync(const message& r, bool snapshot);
  void Apply(const message& r, bool readiness_changed);
  void Report(const message& r);

  void CodecChanged(const std::string& label);
  void CaptureChanged(const std::string& label);
  void RefreshDamage(const std::string& capture, const std::string& codec);
  void SetBitrateFor(const std::string& codec);
  void RestartRequest();
  void ProductRouteChanged(const std::string& label);
  void LabRouteChanged(const std::string& label);
  void ShowExplorer();
  void applySnapshot(const std::string& policy);
  void VolumeChanged(int value);
  Histogram& HistogramFor(Id id);
  void WidthChanged(Histogram& h);
  void SetSamples(Histogram& h, std::vector<double> samples);

  controller& ctrl_;
  Poster& main_;
  Poster& tasks_;
  WindowOutputs out_;
  std::mutex report_mu_;
  std::atomic<bool> stopped_{false};
  RowModel model_;
  std::string title_;
  bool attached_ = false;
  bool interactive_ = false;
  bool nativeOnly_ = false;
  bool ffmpegFree_ = false;
  Source source_ = Source::kWindows;

  std::string codec_;
  int64_t fps_ = 0;
  int64_t mbps_ = 0;
  double sourceFrames_ = 0;
  double captureOutput_ = 0;
  double encoderInput_ = 0;
  double cursorRate_ = 0;
  uint64_t cursorReceived_ = 0;
  uint64_t cursorDrawn_ = 0;
  Histogram capture_{Id::kCaptureWidthSelect, Id::kCaptureChart, Id::kCaptureAxis};
  Histogram latency_{Id::kLatencyWidthSelect, Id::kLatencyChart, Id::kLatencyAxis};
  Histogram decode_{Id::kDecodeWidthSelect, Id::kDecodeChart, Id::kDecodeAxis};
  labDisplayReadiness readiness_;
  std::string accepted_;  // the product route policy last confirmed
  std::string acceptedLabRoute_;  // the lab route label last confirmed
  int rememberedVolume_ = 100;
};

// The controller's settings from the start state; `attached` is the attached channel, or null in
// lab mode. A lab receiver inherits `env`, and learns the connection file path of `explorer`.
ControllerConfig ControllerConfigFor(const StartState& start, attachedControl* attached,
                                     const Environment& env = {},
                                     fileExplorerWindow* explorer = nullptr);

// Labels of the codec, capture and route tables.
std::string CodecLabel(const std::string& codec);
std::string CodecForLabel(const std::string& label);
std::string CaptureLabel(const std::string& capture);
std::string CaptureForLabel(const std::string& label);
std::string CapturePolicy(const std::string& capture);

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_CONTROL_WINDOW_H_
