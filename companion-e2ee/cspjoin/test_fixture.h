#ifndef COMPANION_E2EE_CSPJOIN_TEST_FIXTURE_H_
#define COMPANION_E2EE_CSPJOIN_TEST_FIXTURE_H_

// Valid join messages for the tests of this component, built field by field so that a test
// changes exactly the one value it is about.

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/primitives/ed25519.h"
#include "base/result.h"
#include "companion-e2ee/cspjoin/join_intent.h"
#include "companion-e2ee/cspjoin/join_offer.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspjoin::testing {

struct TestKey {
  base::SecretArray<primitives::kEd25519SecretKeySize> secret;
  base::Bytes public_key;
};

// The identity key whose seed is 32 copies of `seed_byte`.
TestKey KeyFromSeed(uint8_t seed_byte);

inline constexpr uint64_t kIssuedAtMS = 1700000000000;

// A T0 that the handshake and transport tests bind their prologue to.
inline const base::Bytes kT0 = {0x84, 0x41, 0x01, 0x41, 0x02, 0x41, 0x03, 0x41, 0x04};

inline std::string Text(const base::Status& status) {
  return status ? "ok" : status.error().Message();
}

JoinIntentBody SampleIntent(const TestKey& agent);

// An offer that binds `intent` with the body bytes it was sent with.
JoinOfferBody SampleOffer(const JoinIntentBody& intent, base::ByteSpan intent_body_bytes,
                          const TestKey& companion);

// The exact bytes of the envelope of `body` signed under `label`, without any validation.
base::Bytes SignedEnvelopeBytes(base::ByteSpan body, std::string_view label, const TestKey& key);
template <typename Body>
base::Bytes SignBody(const Body& body, std::string_view label, const TestKey& key);

// The envelope with its body and signature as given.
base::Bytes EnvelopeBytes(base::ByteSpan body, base::ByteSpan signature);

}  // namespace cspjoin::testing

#endif  // COMPANION_E2EE_CSPJOIN_TEST_FIXTURE_H_
