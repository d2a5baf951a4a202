/*
 * Builds fixed keys, sample bodies and signed envelopes for the join tests. The same arguments
 * give the same bytes, and a body can be altered between building and signing it. Any failure
 * aborts the test program, so callers get plain values.
 */
#include "companion-e2ee/cspjoin/test_fixture.h"

#include <cstdlib>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspjoin::testing {

namespace {

template <typename T>
T Must(base::Result<T> result) {
  if (!result) std::abort();
  return std::move(*result);
}

}  // namespace

// The seed byte fills all 32 bytes of the seed: equal numbers give the same key, different ones an
// unrelated key.
TestKey KeyFromSeed(uint8_t seed_byte) {
  base::Bytes seed(32, seed_byte);
  auto pair = Must(primitives::Ed25519KeyPairFromSeed(seed));
  return TestKey{pair.secret_key, base::ToBytes(pair.public_key)};
}

JoinIntentBody SampleIntent(const TestKey& agent) {
  JoinIntentBody b;
  b.Version = 1;
  b.Profile = std::string(kProfile);
  b.Suite = std::string(kSuite);
  b.Realm = "tarnwick.test";
  b.IntentID = base::Bytes(32, 0x11);
  b.IssuedAtMS = kIssuedAtMS;
  // Two minutes, within the five-minute limit of kMaxLifetimeMS.
  b.ExpiresAtMS = kIssuedAtMS + 120000;
  b.CompanionPublicID = "482913705";
  b.AgentPublicID = "731004256";
  b.AgentDisplayName = "Wartungsagent Süd";
  b.Role = "controller";
  b.AgentPublicKey = agent.public_key;
  b.AgentFingerprint = Must(JoinFingerprint(agent.public_key));
  b.AgentNonce = base::Bytes(32, 0x22);
  b.RequestedGrantDigest = base::Bytes(32, 0x33);
  b.AgentGeneration = 1;
  b.AgentRegisteredAtMS = kIssuedAtMS - 86400000;
  b.Mode = "ENROLL";
  return b;
}

// Fields that must match the intent are copied from it, so an altered intent still gets a fitting
// offer.
JoinOfferBody SampleOffer(const JoinIntentBody& intent, base::ByteSpan intent_body_bytes,
                          const TestKey& companion) {
  JoinOfferBody b;
  b.Version = 1;
  b.Profile = std::string(kProfile);
  b.Suite = std::string(kSuite);
  b.Realm = intent.Realm;
  b.IntentID = intent.IntentID;
  b.OfferID = base::Bytes(32, 0x44);
  b.AcceptedAtMS = intent.IssuedAtMS + 1000;
  b.ExpiresAtMS = intent.ExpiresAtMS;
  b.CompanionPublicID = intent.CompanionPublicID;
  b.AgentPublicID = intent.AgentPublicID;
  b.CompanionDisplayName = "Büro-Rechner";
  b.Role = "target";
  b.CompanionPublicKey = companion.public_key;
  b.CompanionFingerprint = Must(JoinFingerprint(companion.public_key));
  b.CompanionNonce = base::Bytes(32, 0x55);
  b.BootGeneration = base::Bytes(16, 0x66);
  b.RequestedGrantDigest = intent.RequestedGrantDigest;
  b.EffectiveGrantDigest = base::Bytes(32, 0x77);
  // Hashes the encoded body as passed in, so the caller must give the exact bytes that were
  // signed.
  b.JoinIntentBodySHA256 = primitives::Sha256(intent_body_bytes);
  b.CompanionGeneration = 3;
  b.CompanionRegisteredAtMS = intent.IssuedAtMS - 3600000;
  b.Mode = intent.Mode;
  return b;
}

// The content of the body is not checked here, which lets tests sign one that the other side must
// refuse.
base::Bytes SignedEnvelopeBytes(base::ByteSpan body, std::string_view label, const TestKey& key) {
  auto envelope = Must(cspwire::SignEnvelope(label, body, key.secret));
  return Must(cspwire::MarshalExact(envelope));
}

template <typename Body>
base::Bytes SignBody(const Body& body, std::string_view label, const TestKey& key) {
  return SignedEnvelopeBytes(Must(cspwire::MarshalExact(body)), label, key);
}
// The template is defined in this source file, so each body type needs its instantiation here;
// another type would fail to link.
template base::Bytes SignBody(const JoinIntentBody&, std::string_view, const TestKey&);
template base::Bytes SignBody(const JoinOfferBody&, std::string_view, const TestKey&);

// Takes the signature as given, so it can be one that does not fit the body.
base::Bytes EnvelopeBytes(base::ByteSpan body, base::ByteSpan signature) {
  return Must(cspwire::MarshalExact(
      cspwire::Envelope{cspwire::ByteString(body), cspwire::ByteString(signature)}));
}

}  // namespace cspjoin::testing
