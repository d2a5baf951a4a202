#include "TWStreamNative/NativeView/control_record.h"

#include <cmath>

#include "base/encoding.h"
#include "base/jsonrecord/record.h"

namespace NativeView {
namespace {

// Every member of a control body is a hint: one that is absent or cannot be read leaves its
// default, and the record decides from what is left.
struct ControlBody {
  std::optional<std::string> type;
  std::optional<bool> visible;
  std::optional<bool> embedded;
  std::optional<std::string> png;
  std::optional<int64_t> hot_x;
  std::optional<int64_t> hot_y;
  double source_scale = 1.0;
  std::string kind;
  int64_t ink_height = 0;
  bool pixel_exact = false;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &ControlBody::type),
      jsonrecord::Member("visible", &ControlBody::visible),
      jsonrecord::Member("embedded", &ControlBody::embedded),
      jsonrecord::Member("png", &ControlBody::png),
      jsonrecord::Member("hotX", &ControlBody::hot_x),
      jsonrecord::Member("hotY", &ControlBody::hot_y),
      jsonrecord::Member("sourceScale", &ControlBody::source_scale),
      jsonrecord::Member("kind", &ControlBody::kind),
      jsonrecord::Member("inkHeight", &ControlBody::ink_height),
      jsonrecord::Member("pixelExact", &ControlBody::pixel_exact),
  };
};

CursorShapeAction ReadCursorShape(bool visible, ControlBody& body) {
  CursorShapeAction action{visible, std::nullopt};
  if (!visible || !body.png) return action;
  std::optional<base::Bytes> png = DecodeStrictBase64(*body.png);
  if (!png || !body.hot_x || !body.hot_y) return action;

  MacCursorPresentation shape;
  shape.png = std::move(*png);
  shape.hotX = *body.hot_x;
  shape.hotY = *body.hot_y;
  const double scale = body.source_scale;
  shape.sourceScale = std::isfinite(scale) && scale > 0 ? scale : 1.0;
  shape.kind = std::move(body.kind);
  shape.inkHeight = body.ink_height;
  shape.pixelExact = body.pixel_exact;
  action.shape = std::move(shape);
  return action;
}

}  // namespace

std::optional<base::Bytes> DecodeStrictBase64(std::string_view text) {
  return base::Base64Decode(text);
}

ControlRecord ParseControlRecord(base::ByteSpan json, bool ownedWindow) {
  ControlBody body;
  if (!jsonrecord::Read(base::AsText(json), body, jsonrecord::Policy::kBestEffort)) {
    return MalformedControl{};
  }
  if (!body.type) return IgnoredControl{};
  if (*body.type == "window-visible") {
    if (!body.visible || !ownedWindow) return IgnoredControl{};
    return WindowVisibleAction{*body.visible};
  }
  if (*body.type == "cursor-mode") {
    if (!body.embedded) return IgnoredControl{};
    return CursorModeAction{*body.embedded};
  }
  if (*body.type == "cursor-shape") {
    if (!body.visible) return IgnoredControl{};
    return ReadCursorShape(*body.visible, body);
  }
  return IgnoredControl{};
}

}  // namespace NativeView
