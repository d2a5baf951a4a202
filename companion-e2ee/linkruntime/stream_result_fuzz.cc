#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companion-e2ee/linkruntime/mobile_product_transport.h"

// Any input is read as a Mobile's response to one stream step; an accepted result writes and
// reads back to itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  auto result = linkruntime::decodeStreamResponse(answer, "s-1", "r-1", "mobile-product-1");
  if (result) {
    const std::string written = jsonrecord::Write(*result);
    linkruntime::StreamResult again;
    if (!jsonrecord::ReadStrict(written, again) || jsonrecord::Write(again) != written) {
      __builtin_trap();
    }
  }
  return 0;
}
