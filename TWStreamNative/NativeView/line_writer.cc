#include "TWStreamNative/NativeView/line_writer.h"

#include <string>

namespace NativeView {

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
