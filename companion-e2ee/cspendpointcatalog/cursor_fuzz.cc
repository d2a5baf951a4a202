// Feeds arbitrary bytes to the stored cursor's decoder, as a tampered vault record would: what
// decodes must be its own exact encoding, what validates must rebuild a follower whose cursor
// record validates again, and nothing may crash.

#include <algorithm>
#include <cstdlib>

#include "companion-e2ee/cspendpointcatalog/vault.h"
#include "companion-e2ee/cspwire/exact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteSpan input(data, size);
  cspendpointcatalog::vaultClientCursor cursor;
  if (!cspwire::UnmarshalExact(input, cursor)) return 0;
  auto again = cspwire::MarshalExact(cursor);
  if (!again || !std::equal(again->begin(), again->end(), input.begin(), input.end())) std::abort();
  auto client = cspendpointcatalog::clientFromVaultCursor(cursor);
  if (!client) return 0;
  auto rebuilt = cspendpointcatalog::vaultCursorFromClient(**client, cursor.UpdatedAtUnixMS);
  if (!cspendpointcatalog::validateVaultClientCursor(rebuilt)) std::abort();
  return 0;
}
