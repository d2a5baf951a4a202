/*
 * Wraps libsodium's ristretto255 group with size checks, point validation and error results.
 * Functions that take points validate them before any arithmetic, and the multiplications also
 * refuse an identity result. Addition and subtraction may return the identity, but passing it back
 * in as a point fails validation.
 */
#include "base/primitives/ristretto255.h"

#include <sodium.h>

#include "base/primitives/sodium_support.h"

namespace primitives {
namespace {

// Tells a wrong size apart from a bad encoding. With a right-sized point it also reaches
// EnsureSodium through the validity check, so callers that start here do not call it themselves.
base::Status CheckPoint(base::ByteSpan point) {
  if (point.size() != kRistrettoPointSize) return base::Fail(ErrRistrettoSize);
  if (!RistrettoIsValidPoint(point)) return base::Fail(ErrRistrettoInvalidPoint);
  return base::Ok();
}

bool IsIdentity(const RistrettoPoint& point) {
  return sodium_is_zero(point.data(), point.size()) == 1;
}

}  // namespace

// The size check must come first, since the code below reads all 32 bytes. A last byte of 0x76
// passes the top-bit test, while 0xf6 is refused.
bool RistrettoIsValidPoint(base::ByteSpan point) {
  if (point.size() != kRistrettoPointSize) return false;
  EnsureSodium();
  // The identity encodes as all zeros and libsodium accepts it as a valid encoding. libsodium
  // 1.0.18 also ignores the top bit of the last byte, which would give every element a second,
  // non-canonical encoding.
  return (point[kRistrettoPointSize - 1] & 0x80) == 0 &&
         crypto_core_ristretto255_is_valid_point(point.data()) == 1 &&
         sodium_is_zero(point.data(), point.size()) != 1;
}

base::Result<RistrettoPoint> RistrettoFromHash(base::ByteSpan wide) {
  if (wide.size() != kRistrettoWideSize) return base::Fail(ErrRistrettoSize);
  EnsureSodium();
  RistrettoPoint out;
  crypto_core_ristretto255_from_hash(out.data(), wide.data());
  return out;
}

base::Result<RistrettoScalar> RistrettoScalarReduce(base::ByteSpan wide) {
  if (wide.size() != kRistrettoWideSize) return base::Fail(ErrRistrettoSize);
  EnsureSodium();
  RistrettoScalar out;
  crypto_core_ristretto255_scalar_reduce(out.data(), wide.data());
  return out;
}

base::Result<RistrettoScalar> RistrettoScalarInvert(base::ByteSpan scalar) {
  if (scalar.size() != kRistrettoScalarSize) return base::Fail(ErrRistrettoSize);
  EnsureSodium();
  RistrettoScalar out;
  // Zero has no inverse, and libsodium reports that with a nonzero return.
  if (crypto_core_ristretto255_scalar_invert(out.data(), scalar.data()) != 0) {
    return base::Fail(ErrRistrettoZeroScalar);
  }
  return out;
}

base::Result<RistrettoScalar> RistrettoScalarRandom(base::RandomSource& random) {
  base::SecretArray<kRistrettoWideSize> wide;
  for (;;) {
    // A failing source ends the loop with its error; only a zero scalar leads to another draw.
    TW_RETURN_IF_ERROR(random.Fill(wide.span()));
    TW_ASSIGN_OR_RETURN(RistrettoScalar scalar, RistrettoScalarReduce(wide));
    if (sodium_is_zero(scalar.data(), scalar.size()) != 1) return scalar;
  }
}

base::Result<RistrettoPoint> RistrettoScalarMult(base::ByteSpan scalar, base::ByteSpan point) {
  if (scalar.size() != kRistrettoScalarSize) return base::Fail(ErrRistrettoSize);
  TW_RETURN_IF_ERROR(CheckPoint(point));
  RistrettoPoint out;
  // A zero scalar ends up here as ErrRistrettoIdentity, whereas RistrettoScalarMultBase reports
  // ErrRistrettoZeroScalar.
  if (crypto_scalarmult_ristretto255(out.data(), scalar.data(), point.data()) != 0 ||
      IsIdentity(out)) {
    return base::Fail(ErrRistrettoIdentity);
  }
  return out;
}

base::Result<RistrettoPoint> RistrettoScalarMultBase(base::ByteSpan scalar) {
  if (scalar.size() != kRistrettoScalarSize) return base::Fail(ErrRistrettoSize);
  EnsureSodium();
  RistrettoPoint out;
  // The generator has prime order, so only a scalar that is zero modulo that order can give the
  // identity.
  if (crypto_scalarmult_ristretto255_base(out.data(), scalar.data()) != 0 || IsIdentity(out)) {
    return base::Fail(ErrRistrettoZeroScalar);
  }
  return out;
}

base::Result<RistrettoPoint> RistrettoAdd(base::ByteSpan p, base::ByteSpan q) {
  TW_RETURN_IF_ERROR(CheckPoint(p));
  TW_RETURN_IF_ERROR(CheckPoint(q));
  RistrettoPoint out;
  if (crypto_core_ristretto255_add(out.data(), p.data(), q.data()) != 0) {
    return base::Fail(ErrRistrettoInvalidPoint);
  }
  return out;
}

base::Result<RistrettoPoint> RistrettoSub(base::ByteSpan p, base::ByteSpan q) {
  TW_RETURN_IF_ERROR(CheckPoint(p));
  TW_RETURN_IF_ERROR(CheckPoint(q));
  RistrettoPoint out;
  // Subtracting a point from itself succeeds and returns 32 zero bytes, so a caller that needs a
  // usable element must check the result.
  if (crypto_core_ristretto255_sub(out.data(), p.data(), q.data()) != 0) {
    return base::Fail(ErrRistrettoInvalidPoint);
  }
  return out;
}

}  // namespace primitives
