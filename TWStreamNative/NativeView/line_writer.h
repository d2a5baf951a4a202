#ifndef TWSTREAMNATIVE_NATIVEVIEW_LINE_WRITER_H_
#define TWSTREAMNATIVE_NATIVEVIEW_LINE_WRITER_H_

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/io.h"
#include "base/jsonrecord/record.h"

namespace NativeView {

// The one writer of the viewer's standard output, which the stream receiver reads line by line.
// Lines come from the main thread and from the decoder's thread at once, and a long line is more
// than a pipe takes in one atomic write, so every line goes out whole under one lock, straight to
// the descriptor (no stdio buffer in between).
class LineWriter {
 public:
  explicit LineWriter(base::Writer& out) : out_(out) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  // Writes the record as one compact JSON line. The receiver must never see a value that was not
  // there, so a record that cannot be written as it is (a number that is not finite, text that is
  // not UTF-8) is not written at all; returns whether it was.
  template <jsonrecord::Record T>
  bool emitLine(const T& record) {
    std::optional<std::string> line = jsonrecord::WriteUnaltered(record);
    if (!line) return false;
    writeTextLine(*line);
    return true;
  }

  // Writes a line of ready text followed by a line feed.
  void writeTextLine(std::string_view text);

 private:
  void WriteWhole(std::string_view line);

  std::mutex mu_;
  base::Writer& out_;
};

// The process's standard output (descriptor 1) behind one LineWriter, and its standard error for
// diagnostic lines (each written with one call, so lines do not split).
LineWriter& StandardOutput();
base::Writer& StandardError();

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_LINE_WRITER_H_
