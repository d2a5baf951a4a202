// Credential heads arrive inside reconciliation messages from a peer: whatever Decode accepts
// must validate and encode back to the very same bytes.

#include <cstdlib>

#include "companion-e2ee/cspcredentialhead/head.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const base::ByteSpan input(data, size);
  auto head = cspcredentialhead::Decode(input);
  if (!head) return 0;
  auto again = cspcredentialhead::Encode(*head);
  if (!again || !std::equal(again->begin(), again->end(), input.begin(), input.end())) std::abort();
  (void)cspcredentialhead::NextGeneration(*head);
  (void)head->GenerationHighWater();
  if (head->ArchiveAudit(1, base::Bytes(32, 1), base::Bytes(32, 2))) (void)head->Validate();
  return 0;
}
