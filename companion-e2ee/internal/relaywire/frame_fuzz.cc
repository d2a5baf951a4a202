// Reads relay frames from arbitrary bytes: the first byte picks the maximum, the rest is the
// stream, handed out in pieces of a size the first byte also picks. Every frame must come back
// within the maximum.

#include <cstdlib>

#include "companion-e2ee/internal/relaywire/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t maximum = data[0] == 0 ? 0 : int64_t{data[0]} * 16;
  base::SpanReader reader(base::ByteSpan(data + 1, size - 1), size_t{1} + data[0] % 7);
  for (;;) {
    auto frame = relaywire::ReadFrame(reader, maximum);
    if (!frame) return 0;
    const int64_t limit = maximum == 0 ? relaywire::kDefaultMaxFrameBytes : maximum;
    if (frame->empty() || static_cast<int64_t>(frame->size()) > limit) std::abort();
  }
}
