// Reads frames from arbitrary bytes: the first byte names the kind to expect, the rest is the
// stream. Frames must come back with an allowed length and nothing may crash.

#include <algorithm>
#include <cstdlib>

#include "companion-e2ee/cspwire/frame.h"

namespace {

class SpanReader : public base::Reader {
 public:
  explicit SpanReader(base::ByteSpan data) : data_(data) {}
  base::IoResult Read(base::MutableByteSpan out) override {
    if (data_.empty()) return {0, base::ErrEOF};
    // Hand out odd-sized pieces so that partial reads are exercised too.
    size_t n = std::min({out.size(), data_.size(), size_t{1} + data_[0] % 7});
    std::copy_n(data_.begin(), n, out.begin());
    data_ = data_.subspan(n);
    return {static_cast<int64_t>(n), std::nullopt};
  }

 private:
  base::ByteSpan data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const cspwire::Kind expected = data[0];
  SpanReader reader(base::ByteSpan(data + 1, size - 1));
  for (int i = 0; i < 8; ++i) {
    auto frame = cspwire::ReadExpectedFrame(&reader, expected);
    if (!frame) break;
    auto rule = cspwire::FrameLengthRule(expected);
    if (!rule || frame->Kind != expected || frame->Payload.size() < rule->min ||
        frame->Payload.size() > rule->max) {
      std::abort();
    }
  }
  return 0;
}
