#include "companion-e2ee/csplinkruntime/mobile_connect.h"

#include <utility>

#include "base/host_port.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspconnectioninfo/security_node_trust.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csplinkruntime/registry_time.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"

namespace csplinkruntime {
namespace {

constexpr size_t kMinPassword = 8;
constexpr size_t kMaxPassword = 1024;

// The session time as the session protocol reads it; the session closes it with its relay
// connection, and a failed dial closes it here.
class mobileSessionClock final : public linkruntime::SessionClock {
 public:
  explicit mobileSessionClock(std::unique_ptr<sessionTime> time) : time_(std::move(time)) {}
  continuous::WallTime Now() override { return time_->Now(); }
  void Close() override { time_->Close(); }

 private:
  const std::unique_ptr<sessionTime> time_;
};

bool usableContext(const base::Context& ctx) { return !ctx.Done(); }

bool commonConfiguration(const base::Context& ctx, cspidentity::PublicID mobile_id,
                         base::ByteSpan password, const cspproductadmission::Admission& admission) {
  return usableContext(ctx) && mobile_id.value() >= cspidentity::kMinPublicID &&
         mobile_id.value() <= cspidentity::kMaxPublicID && password.size() >= kMinPassword &&
         password.size() <= kMaxPassword && admission.LocalProduct() == kLinkRole;
}

// "host:port" with a non-empty host and a decimal port of 1 to 65535.
std::optional<base::HostPort> carrierHostPort(std::string_view address) {
  auto split = base::SplitHostPortText(address);
  if (!split || split->first.empty()) return std::nullopt;
  std::optional<uint16_t> port = base::ParsePort(split->second);
  if (!port || *port == 0) return std::nullopt;
  return base::HostPort{split->first, *port};
}

std::string endpointAddress(const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
  if (endpoint.Port > 65535) return {};
  return base::JoinHostPort(endpoint.Host, static_cast<uint16_t>(endpoint.Port));
}

std::optional<cspconnectioninfo::FixedServiceEndpoint> wssCarrier(
    const cspconnectioninfo::FixedServiceEndpoint& endpoint) {
  if (endpoint.Carrier != cspconnectioninfo::kCarrierWSS) return std::nullopt;
  return endpoint;
}

// The package opened for one Mobile lookup, with the runtime that discovers on it. The package is
// closed on every way out; Close reports its result once.
class lookupPackage {
 public:
  static base::Result<lookupPackage> Open(const LocalPackageConfig& config,
                                          const mobileConnectSeams& seams) {
    base::Result<base::Bytes> profile = seams.texts != nullptr
                                            ? loadEmbeddedLinkProfileFrom(*seams.texts)
                                            : loadEmbeddedLinkProfile();
    if (!profile) return base::Fail(profile.error());
    TW_ASSIGN_OR_RETURN(std::unique_ptr<LocalPackage> package,
                        openLocalPackageWith(config, seams.package));
    lookupPackage opened;
    opened.package_ = std::move(package);
    opened.runtime_ = productLinkRuntime{.package = opened.package_.get(),
                                         .profile = std::move(*profile),
                                         .role = std::string(kLinkRole),
                                         .texts = seams.texts};
    return opened;
  }

  LocalPackage& package() { return *package_; }
  const productLinkRuntime& runtime() const { return runtime_; }

  base::Result<authenticatedRegistry> Discover(const base::Context& ctx) {
    return cspcarrier::RunBlocking(runtime_.authenticatedDiscovery(ctx));
  }
  // The trust still current at the package's Registry time and confirmed by the trust store.
  base::Status RequireTrustCurrent(const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust) {
    TW_RETURN_IF_ERROR(trust.RequireCurrentAt(package_->registryNow()));
    if (package_->trustStore() == nullptr) return base::Fail(ErrLinkTimeUnavailable);
    return package_->trustStore()->RequireCurrentBootstrapVerified(trust);
  }
  base::Status Close() { return package_->Close(); }

 private:
  std::unique_ptr<LocalPackage> package_;
  productLinkRuntime runtime_;
};

// Starts the session time at `at` and dials; the time is closed when the dial fails.
base::Result<std::unique_ptr<linkruntime::Session>> dialMobile(
    const base::Context& ctx, continuous::WallTime at,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust, mobileSessionDial dial,
    base::ByteSpan password, const cspproductadmission::Admission& admission,
    const mobileConnectSeams& seams,
    const std::function<base::Status(linkruntime::SessionClock&)>& before = {}) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<sessionTime> time,
                      cspcarrier::RunBlocking(newSessionTime(ctx, at, trust, seams.sessionClock)));
  auto clock = std::make_shared<mobileSessionClock>(std::move(time));
  if (before) {
    if (base::Status ready = before(*clock); !ready) {
      clock->Close();
      return base::Fail(ready.error());
    }
  }
  dial.clock = clock;
  const mobileSessionConnect& connect =
      seams.connect ? seams.connect : defaultMobileSessionConnect();
  base::Result<std::unique_ptr<linkruntime::Session>> session =
      connect(ctx, dial, password, admission);
  if (!session) clock->Close();
  return session;
}

base::Status checkInvitation(const mobileInvitationValidator& validator, continuous::WallTime at) {
  if (!validator) return base::Ok();
  if (at == continuous::WallTime()) return base::Fail(ErrMobileInvitationTime);
  return validator(at);
}

}  // namespace

mobileSessionConnect defaultMobileSessionConnect(linkruntime::ConnectEnvironment environment) {
  return [environment](const base::Context& ctx, const mobileSessionDial& dial,
                       base::ByteSpan password, const cspproductadmission::Admission& admission) {
    if (dial.carrier) {
      return linkruntime::ConnectMobileWithCarrier(ctx, dial.relay, dial.computerID,
                                                   dial.fingerprint, password, dial.clock,
                                                   admission, *dial.carrier, environment);
    }
    return linkruntime::ConnectMobileWithClock(ctx, dial.relay, dial.computerID, dial.fingerprint,
                                               password, dial.clock, admission, environment);
  };
}

base::Result<std::pair<std::string, std::string>> mobileRouteTransportBinding(
    const cspidentity::Realm& realm, std::string_view channel, cspidentity::PublicID mobile_id,
    const cspregistryv2::TargetRoute& route) {
  if (!route.Validate() || route.Target.Kind != cspidentity::kKindMobile ||
      route.Target.Realm != realm || route.Target.PublicID != mobile_id ||
      route.Channel != channel) {
    return base::Fail(ErrMobileTargetBinding);
  }
  const std::string relay = endpointAddress(route.SecurityRelay);
  if (route.SecurityRelay.Host.empty() || relay.empty()) return base::Fail(ErrMobileTargetBinding);
  return std::pair{relay, route.Target.FingerprintText()};
}

base::Result<std::unique_ptr<linkruntime::Session>> ConnectMobileByID(
    const base::Context& ctx, const LocalPackageConfig& config, cspidentity::PublicID mobile_id,
    base::ByteSpan password, const cspproductadmission::Admission& admission) {
  return connectMobileByIDWith(ctx, config, mobile_id, password, admission, {});
}

base::Result<std::unique_ptr<linkruntime::Session>> ConnectMobileByInvitation(
    const base::Context& ctx, const LocalPackageConfig& config, cspidentity::PublicID mobile_id,
    std::string_view carrier_address, const mobileInvitationValidator& validator,
    base::ByteSpan password, const cspproductadmission::Admission& admission) {
  return connectMobileByInvitationWith(ctx, config, mobile_id, carrier_address, validator, password,
                                       admission, {});
}

base::Result<std::unique_ptr<linkruntime::Session>> connectMobileByIDWith(
    const base::Context& ctx, const LocalPackageConfig& config, cspidentity::PublicID mobile_id,
    base::ByteSpan password, const cspproductadmission::Admission& admission,
    const mobileConnectSeams& seams) {
  if (!commonConfiguration(ctx, mobile_id, password, admission)) {
    return base::Fail(ErrMobileIDConfiguration);
  }
  TW_ASSIGN_OR_RETURN(lookupPackage opened, lookupPackage::Open(config, seams));
  auto looked_up =
      [&]() -> base::Result<
                std::tuple<mobileSessionDial, cspconnectioninfo::VerifiedRegistryBootstrapTrust,
                           continuous::WallTime>> {
    TW_ASSIGN_OR_RETURN(authenticatedRegistry registry, opened.Discover(ctx));
    TW_ASSIGN_OR_RETURN(cspregistryv2::TargetRoute route,
                        cspcarrier::RunBlocking(registry.discovery->client().LookupTargetRoute(
                            ctx, mobile_id.value())));
    TW_ASSIGN_OR_RETURN(
        auto binding, mobileRouteTransportBinding(registry.trust.Realm(), registry.trust.Channel(),
                                                  mobile_id, route));
    TW_RETURN_IF_ERROR(opened.RequireTrustCurrent(registry.trust));
    mobileSessionDial dial{.relay = std::move(binding.first),
                           .computerID = mobile_id.Wire(),
                           .fingerprint = std::move(binding.second),
                           .carrier = wssCarrier(route.SecurityRelay)};
    const continuous::WallTime at = opened.package().registryNow();
    return std::tuple{std::move(dial), std::move(registry.trust), at};
  }();
  base::Status closed = opened.Close();
  if (!looked_up) return base::Fail(looked_up.error());
  if (!closed) return base::Fail(closed.error());
  auto& [dial, trust, at] = *looked_up;
  return dialMobile(ctx, at, trust, std::move(dial), password, admission, seams);
}

base::Result<std::unique_ptr<linkruntime::Session>> connectMobileByInvitationWith(
    const base::Context& ctx, const LocalPackageConfig& config, cspidentity::PublicID mobile_id,
    std::string_view carrier_address, const mobileInvitationValidator& validator,
    base::ByteSpan password, const cspproductadmission::Admission& admission,
    const mobileConnectSeams& seams) {
  const std::optional<base::HostPort> address = carrierHostPort(carrier_address);
  if (!commonConfiguration(ctx, mobile_id, password, admission) || !address) {
    return base::Fail(ErrMobileInvitationConfiguration);
  }
  TW_ASSIGN_OR_RETURN(lookupPackage opened, lookupPackage::Open(config, seams));
  auto looked_up = [&]()
      -> base::Result<
          std::tuple<cspconnectioninfo::VerifiedSecurityNodeTrust,
                     cspconnectioninfo::VerifiedRegistryBootstrapTrust, continuous::WallTime>> {
    TW_ASSIGN_OR_RETURN(authenticatedRegistry registry, opened.Discover(ctx));
    TW_RETURN_IF_ERROR(opened.RequireTrustCurrent(registry.trust));
    TW_RETURN_IF_ERROR(checkInvitation(validator, opened.package().registryNow()));
    TW_ASSIGN_OR_RETURN(
        cspconnectioninfo::VerifiedSecurityNodeTrust node,
        cspcarrier::RunBlocking(registry.discovery->client().LookupSecurityNodeAddress(
            ctx, address->host, address->port)));
    // The Registry matched the host and port it was asked for; only the exact text the node's
    // endpoint rebuilds to names the route the invitation gave, so another spelling is refused.
    if (!node.RequireCurrentAt(opened.package().registryNow()) ||
        endpointAddress(node.Endpoint()) != carrier_address) {
      return base::Fail(ErrMobileInvitationCarrier);
    }
    const continuous::WallTime at = opened.package().registryNow();
    return std::tuple{std::move(node), std::move(registry.trust), at};
  }();
  base::Status closed = opened.Close();
  if (!looked_up) return base::Fail(looked_up.error());
  if (!closed) return base::Fail(closed.error());
  auto& [node, trust, at] = *looked_up;
  mobileSessionDial dial{.relay = std::string(carrier_address),
                         .computerID = mobile_id.Wire(),
                         .carrier = wssCarrier(node.Endpoint())};
  // The invitation and the node are judged again on the session's own clock, which is what the
  // session will be dated by.
  auto still_valid = [&](linkruntime::SessionClock& clock) -> base::Status {
    const continuous::WallTime now = clock.Now();
    TW_RETURN_IF_ERROR(checkInvitation(validator, now));
    return node.RequireCurrentAt(now);
  };
  return dialMobile(ctx, at, trust, std::move(dial), password, admission, seams, still_valid);
}

}  // namespace csplinkruntime
