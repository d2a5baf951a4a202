// Reads arbitrary bytes as JSON and as call arguments. The canonical form of accepted arguments
// must read again and be its own canonical form.

#include <cstdlib>
#include <string_view>

#include "companion-e2ee/cspapplication/jcs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)cspapplication::parseJSON(text);
  auto canonical = cspapplication::CanonicalizeArguments(text);
  if (!canonical) return 0;
  auto again = cspapplication::CanonicalizeArguments(base::AsText(*canonical));
  if (!again || *again != *canonical) std::abort();
  return 0;
}
