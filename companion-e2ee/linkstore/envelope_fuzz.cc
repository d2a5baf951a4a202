// Saved-session envelopes from disk: strict decoding and the checks after it, and the envelope
// written again must give the same associated data it was read with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "companion-e2ee/linkstore/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto envelope = linkstore::ParseEnvelope(text);
  if (!envelope) return 0;
  auto again = linkstore::ParseEnvelope(linkstore::EncodeEnvelope(*envelope));
  if (!again || linkstore::AssociatedData(*again) != linkstore::AssociatedData(*envelope)) abort();
  base::SecureBytes descriptor, password;
  linkstore::DecodePlaintext(base::AsBytes(text), descriptor, password);
  return 0;
}
