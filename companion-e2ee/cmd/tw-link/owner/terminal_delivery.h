#ifndef COMPANION_E2EE_CMD_TW_LINK_OWNER_TERMINAL_DELIVERY_H_
#define COMPANION_E2EE_CMD_TW_LINK_OWNER_TERMINAL_DELIVERY_H_

#include <string_view>

#include "companion-e2ee/cmd/tw-link/owner/owner_session.h"

namespace twlink {

// The members of a canonical result in a reply; a reply that does not decode gives empty ones.
completedResultMembers completedResult(std::string_view reply);

// After the reply to a "session_end" request reached the agent: hands its canonical result, read
// directly or out of an MCP tool result, to the session, which ends only when the call completed.
// The session ends after the delivery so that the agent always learns the outcome of its call.
void completeTerminalAfterDelivery(OwnerApplicationSession* session, std::string_view reply);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_OWNER_TERMINAL_DELIVERY_H_
