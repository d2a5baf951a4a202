#ifndef TESTING_REGISTRY_TICKET_HANDLERS_H_
#define TESTING_REGISTRY_TICKET_HANDLERS_H_

// The test Registry's answers to the two ticket operations, as the Registry gives them: the proof
// in the request is checked, the ticket copies what the proof names, runs from the Registry's
// clock for at most 30 s inside the proof's own life, and is signed through a real signing
// authority. A test changes the body before it is signed to make a ticket that must be refused.
//
//   responder->Handle("rendezvous_ticket", registry::RendezvousTicketHandler(authority, clock));

#include <functional>
#include <memory>

#include "companion-e2ee/cspregistrytrust/registry_signing_authority.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "streaming-worker/continuous/clock.h"
#include "testing/registry/responder.h"

namespace registry {

using Clock = std::function<continuous::WallTime()>;

// "rendezvous_ticket": a proof that fails VerifyRendezvousProof for the request's audience gets
// no answer.
Handler RendezvousTicketHandler(
    std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> authority, Clock clock,
    std::function<void(cspregistryv2::RelayRegistrationTicketBody&)> edit = nullptr);

// "post_join_rendezvous_ticket": the requester's signature and the Companion-signed capability in
// the proof must verify (the Companion's key is the target binding's for a controller, the
// requester's for an endpoint); the ticket's artifact fields are the capability's, its
// RegistryKeyID the authority's, and its generation 1 unless the edit says otherwise.
Handler PostJoinTicketHandler(
    std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> authority, Clock clock,
    std::function<void(cspregistryv2::PostJoinRelayTicketBody&)> edit = nullptr);

}  // namespace registry

#endif  // TESTING_REGISTRY_TICKET_HANDLERS_H_
