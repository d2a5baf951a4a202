/*
 * Cuts a byte stream into lines within one fixed buffer of kMaxLine bytes, moving an unfinished
 * line to the front when the space behind it runs out.
 */
#include "stream-tools/cmd/control/lines.h"

#include <cstring>
#include <vector>

#include "stream-tools/cmd/control/attached_control.h"

namespace control {

base::Status ReadLines(base::Reader& input, const base::Error& too_long,
                       const std::function<base::Status(std::string_view)>& line) {
  std::vector<uint8_t> buffer(kMaxLine);
  size_t start = 0;    // first byte of the line being read
  size_t scanned = 0;  // bytes before this hold no newline
  size_t end = 0;
  bool at_end = false;
  auto text = [&](size_t from, size_t to) {
    return std::string_view(reinterpret_cast<const char*>(buffer.data()) + from, to - from);
  };
  for (;;) {
    if (const void* found = std::memchr(buffer.data() + scanned, '\n', end - scanned)) {
      size_t at = static_cast<size_t>(static_cast<const uint8_t*>(found) - buffer.data());
      // The view points into the buffer, so `line` must copy what it wants to keep: later reads
      // overwrite these bytes.
      TW_RETURN_IF_ERROR(line(text(start, at)));
      start = scanned = at + 1;
      continue;
    }
    scanned = end;
    if (at_end) {
      if (start < end) TW_RETURN_IF_ERROR(line(text(start, end)));
      return base::Ok();
    }
    if (end - start == kMaxLine) return base::Fail(too_long);
    // The unfinished line is shorter than the buffer here, so `start` is above 0 and the move
    // frees at least one byte for Read.
    if (end == buffer.size()) {
      std::memmove(buffer.data(), buffer.data() + start, end - start);
      end -= start;
      scanned = end;
      start = 0;
    }
    base::IoResult got =
        input.Read(base::MutableByteSpan(buffer.data() + end, buffer.size() - end));
    // Counted before the error is looked at, so bytes that arrive together with the end of input
    // are still scanned.
    end += static_cast<size_t>(got.count);
    if (got.err) {
      if (!base::Is(*got.err, base::ErrEOF)) return base::Fail(*got.err);
      at_end = true;
    }
  }
}

}  // namespace control
