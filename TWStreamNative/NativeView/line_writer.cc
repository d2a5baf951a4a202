#include "TWStreamNative/NativeView/line_writer.h"

#include <cmath>
#include <string>

namespace NativeView {
namespace {

bool AllNumbersFinite(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::json::value_t::object:
    case nlohmann::json::value_t::array:
      for (const auto& item : value) {
        if (!AllNumbersFinite(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

bool LineWriter::emitLine(const nlohmann::json& object) {
  // The JSON library would print a non-finite number as null; the receiver must never see a
  // value that was not there, so such an object is refused instead.
  if (!AllNumbersFinite(object)) return false;
  std::string line;
  try {
    line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return false;
  }
  line.push_back('\n');
  WriteWhole(line);
  return true;
}

void LineWriter::writeTextLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  WriteWhole(line);
}

void LineWriter::WriteWhole(std::string_view line) {
  std::lock_guard lock(mu_);
  // The writer loops over short writes itself; a failed descriptor loses the line.
  out_.Write(base::AsBytes(line));
}

LineWriter& StandardOutput() {
  static auto* out = new base::FdWriter(1);
  static auto* writer = new LineWriter(*out);
  return *writer;
}

base::Writer& StandardError() {
  static auto* err = new base::FdWriter(2);
  return *err;
}

}  // namespace NativeView
