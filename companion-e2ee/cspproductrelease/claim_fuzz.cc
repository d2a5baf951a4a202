// Feeds arbitrary bytes to the claim verifier as an envelope and as a bare body. Nothing may crash;
// a body that decodes and validates must encode back to the same bytes.

#include <cstdlib>

#include "companion-e2ee/cspproductrelease/body.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/cspwire/exact.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto key = cspproductrelease::testing::ReleaseKey::FromByte(0x11);
  base::ByteSpan input(data, size);
  if (auto verified = cspproductrelease::Verify(input, key.public_key)) {
    if (verified->EnvelopeBytes() != base::ToBytes(input)) std::abort();
    (void)verified->RequirePartner(*verified);
  }
  cspproductrelease::Body body;
  if (cspwire::UnmarshalExact(input, body) && cspproductrelease::validateBody(body)) {
    auto again = cspwire::MarshalExact(body);
    if (!again || *again != base::ToBytes(input)) std::abort();
  }
  return 0;
}
