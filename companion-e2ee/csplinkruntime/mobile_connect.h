#ifndef COMPANION_E2EE_CSPLINKRUNTIME_MOBILE_CONNECT_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_MOBILE_CONNECT_H_

// A link session to a Mobile, by its Computer ID or by a verified invitation. Before anything is
// dialled, the link program's embedded bootstrap trust and the Registry settle where the Mobile
// is reached and which authenticated clock the session will read: by ID the Registry's target
// route names the Mobile's security relay and the fingerprint its offer must carry; by
// invitation the Registry must know the invitation's carrier address, spelled exactly so, as a
// current security node. The package is opened only for that and closed before the session is
// made; the session owns its clock from then on.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/fixed_service_endpoint.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/csplinkruntime/embedded_material.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/cspregistryv2/operations/target_route.h"
#include "companion-e2ee/linkruntime/session.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace csplinkruntime {

inline const base::Error& ErrMobileIDConfiguration =
    base::Sentinel("Mobile ID connection configuration rejected");
inline const base::Error& ErrMobileTargetBinding =
    base::Sentinel("discovered Mobile target binding rejected");
inline const base::Error& ErrMobileInvitationConfiguration =
    base::Sentinel("Mobile invitation configuration rejected");
inline const base::Error& ErrMobileInvitationTime =
    base::Sentinel("authenticated invitation time unavailable");
inline const base::Error& ErrMobileInvitationCarrier =
    base::Sentinel("Mobile invitation carrier does not match its exact target route");

// Checks an invitation's validity window at an authenticated time.
using mobileInvitationValidator = std::function<base::Status(continuous::WallTime)>;

// What the session protocol is handed for one Mobile.
struct mobileSessionDial {
  std::string relay;        // host:port, an IPv6 host in brackets
  std::string computerID;   // nine decimal digits
  std::string fingerprint;  // the offer's required endpoint ID; empty accepts any
  // The relay's WebSocket carrier, when its endpoint names "wss".
  std::optional<cspconnectioninfo::FixedServiceEndpoint> carrier;
  std::shared_ptr<linkruntime::SessionClock> clock;
};

using mobileSessionConnect = std::function<base::Result<std::unique_ptr<linkruntime::Session>>(
    const base::Context&, const mobileSessionDial&, base::ByteSpan password,
    const cspproductadmission::Admission&)>;

// The session protocol's own dial: ConnectMobileWithCarrier with a carrier, else
// ConnectMobileWithClock.
mobileSessionConnect defaultMobileSessionConnect(linkruntime::ConnectEnvironment environment = {});

// What a test replaces, kept out of the arguments: the embedded texts (the build's when null),
// the package's seams, the session clock's continuous clock (the system's when null) and the
// dial.
struct mobileConnectSeams {
  const embeddedTexts* texts = nullptr;
  localPackageSeams package;
  std::shared_ptr<continuous::Clock> sessionClock;
  mobileSessionConnect connect;
};

// The relay address and the fingerprint text the route gives a Mobile of `mobile_id` in `realm`
// on `channel`, or ErrMobileTargetBinding.
base::Result<std::pair<std::string, std::string>> mobileRouteTransportBinding(
    const cspidentity::Realm& realm, std::string_view channel, cspidentity::PublicID mobile_id,
    const cspregistryv2::TargetRoute& route);

base::Result<std::unique_ptr<linkruntime::Session>> ConnectMobileByID(
    const base::Context& ctx, const LocalPackageConfig& config, cspidentity::PublicID mobile_id,
    base::ByteSpan password, const cspproductadmission::Admission& admission);
base::Result<std::unique_ptr<linkruntime::Session>> ConnectMobileByInvitation(
    const base::Context& ctx, const LocalPackageConfig& config, cspidentity::PublicID mobile_id,
    std::string_view carrier_address, const mobileInvitationValidator& validator,
    base::ByteSpan password, const cspproductadmission::Admission& admission);

base::Result<std::unique_ptr<linkruntime::Session>> connectMobileByIDWith(
    const base::Context& ctx, const LocalPackageConfig& config, cspidentity::PublicID mobile_id,
    base::ByteSpan password, const cspproductadmission::Admission& admission,
    const mobileConnectSeams& seams);
base::Result<std::unique_ptr<linkruntime::Session>> connectMobileByInvitationWith(
    const base::Context& ctx, const LocalPackageConfig& config, cspidentity::PublicID mobile_id,
    std::string_view carrier_address, const mobileInvitationValidator& validator,
    base::ByteSpan password, const cspproductadmission::Admission& admission,
    const mobileConnectSeams& seams);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_MOBILE_CONNECT_H_
