#include <cstddef>
#include <cstdint>
#include <string_view>

#include "stream-tools/wormhole/rendezvous.h"

// Every text a mailbox server may send: parsed or refused, never more.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parsed = wormhole::rendezvous::ParseServerMessage(
      std::string_view(reinterpret_cast<const char*>(data), size));
  if (parsed && parsed->type != "message" && !parsed->event.Body.empty()) __builtin_trap();
  return 0;
}
