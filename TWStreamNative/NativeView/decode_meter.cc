/*
 * Decode durations gather under a lock, and the record call that finds the window over writes them
 * all out; no timer does.
 */
#include "TWStreamNative/NativeView/decode_meter.h"

#include "TWStreamNative/NativeView/output_lines.h"

namespace NativeView {

void DecodeMeter::record(double milliseconds) {
  // The negated form also rejects NaN, which fails both comparisons.
  if (!(milliseconds >= 0 && milliseconds < 5000)) return;
  uint64_t now = context_.clock.UptimeNanoseconds();
  std::vector<double> taken;
  {
    std::lock_guard lock(lock_);
    if (windowStartNs_ == 0) windowStartNs_ = now;
    durationsMs_.push_back(milliseconds);
    if (now - windowStartNs_ <= 9'999'999'999) return;
    taken = durationsMs_;
    durationsMs_.clear();
    windowStartNs_ = now;
  }
  context_.output.emitLine(DecodeTimesLine{.duration_ms = std::move(taken)});
}

}  // namespace NativeView
