#ifndef TWSTREAMNATIVE_NATIVEVIEW_OUTPUT_LINES_H_
#define TWSTREAMNATIVE_NATIVEVIEW_OUTPUT_LINES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"

// The lines the viewer writes on its standard output for the stream receiver. Each record
// declares its members in the order of their names, the order in which these lines have always
// been written.
namespace NativeView {

// The operator's pointer, as fractions of the picture; the wheel only for a scroll, the pixel
// only where the window knows it.
struct PointerLine {
  std::string action;
  std::optional<std::string> button;
  std::optional<int64_t> pixel_x;
  std::optional<int64_t> pixel_y;
  std::string type = "pointer";
  std::optional<double> wheel_x;
  std::optional<double> wheel_y;
  double x = 0;
  double y = 0;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("action", &PointerLine::action),
      jsonrecord::Member("button", &PointerLine::button, jsonrecord::kOmitEmpty),
      jsonrecord::Member("pixelX", &PointerLine::pixel_x, jsonrecord::kOmitEmpty),
      jsonrecord::Member("pixelY", &PointerLine::pixel_y, jsonrecord::kOmitEmpty),
      jsonrecord::Member("type", &PointerLine::type),
      jsonrecord::Member("wheelX", &PointerLine::wheel_x, jsonrecord::kOmitEmpty),
      jsonrecord::Member("wheelY", &PointerLine::wheel_y, jsonrecord::kOmitEmpty),
      jsonrecord::Member("x", &PointerLine::x),
      jsonrecord::Member("y", &PointerLine::y),
  };
};

struct KeyLine {
  std::string action;
  uint16_t code = 0;
  bool repeat = false;
  std::string text;
  std::string type = "key";

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("action", &KeyLine::action), jsonrecord::Member("code", &KeyLine::code),
      jsonrecord::Member("repeat", &KeyLine::repeat), jsonrecord::Member("text", &KeyLine::text),
      jsonrecord::Member("type", &KeyLine::type),
  };
};

struct WindowFocusLine {
  bool focused = false;
  std::string type = "window-focus";

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("focused", &WindowFocusLine::focused),
      jsonrecord::Member("type", &WindowFocusLine::type),
  };
};

// Where the viewer moved the local pointer to follow the remote one.
struct CursorTargetLine {
  int64_t pixel_x = 0;
  int64_t pixel_y = 0;
  std::string type = "cursor-target";

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("pixelX", &CursorTargetLine::pixel_x),
      jsonrecord::Member("pixelY", &CursorTargetLine::pixel_y),
      jsonrecord::Member("type", &CursorTargetLine::type),
  };
};

// A remote cursor position that the window presented, and when.
struct CursorAppliedLine {
  int64_t applied_ns = 0;
  int64_t sent_ns = 0;
  uint64_t seq = 0;
  std::string type = "cursor-applied";

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("appliedNs", &CursorAppliedLine::applied_ns),
      jsonrecord::Member("sentNs", &CursorAppliedLine::sent_ns),
      jsonrecord::Member("seq", &CursorAppliedLine::seq),
      jsonrecord::Member("type", &CursorAppliedLine::type),
  };
};

// One report window of the sample presenter.
struct NativeEnqueueLine {
  int64_t dropped_total = 0;
  int64_t dropped_window = 0;
  double fps = 0;
  double gap_max_ms = 0;
  double gap_p95_ms = 0;
  std::string type = "native-enqueue";

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("droppedTotal", &NativeEnqueueLine::dropped_total),
      jsonrecord::Member("droppedWindow", &NativeEnqueueLine::dropped_window),
      jsonrecord::Member("fps", &NativeEnqueueLine::fps),
      jsonrecord::Member("gapMaxMs", &NativeEnqueueLine::gap_max_ms),
      jsonrecord::Member("gapP95Ms", &NativeEnqueueLine::gap_p95_ms),
      jsonrecord::Member("type", &NativeEnqueueLine::type),
  };
};

// The decode times of one report window.
struct DecodeTimesLine {
  std::vector<double> duration_ms;
  std::string type = "decode-times";

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("durationMs", &DecodeTimesLine::duration_ms),
      jsonrecord::Member("type", &DecodeTimesLine::type),
  };
};

// The decoder in use, once it runs. Unlike the others this line has always been written type
// first, in the order of its members here.
struct DecoderLine {
  std::string type = "decoder";
  std::string name;
  bool hardware = false;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &DecoderLine::type),
      jsonrecord::Member("name", &DecoderLine::name),
      jsonrecord::Member("hardware", &DecoderLine::hardware),
  };
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_OUTPUT_LINES_H_
