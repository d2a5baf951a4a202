/*
 * Builds the sample records that the tests start from, with constant times and byte fills so that
 * each run gives the same bytes. Fields that depend on one another are derived in order: a payload
 * or binding is encoded first, then digested, then signed where a signature is needed. A test that
 * edits a digested field afterwards must renew the digest itself, or it tests the mismatch
 * instead. Results of encoding and signing are unwrapped directly, so the arguments must be ones
 * those calls accept.
 */
#include "companion-e2ee/cspregistryv2/test_records.h"

#include <chrono>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/time_reference.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2::testing {

base::Bytes Filled(size_t size, uint8_t fill) { return base::Bytes(size, fill); }

ServiceRequest SampleRequest(std::string_view operation) {
  ServiceRequest r;
  r.Domain = std::string(kServiceRequestDomain);
  r.Version = kServiceVersion;
  r.Operation = std::string(operation);
  r.Audience = std::string(kAudience);
  r.RequestID = Filled(32, 0x11);
  // A time query has its own shape: validateTimeReferenceRequest wants the nonce equal to
  // RequestID and the fixed times 1 and 30001, so RequestID must be set before this branch.
  if (operation == kOpTimeReference) {
    TimeReferenceRequest payload{std::string(kTimeReferenceDomain), r.RequestID};
    r.Payload = *cspwire::MarshalExact(payload);
    r.IssuedAtMS = kTimeRequestIssuedAtMS;
    r.ExpiresAtMS = kTimeRequestExpiresAtMS;
  } else {
    // Filler, not an encoded record, so this request suits tests that do not decode the payload.
    r.Payload = Filled(40, 0xA0);
    r.IssuedAtMS = kNowMS;
    r.ExpiresAtMS = kNowMS + 30000;
  }
  return r;
}

ServiceResponseBody SampleResponseBody(const ServiceRequest& request, base::ByteSpan key_id) {
  ServiceResponseBody b;
  b.Domain = std::string(kServiceResponseDomain);
  b.Version = kServiceVersion;
  b.Operation = request.Operation;
  b.Status = std::string(kStatusOK);
  b.Audience = request.Audience;
  b.RegistryKeyID = key_id;
  // Digested unvalidated, so that tests can answer requests the service would refuse.
  b.RequestSHA256 = primitives::Sha256(*cspwire::MarshalExact(request));
  if (request.Operation == kOpTimeReference) {
    // The request's own times are 1 and 30001 here, so they cannot be copied. The answer runs from
    // 1700000000000 to 1700000030000 instead.
    b.IssuedAtMS = kNowMS;
    b.ExpiresAtMS = kNowMS + 30000;
    // The time must be the same value as IssuedAtMS above, because validateTimeReferenceResponse
    // compares the two for equality.
    TimeReferenceResult result{std::string(kTimeReferenceDomain), request.RequestID, kNowMS};
    b.Result = *cspwire::MarshalExact(result);
  } else {
    // The answer takes up the request's whole window, so moving either end outwards by 1 ms
    // already leaves it.
    b.IssuedAtMS = request.IssuedAtMS;
    b.ExpiresAtMS = request.ExpiresAtMS;
    b.Result = Filled(16, 0xB0);
  }
  return b;
}

RelayRegistrationTicketBody SampleRelayTicketBody(base::ByteSpan key_id) {
  RelayRegistrationTicketBody t;
  t.Domain = std::string(kRelayTicketDomain);
  t.Version = kRelayTicketVersion;
  t.RegistryAudience = std::string(kAudience);
  t.RegistryKeyID = key_id;
  // The digests and IDs from here on use the fills 0x21 to 0x28, each once, so two swapped fields
  // would show up as different bytes.
  t.RegistrationProofHash = Filled(32, 0x21);
  t.Role = std::string(kRoleController);
  t.ConnectionInfoID = Filled(32, 0x22);
  t.RouteHandle = Filled(32, 0x23);
  t.ServiceManifestSHA256 = Filled(32, 0x24);
  t.RelayEndpointID = Filled(32, 0x25);
  t.CompanionBindingSHA256 = Filled(32, 0x26);
  t.RequesterBindingSHA256 = Filled(32, 0x27);
  t.TicketID = Filled(32, 0x28);
  t.IssuedAtMS = kNowMS;
  t.ExpiresAtMS = kNowMS + 30000;
  return t;
}

PostJoinRelayTicketBody SamplePostJoinTicketBody(base::ByteSpan key_id,
                                                 std::string_view requester_role,
                                                 std::string_view route_role) {
  PostJoinRelayTicketBody t;
  t.Domain = std::string(kPostJoinTicketDomain);
  t.Version = kPostJoinVersion;
  t.Audience = std::string(kAudience);
  t.RegistryKeyID = key_id;
  // The fills run from 0x31 to 0x40, each used once. They are not digests of any real record, so
  // this ticket does not match a proof from SampleProofBody.
  t.ProofSHA256 = Filled(32, 0x31);
  t.CapabilitySHA256 = Filled(32, 0x32);
  t.RequesterRole = std::string(requester_role);
  t.RouteRole = std::string(route_role);
  t.RouteAuthorityID = Filled(32, 0x33);
  t.RouteHandle = Filled(32, 0x34);
  t.AgentBindingSHA256 = Filled(32, 0x35);
  t.CompanionBindingSHA256 = Filled(32, 0x36);
  // For other role pairs the field keeps its default value, so the roles should be chosen through
  // the arguments and not edited afterwards.
  if (CarriesRetryRelease(requester_role, route_role)) t.RetryReleaseSHA256 = Filled(32, 0x37);
  t.ArtifactRootEpoch = 1;
  t.ArtifactRootKeyID = Filled(32, 0x38);
  t.ArtifactUpdateSHA256 = Filled(32, 0x39);
  t.ArtifactBuildID = Filled(32, 0x3A);
  t.ArtifactChannel = std::string(kChannelTest);
  t.ServiceManifestRevision = 3;
  t.ServiceManifestSHA256 = Filled(32, 0x3B);
  t.RegistryBundleRevision = 2;
  t.RegistryBundleSHA256 = Filled(32, 0x3C);
  t.RelayEndpointID = Filled(32, 0x3D);
  t.RegistryEndpointID = Filled(32, 0x3E);
  t.PreparedBindingContextSHA256 = Filled(32, 0x3F);
  t.TicketID = Filled(32, 0x40);
  t.Generation = 1;
  t.IssuedAtMS = kNowMS;
  t.ExpiresAtMS = kNowMS + 30000;
  return t;
}

PostJoinRendezvousProofBody SampleProofBody(std::string_view requester_role,
                                            std::string_view route_role) {
  PostJoinRendezvousProofBody p;
  p.Domain = std::string(kPostJoinProofDomain);
  p.Version = kPostJoinVersion;
  p.Audience = std::string(kAudience);
  p.RequesterRole = std::string(requester_role);
  p.RouteRole = std::string(route_role);
  p.Capability = Filled(200, 0x51);
  // Taken over the capability just set; a test that replaces Capability has to compute this again
  // to keep the body consistent.
  p.CapabilitySHA256 = primitives::Sha256(p.Capability);
  // Both bindings are filler of 120 bytes and do not decode as bindings. SamplePostJoinPayload
  // puts a real one in place of the requester's.
  p.RequesterBinding = Filled(120, 0x52);
  p.TargetBinding = Filled(120, 0x53);
  p.Challenge = Filled(90, 0x54);
  p.RetryRelease = CarriesRetryRelease(requester_role, route_role)
                       ? cspwire::ByteString(Filled(300, 0x55))
                       : cspwire::ByteString::Empty();
  p.IssuedAtMS = kNowMS;
  p.ExpiresAtMS = kNowMS + 30000;
  return p;
}

TestIdentity SampleIdentity(std::string_view kind, uint32_t public_id, uint8_t seed,
                            uint64_t generation) {
  // The key comes first and the binding stays empty for a moment, because NewBinding below needs
  // the public key.
  TestIdentity identity{*primitives::Ed25519KeyPairFromSeed(Filled(32, seed)), {}};
  // The binding is dated one day before kNowMS, at 1699913600000, so it already exists when the
  // other samples are issued.
  identity.binding = *cspidentity::NewBinding(
      cspidentity::Realm(std::string(kRealm)), kind, cspidentity::PublicID(public_id),
      "Test " + std::string(kind), identity.key.public_key, generation,
      std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMS - 86400000)));
  return identity;
}

IdentityChallenge SampleChallenge(std::string_view action, const cspidentity::Binding& binding) {
  IdentityChallenge c;
  c.Domain = std::string(kIdentityChallengeDomain);
  c.Audience = std::string(kAudience);
  // Realm and PublicID are copied from the binding, which ties the challenge to that identity.
  c.Realm = binding.Realm;
  c.Action = std::string(action);
  c.PublicID = binding.PublicID;
  c.Nonce = Filled(32, 0x61);
  c.ExpiresAtMS = kNowMS + kMaxChallengeLifetimeMS;
  return c;
}

RendezvousRegistrationBody SampleRendezvousBody(std::string_view role,
                                                const cspidentity::Binding& requester,
                                                const cspidentity::Binding& companion) {
  RendezvousRegistrationBody b;
  b.Domain = std::string(kRendezvousProofDomain);
  b.Version = kRendezvousProofVersion;
  b.Role = std::string(role);
  b.ConnectionInfoID = Filled(32, 0x71);
  b.RouteHandle = Filled(32, 0x72);
  b.ServiceManifestSHA256 = Filled(32, 0x73);
  b.RelayEndpointID = Filled(32, 0x74);
  // The bindings are carried in encoded form, and the digest below is taken over exactly these
  // bytes, so they must be set before it.
  b.RequesterBinding = *cspwire::MarshalExact(requester);
  b.CompanionBinding = *cspwire::MarshalExact(companion);
  b.CompanionBindingSHA256 = primitives::Sha256(b.CompanionBinding);
  // The action follows the role: kRoleEndpoint gets the endpoint action and any other value the
  // controller one. The challenge names the requester, not the companion.
  b.Challenge = SampleChallenge(
      role == kRoleEndpoint ? kActionRendezvousEndpoint : kActionRendezvousController, requester);
  b.IssuedAtMS = kNowMS;
  b.ExpiresAtMS = kNowMS + 60000;
  return b;
}

base::Bytes SamplePostJoinPayload(const TestIdentity& requester, const TestIdentity& signer,
                                  std::string_view audience) {
  // The role pair is fixed; audience and requester binding are replaced before the body is
  // encoded, so the signature covers the final values.
  PostJoinRendezvousProofBody body = SampleProofBody(kRoleController, kRoutePrimaryLogin);
  body.Audience = std::string(audience);
  body.RequesterBinding = *cspwire::MarshalExact(requester.binding);
  // The signing key is the signer's, while the body names the requester. Passing two different
  // identities gives a well-formed proof signed by the wrong key.
  auto proof = cspwire::SignEnvelope(kPostJoinProofDomain, *cspwire::MarshalExact(body),
                                     signer.key.secret_key);
  PostJoinRendezvousRequest request;
  request.Domain = std::string(kPostJoinRequestDomain);
  request.Version = kPostJoinVersion;
  request.Proof = *cspwire::MarshalExact(*proof);
  // Digests the encoded envelope, signature included, and not just the proof body.
  request.ProofSHA256 = primitives::Sha256(request.Proof);
  return *cspwire::MarshalExact(request);
}

}  // namespace cspregistryv2::testing
