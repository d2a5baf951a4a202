#include "TWStreamNative/NativeView/control_record.h"

#include <cmath>
#include <nlohmann/json.hpp>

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

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::optional<base::Bytes> DecodeStrictBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  base::Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    uint32_t group = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(group >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(group >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(group));
  }
  return out;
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
