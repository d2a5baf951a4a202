/*
 * Builds the two handlers that turn the proof in a request into a signed ticket. Each verifies the
 * payload, copies the proven fields into a ticket body, sets its times and lets `edit` change it
 * just before signing, so the signature covers the edited values. When a step fails the handler
 * returns Drop(), and the responder closes the connection without an answer. The handlers keep
 * their own copies of the clock, the edit and the shared authority pointer, because they run
 * later, on a worker.
 */
#include "testing/registry/ticket_handlers.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/registry_capability.h"
#include "companion-e2ee/cspregistryv2/operations/registry_signing.h"
#include "companion-e2ee/cspregistryv2/post_join_requester.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace registry {

namespace v2 = cspregistryv2;

namespace {

constexpr uint64_t kTicketLifeMS = 30000;

// An unusable clock reads as 0; the max with the proof's issue time then starts the ticket at that
// time.
uint64_t NowMS(const Clock& clock) { return continuous::UsableUnixMS(clock()).value_or(0); }

Reply Drop() { return Reply{.drop = true}; }

// A ticket identifier of its own for each answer.
cspwire::ByteString TicketID(base::ByteSpan seed) {
  // The identifier depends only on the seed, so the same RequestID gives the same ticket ID again.
  // The changed byte keeps it from being the plain SHA-256 of the RequestID.
  auto digest = primitives::Sha256(seed);
  digest[0] ^= 0x5C;
  return cspwire::ByteString(digest);
}

}  // namespace

Handler RendezvousTicketHandler(
    std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> authority, Clock clock,
    std::function<void(v2::RelayRegistrationTicketBody&)> edit) {
  return [authority, clock, edit](const v2::ServiceRequest& request) -> Reply {
    auto proof = v2::VerifyRendezvousProof(request.Payload, request.Audience);
    auto metadata = authority->Metadata();
    if (!proof || !metadata) return Drop();
    const v2::RendezvousRegistrationBody& p = proof->Body;
    const uint64_t now = NowMS(clock);
    v2::RelayRegistrationTicketBody t;
    t.Domain = std::string(v2::kRelayTicketDomain);
    t.Version = v2::kRelayTicketVersion;
    t.RegistryAudience = request.Audience;
    t.RegistryKeyID = cspwire::ByteString(metadata->KeyID);
    t.RegistrationProofHash = cspwire::ByteString(primitives::Sha256(request.Payload));
    t.Role = p.Role;
    t.ConnectionInfoID = p.ConnectionInfoID;
    t.RouteHandle = p.RouteHandle;
    t.ServiceManifestSHA256 = p.ServiceManifestSHA256;
    t.RelayEndpointID = p.RelayEndpointID;
    t.CompanionBindingSHA256 = p.CompanionBindingSHA256;
    t.RequesterBindingSHA256 = cspwire::ByteString(primitives::Sha256(p.RequesterBinding));
    t.TicketID = TicketID(request.RequestID);
    t.IssuedAtMS = std::max(now, p.IssuedAtMS);
    // The earliest limit wins. With now = 100000, a proof issued at 98000 that expires at 150000
    // and a challenge that expires at 120000, the ticket runs from 100000 to 120000, not to
    // 130000.
    t.ExpiresAtMS =
        std::min({t.IssuedAtMS + kTicketLifeMS, p.ExpiresAtMS, p.Challenge.ExpiresAtMS});
    if (edit) edit(t);
    auto ticket = v2::signRelayTicketWithAuthority(authority.get(), t);
    if (!ticket) return Drop();
    return Reply{.result = std::move(*ticket)};
  };
}

Handler PostJoinTicketHandler(std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> authority,
                              Clock clock, std::function<void(v2::PostJoinRelayTicketBody&)> edit) {
  return [authority, clock, edit](const v2::ServiceRequest& request) -> Reply {
    auto requester = v2::verifyPostJoinRequesterSignature(request.Payload, request.Audience);
    auto metadata = authority->Metadata();
    if (!requester || !metadata) return Drop();
    v2::PostJoinRendezvousRequest outer;
    v2::PostJoinRendezvousProof proof;
    v2::PostJoinRendezvousProofBody p;
    // Each layer holds the next as encoded bytes, so the order matters: request, then proof, then
    // proof body. The check above yields only the requester's binding; the other fields are read
    // here.
    if (!cspwire::UnmarshalExact(request.Payload, outer) ||
        !cspwire::UnmarshalExact(outer.Proof, proof) || !cspwire::UnmarshalExact(proof.Body, p)) {
      return Drop();
    }
    const bool controller = p.RequesterRole == v2::kRoleController;
    auto target = v2::decodeBindingExact(p.TargetBinding);
    if (!target) return Drop();
    const cspidentity::Binding& companion = controller ? *target : *requester;
    // The key comes from the binding chosen by role, so a capability signed by the other party
    // ends in a drop.
    auto capability = csppostjoin::VerifyRegistryCapability(p.Capability, companion.IdentityKey);
    if (!capability) return Drop();
    auto projection = capability->Projection();
    if (!projection) return Drop();
    // Both references point into `projection`, which must outlive them: c supplies the route and
    // binding fields, a the artifact and service ones.
    const csppostjoin::RouteCapabilityBody& c = projection->Body;
    const csppostjoin::ArtifactServiceAuthority& a = projection->Authority;

    const uint64_t now = NowMS(clock);
    v2::PostJoinRelayTicketBody t;
    t.Domain = std::string(v2::kPostJoinTicketDomain);
    t.Version = v2::kPostJoinVersion;
    t.Audience = request.Audience;
    t.RegistryKeyID = cspwire::ByteString(metadata->KeyID);
    // Hashes only the inner proof, whereas the rendezvous ticket hashes the whole payload.
    t.ProofSHA256 = cspwire::ByteString(primitives::Sha256(outer.Proof));
    t.CapabilitySHA256 = p.CapabilitySHA256;
    t.RequesterRole = p.RequesterRole;
    t.RouteRole = p.RouteRole;
    t.RouteAuthorityID = c.RouteAuthorityID;
    t.RouteHandle = c.RouteHandle;
    t.AgentBindingSHA256 = c.AgentBindingSHA256;
    t.CompanionBindingSHA256 = c.CompanionBindingSHA256;
    // For other role pairs the field stays as constructed, even if the proof carries a
    // RetryRelease.
    if (v2::CarriesRetryRelease(p.RequesterRole, p.RouteRole)) {
      t.RetryReleaseSHA256 = cspwire::ByteString(primitives::Sha256(p.RetryRelease));
    }
    t.ArtifactRootEpoch = a.ArtifactRootEpoch;
    t.ArtifactRootKeyID = a.ArtifactRootKeyID;
    t.ArtifactUpdateSHA256 = a.ArtifactUpdateSHA256;
    t.ArtifactBuildID = a.ArtifactBuildID;
    t.ArtifactChannel = a.ArtifactChannel;
    t.ServiceManifestRevision = a.ServiceManifestRevision;
    t.ServiceManifestSHA256 = a.ServiceManifestSHA256;
    t.RegistryBundleRevision = a.RegistryBundleRevision;
    t.RegistryBundleSHA256 = a.RegistryBundleSHA256;
    t.RelayEndpointID = a.RelayEndpointID;
    t.RegistryEndpointID = a.RegistryEndpointID;
    t.PreparedBindingContextSHA256 = c.PreparedBindingContextSHA256;
    t.TicketID = TicketID(request.RequestID);
    t.Generation = 1;
    // If the clock lags behind the proof, the ticket starts with the proof: now = 50000 and a
    // proof running from 52000 to 90000 give 52000 to 82000.
    t.IssuedAtMS = std::max(now, p.IssuedAtMS);
    t.ExpiresAtMS = std::min(t.IssuedAtMS + kTicketLifeMS, p.ExpiresAtMS);
    if (edit) edit(t);

    auto body = cspwire::MarshalExact(t);
    // The signature is made over these exact bytes and the ticket carries the same ones, so a
    // change to t after this point would have no effect.
    if (!body) return Drop();
    auto signature = authority->SignRegistryPostJoinTicket(*body);
    if (!signature) return Drop();
    v2::PostJoinRelayTicket ticket;
    ticket.Body = *body;
    ticket.Signature = *signature;
    auto ticket_bytes = cspwire::MarshalExact(ticket);
    if (!ticket_bytes) return Drop();
    v2::PostJoinRendezvousSuccess success;
    success.Domain = std::string(v2::kPostJoinSuccessDomain);
    success.Version = v2::kPostJoinVersion;
    success.SignedTicket = *ticket_bytes;
    // Covers the whole encoded ticket, signature included, so it must be taken after signing.
    success.TicketSHA256 = cspwire::ByteString(primitives::Sha256(*ticket_bytes));
    auto result = cspwire::MarshalExact(success);
    if (!result) return Drop();
    return Reply{.result = std::move(*result)};
  };
}

}  // namespace registry
