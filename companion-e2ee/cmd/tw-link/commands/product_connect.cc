/*
 * Connects to a Companion from the terminal and serves the one resulting session until it ends or
 * a signal stops it. productConnectWith checks the options, reads the vault passphrase, takes over
 * the stop signals and then follows one of two routes: a ConnectionInfo text, or access by ID and
 * password, which come from the options or a Wormhole invitation. Both routes pass on the callback
 * made by startOwner, which places the session with a window-less owner and cancels the route's
 * context when that session terminates. The steps of a run share routeInputs, whose references
 * point into productConnectWith and must not outlive it.
 */
#include "companion-e2ee/cmd/tw-link/commands/product_connect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "base/option_set.h"
#include "companion-e2ee/cmd/tw-link/engine/headless_owner.h"
#include "companion-e2ee/cmd/tw-link/files/hidden_prompt.h"
#include "companion-e2ee/cmd/tw-link/files/link_diagnostics.h"
#include "companion-e2ee/cmd/tw-link/files/link_settings.h"
#include "companion-e2ee/cmd/tw-link/files/private_file.h"
#include "companion-e2ee/cmd/tw-link/products/product_passphrase.h"
#include "companion-e2ee/cmd/tw-link/products/product_routes.h"
#include "companion-e2ee/cmd/tw-link/text_trim.h"
#include "companion-e2ee/cspfeature/gate.h"
#include "companion-e2ee/cspwormhole/invitation.h"
#include "companion-e2ee/internal/ownerfile/ownerfile.h"
#include "companion-e2ee/internal/portableroot/portableroot.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace twlink {
namespace {

using csplinkruntime::ProductComparisonPrompt;
using csplinkruntime::ProductPreparedRecoveryPrompt;

// At namespace scope because the connection settings carry its address.
const cspfeature::Gate kMutationGate{cspfeature::kLocalPackageMutations};

// Limits the wait for the invitation alone; the connection that follows has its own bound.
constexpr std::chrono::seconds kWormholeReceiptBound{90};
// The Search value with which an invitation marks its address as a LAN address.
constexpr std::string_view kDirectLANSearch = "direct_lan_identity";
constexpr size_t kEnrollmentIDLength = 64;

// A failed write is dropped on purpose: a lost status line does not end a connection.
void say(base::Writer& out, std::string_view text) { (void)out.Write(base::AsBytes(text)); }

// Only a view: the bytes must stay alive and unchanged for as long as it is used.
std::string_view textOf(const base::SecureBytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// One answer line from the terminal with the white space around it removed; a line longer than
// the buffer is no answer the questions accept, and is read no further.
base::Result<std::string> readAnswer(BufferedLineReader& answers) {
  std::string line;
  TW_ASSIGN_OR_RETURN(bool complete, answers.ReadLine(line, kTerminalBuffer));
  // An incomplete line becomes an empty answer, which matches neither CONTINUE nor the RECONCILE
  // phrase and so counts as a no.
  if (!complete) return std::string();
  return std::string(TrimSpace(line));
}

// Exactly one of three ways must be chosen: a ConnectionInfo file, a Wormhole code file, or an ID
// with its password file. --lan belongs to the last alone, so --lan beside a code file is refused,
// and so is an ID without a password file.
bool validCombination(const productConnectOptions& o) {
  const bool info = !o.connectionInfoFile.empty();
  const bool code = !o.wormholeCodeFile.empty();
  // Either half marks this way as chosen, so a stray --computer-id also clashes with the other
  // two. The last line then demands both halves and turns down a call with no option at all.
  const bool id = !o.computerID.empty() || !o.passwordFile.empty();
  if (info) return !code && !id && o.lan.empty();
  if (code) return !id && o.lan.empty();
  return !o.computerID.empty() && !o.passwordFile.empty();
}

// The passphrase of the package's one vault: the store's passphrase file when there is one, so
// that a vault the window made opens here too, else typed at the terminal exactly as the person
// typed it.
base::Result<base::SecureBytes> vaultPassphrase(int terminal, std::string_view store) {
  const std::string path =
      (std::filesystem::path(store) / twlinkproducts::kProductPassphraseFile).string();
  struct stat st {};
  // Only a file that surely does not exist leads to the prompt. Any other lstat error, such as a
  // denied directory, goes on to the loader, so that the trouble is reported there and not hidden
  // behind a question. A symbolic link counts as present.
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) {
    TW_ASSIGN_OR_RETURN(base::SecureBytes held,
                        twlinkproducts::loadMobileProductPassphrase(path, false));
    // White space around the stored passphrase is removed. The view points into `held`, so the
    // copy has to be made before this block ends.
    const std::string_view trimmed = TrimSpace(textOf(held));
    return base::SecureBytes(trimmed.begin(), trimmed.end());
  }
  return readHiddenLine(terminal, STDOUT_FILENO, kPassphrasePrompt);
}

// The session events of the owner for the one session the command serves, which the window-less
// owner itself does not write: its end, or the failure of the connection that was to bring it.
class sessionEvents {
 public:
  sessionEvents(std::shared_ptr<linkDiagnostics> diagnostics,
                std::shared_ptr<continuous::Clock> clock)
      : diagnostics_(std::move(diagnostics)),
        clock_(std::move(clock)),
        started_(clock_->Now().value_or(0)) {}

  const std::shared_ptr<linkDiagnostics>& diagnostics() const { return diagnostics_; }

  // Called once the owner has the session; from then on finished() reports an end and no longer a
  // failed connection. The difference of two clock readings is divided by 1000000, so 2500000000
  // gives 2500 ms, and an unreadable clock gives 0.
  void connected() {
    served_.store(true);
    Event(diagnostics_.get(), "session.connected",
          {{"state", "connected"},
           {"operation", "connect"},
           {"duration_ms", (clock_->Now().value_or(started_) - started_) / 1000000}});
  }

  // What the route returned; `stopped` tells that a signal ended it.
  void finished(const base::Status& result, bool stopped) {
    // An error from the route takes precedence. A stop that left no error is recorded as canceled,
    // so that it is not mistaken for an ordinary end.
    std::optional<base::Error> cause;
    if (!result) cause = result.error();
    if (!cause && stopped) cause = base::ErrCanceled;
    // Without a served session and without a cause nothing is written, as when a run only
    // reconciled interrupted enrollments.
    if (served_.load()) {
      Event(diagnostics_.get(), "session.ended",
            {{"state", "ended"},
             {"operation", "session"},
             {"error_code", linkConnectionFailureCode(cause)}});
    } else if (cause) {
      Event(diagnostics_.get(), "session.connection_failed",
            {{"state", "failed"},
             {"operation", "connect"},
             {"error_code", linkConnectionFailureCode(cause)}});
    }
  }

 private:
  const std::shared_ptr<linkDiagnostics> diagnostics_;
  const std::shared_ptr<continuous::Clock> clock_;
  // Declared after clock_ because its initializer reads that member, and members are initialized
  // in the order of their declaration.
  const int64_t started_;
  // Goes from false to true once and never back.
  std::atomic<bool> served_{false};
};

// What the session callback leaves behind: the owner, and the watch that ends the connection
// once the owner's session has terminated.
struct ownerHold {
  std::unique_ptr<ownedApplicationServer> owner;
  base::Subscription onTerminated;

  // Covers the ways out that skip the explicit call. After a normal run close() runs a second time
  // here.
  ~ownerHold() { close(); }
  void close() {
    // The watch goes first, so that closing the owner does not set off the cancellation meant for
    // a session that ended by itself.
    onTerminated.Reset();
    if (owner) owner->Close();
  }
};

// References only, apart from nothing owned here: everything named must live until the route has
// returned.
struct routeInputs {
  const productConnectOptions& options;
  const base::SecureBytes& passphrase;
  BufferedLineReader& answers;
  const csplinkruntime::ProductComparison& compare;
  base::Writer& out;
  const productConnectCommandSeams& seams;
  sessionEvents& events;
};

// The session in the care of a window-less owner, holding the command's diagnostics writer.
twlinkproducts::productSessionCallback startOwner(ownerHold& hold, base::CancelFunc end,
                                                  const routeInputs& in) {
  // The callback keeps references to `hold` and `in`, so both must outlive every call of it. The
  // routes ensure this by keeping `hold` on their own stack around the connecting call.
  return [&hold, end = std::move(end),
          &in](const std::shared_ptr<linkApplicationSession>& session) -> base::Status {
    // Set before the owner starts, so that the owner's work on the session already has the writer.
    session->setDiagnostics(in.events.diagnostics());
    // A failure here returns before connected() is called, so the run is reported as a failed
    // connection and the ready line is not printed.
    TW_ASSIGN_OR_RETURN(hold.owner, startOwnedApplication(session, in.seams.storeRoot));
    // From here the end of the session cancels the route's context, which lets the connecting call
    // return.
    hold.onTerminated = hold.owner->session()->Terminated().OnDone(end);
    in.events.connected();
    say(in.out, std::string(kProductReadyLine) + "\n");
    return base::Ok();
  };
}

base::Status connectByConnectionInfo(const base::Context& ctx, const routeInputs& in,
                                     const base::SecureBytes& copy_text) {
  // Fetched before the secrets are copied into the settings, so that a failure leaves no copies to
  // wipe.
  TW_ASSIGN_OR_RETURN(auto digest, twlinkproducts::requestedGrantDigest());
  csplinkruntime::ProductConnectConfig config{
      .Package = {.Gate = &kMutationGate,
                  .Root = portableroot::Current().value_or(std::string()),
                  .Passphrase = std::string(textOf(in.passphrase)),
                  .CreateVault = true},
      .ConnectionInfo = std::string(textOf(copy_text)),
      .AgentDisplayName = in.options.agentName,
      .RequestedGrantDigest = digest,
      .Compare = in.compare,
      .ResolvePreparedRecovery = chooseProductPreparedRecovery(&in.answers, &in.out),
      .Timeout = twlinkproducts::kProductRouteBound};
  // A child context, so that the session's own end cancels only the route. The signals' context
  // stays untouched, and productConnectWith can later tell a stop from an ordinary end.
  auto [connected, end] = base::Context::WithCancel(ctx);
  ownerHold hold;
  // Returns only when the connection is over; the owner lives in `hold` during that time.
  base::Status served =
      in.seams.connectByConnectionInfo(connected, config, startOwner(hold, end, in));
  // These are plain strings, which do not clear their memory when they are destroyed, unlike the
  // SecureBytes they were copied from.
  base::Wipe(config.Package.Passphrase);
  base::Wipe(config.ConnectionInfo);
  hold.close();
  end();
  // Finishing interrupted enrollments comes back as an error although the work succeeded. It is
  // turned into success with a line of its own, and no session was served in that run.
  if (!served && base::Is(served.error(), csplinkruntime::ErrPreparedReconciliationCompleted)) {
    say(in.out, std::string(kReconciledLine) + "\n");
    return base::Ok();
  }
  return served;
}

// The real implementation behind the seam: load the packaged release, connect with it, then serve
// the session through the callback. Each step needs the result of the one before, and the first
// failure ends the run.
base::Status connectAndServeByConnectionInfo(
    const base::Context& ctx, csplinkruntime::ProductConnectConfig& config,
    const twlinkproducts::productSessionCallback& on_session) {
  auto loaded = twlinkproducts::loadOnlinePackagedLink(ctx);
  if (!loaded) return base::Fail(loaded.error());
  // The reason `config` is not const: the release is filled in here and not by the caller.
  config.ProductRelease = loaded->release;
  auto session = csplinkruntime::ConnectProduct(ctx, config);
  if (!session) return base::Fail(session.error());
  return twlinkproducts::serveProductSession(ctx, *session, csplinkruntime::kTransportFramedRelay,
                                             ErrProductSessionIdentity, on_session,
                                             continuous::SystemClock());
}

// What a Wormhole invitation names: the Companion, its password and where it waits.
struct invitationRoute {
  std::string computerID;
  base::SecureBytes password;
  // receiveInvitation fills either lan or relay. With a password file relay stays empty, and lan
  // holds whatever --lan gave, perhaps nothing.
  std::string lan;
  std::string relay;
  // Set only for an invitation; connectByAccess tests it before adding it to the request.
  twlinkproducts::invitationCheck valid;
};

// Reads the one-time code from its file, receives the invitation within the bound and sorts its
// contents into a route. Any trouble with the file gives the same error, while a failed receipt
// passes its own error on.
base::Result<invitationRoute> receiveInvitation(const base::Context& ctx, std::string_view path,
                                                std::string_view mailbox, base::Writer& out) {
  auto code = ownerfile::Read(path, kMaxProductSecretFile);
  if (!code) return base::Fail(ErrProductInvitationFile);
  auto [bounded, release] =
      continuous::WithTimeout(*continuous::SystemClock(), ctx, kWormholeReceiptBound);
  // Shared, because the validity check returned in the route still needs the invitation after this
  // function has ended.
  auto pending = std::make_shared<cspwormhole::PendingInvitation>();
  base::Status received = cspwormhole::ReceivePending(
      &bounded, TrimSpace(textOf(*code)), mailbox,
      [&out](const std::string& verifier) {
        say(out, "Optional Wormhole comparison code: " + verifier + "\n");
      },
      *pending);
  // Ends the time limit on success and failure alike, before the result is looked at.
  release();
  if (!received) return base::Fail(received.error());
  // The address goes to lan when Search equals kDirectLANSearch and to relay for every other
  // value.
  cspwormhole::ConnectionData& data = pending->data;
  invitationRoute route{.computerID = data.CompanionID,
                        .password = base::SecureBytes(data.Password.begin(), data.Password.end())};
  (data.Search == kDirectLANSearch ? route.lan : route.relay) = data.Address;
  // The password has just been copied into the route. The invitation lives on for its validity
  // check, so its own copy is cleared now.
  base::Wipe(data.Password.data(), data.Password.size());
  // The captured pointer keeps the invitation alive for as long as the check exists.
  route.valid = [pending](continuous::WallTime at) { return pending->ValidateAt(at); };
  return route;
}

base::Status connectByAccess(const base::Context& ctx, const routeInputs& in) {
  const productConnectOptions& o = in.options;
  invitationRoute route;
  // The options allow either a password file or a code file here, so an empty password file means
  // an invitation.
  if (!o.passwordFile.empty()) {
    auto password = ownerfile::Read(o.passwordFile, kMaxProductSecretFile);
    if (!password) return base::Fail(ErrProductPasswordFile);
    // Editors and echo end a file with a line break that is not part of the password. It has to go
    // before the password moves into the route.
    trimPasswordFileLineEnding(*password);
    route = {.computerID = o.computerID, .password = std::move(*password), .lan = o.lan};
  } else {
    TW_ASSIGN_OR_RETURN(route,
                        receiveInvitation(ctx, o.wormholeCodeFile, in.seams.mailbox, in.out));
  }
  auto [connected, end] = base::Context::WithCancel(ctx);
  ownerHold hold;
  // The route gets its own plain copies of the password and the passphrase, which are wiped below
  // once the call has returned.
  twlinkproducts::productRouteRequest request{
      .address = route.lan.empty() ? route.relay : route.lan,
      .computerID = route.computerID,
      .accessCode = base::Bytes(route.password.begin(), route.password.end()),
      .passphrase = base::Bytes(in.passphrase.begin(), in.passphrase.end()),
      .agentDisplayName = o.agentName,
      .compare = in.compare,
      .onSession = startOwner(hold, end, in)};
  // An empty function must not enter the list, since calling it would throw.
  if (route.valid) request.invitationChecks.push_back(route.valid);
  companionProductRoutes& routes = *in.seams.routes;
  base::Status result;
  // A LAN address selects the LAN route whether it came from --lan or from an invitation. The
  // question about interrupted enrollments is set up only for the other routes.
  if (!route.lan.empty()) {
    result = routes.connectProductByLAN(connected, request);
  } else {
    request.recovery = chooseProductPreparedRecovery(&in.answers, &in.out);
    result = o.passwordFile.empty() ? routes.connectProductByInvitation(connected, request)
                                    : routes.connectProductByAccess(connected, request);
  }
  base::Wipe(request.accessCode);
  base::Wipe(request.passphrase);
  // Same order as on the ConnectionInfo route: the owner is closed before the context is released.
  hold.close();
  end();
  return result;
}

}  // namespace

// Fills the options from the arguments and refuses what does not fit together. A call for help
// also comes back as an error, ErrHelp, which productConnectWith turns into success.
base::Result<productConnectOptions> parseProductConnectOptions(std::span<const std::string> args,
                                                               base::Writer& out) {
  productConnectOptions o;
  base::OptionSet set("product-connect", out);
  set.String("connection-info-file", &o.connectionInfoFile, "",
             "public ConnectionInfo copy-text file");
  set.String("lan", &o.lan, "", "LAN hostname or IP address, optionally with :PORT");
  set.String("computer-id", &o.computerID, "", "direct Companion ID");
  set.String("password-file", &o.passwordFile, "", "owner-only temporary Companion password file");
  set.String("wormhole-code-file", &o.wormholeCodeFile, "",
             "owner-only file containing a one-time Companion connection invitation");
  set.String("agent-name", &o.agentName, "Tarnwick Link", "local Agent display name");
  TW_RETURN_IF_ERROR(set.Parse(args));
  // Trimmed before the checks, so that a name of nothing but blanks is refused as empty and the
  // length limit applies to the name actually used.
  o.agentName = std::string(TrimSpace(o.agentName));
  if (!set.Args().empty() || !validCombination(o) || o.agentName.empty() ||
      o.agentName.size() > kMaxAgentName) {
    return base::Fail(ErrProductConnectUsage);
  }
  return o;
}

namespace {

// Accepts regular files from 1 byte up to the limit. The lower bound is tested first, so the cast
// never sees a negative size.
bool boundedRegular(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_size >= 1 &&
         static_cast<uint64_t>(st.st_size) <= kMaxConnectionInfoFile;
}

}  // namespace

// Reads the text with the white space around it removed. Three errors are kept apart: a file of
// the wrong kind or size, a file that cannot be read, and a file holding only white space.
base::Result<base::SecureBytes> readPublicProductConnectionInfo(std::string_view path) {
  auto opened = openUnfollowed(path);
  if (!opened) {
    // A file of the right kind that cannot be opened is unreadable, not of the wrong kind.
    struct stat st {};
    const bool regular = ::lstat(std::string(path).c_str(), &st) == 0 && boundedRegular(st);
    return base::Fail(regular ? ErrConnectionInfoUnavailable : ErrConnectionInfoFile);
  }
  if (!boundedRegular(opened->st)) return base::Fail(ErrConnectionInfoFile);
  // The read has its own limit, because the file may have grown since its size was taken.
  auto read = readBounded(opened->fd.get(), kMaxConnectionInfoFile, ErrConnectionInfoFile);
  if (!read) {
    return base::Fail(base::Is(read.error(), ErrConnectionInfoFile) ? ErrConnectionInfoFile
                                                                    : ErrConnectionInfoUnavailable);
  }
  const std::string_view text = TrimSpace(textOf(*read));
  if (text.empty()) return base::Fail(ErrConnectionInfoText);
  return base::SecureBytes(text.begin(), text.end());
}

// Removes one line ending at most, the line feed first, since in "\r\n" it comes last. "abc\r\n"
// becomes "abc", while "abc\n\n" keeps one line feed; blanks are left alone because they may
// belong to the password.
void trimPasswordFileLineEnding(base::SecureBytes& password) {
  // The dropped bytes are no secret, but the buffer stays one that wipes what it holds.
  if (!password.empty() && password.back() == '\n') password.pop_back();
  if (!password.empty() && password.back() == '\r') password.pop_back();
}

// The returned function keeps the pointer and the reference, so `answers` and `out` must outlive
// it.
csplinkruntime::ProductComparison compareProductSASWithArm(BufferedLineReader* answers,
                                                           base::Writer& out) {
  return [answers,
          &out](const ProductComparisonPrompt& prompt) -> base::Result<cspjoinruntime::CodeReview> {
    const uint32_t id = prompt.CompanionPublicID.value();
    // Everything shown to the person must be present and the ID must have exactly nine digits:
    // 99999999 is refused. Nothing is printed for an incomplete prompt.
    if (!answers || prompt.SAS.empty() || id < 100000000 || id > 999999999 ||
        prompt.CompanionDisplayName.empty()) {
      return base::Fail(ErrProductSASComparison);
    }
    say(out, "Authenticated Companion identity:\nCompanion ID: " +
                 prompt.CompanionPublicID.String() + "\nName: " + prompt.CompanionDisplayName +
                 "\nSAS: " + prompt.SAS + "\n" + std::string(kReviewQuestion));
    auto answer = readAnswer(*answers);
    // Only this word in capitals goes on. A failed read, such as one ended by a stop signal,
    // counts as a refusal too.
    if (!answer || *answer != "CONTINUE") return base::Fail(ErrSecurityCodeReview);
    // The record says that the code was displayed without a human comparison, so CONTINUE is not
    // passed on as proof that somebody compared it.
    return cspjoinruntime::CodeReview{
        .Mechanism = std::string(cspjoinruntime::kDisplayedWithoutHumanComparison)};
  };
}

// Lists the interrupted enrollments and asks for one decision on all of them. False means the
// person declined; an error means that the question could not be put or its answer not read.
csplinkruntime::ProductPreparedRecoveryDecision chooseProductPreparedRecovery(
    BufferedLineReader* answers, base::Writer* out) {
  return [answers, out](const ProductPreparedRecoveryPrompt& prompt) -> base::Result<bool> {
    if (!answers || !out || prompt.EnrollmentIDs.empty()) return base::Fail(ErrRecoveryPrompt);
    say(*out,
        "Interrupted encrypted enrollment candidates require authenticated reconciliation:\n");
    for (const std::string& id : prompt.EnrollmentIDs) {
      // An ID of another length ends the matter before the question is asked, even if earlier ones
      // have already been printed.
      if (id.size() != kEnrollmentIDLength) return base::Fail(ErrRecoveryCandidate);
      say(*out, id + "\n");
    }
    const std::string count = std::to_string(prompt.EnrollmentIDs.size());
    say(*out, "To reconcile all " + count + " candidates, type RECONCILE ALL " + count + ": ");
    TW_ASSIGN_OR_RETURN(std::string answer, readAnswer(*answers));
    // The number is part of the phrase: for three candidates only "RECONCILE ALL 3" is a yes, so
    // the answer refers to the list just shown.
    return answer == "RECONCILE ALL " + count;
  };
}

productConnectCommandSeams programProductConnectSeams() {
  // Static because the seams carry a pointer to it beyond this call.
  static base::FdWriter standard_error(STDERR_FILENO);
  return {.routes = productRoutes(),
          .connectByConnectionInfo = connectAndServeByConnectionInfo,
          .storeRoot = defaultStoreRoot(),
          .diagnostics = &standard_error,
          .clock = continuous::SystemClock()};
}

base::Status productConnect(std::span<const std::string> args, int terminal, base::Writer& out) {
  return productConnectWith(args, terminal, out, programProductConnectSeams());
}

// The order is deliberate: arguments, terminal and the ConnectionInfo file are checked before the
// passphrase is asked for, so that a mistake there costs the person no typing.
base::Status productConnectWith(std::span<const std::string> args, int terminal, base::Writer& out,
                                const productConnectCommandSeams& seams) {
  auto options = parseProductConnectOptions(args, out);
  if (!options && base::Is(options.error(), base::ErrHelp)) return base::Ok();
  if (!options) return base::Fail(options.error());
  if (::isatty(terminal) != 1) return base::Fail(ErrProductConnectTerminal);
  const bool by_connection_info = !options->connectionInfoFile.empty();
  base::SecureBytes copy_text;
  if (by_connection_info) {
    TW_ASSIGN_OR_RETURN(copy_text, readPublicProductConnectionInfo(options->connectionInfoFile));
  }
  TW_ASSIGN_OR_RETURN(base::SecureBytes passphrase, vaultPassphrase(terminal, seams.storeRoot));
  // Asked only to fail early; the value is dropped here, and the ConnectionInfo route fetches it
  // again.
  TW_RETURN_IF_ERROR(twlinkproducts::requestedGrantDigest());

  // Blocked only now, so that a signal during the hidden prompt still ends the process with the
  // terminal put back; from here on the watcher alone takes them and ends the connection.
  ownerStopSignals stop;
  // Must stay alive to the end of the function, since its context is used by the reader and by
  // both routes.
  TW_RETURN_IF_ERROR(stop.start());
  const base::Context& ctx = stop.context();
  // The answers are read from the terminal's descriptor under the signal's context, so that a
  // stop ends a question nobody answers.
  base::FdReader terminal_reader(terminal, ctx);
  // One reader serves all questions. It may have read ahead, and a second reader would miss those
  // bytes.
  BufferedLineReader answers(terminal_reader, kTerminalBuffer);
  const csplinkruntime::ProductComparison compare = compareProductSASWithArm(&answers, out);
  // Status lines only, on standard error for the ConnectionInfo route; the other routes' sessions
  // hold a writer that writes nowhere.
  sessionEvents events(
      std::make_shared<linkDiagnostics>(1, by_connection_info ? seams.diagnostics : nullptr),
      seams.clock);
  const routeInputs inputs{.options = *options,
                           .passphrase = passphrase,
                           .answers = answers,
                           .compare = compare,
                           .out = out,
                           .seams = seams,
                           .events = events};
  base::Status result = by_connection_info ? connectByConnectionInfo(ctx, inputs, copy_text)
                                           : connectByAccess(ctx, inputs);
  // ctx is done only through a stop, because the routes cancel a child context when the session
  // ends by itself.
  events.finished(result, ctx.Done());
  return result;
}

}  // namespace twlink
