// Reads relay frames from arbitrary bytes: the first byte picks the maximum, the rest is the
// stream, handed out in odd-sized pieces. Every frame must come back within the maximum.

#include <cstdlib>

#include "companion-e2ee/internetrelay/frame.h"
#include "companion-e2ee/internetrelay/test_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const int64_t maximum = data[0] == 0 ? 0 : int64_t{data[0]} * 16;
  internetrelay::PieceReader reader(base::ByteSpan(data + 1, size - 1),
                                    [](base::ByteSpan rest) { return 1 + rest[0] % 7; });
  for (;;) {
    auto frame = internetrelay::ReadFrame(reader, maximum);
    if (!frame) return 0;
    const int64_t limit = maximum == 0 ? internetrelay::kDefaultMaxFrameBytes : maximum;
    if (frame->empty() || static_cast<int64_t>(frame->size()) > limit) std::abort();
  }
}
