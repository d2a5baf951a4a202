#ifndef COMPANION_E2EE_CSPRECONCILE_TEST_SUPPORT_H_
#define COMPANION_E2EE_CSPRECONCILE_TEST_SUPPORT_H_

// For tests and the fuzzer: candidates with every field filled from a seed, an agent with its
// identity keys and fingerprints, and a fixed clock reading with a fraction of a millisecond.

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/primitives/ed25519.h"
#include "base/result.h"
#include "companion-e2ee/cspreconcile/candidate.h"
#include "streaming-worker/continuous/clock.h"

namespace cspreconcile::testing {

// A valid candidate of `generation`; candidates of different seeds share no 32-byte field.
Candidate MakeCandidate(uint8_t seed, uint64_t generation);

struct Parties {
  primitives::Ed25519KeyPair agent, companion;
  base::Bytes transcript, challenge, agent_fingerprint, companion_fingerprint;
};
Parties MakeParties();

// 1 700 000 000 000.4 ms after the epoch.
continuous::WallTime Now();
continuous::WallTime AtMS(uint64_t ms);

// The refusal's text; empty when there is none.
inline std::string Text(const base::Status& st) { return st ? "" : st.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "" : r.error().Message();
}

}  // namespace cspreconcile::testing

#endif  // COMPANION_E2EE_CSPRECONCILE_TEST_SUPPORT_H_
