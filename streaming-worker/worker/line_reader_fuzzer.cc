// Feeds outside bytes to the reader of a worker's output, in pipe-sized pieces chosen by the
// first byte, and checks the bound on every line it gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/io.h"
#include "streaming-worker/worker/line_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  base::SpanReader reader(base::ByteSpan(data + 1, size - 1), size_t{data[0]} * 67 + 1);
  worker::LineReader lines(reader);
  for (;;) {
    auto line = lines.Next();
    if (!line.has_value()) break;
    if (line->size() > worker::LineReader::kMaxLine) std::abort();
  }
  return 0;
}
