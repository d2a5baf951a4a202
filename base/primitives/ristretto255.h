#ifndef BASE_PRIMITIVES_RISTRETTO255_H_
#define BASE_PRIMITIVES_RISTRETTO255_H_

#include <array>
#include <cstddef>
#include <cstdint>

#include "base/bytes.h"
#include "base/error.h"
#include "base/random.h"
#include "base/result.h"

namespace primitives {

inline constexpr size_t kRistrettoPointSize = 32;
inline constexpr size_t kRistrettoScalarSize = 32;
// Inputs of the one-way map and of the wide scalar reduction.
inline constexpr size_t kRistrettoWideSize = 64;

using RistrettoPoint = std::array<uint8_t, kRistrettoPointSize>;
// Scalars are mostly private keys and blinds, so they are kept as secrets.
using RistrettoScalar = base::SecretArray<kRistrettoScalarSize>;

inline const base::Error& ErrRistrettoSize = base::Sentinel("ristretto255 input has wrong size");
inline const base::Error& ErrRistrettoInvalidPoint =
    base::Sentinel("ristretto255 point is invalid");
inline const base::Error& ErrRistrettoIdentity =
    base::Sentinel("ristretto255 result is the identity");
inline const base::Error& ErrRistrettoZeroScalar = base::Sentinel("ristretto255 scalar is zero");

// True only for the canonical encoding of a group element other than the identity: the check a
// peer's element must pass before it is used.
bool RistrettoIsValidPoint(base::ByteSpan point);

// The one-way map of 64 uniform bytes to an element.
base::Result<RistrettoPoint> RistrettoFromHash(base::ByteSpan wide);

// 64 bytes (little-endian) reduced modulo the group order.
base::Result<RistrettoScalar> RistrettoScalarReduce(base::ByteSpan wide);
// The multiplicative inverse; zero has none.
base::Result<RistrettoScalar> RistrettoScalarInvert(base::ByteSpan scalar);
// A uniform non-zero scalar drawn from `random` (64 bytes reduced, so the bias is negligible).
base::Result<RistrettoScalar> RistrettoScalarRandom(base::RandomSource& random);

// scalar * point; refuses an invalid point and an identity result.
base::Result<RistrettoPoint> RistrettoScalarMult(base::ByteSpan scalar, base::ByteSpan point);
// scalar * generator; refuses a zero scalar (the identity result).
base::Result<RistrettoPoint> RistrettoScalarMultBase(base::ByteSpan scalar);

// The sum or difference of two valid points; it may be the identity (all zeros), which the
// functions above refuse as input.
base::Result<RistrettoPoint> RistrettoAdd(base::ByteSpan p, base::ByteSpan q);
base::Result<RistrettoPoint> RistrettoSub(base::ByteSpan p, base::ByteSpan q);

}  // namespace primitives

#endif  // BASE_PRIMITIVES_RISTRETTO255_H_
