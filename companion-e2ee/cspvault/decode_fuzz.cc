// Feeds arbitrary bytes to every decoder of the vault's files, as a tampered vault directory
// would: whatever a decoder accepts must be the exact encoding of what it decoded, and nothing may
// crash or read out of bounds.

#include <cstdlib>

#include "companion-e2ee/cspvault/formats.h"
#include "companion-e2ee/cspvault/keys.h"
#include "companion-e2ee/cspvault/test_keys.h"
#include "companion-e2ee/cspwire/exact.h"

namespace {

template <typename T>
void ExpectExact(const T& value, base::ByteSpan data) {
  auto again = cspwire::MarshalExact(value);
  if (!again || !std::equal(again->begin(), again->end(), data.begin(), data.end())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const cspvault::Header header = cspvault::TestHeader(1);
  static const auto keys = cspvault::TestKeys(header);
  const base::ByteSpan input(data, size);

  if (auto decoded = cspvault::DecodeHeader(input)) ExpectExact(*decoded, input);
  cspvault::ManifestPlaintext manifest;
  if (cspvault::unmarshalVaultManifestExact(input, &manifest)) {
    ExpectExact(manifest, input);
    (void)cspvault::Validate(manifest, header.PackageID);
  }
  (void)keys->DecryptRecord(input);
  (void)keys->VerifyHead(input);
  (void)keys->VerifyHeaderCheck(*cspwire::MarshalExact(header), input);
  return 0;
}
