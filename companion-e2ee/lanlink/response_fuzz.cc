// Response datagrams as the querier receives them from anyone on the network.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companion-e2ee/lanlink/datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::Bytes key(32, 0x4b);
  auto descriptor = lanlink::AcceptResponse(
      key, std::string_view(reinterpret_cast<const char*>(data), size), "bm9uY2Utbm9uY2Utbm9uY2Ut");
  if (descriptor) (void)descriptor->Validate(continuous::WallTime{});
  return 0;
}
