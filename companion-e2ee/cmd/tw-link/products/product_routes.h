#ifndef COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PRODUCT_ROUTES_H_
#define COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PRODUCT_ROUTES_H_

// The link program's routes to a Companion product: through a relay that the Registry names for
// its Computer ID, through the relay an invitation carried, and directly on the LAN. Each route
// proves the program with its own package, asks for the one fixed grant, and hands the product
// session to the owner as an application session that it closes when the session ends.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/products/packaged_link.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"
#include "companion-e2ee/cspbootstrap/bootstrap.h"
#include "companion-e2ee/csplinkruntime/product_connect.h"
#include "companion-e2ee/csplinkruntime/product_lan.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twlinkproducts {

inline const base::Error& ErrRelayRouteConfiguration =
    base::Sentinel("direct Companion product connection configuration rejected");
inline const base::Error& ErrLANRouteConfiguration =
    base::Sentinel("LAN Companion product connection configuration rejected");
inline const base::Error& ErrInvitationRoute =
    base::Sentinel("Companion invitation route unavailable");
inline const base::Error& ErrCompanionPublicID = base::Sentinel("Companion public ID rejected");
inline const base::Error& ErrRelayRouteIdentity =
    base::Sentinel("direct Companion product identity unavailable");
inline const base::Error& ErrLANRouteIdentity =
    base::Sentinel("LAN Companion product identity unavailable");
inline const base::Error& ErrApplicationSession =
    base::Sentinel("authenticated Link application session required");
inline const base::Error& ErrInvitationBinding =
    base::Sentinel("invitation validity binding unavailable");
inline const base::Error& ErrCompanionCode =
    base::Sentinel("authenticated Companion code unavailable");
inline const base::Error& ErrLANAddress =
    base::Sentinel("LAN address must be a hostname or IP address");
inline const base::Error& ErrLANAddressOrPort = base::Sentinel("LAN address or port is invalid");
inline const base::Error& ErrLANPort = base::Sentinel("LAN port must be between 1 and 65535");

inline constexpr uint16_t kDefaultLANPort = 47641;
inline constexpr std::chrono::seconds kProductRouteBound{180};
inline constexpr size_t kMinRoutePassphrase = 15;
inline constexpr std::string_view kRegistryRouteAgentName = "Tarnwick Link";

// The one grant every route asks for; only its digest is sent.
inline constexpr std::string_view kRequestedGrant =
    "cap=companion.desktop.capture,companion.desktop.configure,companion.desktop.ocr,"
    "companion.desktop.read,companion.exec,companion.files.read,companion.files.write,"
    "companion.input.keyboard,companion.input.pointer,companion.observe.act,"
    "companion.privilege.control,companion.privilege.exec,companion.privilege.read,"
    "companion.process.control,companion.process.read,companion.system.read,companion.transfer,"
    "endpoint.catalog.confirm,endpoint.catalog.read;workspace=agent-maintenance;version=4";

base::Result<std::array<uint8_t, 32>> requestedGrantDigest();

// "host:port" with the port 47641 when none is given, an IPv6 host in square brackets.
base::Result<std::string> normalizeProductLANAddress(std::string_view text);

using productSessionCallback =
    std::function<base::Status(const std::shared_ptr<twlink::linkApplicationSession>&)>;
using invitationCheck = std::function<base::Status(continuous::WallTime)>;

// What a route is asked with; none of the buffers is changed, the caller wipes them.
struct productRouteRequest {
  // The relay routes: empty for the route by ID. The LAN route: the Companion's LAN address.
  std::string address;
  std::string computerID;
  base::Bytes accessCode;
  base::Bytes passphrase;
  std::string agentDisplayName;
  csplinkruntime::ProductComparison compare;
  // The relay routes only; may be absent.
  csplinkruntime::ProductPreparedRecoveryDecision recovery;
  productSessionCallback onSession;
  std::vector<invitationCheck> invitationChecks;
};

// The steps of the routes that reach the network or another process, for tests.
struct productRouteSeams {
  std::function<base::Result<onlinePackagedLink>(const base::Context&)> loadOnline;
  std::function<base::Result<cspproductadmission::Admission>(continuous::WallTime)> loadAdmission;
  std::function<base::Result<cspproductrelease::Verified>(continuous::WallTime)> loadRelease;
  std::function<cspcarrier::Task<base::Result<csplinkruntime::ProductBootstrapRoute>>(
      const base::Context&, const csplinkruntime::LocalPackageConfig&, std::string_view,
      const cspproductrelease::Verified&)>
      lookupInvitationRoute;
  // Fetch or FetchPublic as the access code chose; `public_form` tells which.
  std::function<cspcarrier::Task<base::Result<std::string>>(
      const base::Context&, const cspbootstrap::ClientConfig&, bool public_form)>
      fetch;
  std::function<base::Result<std::shared_ptr<csplinkruntime::ProductSession>>(
      const base::Context&, csplinkruntime::ProductConnectConfig)>
      connect;
  std::function<base::Result<std::shared_ptr<csplinkruntime::ProductSession>>(
      const base::Context&, csplinkruntime::ProductLANConnectConfig)>
      connectLAN;
  std::function<std::string()> packageRoot;
  std::shared_ptr<continuous::Clock> clock;
  std::function<continuous::WallTime()> now;
};
productRouteSeams defaultProductRouteSeams();

base::Status connectProductByAccess(const base::Context& ctx, const productRouteRequest& request);
base::Status connectProductByInvitation(const base::Context& ctx,
                                        const productRouteRequest& request);
base::Status connectProductByLAN(const base::Context& ctx, const productRouteRequest& request);

base::Status connectProductByAccessWith(const base::Context& ctx,
                                        const productRouteRequest& request,
                                        const productRouteSeams& seams);
base::Status connectProductByLANWith(const base::Context& ctx, const productRouteRequest& request,
                                     const productRouteSeams& seams);

// Hands `session` to `on_session` as an application session when it runs on `transport` (else
// fails with `identity`) and holds it until the owner's session end completes or `ctx` ends
// (none), or its transport ends first ("authenticated transport ended: %w"); the session is
// closed on every way out.
base::Status serveProductSession(const base::Context& ctx,
                                 const std::shared_ptr<csplinkruntime::ProductSession>& session,
                                 std::string_view transport, const base::Error& identity,
                                 const productSessionCallback& on_session,
                                 std::shared_ptr<continuous::Clock> clock);

// Waits until `ended` ends (false) or the session's transport does (true): the session is
// closed, or its primary application client ended and no promotion put another in its place.
bool awaitProductTransportEnd(csplinkruntime::ProductSession& session, const base::Context& ended);

// The invitation check a connection is given for the caller's checks.
invitationCheck combinedInvitationCheck(const std::vector<invitationCheck>& checks);

// The Companion with `computer_id` by its Registry route, with the store root's passphrase file
// and the comparison below; for the command `connect`.
base::Status connectCompanionByRegistryID(const base::Context& ctx, std::string_view store_root,
                                          std::string_view computer_id,
                                          const base::Bytes& access_code, std::ostream& out,
                                          const productSessionCallback& on_session);
base::Status connectCompanionByRegistryIDWith(const base::Context& ctx, std::string_view store_root,
                                              std::string_view computer_id,
                                              const base::Bytes& access_code, std::ostream& out,
                                              const productSessionCallback& on_session,
                                              const productRouteSeams& seams);

// The comparison of the command `connect`: the authenticated Companion ID and the code written to
// `out`, answered as displayed without a human comparison.
csplinkruntime::ProductComparison registryIDComparison(std::ostream& out);

}  // namespace twlinkproducts

#endif  // COMPANION_E2EE_CMD_TW_LINK_PRODUCTS_PRODUCT_ROUTES_H_
