#ifndef COMPANION_E2EE_CSPREGISTRYTRUST_JOIN_LOOKUP_RESPONSE_VERIFIER_H_
#define COMPANION_E2EE_CSPREGISTRYTRUST_JOIN_LOOKUP_RESPONSE_VERIFIER_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistrytrust {

inline const base::Error& ErrLookupTrustRejected = base::Sentinel("join lookup trust rejected");
inline const base::Error& ErrLookupResponseRejected =
    base::Sentinel("join binding response rejected");
inline const base::Error& ErrLookupResponseConsumed =
    base::Sentinel("join binding response already consumed");

// The agent's single-use check of the Registry's answers to its join binding lookup: at most one
// answer is accepted per request, however many valid answers the Registry signs. Belongs to one
// agent run and is dropped with it.
class JoinLookupResponseVerifier {
 public:
  static base::Result<std::unique_ptr<JoinLookupResponseVerifier>> New(
      const RegistryTrustBundle& bundle, uint64_t minimum_revision, continuous::WallTime now);

  JoinLookupResponseVerifier(const JoinLookupResponseVerifier&) = delete;
  JoinLookupResponseVerifier& operator=(const JoinLookupResponseVerifier&) = delete;

  // Accepts a positive, current answer to `request` that confirms `expected_subject`, signed by
  // the bundle's preferred key. A failed check leaves the verifier as it was.
  base::Status Verify(base::ByteSpan request, base::ByteSpan response, continuous::WallTime now,
                      const cspidentity::Binding& expected_subject);

 private:
  JoinLookupResponseVerifier(RegistryTrustBundle bundle, uint64_t minimum_revision)
      : bundle_(std::move(bundle)), minimum_revision_(minimum_revision) {}

  const RegistryTrustBundle bundle_;
  const uint64_t minimum_revision_;
  std::mutex mu_;
  // Request digests whose answer was accepted, with that answer's expiry in Unix ms.
  std::map<std::array<uint8_t, 32>, uint64_t> consumed_;
};

// The name the interfaces use for making one.
inline base::Result<std::unique_ptr<JoinLookupResponseVerifier>> NewJoinLookupResponseVerifier(
    const RegistryTrustBundle& bundle, uint64_t minimum_revision, continuous::WallTime now) {
  return JoinLookupResponseVerifier::New(bundle, minimum_revision, now);
}

}  // namespace cspregistrytrust

#endif  // COMPANION_E2EE_CSPREGISTRYTRUST_JOIN_LOOKUP_RESPONSE_VERIFIER_H_
