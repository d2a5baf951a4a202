#ifndef COMPANION_E2EE_LINKSTORE_KEY_DERIVATION_H_
#define COMPANION_E2EE_LINKSTORE_KEY_DERIVATION_H_

#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace linkstore {

// The one key derivation of saved sessions: Argon2id version 19, 3 passes, 64 MiB, 2 lanes,
// 32 bytes. A file that names other values is of an unsupported version.
struct KdfParams {
  static constexpr uint32_t kVersion = 19;
  static constexpr uint32_t kTime = 3;
  static constexpr uint32_t kMemoryKiB = 65536;
  static constexpr uint32_t kParallelism = 2;
  static constexpr uint32_t kKeyBytes = 32;
  static constexpr size_t kSaltBytes = 16;
};

// Turns a passphrase and a salt into the file key. Each save and load costs one derivation of
// 64 MiB, which tests of many cases share through a cache (fake_key_derivation.h).
class KeyDerivation {
 public:
  virtual ~KeyDerivation() = default;
  virtual base::Result<base::SecureBytes> Derive(base::ByteSpan passphrase,
                                                 base::ByteSpan salt) = 0;
};

// Argon2id with the fixed parameters.
KeyDerivation& Argon2idDerivation();

}  // namespace linkstore

#endif  // COMPANION_E2EE_LINKSTORE_KEY_DERIVATION_H_
