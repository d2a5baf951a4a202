/*
 * Verifies a copied connection text locally, then carries it through the package's intake and the
 * Registry to a productAttempt. prepareCopiedProductConnection begins the package operation and
 * checks text, trust and releases; prepareVerifiedProductConnection then begins the intake,
 * confirms agent and companion, promotes the intake and creates the attempt. Both halves run under
 * one package operation, whose release function is handed down and finally into the attempt. From
 * the intake's start to its promotion, failures pass through intakeCleanup.
 */
#include "companion-e2ee/csplinkruntime/product_preparation.h"

#include <optional>
#include <string>
#include <vector>

#include "companion-e2ee/csplinkruntime/connection_attempt_runtime.h"
#include "companion-e2ee/csplinkruntime/embedded_material.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_identity.h"
#include "companion-e2ee/csplinkruntime/product_link_errors.h"
#include "companion-e2ee/cspproductrelease/verify.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistryv2/client/authenticated_client.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplinkruntime {
namespace {

constexpr std::string_view kCompanionProduct = "tw-companion";

// Until the intake is promoted, every failure records it as failed; a failed record poisons the
// package and the error names both.
class intakeCleanup {
 public:
  // Keeps a reference to the package but its own copy of the handle, so it must not outlive the
  // package.
  intakeCleanup(LocalPackage& package, const connectionIntakeHandle& handle)
      : package_(package), handle_(handle) {}

  // Reads registryNow afresh, so the record is dated at the failure and not at the intake's start.
  // When the record is written the caller gets `cause` unchanged.
  base::Error operator()(const base::Error& cause) const {
    const base::Status failed = failConnectionIntake(&package_, package_.registryNow(), handle_);
    if (failed) return cause;
    package_.poisonOperations(failed.error());
    return base::Join({cause, ErrIntakeCleanup, failed.error()});
  }

 private:
  LocalPackage& package_;
  const connectionIntakeHandle handle_;
};

}  // namespace

// `root` has to come from trust already verified for this connection, because the release is
// believed on that key alone.
base::Result<cspproductrelease::Verified> releaseFromConnection(
    const cspconnectioninfo::VerifiedConnection& connection, continuous::WallTime at,
    const cspconnectioninfo::ArtifactRootEntry& root) {
  std::optional<uint64_t> at_ms = continuous::UsableUnixMS(at);
  if (!at_ms) return base::Fail(ErrPartnerReleaseClock);
  TW_ASSIGN_OR_RETURN(cspconnectioninfo::Body body, connection.Body(*at_ms));
  base::Result<cspproductrelease::Verified> release =
      cspproductrelease::Verify(body.ProducerProductRelease, root.PublicKey);
  // A release that verifies but names another product, such as "tw-link", gets the same error as
  // one that does not verify.
  if (!release || release->Product() != kCompanionProduct) {
    return base::Fail(ErrPartnerReleaseRejected);
  }
  return release;
}

// The text, name, runtime and context are held by reference or view across suspensions, so the
// caller keeps them alive until the task completes.
cspcarrier::Task<base::Result<productAttempt>> prepareCopiedProductConnection(
    const productLinkRuntime& runtime, const base::Context& ctx, std::string_view text,
    std::string_view display_name) {
  if (runtime.package == nullptr) co_return base::Fail(ErrProductRuntime);
  LocalPackage& package = *runtime.package;
  base::Result<packageOperation> operation = package.beginOperation(ctx);
  if (!operation) co_return base::Fail(operation.error());
  // Once the operation has begun, errors leave through here so that the operation is released
  // before the caller sees them.
  const auto fail = [&](const base::Error& err) -> base::Result<productAttempt> {
    operation->release();
    return base::Fail(err);
  };
  if (text.empty() || display_name.empty() || package.continuousClock() == nullptr) {
    co_return fail(ErrCopiedConnection);
  }
  // Discovery must succeed before registryNow is read below, since the connection is to be judged
  // at authenticated Registry time. Its value is not used further.
  base::Result<authenticatedRegistry> discovery =
      co_await runtime.authenticatedDiscovery(operation->context);
  if (!discovery) co_return fail(discovery.error());
  const continuous::WallTime now = package.registryNow();
  std::optional<uint64_t> now_ms = continuous::UsableUnixMS(now);
  // This continuous reading and `now` are taken once and passed on, so verification and the intake
  // use the same pair of times.
  base::Result<int64_t> c = package.continuousClock()->Now();
  if (!now_ms || !c) co_return fail(ErrCopiedConnectionClock);

  base::Result<cspconnectioninfo::VerifiedConnection> connection =
      cspconnectioninfo::VerifyCopyAt(text, *now_ms, *c);
  if (!connection) {
    co_return fail(productE2ELinkError(ErrCopiedConnection.Message(), connection.error()));
  }
  base::Result<cspconnectioninfo::VerifiedArtifactProfile> profile =
      cspconnectioninfo::ParseArtifactTrustProfile(runtime.profile);
  // A profile that does not parse becomes a failed trust result, so both cases are reported as
  // ErrCopiedAuthority with their own cause.
  base::Result<cspconnectioninfo::VerifiedTrust> trust =
      profile ? cspconnectioninfo::VerifyArtifactTrust(*connection, *profile, runtime.role, *now_ms)
              : base::Result<cspconnectioninfo::VerifiedTrust>(base::Fail(profile.error()));
  if (!trust) co_return fail(productE2ELinkError(ErrCopiedAuthority.Message(), trust.error()));

  base::Result<cspproductrelease::Verified> companion_release =
      releaseFromConnection(*connection, now, trust->Root());
  // Acceptance must hold in both directions: a Companion release that this program accepts is
  // still rejected if it does not accept this program's release. Clock and signature errors from
  // releaseFromConnection also end as ErrPartnerRelease.
  if (!companion_release || !runtime.release.RequirePartner(*companion_release) ||
      !companion_release->RequirePartner(runtime.release)) {
    co_return fail(ErrPartnerRelease);
  }
  // The callee receives a copy of the release function, so `fail` can still call this one if the
  // callee returns an error.
  base::Result<productAttempt> attempt = co_await prepareVerifiedProductConnection(
      package, operation->context, operation->release, *connection, display_name, now, *c, *trust,
      runtime.release);
  if (!attempt) co_return fail(attempt.error());
  co_return attempt;
}

// Does not call `release` itself on an error; until the attempt is created, releasing stays the
// caller's duty.
cspcarrier::Task<base::Result<productAttempt>> prepareVerifiedProductConnection(
    LocalPackage& package, const base::Context& operation, std::function<void()> release,
    const cspconnectioninfo::VerifiedConnection& connection, std::string_view display_name,
    continuous::WallTime now, int64_t continuous_now, const cspconnectioninfo::VerifiedTrust& trust,
    const cspproductrelease::Verified& own) {
  const std::string role = trust.ProductRole();
  // These checks come before the intake begins, so a refusal here leaves nothing to record as
  // failed.
  if (!package.operationOpen(operation) || (role != kLinkRole && role != kMobileRole) ||
      display_name.empty() || !release || package.trustStore() == nullptr) {
    co_return base::Fail(ErrProductConnectionUnavailable);
  }
  base::Result<connectionIntakeHandle> handle =
      beginConnectionIntake(&package, connection, now, continuous_now, trust);
  if (!handle) co_return base::Fail(handle.error());
  // This is no destructor guard: an early return added between here and the promotion must call
  // cleanup itself, or the intake is left neither failed nor promoted.
  const intakeCleanup cleanup(package, *handle);

  // Comes before the client, which is built over the package's trust store.
  if (!package.InstallVerifiedRegistryAuthority(trust)) {
    co_return base::Fail(cleanup(ErrRegistryAuthorityInstall));
  }
  base::Result<std::shared_ptr<cspregistryv2::Client>> client =
      cspregistryv2::NewAuthenticatedConnectionClient(connection, *package.trustStore(), trust);
  if (!client || *client == nullptr) co_return base::Fail(cleanup(ErrRegistryClient));
  const cspidentity::Binding companion = trust.Companion();
  LocalIdentityConfig identity;
  // The agent identity is requested in the Companion's realm, taken from verified trust and not
  // from the caller.
  identity.Realm = companion.Realm;
  identity.DisplayName = std::string(display_name);
  base::Result<cspidentity::Binding> agent = package.EnsureAgentIdentity(identity);
  if (!agent) co_return base::Fail(cleanup(ErrAgentIdentity));

  base::Result<cspregistryv2::VerifiedIdentityBinding> agent_receipt =
      co_await registerAgentV2(package, operation, client->get(), *agent);
  // Receiving a receipt is not enough; it must also be current for this very agent binding on this
  // client.
  if (!agent_receipt ||
      !cspregistryv2::RequireCurrentIdentityBinding(**client, *agent_receipt, *agent)) {
    co_return base::Fail(cleanup(ErrAgentRegistration));
  }
  base::Result<cspregistryv2::VerifiedIdentityBinding> companion_receipt =
      co_await lookupCompanionV2(package, operation, client->get(), *agent, companion);
  // The lookup's own error is passed on, unlike the steps above, which replace theirs with a fixed
  // one.
  if (!companion_receipt) co_return base::Fail(cleanup(companion_receipt.error()));
  // The last step that cleanup covers. Once promoted, the intake is no longer recorded as failed,
  // so the returns below omit it.
  if (base::Status promoted = promoteConnectionIntake(&package, connection, *handle, trust,
                                                      client->get(), *companion_receipt, companion);
      !promoted) {
    co_return base::Fail(cleanup(promoted.error()));
  }

  base::Result<productAttempt> attempt = activeProductConnection::Create({
      .owner = &package,
      .handle = *handle,
      .connection = connection,
      .trust = trust,
      .registry = *client,
      .agent = *agent,
      .companion = companion,
      .agentReceipt = *agent_receipt,
      .companionReceipt = *companion_receipt,
      .operationContext = operation,
      .release = std::move(release),
      .productRelease = own,
  });
  if (!attempt) co_return base::Fail(attempt.error());
  // The operation may have closed during the Registry calls. The new attempt is then finished
  // here, because the caller receives only an error and could not finish it.
  if (!package.operationOpen(operation)) {
    const base::Status finished = (*attempt)->finish();
    if (!finished) co_return base::Fail(base::Join({ErrProductConnectionClosed, finished.error()}));
    co_return base::Fail(ErrProductConnectionClosed);
  }
  co_return attempt;
}

}  // namespace csplinkruntime
