#ifndef STREAMING_WORKER_WORKER_LINE_READER_H_
#define STREAMING_WORKER_WORKER_LINE_READER_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "base/result.h"

namespace worker {

// A line longer than the reader takes; what a worker that writes one is ended for.
inline const base::Error& ErrLineTooLong = base::Sentinel("worker line too long");

// Splits a worker's standard output into lines, holding at most kMaxBuffer bytes however much the
// worker writes: "\n" ends a line and a "\r" before it is dropped; the last line may lack its end.
class LineReader {
 public:
  static constexpr size_t kInitialBuffer = 4096;
  static constexpr size_t kMaxBuffer = 65536;
  // The longest line before its end: one byte of the buffer stays for the "\n".
  static constexpr size_t kMaxLine = kMaxBuffer - 1;

  explicit LineReader(base::Reader& input) : input_(input) {}

  // The next line without its end, valid until the next call. ErrEOF after the last line, the
  // reader's error when reading failed, ErrLineTooLong for a line over kMaxLine bytes.
  base::Result<std::string_view> Next();

 private:
  base::Reader& input_;
  std::string buffer_;
  size_t limit_ = kInitialBuffer;  // what buffer_ may grow to before it must double
  size_t start_ = 0;               // where the unread part of buffer_ begins
  bool ended_ = false;             // the input has ended
};

}  // namespace worker

#endif  // STREAMING_WORKER_WORKER_LINE_READER_H_
