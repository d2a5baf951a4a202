// The engine's run: the steps from the options to the end of the session, with the clean-up that
// closes and wipes what each step left in its care.

#include <unistd.h>

#include <ostream>
#include <streambuf>
#include <utility>

#include "base/timestamp.h"
#include "companion-e2ee/cmd/tw-link/engine/connection_engine.h"
#include "companion-e2ee/cmd/tw-link/files/private_file.h"
#include "companion-e2ee/cmd/tw-link/products/product_passphrase.h"
#include "companion-e2ee/cmd/tw-link/products/product_routes.h"
#include "companion-e2ee/cmd/tw-link/sessions/hybrid_companion.h"
#include "companion-e2ee/cmd/tw-link/text_trim.h"
#include "companion-e2ee/cspfeature/gate.h"
#include "companion-e2ee/internal/portableroot/portableroot.h"
#include "companion-e2ee/lanlink/discovery.h"

namespace twlink {
namespace {

// Lives at namespace scope because the Mobile route stores its address in a LocalPackageConfig, so
// the gate has to outlast each connect that uses it.
const cspfeature::Gate kRoutingGate{.mode = cspfeature::kLocalPackageMutations};

// The product routes write their progress lines to a stream.
class writerBuffer final : public std::streambuf {
 public:
  explicit writerBuffer(base::Writer& out) : out_(out) {}

 protected:
  // No put area is ever set, so a single character put on the stream arrives here and is forwarded
  // as a one-byte write. An eof argument carries no character; not_eof turns it into a success
  // value so the stream isn't marked as failed.
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  // All or nothing: a failed Write reports 0 characters even if part of the text went out, which
  // makes the stream treat the whole write as failed. Otherwise the full n is reported.
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    base::IoResult written = out_.Write(base::AsBytes(std::string_view(s, n)));
    return written.err ? 0 : n;
  }

 private:
  // Borrowed; the writer must outlive the buffer, which holds here because the buffer lives only
  // for one connectCompanion call.
  base::Writer& out_;
};

// The Mobile link as the Mobile-mediated service retires it.
class linkSessionMobile final : public mobileLink {
 public:
  explicit linkSessionMobile(linkruntime::Session* session) : session_(session) {}
  void Close() override { session_->Close(); }

 private:
  // Not owned. engineState::link holds the session, and the clean-up closes the lazy service,
  // which uses this pointer, before it closes the link.
  linkruntime::Session* const session_;
};

// What the engine owns for its run; the destructor is its clean-up, in this order.
struct engineState {
  // Null until the lazy product mode builds it; like the other pointers here it stays null when
  // the run ends before that step, so the clean-up tests each one.
  std::shared_ptr<hybridCompanionService> lazy;
  base::SecureBytes lazyPassphrase;
  std::shared_ptr<csplinkruntime::ProductSession> product;
  base::SecureBytes eagerPassphrase;
  std::shared_ptr<linkruntime::Session> link;
  base::SecureBytes password;
  std::unique_ptr<boundedLinkDiagnosticExport> exportFile;

  // The order follows dependence: the lazy service and the eager product both run over the Mobile
  // link, so they close while it is still there, and the export file closes last. Close results
  // are dropped because the run's own result is already settled by then. Since this is a
  // destructor, an early return through the macros gets the same treatment as a normal end.
  ~engineState() {
    if (lazy) (void)lazy->Close();
    base::Wipe(lazyPassphrase);
    if (product) (void)product->Close();
    base::Wipe(eagerPassphrase);
    if (link) link->Close();
    base::Wipe(password);
    if (exportFile) (void)exportFile->Close();
  }
};

// Casts to nanoseconds first, the resolution that Timestamp::Of is given here, whatever the tick
// of WallTime is.
std::string expiresText(continuous::WallTime at) {
  return base::FormatTimestamp(
      base::Timestamp::Of(std::chrono::time_point_cast<std::chrono::nanoseconds>(at)));
}

// Compares endpoint type, endpoint ID, session ID and route handle. The relay address is left out
// on purpose: it is the one value discovery is meant to change, and the caller takes it over only
// after this match.
bool sameLANDescriptor(const lanlink::Descriptor& found, const linkruntime::Descriptor& want) {
  return found.endpoint_type == want.endpoint_type && found.endpoint_id == want.endpoint_id &&
         found.session_id == want.session_id && found.route_handle == want.route_handle;
}

// Keeps two descriptors apart: `use` may get the discovered LAN address, while `descriptor` stays
// as loaded and is what a fallback dials. Without a discovery target both are equal and the
// transport is the framed relay.
base::Result<connectedTransport> reachDescriptorTarget(
    const base::Context& ctx, const connectOptions& o, const linkruntime::Descriptor& descriptor,
    base::ByteSpan password, const cspproductadmission::Admission& admission,
    const connectionEngineSeams& seams) {
  std::string transport(kTransportFramedRelay);
  linkruntime::Descriptor use = descriptor;
  bool discovery_fell_back = false;
  if (!o.lanDiscovery.empty()) {
    // The key is read only when discovery was asked for and is wiped right after the one call that
    // needs it, before the outcome is looked at, so no return below can skip the wipe.
    TW_ASSIGN_OR_RETURN(base::SecureBytes key, readPrivate(o.lanAuthFile, kLANKeyBound));
    base::Result<lanlink::Descriptor> found = seams.discoverLAN(ctx, o.lanDiscovery, key);
    base::Wipe(key);
    // Three outcomes: a match switches to the LAN rendezvous; a descriptor for another endpoint or
    // session fails even if fallback is allowed; and an error ends the run unless it is
    // ErrNotFound and fallback is on. In that last case the relay descriptor is used unchanged.
    if (found) {
      if (!sameLANDescriptor(*found, descriptor)) return base::Fail(ErrLANDescriptorMismatch);
      use.relay_address = found->relay_address;
      transport = std::string(kTransportLANRendezvous);
    } else if (!o.lanFallbackRelay || !base::Is(found.error(), lanlink::ErrNotFound)) {
      return base::Fail(found.error());
    } else {
      discovery_fell_back = true;
    }
  }
  // `present` is captured by value because it is a parameter of the outer lambda and is gone once
  // the callable is returned. The rest is captured by reference and outlives both connects, which
  // finish before this function returns.
  auto connect_presenting = [&](bool present) -> descriptorConnect {
    return
        [&, present](const base::Context& c, const linkruntime::Descriptor& d, base::ByteSpan p) {
          return seams.connectDescriptor(c, d, p, admission, present);
        };
  };
  const bool lan = transport == kTransportLANRendezvous;
  // A LAN rendezvous dial does not present the admission, a relay dial does. So with LAN chosen
  // the primary runs with present = false and the fallback with true; without LAN the primary
  // already runs with true.
  TW_ASSIGN_OR_RETURN(connectedTransport connected,
                      connectSelectedTransport(ctx, password, transport, o.lanFallbackRelay,
                                               connect_presenting(!lan), connect_presenting(true),
                                               use, descriptor));
  // A fallback can happen in two places, at discovery or at the connect; either one must lead to
  // the transport.fallback event later.
  connected.fellBack = connected.fellBack || discovery_fell_back;
  return connected;
}

base::Result<std::unique_ptr<linkruntime::Session>> reachMobileTarget(
    const base::Context& ctx, const connectOptions& o, base::ByteSpan password,
    const cspproductadmission::Admission& admission, const InvitationCheck& validator,
    const connectionEngineSeams& seams) {
  // The ID is parsed before the store is touched, so a malformed one fails without creating any
  // files.
  TW_ASSIGN_OR_RETURN(cspidentity::PublicID id, cspidentity::ParsePublicID(o.source.computer_id));
  const std::string root = seams.packageRoot();
  // The store has to exist before the next step, which keeps the passphrase file inside it.
  TW_RETURN_IF_ERROR(twlinkproducts::ensureMobileRoutingStore(o.store, root));
  const std::string passphrase_file = o.store + "/" + std::string(kRoutingPassphraseFile);
  TW_ASSIGN_OR_RETURN(std::string path,
                      twlinkproducts::ensureMobileProductPassphrase(passphrase_file));
  // The false says not to generate a passphrase: the step above has just ensured the file, so this
  // only loads it.
  TW_ASSIGN_OR_RETURN(base::SecureBytes passphrase,
                      twlinkproducts::loadMobileProductPassphrase(path, false));
  // Checked by hand instead of with the macro, because the passphrase must be wiped before a
  // failure is returned.
  base::Result<std::string> routing = prepareMobileRegistryRoutingRoot(o.store);
  if (!routing) {
    base::Wipe(passphrase);
    return base::Fail(routing.error());
  }
  // The passphrase is trimmed, so a file holding "abcd" and a newline yields "abcd". This makes a
  // second copy of the secret: the loaded one is wiped directly below, the one in config only
  // after the connect has used it.
  csplinkruntime::LocalPackageConfig config{
      .Gate = &kRoutingGate,
      .Root = *routing,
      .Passphrase = std::string(TrimSpace(base::AsText(passphrase))),
      .CreateVault = true};
  base::Wipe(passphrase);
  // An empty invitationRelay selects the connect by ID; otherwise the invitation route runs and is
  // the only one to get the validator. The result is kept rather than unwrapped here, so the wipe
  // of config.Passphrase happens on success and failure alike.
  base::Result<std::unique_ptr<linkruntime::Session>> session =
      o.invitationRelay.empty()
          ? seams.connectMobileByID(ctx, config, id, password, admission)
          : seams.connectMobileByInvitation(ctx, config, id, o.invitationRelay, validator, password,
                                            admission);
  base::Wipe(config.Passphrase);
  return session;
}

base::Result<base::SecureBytes> productPassphrase(const connectOptions& o) {
  return twlinkproducts::loadMobileProductPassphrase(o.productPassphraseFile,
                                                     o.generateProductPassphrase);
}

// Waits for the first of the four ends and says what the session's end means.
base::Status awaitSessionEnd(const base::Context& ctx, linkApplicationSession& session,
                             linkruntime::Session& link, linkDiagnostics* diagnostics) {
  // The four ends are the caller's context, the link, a direct handover and the application
  // session's own end. `first` is derived from ctx, so ctx ending wakes it too, and each
  // subscription calls `done` to do the same. Several may have ended by the time the wait returns,
  // so the checks below set the precedence.
  const base::Context relay = link.Done();
  auto [first, done] = base::Context::WithCancel(ctx);
  base::Subscription on_relay = relay.OnDone(done);
  base::Subscription on_direct = session.DirectHandover().OnDone(done);
  base::Subscription on_terminal = session.Done().OnDone(done);
  first.Wait();
  done();
  // Comes first so that a cancelled context or a finished application session counts as a normal
  // end, even if the link went down at the same moment.
  if (session.Done().Done() || ctx.Done()) return base::Ok();
  if (session.DirectHandover().Done()) return awaitDirectCompanionEnd(ctx, session);
  // The relay connection ended.
  if (session.directHandoverState().first) return awaitDirectCompanionEnd(ctx, session);
  // Asked again because the session may have ended since the first look; a link that closes as a
  // result of that is not a failure.
  if (session.Done().Done()) return base::Ok();
  base::Status cause = link.Err();
  // Link.Err() may hold no error although the link is over. ErrTransportClosed then stands in, so
  // the event and the returned status carry an error in either case.
  const base::Error err = cause ? ErrTransportClosed : cause.error();
  Event(diagnostics, "session.transport_ended",
        {{"state", "failed"},
         {"operation", "transport"},
         {"error_code", linkConnectionFailureCode(err)}});
  return base::Fail(base::Wrap(std::string(kTransportEnded) + ": %w", err));
}

class engineRoutine final : public linkConnectRoutine {
 public:
  base::Status connectWithContextManaged(const base::Context& ctx,
                                         const std::vector<std::string>& args, base::Reader& in,
                                         base::Writer& out, linkDiagnostics* diagnostics,
                                         const linkSessionCallback& on_session,
                                         const std::vector<linkInvitationCheck>& checks) override {
    // The twlink:: qualifier is needed: the member has the same name and would hide the free
    // function. The reader is borrowed as the password stream for the length of the call.
    return twlink::connectWithContextManaged(ctx, args, PasswordInput{.stream = &in}, out,
                                             diagnostics, on_session, checks);
  }
};

}  // namespace

std::shared_ptr<linkConnectRoutine> connectionEngineRoutine() {
  return std::make_shared<engineRoutine>();
}

connectionEngineSeams programConnectionEngineSeams() {
  connectionEngineSeams seams;
  seams.loadAdmission = [](continuous::WallTime at) {
    return twlinkproducts::loadPackagedLinkAdmission(at);
  };
  seams.loadOnline = [](const base::Context& ctx) {
    return twlinkproducts::loadOnlinePackagedLink(ctx);
  };
  // `present` picks the entry point: true for the relay connect, false for the LAN connect. Both
  // receive the admission.
  seams.connectDescriptor = [](const base::Context& ctx, const linkruntime::Descriptor& d,
                               base::ByteSpan password,
                               const cspproductadmission::Admission& admission, bool present) {
    return present ? linkruntime::ConnectWithProductAdmission(ctx, d, password, admission)
                   : linkruntime::ConnectLANWithProductAdmission(ctx, d, password, admission);
  };
  seams.discoverLAN = [](const base::Context& ctx, std::string_view target, base::ByteSpan key) {
    return lanlink::Discover(ctx, target, key, 0, std::chrono::nanoseconds::zero(), nullptr);
  };
  seams.connectMobileByID = csplinkruntime::ConnectMobileByID;
  seams.connectMobileByInvitation = csplinkruntime::ConnectMobileByInvitation;
  seams.connectCompanion = [](const base::Context& ctx, std::string_view store,
                              std::string_view computer_id, const base::Bytes& password,
                              base::Writer& out, const linkOwnerCallback& owner) {
    // The stream writes through the buffer, so the buffer is declared first and destroyed last.
    // Both end with this call.
    writerBuffer buffer(out);
    std::ostream stream(&buffer);
    return twlinkproducts::connectCompanionByRegistryID(ctx, store, computer_id, password, stream,
                                                        owner);
  };
  seams.connectMobileProduct = [](const base::Context& ctx, linkruntime::Session* mobile,
                                  base::ByteSpan passphrase, std::string_view attempt,
                                  csplinkruntime::ProductPreparedRecoveryDecision recovery) {
    return connectMobileCompanionProductWithRecovery(ctx, mobile, passphrase, attempt,
                                                     std::move(recovery));
  };
  // Yields an empty string when no portable root is found; the Mobile route passes that on to
  // ensureMobileRoutingStore as it is.
  seams.packageRoot = [] { return portableroot::Current().value_or(std::string()); };
  seams.clock = continuous::SystemClock();
  seams.wall = &continuous::SystemWallClock();
  return seams;
}

base::Status connectWithContextManaged(const base::Context& ctx, std::span<const std::string> args,
                                       PasswordInput input, base::Writer& out,
                                       linkDiagnostics* diagnostics, const linkOwnerCallback& owner,
                                       std::span<const InvitationCheck> checks) {
  // The temporary seams live until this full expression ends, which covers the whole run. That
  // matters because the lazy attach keeps a reference to them.
  return connectWithContextManagedWith(ctx, args, input, out, diagnostics, owner, checks,
                                       programConnectionEngineSeams());
}

base::Status connectWithContextManagedWith(const base::Context& ctx,
                                           std::span<const std::string> args, PasswordInput input,
                                           base::Writer& out, linkDiagnostics* diagnostics,
                                           const linkOwnerCallback& owner,
                                           std::span<const InvitationCheck> checks,
                                           const connectionEngineSeams& seams,
                                           base::Writer* diagnostic_err) {
  base::FdWriter standard_error(STDERR_FILENO);
  base::Writer& err = diagnostic_err != nullptr ? *diagnostic_err : standard_error;
  // Option errors return before any diagnostics object exists, so they produce no event, only the
  // returned error and what the parser wrote to `err`.
  TW_ASSIGN_OR_RETURN(connectOptions o, parseConnectOptions(args, err));
  TW_ASSIGN_OR_RETURN(std::string_view source, checkConnectOptions(o));
  const bool id = source == kSourceID;

  engineState state;
  // Declared after `state` and before `own`, so destruction runs backwards: the diagnostics go
  // first, then the tee they write to, then the state with the export file behind the tee.
  std::unique_ptr<linkDiagnosticTee> tee;
  if (!o.diagnosticsExport.empty()) {
    auto created = newLinkDiagnosticExport(o.diagnosticsExport, kLinkDiagnosticExportLimit);
    if (!created) {
      return base::Fail(base::Wrap(std::string(kCreateDiagnosticExport) + ": %w", created.error()));
    }
    state.exportFile = std::move(*created);
    tee = std::make_unique<linkDiagnosticTee>(err, *state.exportFile);
  }
  continuous::WallClock& wall = seams.wall != nullptr ? *seams.wall : continuous::SystemWallClock();
  linkDiagnostics own(static_cast<int>(o.diagnostics),
                      tee ? static_cast<base::Writer*>(tee.get()) : &err, wall);
  // A caller's diagnostics take precedence; `own` is built either way but gets events only when
  // none was passed.
  linkDiagnostics* events = diagnostics != nullptr ? diagnostics : &own;

  // The password, and for a descriptor or saved session its material.
  linkruntime::Descriptor descriptor;
  // Wrapped in a lambda so that the macros' early returns land in `loaded`. Each failure to get
  // the password or material then passes through the one session.connection_failed event below
  // instead of leaving the engine directly.
  base::Status loaded = [&]() -> base::Status {
    if (id) {
      TW_ASSIGN_OR_RETURN(state.password,
                          loadIDPassword(o.source.password_file, o.source.password_stdin, input));
      return base::Ok();
    }
    // With the password coming from the input, the descriptor is read on its own;
    // loadConnectionMaterial takes its password from files or a saved session. The descriptor is
    // checked first, so a bad one fails before the password line is consumed.
    if (source == kSourceDescriptor && o.source.password_stdin) {
      linkruntime::ParsedDescriptor parsed =
          linkruntime::ReadDescriptor(o.source.descriptor_file, wall.Now());
      TW_RETURN_IF_ERROR(parsed.status);
      descriptor = std::move(parsed.descriptor);
      TW_ASSIGN_OR_RETURN(state.password, loadIDPassword("", true, input));
      return base::Ok();
    }
    TW_ASSIGN_OR_RETURN(ConnectionMaterial material,
                        loadConnectionMaterial(o.source.descriptor_file, o.source.password_file,
                                               o.source.saved_session, o.store,
                                               o.source.passphrase_file, wall.Now()));
    state.password = std::move(material.password);
    descriptor = std::move(material.descriptor);
    return base::Ok();
  }();
  if (!loaded) {
    Event(events, "session.connection_failed",
          {{"state", "failed"},
           {"operation", "connect"},
           {"error_code", linkConnectionFailureCode(loaded.error())}});
    return loaded;
  }

  // The Companion route leaves here, before any admission is loaded or link made, and
  // connectCompanion runs the session itself. It needs an owner and cannot be combined with the
  // Mobile product modes.
  if (id && o.source.endpoint_type == "companion") {
    if (o.mobileCompanionProduct || o.mobileCompanionProductLazy || !owner) {
      return base::Fail(ErrCompanionIDOwner);
    }
    // The seam takes base::Bytes, so a second copy of the password is made and wiped as soon as
    // the call returns; the engine's own copy is left to the clean-up.
    base::Bytes password(state.password.begin(), state.password.end());
    base::Status connected =
        seams.connectCompanion(ctx, o.store, o.source.computer_id, password, out, owner);
    base::Wipe(password);
    return connected;
  }

  cspproductadmission::Admission admission;
  // An ID connect takes its admission from the online loader; a descriptor or saved session uses
  // the packaged admission, judged at the current wall time.
  if (id) {
    TW_ASSIGN_OR_RETURN(twlinkproducts::onlinePackagedLink online, seams.loadOnline(ctx));
    admission = std::move(online.admission);
  } else {
    TW_ASSIGN_OR_RETURN(admission, seams.loadAdmission(wall.Now()));
  }
  const std::shared_ptr<continuous::Clock> clock =
      seams.clock ? seams.clock : continuous::SystemClock();
  const int64_t started = clock->Now().value_or(0);

  connectedTransport reachedTarget;
  if (id) {
    TW_ASSIGN_OR_RETURN(
        std::unique_ptr<linkruntime::Session> session,
        reachMobileTarget(ctx, o, state.password, admission, invitationValidator(checks), seams));
    // Read before the session is moved away on the lines below.
    reachedTarget.descriptor = session->Descriptor();
    reachedTarget.transport = std::string(kTransportFramedRelay);
    reachedTarget.session = std::move(session);
  } else {
    TW_ASSIGN_OR_RETURN(
        reachedTarget, reachDescriptorTarget(ctx, o, descriptor, state.password, admission, seams));
  }
  // From here the clean-up closes the link on every return. Shared ownership lets the canonical
  // service keep the object alive past the engine.
  state.link = std::move(reachedTarget.session);
  linkruntime::Session& link = *state.link;
  const linkruntime::Descriptor& used = reachedTarget.descriptor;

  // Endpoint joins type and ID with a colon, so type "mobile" and ID "X" give "mobile:X". The
  // descriptor is the one the connect reported, not necessarily the one that was loaded.
  linkIdentity identity{.SessionID = used.session_id,
                        .Endpoint = used.endpoint_type + ":" + used.endpoint_id,
                        .Transport = reachedTarget.transport,
                        .ExpiresAt = expiresText(link.ExpiresAt())};
  if (used.endpoint_type == "mobile") identity.ComparisonCode = link.ComparisonCode();
  // The service shares the link, so that an owner that still holds the session after the engine
  // closed it reaches a closed link rather than a gone one.
  std::shared_ptr<canonicalService> service = std::make_shared<linkCanonicalService>(
      std::shared_ptr<linkapi::Service>(state.link, &link.Service()));

  if (o.mobileCompanionProduct) {
    // Can be checked only now, since it is the reached descriptor that tells the endpoint type.
    if (used.endpoint_type != "mobile") return base::Fail(ErrMobileProductEndpoint);
    TW_ASSIGN_OR_RETURN(state.eagerPassphrase, productPassphrase(o));
    TW_ASSIGN_OR_RETURN(MobileProduct product,
                        seams.connectMobileProduct(ctx, &link, state.eagerPassphrase, "", {}));
    // Stored before anything else can fail, so the clean-up closes the product ahead of the link.
    // The identity then takes the product's session, endpoint, transport and expiry, while
    // ComparisonCode stays that of the Mobile link.
    state.product = product.session;
    identity.SessionID = product.sessionID;
    identity.Endpoint = product.endpoint;
    identity.Transport = product.transport;
    identity.ExpiresAt = product.expiresAt;
    service = std::make_shared<productCanonicalService>(product.session);
  } else if (o.mobileCompanionProductLazy) {
    if (used.endpoint_type != "mobile") return base::Fail(ErrLazyMobileProductEndpoint);
    TW_ASSIGN_OR_RETURN(state.lazyPassphrase, productPassphrase(o));
    // Checked up front because the attach runs later, when a passphrase that is too short could no
    // longer stop the start.
    if (state.lazyPassphrase.size() < twlinkproducts::kMinPassphrase) {
      return base::Fail(ErrMobileRoutingUnavailable);
    }
    // The attach asks the service for the person's decision on prepared recoveries, and the
    // service exists only once the attach is built.
    auto recovery = std::make_shared<std::weak_ptr<hybridCompanionService>>();
    // Runs when the service asks for the Companion, not here. It refers to the link without owning
    // it, which is why the clean-up closes the service before the link.
    companionAttach attach = [&link, &seams, recovery](const base::Context& attach_ctx,
                                                       const std::shared_ptr<mobileLink>&,
                                                       base::ByteSpan passphrase) {
      return connectOwnedCompanionProduct(
          attach_ctx, [&](const base::Context& running) -> base::Result<attachedCompanion> {
            // Stays empty when the running context carries no handover attempt; likewise `decide`
            // stays empty if the service is already gone.
            std::string attempt;
            if (auto token = running.Value(handoverAttemptContextKey)) attempt = *token;
            csplinkruntime::ProductPreparedRecoveryDecision decide;
            if (auto owner_service = recovery->lock())
              decide = owner_service->preparedRecoveryDecision();
            TW_ASSIGN_OR_RETURN(
                MobileProduct product,
                seams.connectMobileProduct(running, &link, passphrase, attempt, std::move(decide)));
            std::shared_ptr<csplinkruntime::ProductSession> session = product.session;
            // The service and the close callback share the product session, so it lives as long as
            // either is held.
            return attachedCompanion{.service = std::make_shared<productCanonicalService>(session),
                                     .close = [session] { return session->Close(); }};
          });
    };
    state.lazy = std::make_shared<hybridCompanionService>(hybridCompanionService::Setup{
        .base = service,
        .mobile = std::make_shared<linkSessionMobile>(&link),
        .passphrase = base::Bytes(state.lazyPassphrase.begin(), state.lazyPassphrase.end()),
        .connect = std::move(attach),
        .clock = clock});
    *recovery = state.lazy;
    service = state.lazy;
  }

  if (!owner) return base::Fail(ErrNativeOwnerRequired);
  // An owner is never given a session without a service, a session ID or an endpoint. The product
  // mode may have replaced all three, so the check comes after it.
  if (!service || identity.SessionID.empty() || identity.Endpoint.empty()) {
    return base::Fail(twlinkproducts::ErrApplicationSession);
  }
  auto session = std::make_shared<linkApplicationSession>(identity, service, clock);
  // Reported before the owner runs, so the event is recorded even if the owner then refuses the
  // session.
  if (reachedTarget.fellBack) {
    Event(events, "transport.fallback",
          {{"state", "completed"},
           {"from", std::string(kTransportLANRendezvous)},
           {"to", std::string(kTransportFramedRelay)},
           {"operations_sent", 0}});
  }
  // Runs on this thread; a failure returns at once, the clean-up closes the link, and
  // session.connected is not reported.
  TW_RETURN_IF_ERROR(owner(session));
  // The clock difference is divided down with integer division: 1,999,999 becomes 1 ms. If this
  // second reading fails, value_or(started) makes the duration 0.
  Event(events, "session.connected",
        {{"state", "connected"},
         {"duration_ms", (clock->Now().value_or(started) - started) / 1000000}});
  // Blocks until the session is over; returning earlier would run the clean-up and close the link
  // under the owner.
  return awaitSessionEnd(ctx, *session, link, events);
}

}  // namespace twlink
