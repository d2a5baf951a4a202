// What a person types and what a wormhole brings: every input is read as a display code, a
// Mobile code and password, and as both invitation texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion-e2ee/cspwormhole/code.h"
#include "companion-e2ee/cspwormhole/invitation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // An expansion is always the nameplate and five words.
  auto expanded = cspwormhole::expandCode(text);
  if (expanded && std::count(expanded->begin(), expanded->end(), '-') != 5) abort();
  (void)cspwormhole::ValidDisplayCode(text);
  (void)cspwormhole::IsMobileCode(text);
  (void)cspwormhole::IsMobileStylePassword(base::AsBytes(text));
  (void)cspwormhole::parseConnectionData(text);
  (void)cspwormhole::parseMobileConnectionData(text);
  return 0;
}
