#ifndef STREAM_TOOLS_CMD_CONTROL_ROW_MODEL_H_
#define STREAM_TOOLS_CMD_CONTROL_ROW_MODEL_H_

#include <array>
#include <cstddef>
#include <string>
#include <vector>

#include "stream-tools/cmd/control/histogram.h"

namespace control {

// Every control of the window, in the order they are laid out. A row of the window holds one
// control or, for panels and the two-column grid, several.
enum class Id {
  kHeadline,
  kStatus,
  kSwitchWarning,
  kClipboardCheck,
  kClipboardStatus,
  kFileLabCaption,
  kFileLabLocal,
  kFileLabRemote,
  kFileLabStatus,
  kExplorerButton,
  kExplorerStatus,
  kLabRouteCaption,
  kLabRouteSelect,
  kLabRouteHint,
  kProductRouteCaption,
  kProductRouteSelect,
  kRouteStatus,
  kProductRouteHint,
  kCodecCaption,
  kCodecSelect,
  kCaptureCaption,
  kCaptureSelect,
  kCapturePolicy,
  kDamageCheck,
  kDamageStatus,
  kModeNote,
  kFpsCaption,
  kFpsSelect,
  kBitrateCaption,
  kBitrateSelect,
  kActiveCodec,
  kReceiverDecoder,
  kCaptureOnlyCheck,
  kCaptureStatus,
  kCaptureRate,
  kCaptureWidthCaption,
  kCaptureWidthSelect,
  kCaptureChart,
  kCaptureAxis,
  kSourceRates,
  kSenderRate,
  kCursorCheck,
  kCursorStatus,
  kCursorDiagnosis,
  kCursorStages,
  kCursorLatency,
  kPacketDropButton,
  kPacketLossStatus,
  kVolumeCaption,
  kVolumeSlider,
  kVolumeButton,
  kAvCaption,
  kAvSlider,
  kAudioBuffer,
  kAudioDecode,
  kReceiverMeasurement,
  kVideoSurface,
  kLatency,
  kLatencyWidthCaption,
  kLatencyWidthSelect,
  kLatencyChart,
  kLatencyAxis,
  kTimeSplit,
  kPreEncoder,
  kDecoder,
  kDecodeWidthCaption,
  kDecodeWidthSelect,
  kDecodeChart,
  kDecodeAxis,
  kNote,
  kCount,
};

enum class Kind { kText, kButton, kCheck, kSelect, kSlider, kChart };

// Where a control sits in its row: across the row, in the left or right column of the grid, or
// on the same line after the control before it.
enum class Place { kRow, kLeft, kRight, kInline };

struct Rect {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
};

struct Control {
  Id id = Id::kHeadline;
  int row = 0;  // 1-based window row
  Kind kind = Kind::kText;
  Place place = Place::kRow;
  std::string text;
  bool enabled = true;
  bool hidden = false;
  bool wraps = false;
  std::vector<std::string> options;  // selectors
  int selected = -1;                 // no selection shows "(Select one)"
  bool checked = false;
  int value = 0;  // sliders
  int min = 0;
  int max = 0;
  int step = 1;
  const histogramState* chart = nullptr;
  // Where the control was drawn last, in window coordinates; empty until drawn. An open
  // selector also keeps where each of its options was drawn.
  Rect rect;
  std::vector<Rect> option_rects;
};

inline constexpr const char* kNoSelection = "(Select one)";

// The window's state apart from its drawing: text, enabled, hidden, options and selection of every
// control, and where each was drawn last. The window logic changes it; the toolkit only draws it.
class RowModel {
 public:
  RowModel();
  Control& operator[](Id id) { return controls_[static_cast<size_t>(id)]; }
  const Control& operator[](Id id) const { return controls_[static_cast<size_t>(id)]; }
  const std::array<Control, static_cast<size_t>(Id::kCount)>& controls() const { return controls_; }

  // Selects the option with this label; false, and the selection unchanged, when there is none.
  bool Select(Id id, const std::string& label);
  // The selected label, or empty.
  std::string Selected(Id id) const;
  // What a selector shows.
  std::string Shown(Id id) const;

 private:
  std::array<Control, static_cast<size_t>(Id::kCount)> controls_;
};

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_ROW_MODEL_H_
