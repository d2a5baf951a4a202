#include "stream-tools/cmd/control/row_model.h"

#include <algorithm>

namespace control {
namespace {

struct Layout {
  Id id;
  int row;
  Kind kind;
  Place place = Place::kRow;
  bool wraps = false;
};

// Rows and their controls in window order.
constexpr Layout kLayout[] = {
    {Id::kHeadline, 1, Kind::kText},
    {Id::kStatus, 2, Kind::kText, Place::kRow, true},
    {Id::kSwitchWarning, 3, Kind::kText, Place::kRow, true},
    {Id::kClipboardCheck, 4, Kind::kCheck},
    {Id::kClipboardStatus, 5, Kind::kText, Place::kRow, true},
    {Id::kFileLabCaption, 6, Kind::kText},
    {Id::kFileLabLocal, 6, Kind::kButton},
    {Id::kFileLabRemote, 6, Kind::kButton, Place::kInline},
    {Id::kFileLabStatus, 6, Kind::kText, Place::kRow, true},
    {Id::kExplorerButton, 7, Kind::kButton},
    {Id::kExplorerStatus, 8, Kind::kText, Place::kRow, true},
    {Id::kLabRouteCaption, 9, Kind::kText},
    {Id::kLabRouteSelect, 9, Kind::kSelect},
    {Id::kLabRouteHint, 9, Kind::kText, Place::kRow, true},
    {Id::kProductRouteCaption, 9, Kind::kText},
    {Id::kProductRouteSelect, 9, Kind::kSelect},
    {Id::kRouteStatus, 9, Kind::kText, Place::kRow, true},
    {Id::kProductRouteHint, 9, Kind::kText, Place::kRow, true},
    {Id::kCodecCaption, 10, Kind::kText},
    {Id::kCodecSelect, 11, Kind::kSelect},
    {Id::kCaptureCaption, 12, Kind::kText},
    {Id::kCaptureSelect, 13, Kind::kSelect},
    {Id::kCapturePolicy, 14, Kind::kText, Place::kRow, true},
    {Id::kDamageCheck, 15, Kind::kCheck},
    {Id::kDamageStatus, 16, Kind::kText, Place::kRow, true},
    {Id::kModeNote, 17, Kind::kText, Place::kRow, true},
    {Id::kFpsCaption, 18, Kind::kText, Place::kLeft},
    {Id::kFpsSelect, 18, Kind::kSelect, Place::kLeft},
    {Id::kBitrateCaption, 18, Kind::kText, Place::kRight},
    {Id::kBitrateSelect, 18, Kind::kSelect, Place::kRight},
    {Id::kActiveCodec, 19, Kind::kText},
    {Id::kReceiverDecoder, 20, Kind::kText},
    {Id::kCaptureOnlyCheck, 21, Kind::kCheck},
    {Id::kCaptureStatus, 22, Kind::kText, Place::kRow, true},
    {Id::kCaptureRate, 23, Kind::kText, Place::kRow, true},
    {Id::kCaptureWidthCaption, 24, Kind::kText},
    {Id::kCaptureWidthSelect, 24, Kind::kSelect, Place::kInline},
    {Id::kCaptureChart, 25, Kind::kChart},
    {Id::kCaptureAxis, 26, Kind::kText},
    {Id::kSourceRates, 27, Kind::kText},
    {Id::kSenderRate, 28, Kind::kText},
    {Id::kCursorCheck, 29, Kind::kCheck},
    {Id::kCursorStatus, 30, Kind::kText, Place::kRow, true},
    {Id::kCursorDiagnosis, 31, Kind::kText, Place::kRow, true},
    {Id::kCursorStages, 32, Kind::kText, Place::kRow, true},
    {Id::kCursorLatency, 33, Kind::kText, Place::kRow, true},
    {Id::kPacketDropButton, 34, Kind::kButton},
    {Id::kPacketLossStatus, 35, Kind::kText, Place::kRow, true},
    {Id::kVolumeCaption, 36, Kind::kText},
    {Id::kVolumeSlider, 36, Kind::kSlider},
    {Id::kVolumeButton, 36, Kind::kButton, Place::kInline},
    {Id::kAvCaption, 37, Kind::kText},
    {Id::kAvSlider, 38, Kind::kSlider},
    {Id::kAudioBuffer, 39, Kind::kText, Place::kRow, true},
    {Id::kAudioDecode, 40, Kind::kText, Place::kRow, true},
    {Id::kReceiverMeasurement, 41, Kind::kText},
    {Id::kVideoSurface, 42, Kind::kText, Place::kRow, true},
    {Id::kLatency, 43, Kind::kText},
    {Id::kLatencyWidthCaption, 44, Kind::kText},
    {Id::kLatencyWidthSelect, 44, Kind::kSelect, Place::kInline},
    {Id::kLatencyChart, 45, Kind::kChart},
    {Id::kLatencyAxis, 46, Kind::kText},
    {Id::kTimeSplit, 47, Kind::kText, Place::kRow, true},
    {Id::kPreEncoder, 48, Kind::kText},
    {Id::kDecoder, 49, Kind::kText},
    {Id::kDecodeWidthCaption, 50, Kind::kText},
    {Id::kDecodeWidthSelect, 50, Kind::kSelect, Place::kInline},
    {Id::kDecodeChart, 51, Kind::kChart},
    {Id::kDecodeAxis, 52, Kind::kText},
    {Id::kNote, 53, Kind::kText, Place::kRow, true},
};
static_assert(std::size(kLayout) == static_cast<size_t>(Id::kCount));

}  // namespace

RowModel::RowModel() {
  for (size_t i = 0; i < std::size(kLayout); ++i) {
    const Layout& l = kLayout[i];
    Control& c = controls_[i];
    c.id = l.id;
    c.row = l.row;
    c.kind = l.kind;
    c.place = l.place;
    c.wraps = l.wraps;
  }
}

bool RowModel::Select(Id id, const std::string& label) {
  Control& c = (*this)[id];
  auto it = std::find(c.options.begin(), c.options.end(), label);
  if (it == c.options.end()) return false;
  c.selected = static_cast<int>(it - c.options.begin());
  return true;
}

std::string RowModel::Selected(Id id) const {
  const Control& c = (*this)[id];
  if (c.selected < 0 || c.selected >= static_cast<int>(c.options.size())) return "";
  return c.options[c.selected];
}

std::string RowModel::Shown(Id id) const {
  std::string label = Selected(id);
  return label.empty() ? kNoSelection : label;
}

}  // namespace control
