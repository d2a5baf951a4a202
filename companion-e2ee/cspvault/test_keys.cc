/*
 * Builds a repeatable header and derives keys from it through deriveKeysWith, giving it a cheap
 * hash as the stretch function.
 */
#include "companion-e2ee/cspvault/test_keys.h"

#include <cstdlib>

#include "base/primitives/hash.h"

namespace cspvault {

Header TestHeader(uint8_t seed) {
  Header header;
  header.Domain = kHeaderDomain;
  header.Version = 1;
  header.PackageID = base::Bytes(32, seed);
  header.KDF = kKdfName;
  header.TimeCost = kTimeCost;
  header.MemoryKiB = kMemoryKiB;
  header.Parallelism = kParallelism;
  // The salt bytes are seed + 1, so they differ from the package id bytes; seed 255 wraps to 0.
  header.MasterSalt = base::Bytes(16, static_cast<uint8_t>(seed + 1));
  header.HeaderGeneration = 1;
  header.CreatedAtMS = 1700000000000;
  return header;
}

std::unique_ptr<Keys> TestKeys(const Header& header, std::string_view passphrase) {
  auto keys = deriveKeysWith(
      base::AsBytes(passphrase), header,
      [](base::ByteSpan pass, base::ByteSpan salt) -> base::Result<base::SecureBytes> {
        // Passphrase and salt are joined in this order, so a change to either changes the 32-byte
        // result.
        base::Bytes input = base::ToBytes(pass);
        base::Append(input, salt);
        const auto digest = primitives::Sha256(input);
        return base::SecureBytes(digest.begin(), digest.end());
      });
  if (!keys) std::abort();
  return std::move(*keys);
}

}  // namespace cspvault
