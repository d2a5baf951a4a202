#ifndef COMPANION_E2EE_INTERNAL_OPAQUE_OPRF_H_
#define COMPANION_E2EE_INTERNAL_OPAQUE_OPRF_H_

#include <string_view>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/internal/opaque/configuration.h"

namespace opaque {

// The OPRF of RFC 9497 in its base mode (0x00) with the suite ristretto255-SHA512, and the group
// helpers OPAQUE builds on it. Scalars are canonical little-endian encodings; elements are
// canonical encodings of points other than the identity.

struct KeyPair {
  Scalar private_key;
  Element public_key{};
};

// DeserializeElement: a canonical encoding of a point other than the identity.
base::Result<Element> DeserializeElement(base::ByteSpan bytes);
// DeserializeScalar: 32 bytes below the group order (zero included).
base::Result<Scalar> DeserializeScalar(base::ByteSpan bytes);
bool IsZero(const Scalar& scalar);

// RandomScalar: uniform and non-zero, by rejection sampling over 253-bit draws, so that a source
// that hands out a canonical scalar yields exactly that scalar.
base::Result<Scalar> RandomScalar(base::RandomSource& random);

// HashToScalar with the given domain separation tag (expand_message_xmd, 64 bytes, reduced).
Scalar HashToScalar(base::ByteSpan input, std::string_view dst);

// DeriveKeyPair(seed, info) of the OPRF, under the OPRF's own context string.
base::Result<KeyPair> DeriveKeyPair(base::ByteSpan seed, base::ByteSpan info);

// Blind with a blind chosen by the caller (a non-zero scalar): blind * HashToGroup(input).
base::Result<Element> Blind(base::ByteSpan input, const Scalar& blind);
// BlindEvaluate: key * blinded.
base::Result<Element> BlindEvaluate(const Scalar& key, const Element& blinded);
// Finalize: Hash(len ‖ input ‖ len ‖ blind⁻¹ * evaluated ‖ "Finalize").
base::Result<SecretDigest> Finalize(base::ByteSpan input, const Scalar& blind,
                                    const Element& evaluated);

}  // namespace opaque

#endif  // COMPANION_E2EE_INTERNAL_OPAQUE_OPRF_H_
