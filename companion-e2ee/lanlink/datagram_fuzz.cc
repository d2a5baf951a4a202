// Datagrams as either side receives them from anyone on the network: every input is read as a
// query by the responder and as a response by the querier.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companion-e2ee/lanlink/datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::Bytes key(32, 0x4b);
  static const lanlink::Descriptor descriptor{
      .version = 1,
      .endpoint_type = "mobile",
      .endpoint_id = "mobile-1",
      .session_id = "session:1",
      .route_handle = std::string(43, 'r'),
      .relay_address = "127.0.0.1:4100",
      .expires_at_ms = 1777629900000,
  };
  const continuous::WallTime now{std::chrono::milliseconds(1777629600000)};
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lanlink::Answer(key, text, descriptor, now);
  auto found = lanlink::AcceptResponse(key, text, "bm9uY2Utbm9uY2Utbm9uY2Ut");
  if (found) (void)found->Validate(now);
  return 0;
}
