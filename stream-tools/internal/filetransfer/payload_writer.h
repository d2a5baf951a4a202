#ifndef STREAM_TOOLS_INTERNAL_FILETRANSFER_PAYLOAD_WRITER_H_
#define STREAM_TOOLS_INTERNAL_FILETRANSFER_PAYLOAD_WRITER_H_

// What the offer sources share when they write an item's payload.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "stream-tools/internal/filetransfer/wire.h"

namespace filetransfer {

// Hands a payload's bytes to the stream's sink, so a tar writer can write straight onto it.
class SinkWriter final : public base::Writer {
 public:
  explicit SinkWriter(const PayloadSink& sink) : sink_(sink) {}
  base::IoResult Write(base::ByteSpan data) override {
    base::Status sent = sink_(data);
    if (!sent) return {0, sent.error()};
    return {static_cast<int64_t>(data.size()), std::nullopt};
  }

 private:
  const PayloadSink& sink_;
};

// Whether the manifest path `path` is one of `skip` or lies below one.
inline bool Skipped(const std::string& path, const std::vector<std::string>& skip) {
  return std::any_of(skip.begin(), skip.end(), [&](const std::string& s) {
    return path == s || (path.size() > s.size() && path.starts_with(s) && path[s.size()] == '/');
  });
}

}  // namespace filetransfer

#endif  // STREAM_TOOLS_INTERNAL_FILETRANSFER_PAYLOAD_WRITER_H_
