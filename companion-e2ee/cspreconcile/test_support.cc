/*
 * Builds fixed test data from small numbers, so each run sees the same candidates, keys and clock.
 * The helpers hold no state and can be called in any order.
 */
#include "companion-e2ee/cspreconcile/test_support.h"

#include <cstdlib>

namespace cspreconcile::testing {

namespace {

// Counts up from seed * 31 + field * 7, modulo 256, then overwrites the first two bytes with seed
// and field, so two different pairs never give the same bytes. Pattern(1, 3, 32) is 1, 3, 54, 55
// and so on. The size must be at least 2.
base::Bytes Pattern(uint8_t seed, uint8_t field, size_t size) {
  base::Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed * 31 + field * 7 + i);
  out[0] = seed;
  out[1] = field;
  return out;
}

primitives::Ed25519KeyPair Keys(uint8_t byte) {
  auto keys = primitives::Ed25519KeyPairFromSeed(base::Bytes(32, byte));
  if (!keys) std::abort();
  return *keys;
}

}  // namespace

Candidate MakeCandidate(uint8_t seed, uint64_t generation) {
  Candidate c;
  c.EnrollmentID = Pattern(seed, 1, 32);
  c.CredentialGeneration = generation;
  c.CredentialIdentifier = Pattern(seed, 3, 32);
  c.LoginHandle = Pattern(seed, 4, 32);
  c.OfferID = Pattern(seed, 5, 32);
  c.EnrollmentTranscriptHash = Pattern(seed, 6, 32);
  c.AttachmentID = Pattern(seed, 7, 32);
  c.BootGeneration = Pattern(seed, 8, 16);
  // The two integer fields take no pattern, which is why the numbers 2 and 9 are skipped.
  c.ServerSetupGeneration = 3;
  c.ServerSetupID = Pattern(seed, 10, 32);
  c.ClientCommitNonce = Pattern(seed, 11, 32);
  c.ConsentRecordHash = Pattern(seed, 12, 32);
  c.EffectiveGrantDigest = Pattern(seed, 13, 32);
  c.RegistrationRequestHash = Pattern(seed, 14, 64);
  c.ResponseHash = Pattern(seed, 15, 64);
  c.RegistrationRecordHash = Pattern(seed, 16, 64);
  c.BindingRecordHash = Pattern(seed, 17, 32);
  c.UploadHash = Pattern(seed, 18, 32);
  c.PreparedRequestSHA256 = Pattern(seed, 19, 32);
  c.PreparedUploadSHA256 = Pattern(seed, 20, 32);
  c.EnrollmentContext = Pattern(seed, 21, 300);
  c.PreparedBindingContext = Pattern(seed, 22, 700);
  c.RouteSet = Pattern(seed, 23, 1500);
  return c;
}

Parties MakeParties() {
  Parties p;
  p.agent = Keys(0xA1);
  p.companion = Keys(0xC1);
  // Seed 0xEE keeps these values apart from those of candidates made with small seeds.
  p.transcript = Pattern(0xEE, 1, 32);
  p.challenge = Pattern(0xEE, 2, 32);
  p.agent_fingerprint = Pattern(0xEE, 3, 32);
  p.companion_fingerprint = Pattern(0xEE, 4, 32);
  return p;
}

continuous::WallTime Now() {
  return continuous::WallTime(std::chrono::nanoseconds(1700000000000400000));
}

continuous::WallTime AtMS(uint64_t ms) {
  return continuous::WallTime(std::chrono::milliseconds(ms));
}

}  // namespace cspreconcile::testing
