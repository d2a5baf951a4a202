#ifndef BASE_IO_H_
#define BASE_IO_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

// The end of a stream, recognised by identity.
inline const Error& ErrEOF = Sentinel("EOF");

// What one read or write call did: how many bytes it moved and, possibly, why it stopped. A count
// may come with an error (the bytes moved before the failure).
struct IoResult {
  int64_t count = 0;
  std::optional<Error> err;
};

// A plain blocking byte stream, for code that reads or writes without an event loop.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `out.size()` bytes; at the end of the stream returns ErrEOF.
  virtual IoResult Read(MutableByteSpan out) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual IoResult Write(ByteSpan data) = 0;
};

// Reads until `out` is full. Fails with ErrEOF when the stream ends before the first byte and
// with ErrUnexpectedEOF when it ends later; a reader that keeps returning nothing fails too.
inline const Error& ErrUnexpectedEOF = Sentinel("unexpected EOF");
inline const Error& ErrNoProgress = Sentinel("multiple Read calls return no data or error");
IoResult ReadFull(Reader& reader, MutableByteSpan out);

// Blocking reader and writer over a file descriptor that they do not own. A reader given a
// context stops waiting when it ends and returns the context's error, so that its thread can be
// joined while nothing arrives.
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  FdReader(int fd, Context ctx) : fd_(fd), ctx_(std::move(ctx)) {}
  IoResult Read(MutableByteSpan out) override;

 private:
  int fd_;
  Context ctx_;
};

class FdWriter : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  IoResult Write(ByteSpan data) override;

 private:
  int fd_;
};

// Reads a byte span as a stream, at most `chunk` bytes a call, as a pipe may deliver it. The span
// must outlive the reader.
class SpanReader : public Reader {
 public:
  explicit SpanReader(ByteSpan bytes, size_t chunk = SIZE_MAX) : bytes_(bytes), chunk_(chunk) {}
  IoResult Read(MutableByteSpan out) override;
  // How many bytes have been read so far.
  size_t consumed() const { return pos_; }

 private:
  ByteSpan bytes_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Collects everything written, for output that is inspected or passed on whole.
class StringWriter : public Writer {
 public:
  IoResult Write(ByteSpan data) override {
    text_.append(AsText(data));
    return {static_cast<int64_t>(data.size()), std::nullopt};
  }
  const std::string& Text() const { return text_; }

 private:
  std::string text_;
};

// An error carrying the text of errno as strerror gives it.
Error ErrnoError(int err);

}  // namespace base

#endif  // BASE_IO_H_
