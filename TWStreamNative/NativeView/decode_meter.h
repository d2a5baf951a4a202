#ifndef TWSTREAMNATIVE_NATIVEVIEW_DECODE_METER_H_
#define TWSTREAMNATIVE_NATIVEVIEW_DECODE_METER_H_

#include <cstdint>
#include <mutex>
#include <vector>

#include "TWStreamNative/NativeView/viewer_context.h"

namespace NativeView {

// Collects AV1 decode latencies and writes them as one "decode-times" line per window of at
// least 10 seconds. Safe from any thread.
class DecodeMeter {
 public:
  explicit DecodeMeter(const ViewerContext& context) : context_(context) {}
  DecodeMeter(const DecodeMeter&) = delete;
  DecodeMeter& operator=(const DecodeMeter&) = delete;

  void record(double milliseconds);

 private:
  ViewerContext context_;
  std::mutex lock_;
  uint64_t windowStartNs_ = 0;
  std::vector<double> durationsMs_;
};

}  // namespace NativeView

#endif  // TWSTREAMNATIVE_NATIVEVIEW_DECODE_METER_H_
