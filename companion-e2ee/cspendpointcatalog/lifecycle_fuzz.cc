// Feeds arbitrary bytes to the lifecycle registry's decoder, as a tampered vault record would:
// what decodes must be its own exact encoding, and nothing may crash.

#include <algorithm>
#include <cstdlib>

#include "companion-e2ee/cspendpointcatalog/vault.h"
#include "companion-e2ee/cspwire/exact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteSpan input(data, size);
  cspendpointcatalog::vaultLifecycleRegistry registry;
  if (!cspwire::UnmarshalExact(input, registry)) return 0;
  auto again = cspwire::MarshalExact(registry);
  if (!again || !std::equal(again->begin(), again->end(), input.begin(), input.end())) std::abort();
  (void)cspendpointcatalog::validateVaultLifecycle(registry);
  return 0;
}
