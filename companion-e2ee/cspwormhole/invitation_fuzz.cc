// Invitation texts as a wormhole brings them: both strict readings and their structure checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "companion-e2ee/cspwormhole/invitation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)cspwormhole::parseConnectionData(text);
  (void)cspwormhole::parseMobileConnectionData(text);
  return 0;
}
