#include "companion-e2ee/cmd/tw-link/transfer/application_bridge.h"

#include <string>
#include <utility>
#include <vector>

#include "companion-e2ee/cmd/tw-link/sessions/hybrid_companion.h"
#include "companion-e2ee/cmd/tw-link/transfer/capture.h"
#include "companion-e2ee/cmd/tw-link/transfer/mobile_transfer.h"

namespace twlink {

namespace {

mcpBridgeSettings withMobileTransfers(mcpBridgeSettings settings) {
  settings.mobile = mcpMobileTransferHooks();
  if (!settings.receiveStores) settings.receiveStores = productReceiveStores;
  return settings;
}

}  // namespace

std::vector<std::string> productReceiveStores(linkApplicationSession& session) {
  std::shared_ptr<csplinkruntime::ProductSession> product = selectedProductCompanion(session);
  return product ? product->ReceiveStores() : std::vector<std::string>{};
}

linkApplicationBridge::linkApplicationBridge(mcpBridgeSettings settings)
    : clock_(settings.clock), mcp_(withMobileTransfers(std::move(settings))) {}

base::Result<std::string> linkApplicationBridge::applicationToolsJSON(
    OwnerApplicationSession* session) {
  return mcp_.applicationToolsJSON(session);
}

base::Result<std::string> linkApplicationBridge::executeApplicationMCP(
    const base::Context& ctx, OwnerApplicationSession* session, std::string_view payload) {
  return mcp_.executeApplicationMCP(ctx, session, payload);
}

base::Status linkApplicationBridge::captureWithApplication(OwnerApplicationSession* session,
                                                           std::string_view target,
                                                           std::string_view format,
                                                           std::string_view output,
                                                           base::Writer& out) {
  return twlink::captureWithApplication(dynamic_cast<linkApplicationSession*>(session), target,
                                        format, std::string(output), out, clock_);
}

}  // namespace twlink
