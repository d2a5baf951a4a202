#ifndef COMPANION_E2EE_INTERNAL_OPAQUE_CONFIGURATION_H_
#define COMPANION_E2EE_INTERNAL_OPAQUE_CONFIGURATION_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/result.h"

namespace opaque {

// Sizes of the one suite the engine speaks (ristretto255, SHA-512).
inline constexpr size_t kNonceSize = 32;    // Nn
inline constexpr size_t kSeedSize = 32;     // Nseed
inline constexpr size_t kElementSize = 32;  // Noe, Npk
inline constexpr size_t kScalarSize = 32;   // Nok, Nsk
inline constexpr size_t kHashSize = 64;     // Nh, Nm, Nx
// Both length prefixes of the transcript and of the OPRF input are two bytes wide.
inline constexpr size_t kMaxInputSize = 0xFFFF;

using Element = std::array<uint8_t, kElementSize>;  // an encoded, valid, non-identity point
using Scalar = base::SecretArray<kScalarSize>;      // a canonical scalar
using Nonce = std::array<uint8_t, kNonceSize>;
using Digest = std::array<uint8_t, kHashSize>;  // public MACs and digests
using SecretDigest = base::SecretArray<kHashSize>;

// One-byte identifiers of the engine's own configuration format; the values never leave the
// process.
enum class OprfSuite : uint8_t { kRistretto255Sha512 = 1 };
enum class Kdf : uint8_t { kHkdfSha512 = 1 };
enum class Mac : uint8_t { kHmacSha512 = 1 };
enum class Hash : uint8_t { kSha512 = 1 };
enum class KeyStretchingKind : uint8_t { kIdentity = 1, kArgon2id = 2 };
enum class AkeGroup : uint8_t { kRistretto255 = 1 };

// Argon2id over the OPRF output, with a salt of 16 zero bytes and an output of Nh bytes as the
// OPAQUE document recommends; only the cost parameters vary between deployments.
struct Argon2idParameters {
  uint32_t passes = 3;
  uint32_t memory_kib = 65536;
  uint32_t lanes = 4;

  bool operator==(const Argon2idParameters&) const = default;
};

// The key stretching function: identity where the password is already a uniformly random secret,
// Argon2id where a person chose it.
struct KeyStretching {
  KeyStretchingKind kind = KeyStretchingKind::kIdentity;
  Argon2idParameters argon2id;  // read only when kind is kArgon2id

  static KeyStretching Identity() { return {}; }
  static KeyStretching Argon2id(Argon2idParameters parameters = {}) {
    return {KeyStretchingKind::kArgon2id, parameters};
  }
  bool operator==(const KeyStretching&) const = default;
};

// An OPAQUE-3DH configuration: the algorithm tuple plus the application's context, which enters
// every transcript. Every engine call takes one and refuses an unsupported tuple.
struct Configuration {
  OprfSuite oprf = OprfSuite::kRistretto255Sha512;
  Kdf kdf = Kdf::kHkdfSha512;
  Mac mac = Mac::kHmacSha512;
  Hash hash = Hash::kSha512;
  KeyStretching ksf;
  AkeGroup group = AkeGroup::kRistretto255;
  base::Bytes context;

  // The supported configuration with the given stretching and a copy of the context.
  static base::Result<Configuration> Create(KeyStretching ksf, base::ByteSpan context);

  base::Status Validate() const;

  // Six one-byte identifiers (OPRF, KDF, MAC, hash, KSF, group), the context behind a two-byte
  // big-endian length, then the stretching's cost parameters when it has any (three 32-bit
  // big-endian values for Argon2id). Parse accepts exactly what Serialize writes.
  base::Bytes Serialize() const;
  static base::Result<Configuration> Parse(base::ByteSpan bytes);

  // Stretch(msg) of the configuration's key stretching function.
  base::Result<SecretDigest> Stretch(base::ByteSpan msg) const;

  bool operator==(const Configuration&) const = default;
};

}  // namespace opaque

#endif  // COMPANION_E2EE_INTERNAL_OPAQUE_CONFIGURATION_H_
