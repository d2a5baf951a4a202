#ifndef COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_MOBILE_PRODUCT_H_
#define COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_MOBILE_PRODUCT_H_

// The Companion product reached through an authenticated Mobile session: the Mobile hands on the
// Companion's signed ConnectionInfo and carries the Companion's login stream inside its own calls,
// and the link program runs its ordinary product connection over that tunnel with its own local
// vault. Nothing is shown to a person on this road, so the security code is taken as displayed.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/products/product_routes.h"
#include "companion-e2ee/csplinkruntime/product_connect.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "companion-e2ee/cspproductrelease/verified.h"
#include "companion-e2ee/linkruntime/mobile_product_transport.h"

namespace linkruntime {
class Session;
}

namespace twlink {

inline const base::Error& ErrMobileProductConfiguration =
    base::Sentinel("Mobile Companion product configuration rejected");
inline const base::Error& ErrMobileComparison =
    base::Sentinel("Mobile-bound Companion comparison unavailable");
inline const base::Error& ErrMobileProductIdentity =
    base::Sentinel("Mobile Companion product identity unavailable");

// The comparison of this road: the code counts as displayed when there is one.
base::Result<cspjoinruntime::CodeReview> mobileBoundComparison(
    const csplinkruntime::ProductComparisonPrompt& prompt);

// The login transport of the product connection over the Mobile's tunnel. Each opened stream is
// a blocking tunnelled stream seen as a carrier connection whose steps run on a small pool of the
// transport's own, so that a read waiting on the Mobile never holds up a write.
std::shared_ptr<csplinkruntime::ProductLoginTransport> mobileLoginTransport(
    std::shared_ptr<linkruntime::MobileProductTransport> transport);

struct MobileProduct {
  std::shared_ptr<csplinkruntime::ProductSession> session;
  std::string sessionID;
  std::string endpoint;
  std::string expiresAt;
  std::string transport;
};

// What the connection draws on beyond its inputs: the program's own unless a test replaces them.
struct MobileProductRoad {
  // The program's verified release at authenticated Registry time (`loadOnlinePackagedLink`).
  std::function<base::Result<cspproductrelease::Verified>(const base::Context&)> loadRelease;
  // The product connection itself.
  std::function<base::Result<std::shared_ptr<csplinkruntime::ProductSession>>(
      const base::Context&, csplinkruntime::ProductConnectConfig)>
      connect;
  // The package root of the running program; empty when it has none.
  std::function<std::string()> packageRoot;
  linkruntime::TransportEnvironment environment;
};
MobileProductRoad programMobileProductRoad();

// The caller owns the returned session and closes it. `attempt` is empty or a handover attempt of
// exactly 43 characters; `recovery` may be empty. A failing connection comes back unchanged, so
// that callers can see "prepared reconciliation completed; fresh ConnectionInfo required".
base::Result<MobileProduct> connectMobileCompanionProductWithRecovery(
    const base::Context& ctx, linkruntime::Session* mobile, base::ByteSpan passphrase,
    std::string_view attempt, csplinkruntime::ProductPreparedRecoveryDecision recovery,
    const MobileProductRoad& road = programMobileProductRoad());

base::Result<MobileProduct> connectMobileCompanionProduct(const base::Context& ctx,
                                                          linkruntime::Session* mobile,
                                                          base::ByteSpan passphrase);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_MOBILE_PRODUCT_H_
