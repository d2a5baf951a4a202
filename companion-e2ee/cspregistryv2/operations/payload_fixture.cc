/*
 * Builds requests and payloads from two test identities, the agent and the companion, and one test
 * deployment. Request picks the payload for an operation and WithPayload puts it into a sample
 * request. The payload builders take the values that tests vary, such as audience or revision, and
 * apply them before signing, so a changed value is covered by the signature instead of breaking
 * it. The methods are const and leave the identities as the constructor made them.
 */
#include "companion-e2ee/cspregistryv2/operations/payload_fixture.h"

#include <chrono>

#include "base/primitives/ed25519.h"
#include "base/random.h"
#include "companion-e2ee/cspregistrytrust/join_binding_lookup.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/media_transport_request.h"
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2::testing {

namespace {

using namespace std::chrono_literals;

// Dereferences the result unchecked, so `record` must be one that encodes; the same holds for the
// signing calls below.
template <typename T>
base::Bytes Encode(const T& record) {
  return *cspwire::MarshalExact(record);
}

}  // namespace

PayloadFixture::PayloadFixture()
    : agent_(SampleIdentity(cspidentity::kKindAgent, 731004256, 0x01)),
      companion_(SampleIdentity(cspidentity::kKindCompanion, 482913705, 0x02)),
      deployment_(trust::MakeDeployment()) {}

// Does not check that the payload suits the operation, so a test can pair an operation with bytes
// its rule refuses.
ServiceRequest PayloadFixture::WithPayload(std::string_view operation,
                                           base::ByteSpan payload) const {
  ServiceRequest r = SampleRequest(operation);
  r.Payload = payload;
  return r;
}

base::Bytes PayloadFixture::ChallengePayload(uint32_t public_id) const {
  return Encode(ChallengeRequest{agent_.binding.Realm, std::string(kActionLookup),
                                 cspidentity::PublicID(public_id)});
}

// The agent claims its own binding. A foreign audience gives a claim properly signed for that
// audience, so it tests the audience rule and not a damaged signature.
base::Bytes PayloadFixture::ClaimPayload(std::string_view audience) const {
  IdentityChallenge challenge = SampleChallenge(kActionRegister, agent_.binding);
  challenge.Audience = std::string(audience);
  return Encode(*SignClaim(challenge, agent_.binding, agent_.key.secret_key));
}

// The agent signs as the requester and the companion is the identity looked up.
base::Bytes PayloadFixture::LookupPayload(std::string_view audience) const {
  IdentityChallenge challenge = SampleChallenge(kActionLookup, agent_.binding);
  challenge.Audience = std::string(audience);
  return Encode(*SignLookup(challenge, agent_.binding, companion_.binding, agent_.key.secret_key));
}

base::Bytes PayloadFixture::JoinLookupPayload(std::string_view audience) const {
  base::FakeRandom random(3);
  // Time comes from kNowMS and randomness from a fake source with a fixed seed, not from the
  // system. The 30s duration and the kNowMS + 30000 deadline describe the same span, so change
  // them together.
  continuous::WallTime now{std::chrono::milliseconds(kNowMS)};
  return *cspregistrytrust::buildJoinBindingLookup(
      cspregistrytrust::kPurposeAgentVerifiesCompanion, agent_.key.secret_key, Filled(64, 0x66),
      audience, Filled(32, 0x77), now, agent_.binding, companion_.binding, 30s, kNowMS + 30000,
      &random);
}

base::Bytes PayloadFixture::RendezvousPayload(std::string_view audience) const {
  RendezvousRegistrationBody body =
      SampleRendezvousBody(kRoleController, agent_.binding, companion_.binding);
  body.Challenge.Audience = std::string(audience);
  return *SignRendezvousProof(agent_.key.secret_key, body);
}

// The companion is both requester and target in the owner proof, and signs with its own key.
// Without an owner the lookup names only the realm and public ID and carries no signature.
base::Bytes PayloadFixture::RouteLookupPayload(bool with_owner) const {
  const cspidentity::Binding& owner = companion_.binding;
  TargetRouteLookup lookup{std::string(kTargetRouteLookupDomain), owner.Realm, owner.PublicID,
                           "test", std::nullopt};
  if (with_owner) {
    lookup.Owner =
        *SignLookup(SampleChallenge(kActionLookup, owner), owner, owner, companion_.key.secret_key);
  }
  return Encode(lookup);
}

TargetRoute PayloadFixture::Route() const {
  TargetRoute r;
  r.Domain = std::string(kTargetRouteDomain);
  r.Target = companion_.binding;
  r.Channel = deployment_.channel;
  r.SecurityRelay = deployment_.relay_endpoint;
  r.MediaRelay.Status = std::string(kMediaRelayUnavailable);
  r.Revision = 1;
  r.PreparedAtMS = kNowMS;
  return r;
}

// Sets the revision before the body is encoded, because the envelope signs those encoded bytes.
// Request uses (0, 1): expected revision 0, route revision 1. The companion signs, as it is the
// target of Route().
base::Bytes PayloadFixture::RoutePublication(uint64_t expected_revision, uint64_t revision) const {
  targetRoutePublicationBody body{std::string(kTargetRoutePublicationDomain),
                                  std::string(kAudience), Route(), expected_revision};
  body.Route.Revision = revision;
  return Encode(*cspwire::SignEnvelope(kTargetRoutePublicationDomain, Encode(body),
                                       companion_.key.secret_key));
}

ServiceRequest PayloadFixture::OwnedChallenge() const {
  ServiceRequest r = Request(kOpChallenge);
  // The binding goes in before signMessage reads the request; the signature is filled in last,
  // over the request as it then stands.
  r.OwnerBinding = Encode(agent_.binding);
  r.OwnerSignature =
      *primitives::Ed25519Sign(agent_.key.secret_key, *signMessage(kChallengeOwnershipLabel, r));
  return r;
}

// Each signed payload uses kAudience where it takes an audience. An operation without a branch
// here gets an empty payload, so a new operation needs its own branch.
ServiceRequest PayloadFixture::Request(std::string_view op) const {
  // This operation has no payload to build, so the sample request is returned as it is.
  if (op == kOpTimeReference) return SampleRequest(op);
  base::Bytes payload;
  if (op == kOpChallenge) {
    payload = ChallengePayload(agent_.binding.PublicID.value());
  } else if (op == kOpCommit) {
    payload = ClaimPayload(kAudience);
  } else if (op == kOpLookup) {
    payload = LookupPayload(kAudience);
  } else if (op == kOpJoinLookup) {
    payload = JoinLookupPayload(kAudience);
  } else if (op == kOpRendezvousTicket) {
    payload = RendezvousPayload(kAudience);
  } else if (op == kOpPostJoinRendezvousTicket) {
    payload = SamplePostJoinPayload(agent_, agent_);
  } else if (op == kOpRelayRecommendation) {
    payload = Encode(
        RelayRecommendationRequest{std::string(kRelayRecommendationRequestDomain), "production"});
  } else if (op == kOpSecurityNodeTrust) {
    payload = Encode(SecurityNodeTrustRequest{
        std::string(kSecurityNodeTrustRequestDomain), "test", {}, "relay.example.net", 443});
  } else if (op == kOpTargetRouteLookup) {
    payload = RouteLookupPayload(true);
  } else if (op == kOpTargetRoutePublish) {
    payload = RoutePublication(0, 1);
  } else if (op == kOpMediaTransport) {
    payload = Encode(mediaTransportRequest{std::string(kMediaTransportRequestDomain), false});
  }
  return WithPayload(op, payload);
}

}  // namespace cspregistryv2::testing
