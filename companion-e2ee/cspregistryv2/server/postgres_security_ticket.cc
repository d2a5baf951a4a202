// The security relay a rendezvous ticket names, bound to the request once its node row and the
// bootstrap trust agree, so that the ticket handlers trust exactly that endpoint.

#include "companion-e2ee/csppostjoin/route_capability.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspregistryv2/server/internal_helpers.h"
#include "companion-e2ee/cspregistryv2/server/postgres_nodes.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

using detail::DecodeExact;

}  // namespace

// Unwraps nested encodings until it reaches the relay's ID: payload, proof and body for a
// rendezvous ticket; request, proof, body, envelope and capability for a post-join one. It only
// decodes and verifies no signature, so the result is what the request claims, to be matched
// against a node row afterwards.
std::optional<std::array<uint8_t, 32>> securityTicketEndpointID(const ServiceRequest& request) {
  cspwire::ByteString id;
  if (request.Operation == kOpRendezvousTicket) {
    auto proof = DecodeExact<RendezvousRegistrationProof>(request.Payload);
    if (!proof) return std::nullopt;
    auto body = DecodeExact<RendezvousRegistrationBody>(proof->Body);
    if (!body) return std::nullopt;
    id = body->RelayEndpointID;
  } else if (request.Operation == kOpPostJoinRendezvousTicket) {
    auto asked = DecodeExact<PostJoinRendezvousRequest>(request.Payload);
    if (!asked || !asked->Validate()) return std::nullopt;
    auto proof = DecodeExact<PostJoinRendezvousProof>(asked->Proof);
    if (!proof) return std::nullopt;
    auto body = DecodeExact<PostJoinRendezvousProofBody>(proof->Body);
    if (!body) return std::nullopt;
    auto envelope = DecodeExact<cspwire::Envelope>(body->Capability);
    if (!envelope) return std::nullopt;
    auto capability = DecodeExact<csppostjoin::RouteCapabilityBody>(envelope->Body);
    if (!capability) return std::nullopt;
    id = capability->RelayEndpointID;
  } else {
    return std::nullopt;
  }
  // The exact length is needed for the copy into the fixed array, and zero is excluded because it
  // marks an unbound state.
  if (id.size() != 32 || base::AllZero(id)) return std::nullopt;
  std::array<uint8_t, 32> out{};
  std::copy(id.begin(), id.end(), out.begin());
  return out;
}

// False means the request gets no node, while an error means storage could not answer; callers
// must keep the two apart. The ID is written to the state last, so neither outcome leaves it half
// bound.
base::Result<bool> bindCurrentSecurityNodeForTicket(
    postgresRequestTx& tx, State& state, const ServiceRequest& request,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) {
  auto id = securityTicketEndpointID(request);
  // A state is bound once: an ID that is already set makes a further call return false instead of
  // replacing it.
  if (!id || !base::AllZero(state.currentSecurityNodeID) ||
      !securityNodeAuthorityMatches(state, trust)) {
    return false;
  }
  // This read also share-locks the node and endpoint rows, so the binding holds for the rest of
  // the transaction.
  auto node = securityNodeByEndpointID(tx, *id);
  if (!node) {
    if (nodeRefusal(node.error())) return false;
    return base::Fail(node.error());
  }
  // The same node on another channel than the bootstrap trust is refused, even though its row is
  // in order.
  if (node->channel != trust.Channel()) return false;
  state.currentSecurityNodeID = *id;
  return true;
}

}  // namespace cspregistryv2
