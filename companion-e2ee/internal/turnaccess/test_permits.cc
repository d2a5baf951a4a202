/*
 * Produces valid permit material for tests from fixed keys and a time chosen by the test. Request,
 * Body and Sign each make one stage, so a test can alter the output of one before giving it to the
 * next; SessionRequestFor runs them all through the real verification and signing functions. Setup
 * failures that are checked abort the process instead of returning an error.
 */
#include "companion-e2ee/internal/turnaccess/test_permits.h"

#include <cstdlib>

#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace turnaccess::testing {

namespace {

// A seed of one repeated byte gives the same key pair on every run, since Ed25519 derives keys
// deterministically.
primitives::Ed25519KeyPair Key(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  return *primitives::Ed25519KeyPairFromSeed(seed);
}

cspidentity::Binding MakeBinding(std::string_view kind, uint32_t id,
                                 const primitives::Ed25519KeyPair& key) {
  auto binding = cspidentity::NewBinding(cspidentity::Realm("tw-test"), kind,
                                         cspidentity::PublicID(id), "test party", key.public_key,
                                         1, std::chrono::system_clock::time_point(
                                                std::chrono::milliseconds(1700000000000)));
  if (!binding) std::abort();
  return *binding;
}

Bytes32 Filled(uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

}  // namespace

// Members are initialized in the order they are declared, so the keys must stay declared ahead of
// the bindings that use them.
Parties::Parties()
    : controller_key(Key(0x11)),
      target_key(Key(0x22)),
      stranger_key(Key(0x33)),
      controller(MakeBinding(cspidentity::kKindAgent, 123456789, controller_key)),
      target(MakeBinding(cspidentity::kKindCompanion, 987654321, target_key)) {}

PermitRequest Parties::Request(continuous::WallTime now, const std::string& audience,
                               const Bytes32& binding) const {
  PermitRequest q;
  q.Domain = std::string(kPermitRequestDomain);
  q.Audience = audience;
  q.TransportBinding = binding;
  q.NodeID = "turn-1.test";
  std::copy(controller.Fingerprint.begin(), controller.Fingerprint.end(),
            q.ControllerFingerprint.begin());
  // The controller is also the participant, which is why SessionRequestFor signs with
  // controller_key.
  q.ParticipantKey = q.ControllerFingerprint;
  q.RequestID = Filled(0x5A);
  // Rounding down keeps the issue time from lying after `now`: 1000.9 s gives an issue time of
  // 1000 and an expiry of 1300.
  q.IssuedAtSeconds = UnixSeconds(now);
  q.ExpiresAtSeconds = q.IssuedAtSeconds + 300;
  return q;
}

SessionPermitBody Parties::Body(continuous::WallTime now, const PermitRequest& q) const {
  SessionPermitBody b;
  b.Domain = std::string(kSessionPermitDomain);
  b.Audience = q.Audience;
  b.TransportBinding = q.TransportBinding;
  b.Grant.Domain = std::string(kGrantDomain);
  b.Grant.NodeID = q.NodeID;
  // Any nonzero value would do; an all-zero binding fails Grant::Validate.
  b.Grant.SessionBinding = Filled(0x77);
  b.Grant.ParticipantKey = q.ParticipantKey;
  b.Grant.RequestID = q.RequestID;
  b.Grant.IssuedAtSeconds = q.IssuedAtSeconds;
  b.Grant.ExpiresAtSeconds = q.ExpiresAtSeconds;
  b.Target = target;
  b.Controller = controller;
  b.TargetProduct = "tw-companion";
  b.TargetRelease = cspwire::ByteString({0x01, 0x02});
  b.ControllerProduct = "tw-link";
  b.ControllerRelease = cspwire::ByteString({0x03});
  b.IssuedAtMS = continuous::UnixMS(now);
  // Twenty seconds stays below kMaxPermitLifetimeMS and well inside the 300-second grant of
  // Request.
  b.ExpiresAtMS = b.IssuedAtMS + 20000;
  return b;
}

base::Bytes Parties::Sign(const SessionPermitBody& body,
                          const primitives::Ed25519KeyPair* signer) const {
  auto encoded = cspwire::MarshalExact(body);
  if (!encoded) std::abort();
  // Another signer gives a well-formed permit that decodePermit refuses, because the signature
  // does not match the target's key in the body.
  const primitives::Ed25519KeyPair& key = signer ? *signer : target_key;
  auto signature =
      primitives::Ed25519Sign(key.secret_key, cspwire::LabeledInput(kPermitSignatureLabel, *encoded));
  SessionPermit permit{.Body = cspwire::ByteString(*encoded),
                       .Signature = cspwire::ByteString(*signature)};
  return *cspwire::MarshalExact(permit);
}

base::Bytes Parties::SessionRequestFor(continuous::WallTime now, const std::string& audience,
                                       const Bytes32& binding, Grant* grant) const {
  PermitRequest q = Request(now, audience, binding);
  auto verified = VerifyPermitResponse(Sign(Body(now, q)), now, q);
  if (!verified) std::abort();
  // The grant is written only after the permit has passed verification, so the test sees the
  // admitted values.
  if (grant) *grant = verified->second.Grant;
  auto request = SignSessionRequest(verified->first, controller_key.secret_key, now);
  if (!request) std::abort();
  return *request;
}

}  // namespace turnaccess::testing
