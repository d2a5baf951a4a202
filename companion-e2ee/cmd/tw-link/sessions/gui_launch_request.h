#ifndef COMPANION_E2EE_CMD_TW_LINK_SESSIONS_GUI_LAUNCH_REQUEST_H_
#define COMPANION_E2EE_CMD_TW_LINK_SESSIONS_GUI_LAUNCH_REQUEST_H_

#include <functional>
#include <memory>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_connect.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twlink {

class linkDiagnostics;

// What starts one connection in the owner, whoever asks for it: the window's form, a waiting
// agent's claim or the window-less owner. The secret buffers wipe themselves wherever a copy
// goes; the code that built the request wipes its own once the start has ended.
struct guiLaunchRequest {
  // The prepared Mobile descriptor of a prepared LAN route; empty otherwise.
  base::Bytes Descriptor;
  // As entered, not trimmed.
  base::SecureBytes Password;
  // No present path fills these two; every path treats them as absent.
  std::string SavedID;
  base::SecureBytes Passphrase;
  std::string StoreRoot;
  // "host:port" of a received invitation's relay, an IPv6 host in square brackets.
  std::string RelayAddress;
  bool InvitationRoute = false;
  // Whether the received invitation is still valid at a time; absent without an invitation.
  std::function<base::Status(continuous::WallTime)> InvitationValid;
  std::string LANAddress;
  std::string LANDiscovery;
  base::SecureBytes LANAuthentication;
  bool LANFallbackRelay = false;
  std::string EndpointType;  // "mobile" or "companion"
  // Nine digits for a login by ID; the invitation's identifier on an invitation route.
  std::string ComputerID;
  // The waiting agent claim this start serves; empty for a person's own start.
  std::string AgentClaimID;
  csplinkruntime::ProductComparison Compare;
  csplinkruntime::ProductPreparedRecoveryDecision Reconcile;
  csplinkruntime::ProductPreparedRecoveryDecision MobileRecovery;
  std::shared_ptr<linkDiagnostics> Diagnostics;
};

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_SESSIONS_GUI_LAUNCH_REQUEST_H_
