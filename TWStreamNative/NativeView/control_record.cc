#include "TWStreamNative/NativeView/control_record.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "base/encoding.h"

namespace NativeView {
namespace {

using Json = nlohmann::json;

std::optional<bool> BoolMember(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// JSON has one number type; an integer member is any number with an integral value that fits.
std::optional<int64_t> IntegerMember(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    uint64_t value = it->get<uint64_t>();
    if (value > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(value);
  }
  if (it->is_number_float()) {
    double value = it->get<double>();
    if (!std::isfinite(value) || std::trunc(value) != value || value < -9.2e18 || value > 9.2e18) {
      return std::nullopt;
    }
    return static_cast<int64_t>(value);
  }
  return std::nullopt;
}

std::optional<double> NumberMember(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::string> StringMember(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

CursorShapeAction ReadCursorShape(bool visible, const Json& object) {
  CursorShapeAction action{visible, std::nullopt};
  if (!visible) return action;
  std::optional<std::string> png_text = StringMember(object, "png");
  if (!png_text) return action;
  std::optional<base::Bytes> png = DecodeStrictBase64(*png_text);
  if (!png) return action;
  std::optional<int64_t> hot_x = IntegerMember(object, "hotX");
  std::optional<int64_t> hot_y = IntegerMember(object, "hotY");
  if (!hot_x || !hot_y) return action;

  MacCursorPresentation shape;
  shape.png = std::move(*png);
  shape.hotX = *hot_x;
  shape.hotY = *hot_y;
  double scale = NumberMember(object, "sourceScale").value_or(1.0);
  shape.sourceScale = std::isfinite(scale) && scale > 0 ? scale : 1.0;
  shape.kind = StringMember(object, "kind").value_or("");
  shape.inkHeight = IntegerMember(object, "inkHeight").value_or(0);
  shape.pixelExact = BoolMember(object, "pixelExact").value_or(false);
  action.shape = std::move(shape);
  return action;
}

}  // namespace

std::optional<base::Bytes> DecodeStrictBase64(std::string_view text) {
  return base::Base64Decode(text);
}

ControlRecord ParseControlRecord(base::ByteSpan json, bool ownedWindow) {
  Json object = Json::parse(json.begin(), json.end(), nullptr, /*allow_exceptions=*/false);
  if (object.is_discarded() || !object.is_object()) return MalformedControl{};
  std::optional<std::string> type = StringMember(object, "type");
  if (!type) return IgnoredControl{};
  if (*type == "window-visible") {
    std::optional<bool> visible = BoolMember(object, "visible");
    if (!visible || !ownedWindow) return IgnoredControl{};
    return WindowVisibleAction{*visible};
  }
  if (*type == "cursor-mode") {
    std::optional<bool> embedded = BoolMember(object, "embedded");
    if (!embedded) return IgnoredControl{};
    return CursorModeAction{*embedded};
  }
  if (*type == "cursor-shape") {
    std::optional<bool> visible = BoolMember(object, "visible");
    if (!visible) return IgnoredControl{};
    return ReadCursorShape(*visible, object);
  }
  return IgnoredControl{};
}

}  // namespace NativeView
