// Envelopes from the network and the store file: Verify under the key of the seed corpus's maker
// and under a list holding it twice must never crash, and a policy that verifies must decide.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/encoding.h"
#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspupdatepolicy/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const base::Bytes key = [] {
    auto seed = base::HexDecode("0101010101010101010101010101010101010101010101010101010101010101");
    auto public_key = primitives::Ed25519PublicKeyFromSeed(*seed);
    return base::Bytes(public_key->begin(), public_key->end());
  }();
  const base::ByteSpan envelope(data, size);
  auto verified = cspupdatepolicy::Verify(envelope, key);
  if (verified) (void)verified->Decision("tw-link", 5);
  const std::vector<base::Bytes> twice = {key, key};
  (void)cspupdatepolicy::VerifyWithKeys(envelope, twice);
  return 0;
}
