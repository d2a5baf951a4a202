#include "companion-e2ee/cspregistryv2/client/store_dial.h"

#include <memory>
#include <optional>

namespace cspregistryv2 {
namespace {

// The dialer with the clock it checks certificates at; the dialer points at the clock, so the
// two live and move together.
struct OwnedDialer {
  std::shared_ptr<continuous::WallClock> clock;
  std::optional<FixedRegistryEndpointDialer> dialer;
};

}  // namespace

void setStoreClockedDial(ClientParts& parts, const cspregistrytrust::Store& store,
                         const FixedRegistryEndpointDialer& dialer,
                         std::shared_ptr<continuous::Clock> continuous, bool media) {
  auto owned = std::make_shared<OwnedDialer>(OwnedDialer{store.WallClock(), std::nullopt});
  owned->dialer.emplace(
      dialer.WithTLSClock(owned->clock.get()).WithContinuousClock(std::move(continuous)));
  parts.dial = [owned](const base::Context& ctx, const CheckFunc& alive) {
    return owned->dialer->DialContext(ctx, alive);
  };
  parts.mediaDial = nullptr;
  if (media) {
    parts.mediaDial = [owned](const base::Context& ctx, const CheckFunc& alive) {
      return owned->dialer->DialMediaContext(ctx, alive);
    };
  }
}

}  // namespace cspregistryv2
