/*
 * Makes signed release claims for tests: a seed gives a key pair, NewBody fills in a body, and
 * SignBody encodes, signs and wraps it. A step that fails aborts the process, so callers get plain
 * values.
 */
#include "companion-e2ee/cspproductrelease/test_claims.h"

#include <cstdlib>

#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspproductrelease::testing {
namespace {

template <typename T>
T OrAbort(base::Result<T> result) {
  if (!result) std::abort();
  return std::move(*result);
}

}  // namespace

// The seed is one byte repeated 32 times, so the same fill gives the same key on every run.
ReleaseKey ReleaseKey::FromByte(uint8_t fill) { return FromSeed(base::Bytes(32, fill)); }

ReleaseKey ReleaseKey::FromSeed(base::ByteSpan seed) {
  auto public_key = OrAbort(primitives::Ed25519PublicKeyFromSeed(seed));
  return ReleaseKey{base::ToBytes(seed), base::ToBytes(public_key)};
}

// The body isn't validated here, so a test can pass or later set values that validateBody refuses.
Body NewBody(std::string_view product, uint64_t release, base::ByteSpan manifest_sha256,
             const ReleaseKey& key, std::vector<Requirement> requires_minimum) {
  Body body;
  body.Domain = std::string(kClaimDomain);
  body.Version = kClaimVersion;
  body.Product = std::string(product);
  body.Release = release;
  body.ArtifactManifestSHA256 = cspwire::ByteString(manifest_sha256);
  body.RequiresMinimum = cspwire::List<Requirement>(std::move(requires_minimum));
  body.SigningKeyID = cspwire::ByteString(OrAbort(SigningKeyID(key.public_key)));
  return body;
}

base::Bytes SignBody(const Body& body, const ReleaseKey& key) {
  return SignBodyBytes(OrAbort(cspwire::MarshalExact(body)), key);
}

// Takes raw bytes so that a test can sign a body that MarshalExact would not produce.
base::Bytes SignBodyBytes(base::ByteSpan body_bytes, const ReleaseKey& key) {
  auto envelope = OrAbort(cspwire::SignEnvelope(kClaimDomain, body_bytes, key.seed));
  return OrAbort(cspwire::MarshalExact(envelope));
}

}  // namespace cspproductrelease::testing
