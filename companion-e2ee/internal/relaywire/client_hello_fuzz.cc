// Feeds arbitrary bytes to the ClientHello reader exactly as dispatch reads them. Whatever it
// accepts must have kept every byte it read and stayed within 64 KiB.

#include <cstdlib>

#include "companion-e2ee/internal/relaywire/client_hello.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::ByteSpan input(data, size);
  relaywire::ClientHelloReader reader;
  size_t at = 0;
  while (!reader.Done()) {
    const size_t want = reader.Want();
    if (at + want > input.size()) return 0;
    if (!reader.Take(input.subspan(at, want))) return 0;
    at += want;
  }
  if (reader.Records().size() != at || at > relaywire::kMaxClientHelloBytes) std::abort();
  if (!std::equal(reader.Records().begin(), reader.Records().end(), data)) std::abort();
  if (reader.ServerName().empty()) std::abort();
  return 0;
}
