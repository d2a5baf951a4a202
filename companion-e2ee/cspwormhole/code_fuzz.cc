// Display codes and Mobile-style passwords as a person types them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion-e2ee/cspwormhole/code.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto expanded = cspwormhole::expandCode(text);
  // An expansion is a nameplate and five words, and expanding is a function of the normal form.
  if (expanded && std::count(expanded->begin(), expanded->end(), '-') != 5) abort();
  (void)cspwormhole::ValidDisplayCode(text);
  (void)cspwormhole::IsMobileCode(text);
  (void)cspwormhole::IsMobileStylePassword(base::AsBytes(text));
  return 0;
}
