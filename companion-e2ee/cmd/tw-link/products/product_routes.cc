#include "companion-e2ee/cmd/tw-link/products/product_routes.h"

#include <arpa/inet.h>

#include <charconv>
#include <filesystem>
#include <utility>

#include "companion-e2ee/cmd/tw-link/products/product_passphrase.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/cspfeature/gate.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/cspsupervisor/grant_digest.h"
#include "companion-e2ee/cspwormhole/code.h"
#include "companion-e2ee/internal/portableroot/portableroot.h"

namespace twlinkproducts {
namespace {

using csplinkruntime::ProductSession;

const cspfeature::Gate kMutationGate{cspfeature::kLocalPackageMutations};

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

std::string_view trimmedBytes(const base::Bytes& bytes) {
  return trimmed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool isIPAddress(std::string_view host) {
  const std::string text(host);
  unsigned char buf[16];
  return inet_pton(AF_INET6, text.c_str(), buf) == 1 || inet_pton(AF_INET, text.c_str(), buf) == 1;
}

base::Status checkRequest(const base::Context& ctx, const productRouteRequest& r,
                          const base::Error& refused) {
  if (ctx.Done() || r.accessCode.empty() ||
      trimmedBytes(r.passphrase).size() < kMinRoutePassphrase || r.agentDisplayName.empty() ||
      !r.compare || !r.onSession) {
    return base::Fail(refused);
  }
  return base::Ok();
}

base::Error prefixed(std::string_view prefix, const base::Error& cause) {
  return base::Wrap(std::string(prefix) + ": %w", cause);
}

csplinkruntime::LocalPackageConfig packageConfig(const productRouteRequest& r,
                                                 const productRouteSeams& seams) {
  return {.Gate = &kMutationGate,
          .Root = seams.packageRoot(),
          .Passphrase = std::string(trimmedBytes(r.passphrase)),
          .CreateVault = true};
}

cspbootstrap::ClientConfig fetchConfig(const csplinkruntime::ProductBootstrapRoute& route,
                                       std::vector<framedrelay::Carrier> carriers,
                                       const std::string& computer_id, base::ByteSpan code,
                                       const cspproductadmission::Admission& admission) {
  return {.RelayAddress = route.Address(),
          .RelayCarriers = std::move(carriers),
          .ComputerID = computer_id,
          .Password = base::Bytes(code.begin(), code.end()),
          .Admission = admission};
}

// The ConnectionInfo through the route's relay carriers; the coroutine keeps its own copies,
// whatever becomes of the function that started it, and wipes its copy of the code.
cspcarrier::Task<base::Result<std::string>> fetchOnRoute(
    decltype(productRouteSeams::fetch) fetch, base::Context ctx,
    const csplinkruntime::ProductBootstrapRoute& route, std::string computer_id,
    std::shared_ptr<const base::SecureBytes> code, cspproductadmission::Admission admission,
    bool public_form) {
  auto carriers = route.RelayCarriers();
  if (!carriers) co_return base::Fail(carriers.error());
  cspbootstrap::ClientConfig config =
      fetchConfig(route, std::move(*carriers), computer_id, *code, admission);
  auto copy = co_await fetch(ctx, config, public_form);
  base::Wipe(config.Password);
  co_return copy;
}

// The primary application client, which carries every call that is not the direct Companion's.
std::shared_ptr<cspapplication::Client> primaryClient(ProductSession& session) {
  base::Result<csplinkruntime::productTransport> transport =
      session.applicationTransportForCall(linkapi::Call{});
  return transport ? transport->client : nullptr;
}

}  // namespace

bool awaitProductTransportEnd(ProductSession& session, const base::Context& ended) {
  std::shared_ptr<cspapplication::Client> client = primaryClient(session);
  while (!ended.Done()) {
    if (!client || client->Done().Done()) return true;
    auto [woken, wake] = base::Context::WithCancel(ended);
    {
      const base::Subscription on_client = client->Done().OnDone(wake);
      woken.Wait();
    }
    wake();
    if (ended.Done()) break;
    // A promotion to the direct Companion route swaps the clients before it closes the one it
    // replaced: the session goes on over the new one.
    std::shared_ptr<cspapplication::Client> next = primaryClient(session);
    if (next == client) return true;
    client = std::move(next);
  }
  return false;
}

base::Result<std::array<uint8_t, 32>> requestedGrantDigest() {
  return cspsupervisor::EffectiveGrantDigest(kRequestedGrant);
}

base::Status serveProductSession(const base::Context& ctx,
                                 const std::shared_ptr<ProductSession>& session,
                                 std::string_view transport, const base::Error& identity,
                                 const productSessionCallback& on_session,
                                 std::shared_ptr<continuous::Clock> clock) {
  auto info = session->Info();
  if (!info || info->Transport != transport) {
    (void)session->Close();
    return base::Fail(identity);
  }
  if (info->SessionID.empty() || info->Endpoint.empty()) {
    (void)session->Close();
    return base::Fail(ErrApplicationSession);
  }
  auto application = std::make_shared<twlink::linkApplicationSession>(
      twlink::linkIdentity{.SessionID = info->SessionID,
                           .Endpoint = info->Endpoint,
                           .Transport = info->Transport,
                           .ExpiresAt = info->ExpiresAt},
      std::make_shared<twlink::productCanonicalService>(session), std::move(clock));
  if (auto handed = on_session(application); !handed) {
    (void)session->Close();
    return handed;
  }
  // The owner's completed session end, the caller's context or the end of the session's
  // transport, whichever comes first.
  auto [ended, end] = base::Context::WithCancel(ctx);
  bool transport_ended = false;
  {
    const base::Subscription on_terminal = application->Done().OnDone(end);
    transport_ended = awaitProductTransportEnd(*session, ended);
  }
  end();
  (void)session->Close();
  // A session the owner ended has done with its transport, whatever became of it meanwhile; so
  // has one whose caller ended, which may end the client that runs under its context before it
  // ends the wait.
  if (transport_ended && !application->Done().Done() && !ctx.Done()) {
    return base::Fail(
        base::Wrap(std::string(twlink::kTransportEnded) + ": %w", twlink::ErrTransportClosed));
  }
  return base::Ok();
}

base::Result<std::string> normalizeProductLANAddress(std::string_view text) {
  const std::string_view address = trimmed(text);
  if (address.empty() || address.find("://") != std::string_view::npos ||
      address.find_first_of("/\\@ \t") != std::string_view::npos) {
    return base::Fail(ErrLANAddress);
  }
  std::string_view host = address;
  std::string_view port;
  if (address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos) return base::Fail(ErrLANAddressOrPort);
    host = address.substr(1, close - 1);
    // A bracketed host is only the host part of "[host]:port"; without the port it is no IP
    // address as a whole either.
    const std::string_view rest = address.substr(close + 1);
    if (rest.empty() || rest.front() != ':') return base::Fail(ErrLANAddressOrPort);
    port = rest.substr(1);
    if (port.empty()) return base::Fail(ErrLANPort);
  } else if (const size_t colon = address.find(':'); colon != std::string_view::npos) {
    if (address.find(':', colon + 1) != std::string_view::npos) {
      if (!isIPAddress(address)) return base::Fail(ErrLANAddressOrPort);
    } else {
      host = address.substr(0, colon);
      port = address.substr(colon + 1);
      if (port.empty()) return base::Fail(ErrLANPort);
    }
  }
  uint32_t number = kDefaultLANPort;
  if (!port.empty()) {
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
      return base::Fail(ErrLANPort);
    }
  }
  if (host.empty()) return base::Fail(ErrLANPort);
  const std::string shown =
      host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
  return shown + ":" + std::to_string(number);
}

invitationCheck combinedInvitationCheck(const std::vector<invitationCheck>& checks) {
  if (checks.empty()) return nullptr;
  if (checks.size() == 1) return checks.front();
  return [](continuous::WallTime) { return base::Status(base::Fail(ErrInvitationBinding)); };
}

productRouteSeams defaultProductRouteSeams() {
  return {
      .loadOnline = [](const base::Context& ctx) { return loadOnlinePackagedLink(ctx); },
      .loadAdmission = [](continuous::WallTime at) { return loadPackagedLinkAdmission(at); },
      .loadRelease = [](continuous::WallTime at) { return loadPackagedLinkRelease(at); },
      .lookupInvitationRoute = csplinkruntime::LookupProductInvitationBootstrapRoute,
      .fetch =
          [](const base::Context& ctx, const cspbootstrap::ClientConfig& config, bool public_form) {
            return public_form ? cspbootstrap::FetchPublic(ctx, config)
                               : cspbootstrap::Fetch(ctx, config);
          },
      .connect = csplinkruntime::ConnectProduct,
      .connectLAN = csplinkruntime::ConnectProductLAN,
      .packageRoot = [] { return portableroot::Current().value_or(std::string()); },
      .clock = continuous::SystemClock(),
      .now = [] { return continuous::SystemWallClock().Now(); },
  };
}

base::Status connectProductByAccess(const base::Context& ctx, const productRouteRequest& request) {
  return connectProductByAccessWith(ctx, request, defaultProductRouteSeams());
}

base::Status connectProductByInvitation(const base::Context& ctx,
                                        const productRouteRequest& request) {
  if (request.address.empty()) return base::Fail(ErrInvitationRoute);
  return connectProductByAccess(ctx, request);
}

base::Status connectProductByLAN(const base::Context& ctx, const productRouteRequest& request) {
  return connectProductByLANWith(ctx, request, defaultProductRouteSeams());
}

base::Status connectProductByAccessWith(const base::Context& ctx,
                                        const productRouteRequest& request,
                                        const productRouteSeams& seams) {
  TW_RETURN_IF_ERROR(checkRequest(ctx, request, ErrRelayRouteConfiguration));
  auto loaded = seams.loadOnline(ctx);
  if (!loaded) return base::Fail(prefixed("Companion product admission", loaded.error()));
  const bool public_form = cspwormhole::IsMobileStylePassword(request.accessCode);
  const cspproductadmission::Admission admission = loaded->admission;

  csplinkruntime::ProductConnectConfig config{.Package = packageConfig(request, seams),
                                              .ProductRelease = loaded->release};
  if (!request.address.empty()) {
    auto route = cspcarrier::RunBlocking(
        seams.lookupInvitationRoute(ctx, config.Package, request.address, loaded->release));
    if (!route) return base::Fail(prefixed("Companion invitation bootstrap route", route.error()));
    auto carriers = route->RelayCarriers();
    if (!carriers) return base::Fail(prefixed("Companion invitation bootstrap", carriers.error()));
    cspbootstrap::ClientConfig fetching = fetchConfig(
        *route, std::move(*carriers), request.computerID, request.accessCode, admission);
    auto copy = cspcarrier::RunBlocking(seams.fetch(ctx, fetching, public_form));
    base::Wipe(fetching.Password);
    if (!copy) return base::Fail(prefixed("Companion invitation bootstrap", copy.error()));
    config.ConnectionInfo = std::move(*copy);
  } else {
    auto id = cspidentity::ParsePublicID(request.computerID);
    if (!id) return base::Fail(ErrCompanionPublicID);
    config.IDBootstrap = csplinkruntime::ProductIDBootstrap{
        .PublicID = id->value(),
        .FetchConnectionInfo = [fetch = seams.fetch, computer_id = request.computerID,
                                code = std::make_shared<const base::SecureBytes>(
                                    request.accessCode.begin(), request.accessCode.end()),
                                admission,
                                public_form](const base::Context& fctx,
                                             const csplinkruntime::ProductBootstrapRoute& route) {
          return fetchOnRoute(fetch, fctx, route, computer_id, code, admission, public_form);
        }};
  }
  TW_ASSIGN_OR_RETURN(config.RequestedGrantDigest, requestedGrantDigest());
  config.AgentDisplayName = request.agentDisplayName;
  config.Compare = request.compare;
  config.ResolvePreparedRecovery = request.recovery;
  config.Timeout = kProductRouteBound;
  config.ValidateInvitation = combinedInvitationCheck(request.invitationChecks);
  auto session = seams.connect(ctx, std::move(config));
  if (!session) return base::Fail(prefixed("Companion product connection", session.error()));
  return serveProductSession(ctx, *session, csplinkruntime::kTransportFramedRelay,
                             ErrRelayRouteIdentity, request.onSession, seams.clock);
}

base::Status connectProductByLANWith(const base::Context& ctx, const productRouteRequest& request,
                                     const productRouteSeams& seams) {
  TW_RETURN_IF_ERROR(checkRequest(ctx, request, ErrLANRouteConfiguration));
  TW_ASSIGN_OR_RETURN(std::string address, normalizeProductLANAddress(request.address));
  const continuous::WallTime now = seams.now();
  auto admission = seams.loadAdmission(now);
  if (!admission) return base::Fail(prefixed("Companion product admission", admission.error()));
  TW_ASSIGN_OR_RETURN(cspproductrelease::Verified release, seams.loadRelease(now));
  TW_ASSIGN_OR_RETURN(auto digest, requestedGrantDigest());
  csplinkruntime::ProductLANConnectConfig config{.Package = packageConfig(request, seams),
                                                 .ProductRelease = std::move(release),
                                                 .Admission = std::move(*admission),
                                                 .Address = std::move(address),
                                                 .ComputerID = request.computerID,
                                                 .TemporaryPassword = request.accessCode,
                                                 .AgentDisplayName = request.agentDisplayName,
                                                 .RequestedGrantDigest = digest,
                                                 .Compare = request.compare,
                                                 .Timeout = kProductRouteBound};
  config.ValidateInvitation = combinedInvitationCheck(request.invitationChecks);
  auto session = seams.connectLAN(ctx, std::move(config));
  if (!session) return base::Fail(prefixed("LAN Companion product connection", session.error()));
  return serveProductSession(ctx, *session, csplinkruntime::kTransportDirectLAN,
                             ErrLANRouteIdentity, request.onSession, seams.clock);
}

base::Status connectCompanionByRegistryID(const base::Context& ctx, std::string_view store_root,
                                          std::string_view computer_id,
                                          const base::Bytes& access_code, std::ostream& out,
                                          const productSessionCallback& on_session) {
  return connectCompanionByRegistryIDWith(ctx, store_root, computer_id, access_code, out,
                                          on_session, defaultProductRouteSeams());
}

base::Status connectCompanionByRegistryIDWith(const base::Context& ctx, std::string_view store_root,
                                              std::string_view computer_id,
                                              const base::Bytes& access_code, std::ostream& out,
                                              const productSessionCallback& on_session,
                                              const productRouteSeams& seams) {
  // A fresh package has no private data directory yet; the default store is made below it as
  // the Mobile routes make it.
  TW_RETURN_IF_ERROR(ensureMobileRoutingStore(store_root, seams.packageRoot()));
  TW_ASSIGN_OR_RETURN(std::string path,
                      ensureMobileProductPassphrase(
                          (std::filesystem::path(store_root) / kProductPassphraseFile).string()));
  TW_ASSIGN_OR_RETURN(base::SecureBytes passphrase, loadMobileProductPassphrase(path, false));
  productRouteRequest request{.computerID = std::string(computer_id),
                              .accessCode = access_code,
                              .passphrase = base::Bytes(passphrase.begin(), passphrase.end()),
                              .agentDisplayName = std::string(kRegistryRouteAgentName),
                              .compare = registryIDComparison(out),
                              .onSession = on_session};
  base::Status status = connectProductByAccessWith(ctx, request, seams);
  base::Wipe(request.passphrase);
  base::Wipe(request.accessCode);
  return status;
}

csplinkruntime::ProductComparison registryIDComparison(std::ostream& out) {
  return [&out](const csplinkruntime::ProductComparisonPrompt& prompt)
             -> base::Result<cspjoinruntime::CodeReview> {
    if (prompt.SAS.empty() || !prompt.CompanionPublicID.Validate() ||
        prompt.CompanionDisplayName.empty()) {
      return base::Fail(ErrCompanionCode);
    }
    out << "Authenticated Companion ID: " << prompt.CompanionPublicID.String() << "\n"
        << "Optional security comparison code: " << prompt.SAS << "\n";
    out.flush();
    return cspjoinruntime::CodeReview{
        .Mechanism = std::string(cspjoinruntime::kDisplayedWithoutHumanComparison)};
  };
}

}  // namespace twlinkproducts
