// Peers send partial-removal texts; reading one back must never fail in any way other than
// saying no, and whatever it accepts must write back to exactly the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "stream-tools/internal/writefs/partial_remove_error.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto parsed = writefs::ParsePartialRemove(text)) {
    if (parsed->Text() != text) std::abort();
  }
  return 0;
}
