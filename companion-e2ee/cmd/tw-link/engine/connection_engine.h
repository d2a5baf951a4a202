#ifndef COMPANION_E2EE_CMD_TW_LINK_ENGINE_CONNECTION_ENGINE_H_
#define COMPANION_E2EE_CMD_TW_LINK_ENGINE_CONNECTION_ENGINE_H_

// The one routine that turns the options of `connect` and a password into an authenticated Link
// application session: it settles the source, the password and the material, loads the
// program's own admission, reaches the target (a descriptor's relay, the LAN rendezvous, a Mobile
// by ID or invitation, or a Companion by ID handed to the product routes), optionally puts a
// Companion product behind the Mobile session, hands the session to its owner and stays with it
// until it ends. The command line and the desktop window share it; its clean-up closes the
// transport and wipes every secret on every way out.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/context.h"
#include "base/io.h"
#include "base/result.h"
#include "companion-e2ee/cmd/tw-link/files/connection_source.h"
#include "companion-e2ee/cmd/tw-link/files/link_diagnostics.h"
#include "companion-e2ee/cmd/tw-link/gui/gui_launch_failure.h"
#include "companion-e2ee/cmd/tw-link/gui/link_connect_routine.h"
#include "companion-e2ee/cmd/tw-link/products/mobile_product.h"
#include "companion-e2ee/cmd/tw-link/products/packaged_link.h"
#include "companion-e2ee/cmd/tw-link/sessions/application_session.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/mobile_connect.h"
#include "companion-e2ee/cspproductadmission/admission.h"
#include "companion-e2ee/lanlink/descriptor.h"
#include "companion-e2ee/linkruntime/descriptor.h"
#include "companion-e2ee/linkruntime/session.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twlink {

inline const base::Error& ErrPasswordSourcesExclusive =
    base::Sentinel("password-stdin and password-file are mutually exclusive");
inline const base::Error& ErrConnectRules =
    base::Sentinel("invalid connection source, LAN option or diagnostics level");
inline constexpr std::string_view kCreateDiagnosticExport = "create diagnostic export";
inline const base::Error& ErrCompanionIDOwner =
    base::Sentinel("direct Companion ID requires its own application owner, not Mobile forwarding");
inline const base::Error& ErrLANDescriptorMismatch =
    base::Sentinel("authenticated LAN descriptor does not match selected endpoint");
inline const base::Error& ErrMobileProductEndpoint =
    base::Sentinel("Mobile Companion product requires a Mobile endpoint");
inline const base::Error& ErrLazyMobileProductEndpoint =
    base::Sentinel("lazy Mobile Companion product requires a Mobile endpoint");
inline const base::Error& ErrMobileRoutingUnavailable =
    base::Sentinel("Mobile-owned Companion routing unavailable");
inline const base::Error& ErrNativeOwnerRequired =
    base::Sentinel("native Link application owner required");
inline const base::Error& ErrDirectLifetime =
    base::Sentinel("direct Companion lifetime unavailable");
inline const base::Error& ErrDirectEnded = base::Sentinel("direct Companion application ended");

inline constexpr std::string_view kTransportFramedRelay = "opaque_framed_relay";
inline constexpr std::string_view kTransportLANRendezvous = "opaque_lan_rendezvous";
inline constexpr std::string_view kReadyLine =
    "Tarnwick Link connected; private local IPC is ready.";
inline constexpr std::string_view kRoutingPassphraseFile = "registry-routing.passphrase";
inline constexpr size_t kLANKeyBound = 1024;

using linkOwnerCallback =
    std::function<base::Status(const std::shared_ptr<linkApplicationSession>&)>;

// The options of `connect`.
struct connectOptions {
  ConnectionSourceOptions source;
  std::string store;
  std::string invitationRelay;
  std::string lanDiscovery;
  std::string lanAuthFile;
  bool lanFallbackRelay = false;
  int64_t diagnostics = 1;
  std::string diagnosticsExport;
  bool mobileCompanionProduct = false;
  bool mobileCompanionProductLazy = false;
  std::string productPassphraseFile;
  bool generateProductPassphrase = false;
};

// The option set "connect", its messages on `err`; a parse error is returned unchanged.
base::Result<connectOptions> parseConnectOptions(std::span<const std::string> args,
                                                 base::Writer& err);
// The source the options choose, once every rule of their combination holds.
base::Result<std::string_view> checkConnectOptions(const connectOptions& options);

// One link session as a transport produced it.
struct connectedTransport {
  std::unique_ptr<linkruntime::Session> session;
  std::string transport;
  bool fellBack = false;
  linkruntime::Descriptor descriptor;
};
using descriptorConnect = std::function<base::Result<std::unique_ptr<linkruntime::Session>>(
    const base::Context&, const linkruntime::Descriptor&, base::ByteSpan password)>;

// The primary connect with `use`; a LAN rendezvous that did not reach its relay before any
// protocol runs again through `fallback` with `unchanged` when that is allowed.
base::Result<connectedTransport> connectSelectedTransport(
    const base::Context& ctx, base::ByteSpan password, std::string_view transport,
    bool allow_fallback, const descriptorConnect& primary, const descriptorConnect& fallback,
    const linkruntime::Descriptor& use, const linkruntime::Descriptor& unchanged);

// Waits for the end of a session that was handed over to a direct Companion.
base::Status awaitDirectCompanionEnd(const base::Context& ctx, linkApplicationSession& session);

// What the engine reaches beyond its inputs: the program's own steps unless a test replaces them.
struct connectionEngineSeams {
  std::function<base::Result<cspproductadmission::Admission>(continuous::WallTime)> loadAdmission;
  std::function<base::Result<twlinkproducts::onlinePackagedLink>(const base::Context&)> loadOnline;
  // A descriptor link; `present` says whether the relay dial presents the admission.
  std::function<base::Result<std::unique_ptr<linkruntime::Session>>(
      const base::Context&, const linkruntime::Descriptor&, base::ByteSpan password,
      const cspproductadmission::Admission&, bool present)>
      connectDescriptor;
  std::function<base::Result<lanlink::Descriptor>(const base::Context&, std::string_view target,
                                                  base::ByteSpan key)>
      discoverLAN;
  std::function<base::Result<std::unique_ptr<linkruntime::Session>>(
      const base::Context&, const csplinkruntime::LocalPackageConfig&, cspidentity::PublicID,
      base::ByteSpan password, const cspproductadmission::Admission&)>
      connectMobileByID;
  std::function<base::Result<std::unique_ptr<linkruntime::Session>>(
      const base::Context&, const csplinkruntime::LocalPackageConfig&, cspidentity::PublicID,
      std::string_view carrier, const csplinkruntime::mobileInvitationValidator&,
      base::ByteSpan password, const cspproductadmission::Admission&)>
      connectMobileByInvitation;
  std::function<base::Status(const base::Context&, std::string_view store,
                             std::string_view computer_id, const base::Bytes& password,
                             base::Writer& out, const linkOwnerCallback& owner)>
      connectCompanion;
  // The Companion product through the Mobile session (eager mode, and the lazy attach).
  std::function<base::Result<MobileProduct>(const base::Context&, linkruntime::Session*,
                                            base::ByteSpan passphrase, std::string_view attempt,
                                            csplinkruntime::ProductPreparedRecoveryDecision)>
      connectMobileProduct;
  std::function<std::string()> packageRoot;
  // Measures the application session's local call budgets.
  std::shared_ptr<continuous::Clock> clock;
  continuous::WallClock* wall = nullptr;
};
connectionEngineSeams programConnectionEngineSeams();

// Returns only when the session is over or the connection failed. `input` is where a password
// line is read from; `out` takes the lines a person reads; `diagnostics` may be null (the
// engine's own on standard error is used); `checks` are the invitation validity checks.
base::Status connectWithContextManaged(const base::Context& ctx, std::span<const std::string> args,
                                       PasswordInput input, base::Writer& out,
                                       linkDiagnostics* diagnostics, const linkOwnerCallback& owner,
                                       std::span<const InvitationCheck> checks);
base::Status connectWithContextManagedWith(const base::Context& ctx,
                                           std::span<const std::string> args, PasswordInput input,
                                           base::Writer& out, linkDiagnostics* diagnostics,
                                           const linkOwnerCallback& owner,
                                           std::span<const InvitationCheck> checks,
                                           const connectionEngineSeams& seams,
                                           base::Writer* diagnostic_err = nullptr);

// The engine as the owner's launcher runs it in-process for a Mobile start.
std::shared_ptr<linkConnectRoutine> connectionEngineRoutine();

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_ENGINE_CONNECTION_ENGINE_H_
