#include "companion-e2ee/csplinkruntime/product_handover_monitor.h"

#include <algorithm>

#include "base/bytes.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_link_errors.h"

namespace csplinkruntime {

base::Result<std::shared_ptr<productHandoverMonitor>> prepareProductHandoverMonitor(
    const base::Context& ctx, LocalPackage* package, const productApplication& direct,
    std::chrono::nanoseconds timeout, base::RandomSource* random,
    std::function<continuous::WallTime()> now,
    const csppostjoin::ApplicationAdoptionTarget& target) {
  cspendpointcatalog::AttachmentID attachment{};
  cspendpointcatalog::BootGeneration boot{};
  if (ctx.Done() || package == nullptr || package->vault() == nullptr || !direct ||
      target.AttachmentID.size() != attachment.size() ||
      target.BootGeneration.size() != boot.size() || target.ChannelGeneration == 0) {
    return base::Fail(ErrHandoverMonitor);
  }
  std::copy(target.AttachmentID.begin(), target.AttachmentID.end(), attachment.begin());
  std::copy(target.BootGeneration.begin(), target.BootGeneration.end(), boot.begin());
  auto monitor = std::make_shared<productHandoverMonitor>();
  if (now) monitor->wall = continuous::WallClockReading(std::move(now));
  continuous::WallClock& clock =
      monitor->wall != nullptr ? *monitor->wall : continuous::SystemWallClock();
  base::Result<std::unique_ptr<cspendpointcatalog::VaultClient>> cursor =
      cspendpointcatalog::VaultClient::NewVaultClient(package->vault(), clock.Now(), attachment,
                                                      boot);
  if (!cursor || *cursor == nullptr) return base::Fail(ErrHandoverCursor);
  monitor->cursor = std::move(*cursor);
  monitor->direct = direct;
  monitor->requester = std::make_unique<cspendpointclient::ApplicationRequester>(*direct);
  base::Result<std::unique_ptr<cspendpointclient::Client>> client =
      cspendpointclient::Client::New(monitor->requester.get(), monitor->cursor.get(), &clock);
  if (!client || *client == nullptr) return base::Fail(ErrHandoverEndpointClient);
  monitor->client = std::move(*client);

  TW_ASSIGN_OR_RETURN(std::string snapshot_id, productApplicationRequestID(random));
  base::Result<cspendpointclient::Confirmation> confirmation =
      monitor->client->Snapshot(ctx, snapshot_id);
  if (!confirmation) {
    return base::Fail(productE2ELinkError(ErrHandoverSnapshot.Message(), confirmation.error()));
  }
  TW_ASSIGN_OR_RETURN(std::string confirm_id, productApplicationRequestID(random));
  base::Result<cspendpointclient::ConfirmResult> confirmed =
      monitor->client->Confirm(ctx, confirm_id, clock.Now() + timeout, *confirmation);
  if (!confirmed || !confirmed->MobileDetachReady ||
      confirmed->ChannelGeneration != target.ChannelGeneration) {
    return base::Fail(ErrHandoverConfirmation);
  }
  return monitor;
}

}  // namespace csplinkruntime
