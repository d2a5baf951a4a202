#ifndef TESTING_COMPANION_RELAY_STREAM_BRIDGE_H_
#define TESTING_COMPANION_RELAY_STREAM_BRIDGE_H_

// A socket pair whose one end carries what a blocking stream carries, both ways, for the test
// Companion's responders that serve a file descriptor (its application end) over a relay stream.
// Two threads of its own pump the bytes; the destructor ends both sides and joins them.

#include <functional>
#include <thread>

#include "base/io.h"

namespace companionrelay {

class StreamBridge {
 public:
  // `reader` and `writer` are the stream's and must outlive the bridge; `close_stream` ends the
  // stream so that a read blocked on it returns.
  StreamBridge(base::Reader& reader, base::Writer& writer, std::function<void()> close_stream);
  StreamBridge(const StreamBridge&) = delete;
  StreamBridge& operator=(const StreamBridge&) = delete;
  ~StreamBridge();

  // The end the responder serves; -1 when no socket pair could be made.
  int fd() const { return fds_[0]; }

 private:
  std::function<void()> close_stream_;
  int fds_[2] = {-1, -1};
  std::thread in_, out_;
};

}  // namespace companionrelay

#endif  // TESTING_COMPANION_RELAY_STREAM_BRIDGE_H_
