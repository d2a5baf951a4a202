// The waiting direct claim's prepared Mobile LAN route as the window sees it: whether one waits
// for the target in its form, and the one password submission a person may make for it.
#include "companion-e2ee/cmd/tw-link/owner/agent_broker.h"
#include "companion-e2ee/cmd/tw-link/text_trim.h"

namespace twlink {

agentBroker::humanLANClaim agentBroker::takeHumanLANClaim(
    std::string_view endpoint_type, std::string_view computer_id,
    const std::function<base::Status()>& password_check) {
  std::lock_guard lock(mu_);
  expireLocked(wallNow());
  if (!direct_ || direct_->lanRoute.descriptor.empty()) return {};
  humanLANClaim taken{.handled = true};
  if (endpoint_type != direct_->endpoint || TrimSpace(computer_id) != direct_->computer) {
    taken.status = base::Fail("the waiting LAN request has different target data");
    return taken;
  }
  if (!direct_->submission.empty()) {
    taken.status = base::Fail("a password submission is already in progress");
    return taken;
  }
  taken.status = password_check();
  if (!taken.status) return taken;
  direct_->submission = "human";
  const ownerLaunchTarget& route = direct_->lanRoute;
  taken.route = ownerLaunchTarget{.relay = route.relay,
                                  .endpoint_type = route.endpoint_type,
                                  .computer_id = route.computer_id,
                                  .descriptor = base::Bytes(route.descriptor),
                                  .lan_discovery = route.lan_discovery,
                                  .lan_authentication = base::SecureBytes(route.lan_authentication),
                                  .lan_fallback_relay = route.lan_fallback_relay,
                                  .agent_claim_id = direct_->id};
  return taken;
}

bool agentBroker::pendingMobileLAN(std::string_view endpoint_type, std::string_view computer_id) {
  std::lock_guard lock(mu_);
  return direct_ && !direct_->lanRoute.descriptor.empty() && direct_->endpoint == endpoint_type &&
         direct_->computer == computer_id;
}

}  // namespace twlink
