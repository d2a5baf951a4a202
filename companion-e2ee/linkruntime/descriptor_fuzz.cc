/*
 * Feeds raw bytes to the descriptor and password parsers and traps when an accepted descriptor
 * changes over a write and a second parse.
 */
#include <cstddef>
#include <cstdint>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/linkruntime/descriptor.h"

// Any input is parsed and validated; an accepted descriptor writes and reads back to itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A fixed time keeps the expiry verdict the same on every run, so a failing input fails again.
  const continuous::WallTime now{std::chrono::seconds(1797422400)};
  const linkruntime::ParsedDescriptor parsed =
      linkruntime::ParseDescriptor(base::ByteSpan(data, size), now);
  if (parsed.status) {
    const std::string written = jsonrecord::Write(parsed.descriptor);
    const linkruntime::ParsedDescriptor again =
        linkruntime::ParseDescriptor(base::AsBytes(written), now);
    if (!again.status || jsonrecord::Write(again.descriptor) != written) __builtin_trap();
  }
  (void)linkruntime::ParsePassword(base::ByteSpan(data, size));
  return 0;
}
