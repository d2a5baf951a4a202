/*
 * Supplies the Argon2id derivation behind the KeyDerivation interface, with its cost fixed by
 * KdfParams.
 */
#include "companion-e2ee/linkstore/key_derivation.h"

#include "base/primitives/argon2.h"

namespace linkstore {
namespace {

class Argon2id final : public KeyDerivation {
 public:
  base::Result<base::SecureBytes> Derive(base::ByteSpan passphrase, base::ByteSpan salt) override {
    // ParseEnvelope compares files with these same constants, so changing one makes existing files
    // unsupported.
    return primitives::Argon2id(passphrase, salt, {}, {},
                                primitives::Argon2idParams{.time_cost = KdfParams::kTime,
                                                           .memory_kib = KdfParams::kMemoryKiB,
                                                           .lanes = KdfParams::kParallelism,
                                                           .output_length = KdfParams::kKeyBytes});
  }
};

}  // namespace

KeyDerivation& Argon2idDerivation() {
  // Built on the first call and shared by later callers.
  static Argon2id derivation;
  return derivation;
}

}  // namespace linkstore
