#ifndef TESTING_COMPANION_POSTJOIN_POST_JOIN_SIGNER_H_
#define TESTING_COMPANION_POSTJOIN_POST_JOIN_SIGNER_H_

// The Companion's side of the routes after a Join: it plans the two relay route capabilities of
// one post-Join enrolment from its own view of the Join, the enrolment and its trust, signs them
// into a RouteSet, and signs status-2 retry releases; and the relay's side, which writes the
// waiting observation of a route registration. Built from the protocol's tables, the wire codec
// and Ed25519 alone, never from the agent's code.
//
//   companionpostjoin::PostJoinSigner signer(companion_secret_key);
//   companionpostjoin::Capabilities caps = companionpostjoin::Plan(issue);
//   caps.retry.PreferredRegistryKeyID = other;  // a test changes one thing
//   base::Bytes route_set = signer.RouteSetOf(caps);

#include <array>
#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/primitives/ed25519.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/companion/login/records.h"
#include "testing/companion/postjoin/records.h"

namespace companionpostjoin {

using Id = std::array<uint8_t, 32>;

// The exact encoding of a record; a record this Companion cannot encode is a fault of the test.
template <typename T>
base::Bytes Encode(const T& record) {
  auto encoded = cspwire::MarshalExact(record);
  if (!encoded) std::abort();
  return *encoded;
}

// SHA-256 over the label, one zero byte and the payload.
Id LabeledDigest(std::string_view label, base::ByteSpan payload);
Id Sha256(base::ByteSpan bytes);

Id EnrollmentContextDigest(const EnrollmentContextRecord& record);
Id PreparedBindingDigest(const PreparedBindingRecord& record);
Id ArtifactAuthorityDigest(const ArtifactAuthorityRecord& record);

// One side of the enrolment as the Join introduced it.
struct Party {
  uint32_t public_id = 0;
  std::string display_name;
  Id fingerprint{};
};

// The prepared binding context the Companion derives from the consent it sent.
PreparedBindingRecord PreparedBindingOf(const companionlogin::Consent& consent,
                                        const std::string& realm, const Party& agent,
                                        const Party& companion);

// What the Companion commits its routes to. The labels are filled in by Plan.
struct Issue {
  EnrollmentContextRecord enrollment;
  PreparedBindingRecord binding;
  ArtifactAuthorityRecord authority;
  uint64_t parent_expires_at_ms = 0;
  uint64_t issued_at_ms = 0;
  Id primary_authority{}, primary_handle{}, retry_authority{}, retry_handle{};
};

struct Capabilities {
  CapabilityBody primary, retry;
};

// Both capability bodies: the shared fields from the three records, each role's route, issued at
// `issued_at_ms` and expiring 120 s later or with the parent, whichever comes first.
Capabilities Plan(const Issue& issue);

class PostJoinSigner {
 public:
  // A 32-byte seed or a 64-byte secret key.
  explicit PostJoinSigner(base::ByteSpan secret);

  const primitives::Ed25519PublicKey& PublicKey() const { return keys_.public_key; }

  // The exact signed capability.
  base::Bytes SignCapability(const CapabilityBody& body) const;
  // The RouteSet of two signed capabilities, nested as maps.
  base::Bytes RouteSet(base::ByteSpan primary_envelope, base::ByteSpan retry_envelope) const;
  base::Bytes RouteSetOf(const Capabilities& capabilities) const;
  // The exact signed release.
  base::Bytes SignRelease(const ReleaseBody& body) const;

 private:
  primitives::Ed25519KeyPair keys_;
};

// The Companion's status-2 core for one primary login.
Status2Core CoreFor(const Id& intent_id, const Id& offer_id,
                    const std::array<uint8_t, 64>& transcript, const Id& finished_sha256);

// The release of the retry route for exactly this core and observation.
ReleaseBody ReleaseFor(const CapabilityBody& retry, base::ByteSpan retry_envelope,
                       base::ByteSpan core, base::ByteSpan observation, uint64_t issued_at_ms,
                       uint64_t expires_at_ms);

// The relay's record of a registration of `capability` (its body and envelope) that waits.
WaitingObservation ObserveWaiting(const CapabilityBody& capability,
                                  base::ByteSpan capability_envelope, uint64_t effect_generation,
                                  uint64_t waiting_at_ms);

}  // namespace companionpostjoin

#endif  // TESTING_COMPANION_POSTJOIN_POST_JOIN_SIGNER_H_
