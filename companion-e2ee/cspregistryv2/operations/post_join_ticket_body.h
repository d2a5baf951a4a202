#ifndef COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_POST_JOIN_TICKET_BODY_H_
#define COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_POST_JOIN_TICKET_BODY_H_

// What the client and the Registry do with a post-Join Relay ticket body beyond its record
// rules: the digest of the artifact service authority the ticket pins (the Registry compares it
// with the digest stored for the capability), and a copy and a wipe of the body's byte material.

#include <array>
#include <cstdint>

#include "base/result.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"

namespace cspregistryv2 {

inline const base::Error& ErrPostJoinTicketAuthority =
    base::Sentinel("post-Join ticket authority rejected");

// The digest of the artifact service authority that the ticket body names, its RegistryKeyID
// standing in for the preferred Registry key. ErrPostJoinTicketAuthority for a body that fails
// its record rules.
base::Result<std::array<uint8_t, 32>> artifactAuthorityDigest(const PostJoinRelayTicketBody& body);

// A copy with every one of the 17 byte fields in a buffer of its own; absent fields stay absent.
PostJoinRelayTicketBody clonePostJoinRelayTicketBody(const PostJoinRelayTicketBody& body);

// Overwrites the bytes of the 17 byte fields with zeros in place, then resets the whole record.
// Does nothing for a null pointer.
void clearPostJoinRelayTicketBody(PostJoinRelayTicketBody* body);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_POST_JOIN_TICKET_BODY_H_
