#ifndef TESTING_NATIVESTREAM_PULSE_SERVER_H_
#define TESTING_NATIVESTREAM_PULSE_SERVER_H_

#include <chrono>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "testing/nativestream/child_process.h"

namespace nativestream {

// A private PulseAudio server for one test: no configuration of the machine, one null sink at
// 48 kHz stereo as the default, reachable only through a socket in its own directory.
class PulseServer {
 public:
  static base::Result<std::unique_ptr<PulseServer>> Start();
  ~PulseServer();

  // The address clients give as PULSE_SERVER.
  const std::string& address() const { return address_; }
  // What the null sink played, read from its monitor as 16-bit stereo at 48 kHz: `bytes` bytes,
  // or fewer when the bound passes first.
  base::Result<base::Bytes> RecordSink(size_t bytes, std::chrono::milliseconds bound);

 private:
  PulseServer() = default;
  std::unique_ptr<TempDir> dir_;
  std::unique_ptr<ChildProcess> process_;
  std::string address_;
};

// How many frames of a 16-bit stereo recording carry these two levels (within rounding).
int FramesAtLevels(base::ByteSpan recording, int left, int right);

}  // namespace nativestream

#endif  // TESTING_NATIVESTREAM_PULSE_SERVER_H_
