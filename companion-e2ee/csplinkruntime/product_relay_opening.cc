/*
 * Opens the relay road of one connection attempt in three phases: reserve, authorize and open,
 * publish. The reservation lets a single context, cancelled by the package operation or by the
 * caller, govern the network steps. A challenge answered with the agent's key and a signed proof
 * yield the ticket's authorization, which opens the stream. Once reserved, a failure goes through
 * one clean-up that closes an unpublished stream and finishes the attempt; a success hands the
 * stream, the cancel function and both callback stoppers to the attempt.
 */
#include "companion-e2ee/csplinkruntime/product_relay_opening.h"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/csplinkruntime/first_join.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_admission.h"
#include "companion-e2ee/csplinkruntime/product_identity.h"
#include "companion-e2ee/csplinkruntime/product_link_errors.h"
#include "companion-e2ee/cspregistryv2/client/relay_authorization.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/relay_ticket.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplinkruntime {
namespace {

// The encodings and proof that the opening signs; wiped whatever the outcome.
struct wipedBytes {
  // Pointers, not copies: the buffers must outlive this object, and one filled after registration
  // is wiped with its final content.
  std::vector<base::Bytes*> held;
  ~wipedBytes() {
    for (base::Bytes* b : held) base::Wipe(*b);
  }
};

// A callback registered on a context, stopped once through the function handed on.
std::function<bool()> stopperOf(base::Subscription subscription) {
  // Held by shared pointer so that the returned function can be copied; the copies all act on the
  // same subscription.
  auto held = std::make_shared<base::Subscription>(std::move(subscription));
  return [held] { return held->Stop(); };
}

// Everything between the reservation and the publication; every failure is the clean-up's.
struct relayOpening {
  // A reference to the caller's pointer, so this object must not outlive the opening call.
  const productAttempt& active;
  base::Context relay;
  base::CancelFunc cancel;
  std::function<bool()> parentStop;
  // Null until the channel is open; until then the clean-up has nothing to close.
  productStream unpublished;

  // Joins the errors with the failed step first, then those of close and finish, so a clean-up
  // error never hides the cause. The caller's callback is stopped before the relay context is
  // cancelled.
  base::Error fail(const base::Error& step) {
    std::vector<base::Error> errors{step};
    if (unpublished) {
      if (base::Status closed = unpublished->Close(); !closed) errors.push_back(closed.error());
      unpublished.reset();
    }
    active->abandonRelayOpening();
    if (parentStop) (void)parentStop();
    cancel();
    if (base::Status finished = active->finish(); !finished) errors.push_back(finished.error());
    return base::Join(std::move(errors));
  }
};

base::Result<cspregistryv2::RelayAuthorization> executeTicket(
    const cspregistryv2::Client& client, const base::Context& relay,
    const std::shared_ptr<cspregistryv2::PreparedRendezvousTicket>& prepared) {
  // Runs the same prepared ticket at most twice. If the first execution fails and the second
  // succeeds, the second's authorization is returned; if both fail, or the context ended before
  // the first, the result is ErrRelayTicket and the execution's own error is dropped.
  for (int execution = 0; execution < 2 && !relay.Done(); ++execution) {
    auto authorization =
        cspcarrier::RunBlocking(cspregistryv2::ExecuteRendezvousTicket(client, relay, prepared));
    if (authorization) return authorization;
  }
  return base::Fail(ErrRelayTicket);
}

// Steps 3 to 13: the authorization of one rendezvous under the relay context.
base::Result<cspregistryv2::RelayAuthorization> authorizeRendezvous(const productAttempt& active,
                                                                    const base::Context& relay) {
  // Checked before the key is touched, and again after the last network step.
  TW_RETURN_IF_ERROR(active->requireCurrentRelayAuthority(relay));
  LocalPackage& package = *active->owner;
  // The key wipes itself on every way out.
  auto key = package.agentIdentityMaterial();
  // The stored key must belong to the attempt's agent. An attempt created for another binding
  // stops here, before the Registry is asked for a challenge.
  if (!key || !samePublicBinding(key->binding, active->agent)) {
    return base::Fail(ErrRelayAgentKey);
  }
  const cspregistryv2::Client& client = *active->registry;
  std::optional<cspregistryv2::IdentityChallenge> challenge =
      cspcarrier::RunBlocking(executeIdentityChallengeV2(
          relay, &client, active->agent.Realm, cspregistryv2::kActionRendezvousController,
          active->agent.PublicID, key->privateKey, nullptr, active->agent));
  if (!challenge) return base::Fail(ErrRelayChallenge);

  auto requester = cspwire::MarshalExact(active->agent);
  if (!requester) return base::Fail(ErrRelayRequester);
  auto companion = cspwire::MarshalExact(active->companion);
  if (!companion) return base::Fail(ErrRelayCompanion);
  auto manifest = cspwire::MarshalExact(active->trust.Manifest());
  if (!manifest) return base::Fail(ErrRelayManifest);
  base::Bytes proof;
  // Declared after what it wipes, so it runs first.
  wipedBytes wiped{{&*requester, &*companion, &*manifest, &proof}};

  const std::optional<uint64_t> issued = continuous::UsableUnixMS(package.registryRequestNow());
  if (!issued) return base::Fail(ErrRelayProofClock);

  cspregistryv2::RendezvousRegistrationBody body;
  body.Domain = std::string(cspregistryv2::kRendezvousProofDomain);
  body.Version = cspregistryv2::kRendezvousProofVersion;
  body.Role = std::string(cspregistryv2::kRoleController);
  body.ConnectionInfoID = active->trust.ConnectionInfoID();
  body.RouteHandle = active->trust.RouteHandle();
  // The digests are taken over the very encodings made above, so the companion's digest matches
  // the binding bytes carried in the same body.
  body.ServiceManifestSHA256 = primitives::Sha256(*manifest);
  body.RelayEndpointID = active->trust.RelayEndpoint().EndpointID;
  body.CompanionBindingSHA256 = primitives::Sha256(*companion);
  body.RequesterBinding = *requester;
  body.CompanionBinding = *companion;
  body.Challenge = std::move(*challenge);
  body.IssuedAtMS = *issued;
  // The proof lasts as long as the connection information, not merely as long as the challenge.
  body.ExpiresAtMS = active->trust.ConnectionExpiresAtMS();
  auto signed_proof = cspregistryv2::SignRendezvousProof(key->privateKey, body);
  if (!signed_proof) return base::Fail(ErrRelayProof);
  // Moved into the buffer already registered for wiping, which covers the later early returns too.
  proof = std::move(*signed_proof);

  auto prepared = cspregistryv2::PrepareRendezvousTicket(client, proof);
  if (!prepared) return base::Fail(ErrRelayTicketPreparation);
  TW_ASSIGN_OR_RETURN(cspregistryv2::RelayAuthorization authorization,
                      executeTicket(client, relay, *prepared));
  // Authority may have lapsed during the network calls; an authorization obtained meanwhile is
  // then not returned.
  TW_RETURN_IF_ERROR(active->requireCurrentRelayAuthority(relay));
  return authorization;
}

}  // namespace

base::Result<productRelayChannel> openAuthenticatedRelayChannel(const productAttempt& active,
                                                                const base::Context& ctx) {
  // Nothing is reserved yet, so this refusal leaves the attempt as it was and needs no clean-up.
  if (!active || active->owner == nullptr || !active->registry || !active->terminalState ||
      active->operationContext.Done() || ctx.Done()) {
    return base::Fail(ErrRelayTransition);
  }
  // The relay context descends from the package operation; the callback on the caller's context
  // adds the second way to end it.
  auto [relay, cancel] = base::Context::WithCancel(active->operationContext);
  std::function<bool()> parent_stop = stopperOf(ctx.OnDone([cancel] { cancel(); }));
  // Without a reservation only this call's own callback and context are undone. The attempt is not
  // finished, because the shared clean-up would end something this call does not hold.
  if (!active->reserveRelayOpening(cancel)) {
    (void)parent_stop();
    cancel();
    return base::Fail(ErrRelayTransition);
  }
  relayOpening opening{active, relay, cancel, parent_stop, nullptr};

  auto authorization = authorizeRendezvous(active, relay);
  if (!authorization) return base::Fail(opening.fail(authorization.error()));
  auto admission = productRelayAdmission(active->productRelease, active->trust);
  if (!admission) return base::Fail(opening.fail(ErrRelayAdmission));
  auto stream = openProductRelayChannel(*active->owner, relay, *active->registry, active->trust,
                                        *authorization, *admission);
  if (!stream) {
    return base::Fail(opening.fail(productE2ELinkError(ErrRelayChannel.Message(), stream.error())));
  }
  // From here a failure also closes the stream. On success this reference is simply dropped, since
  // the struct has no destructor that closes.
  opening.unpublished = *stream;

  productRelayChannel channel{active, active->terminalState, relay};
  // The relay context may end under the package's operation lock: the abort runs on a package
  // thread, and holds the attempt only weakly, so the callback that the attempt keeps does not
  // keep the attempt.
  std::weak_ptr<activeProductConnection> weak = active;
  std::weak_ptr<productConnectionTerminalState> weak_state = active->terminalState;
  std::weak_ptr<base::JobRunner> watchers;
  if (active->owner != nullptr) watchers = active->owner->operationWatchers();
  // Registered before publication, so a relay context that ends in between is still noticed.
  std::function<bool()> watcher_stop = stopperOf(relay.OnDone([weak, weak_state, watchers] {
    (void)LocalPackage::startOperationWatcher(watchers, [weak, weak_state] {
      productAttempt attempt = weak.lock();
      productTerminal state = weak_state.lock();
      // Abort gets a background context because the relay context has already ended when this
      // runs.
      if (attempt && state)
        (void)productRelayChannel{attempt, state, base::Context::Background()}.abort();
    });
  }));
  // On refusal the watcher is stopped first; otherwise the cancel in the clean-up would itself set
  // off the abort.
  if (!active->publishRelayOpening(channel, *stream, cancel, parent_stop, watcher_stop)) {
    (void)watcher_stop();
    return base::Fail(opening.fail(ErrRelayPublication));
  }
  return channel;
}

productConnectionStage productStageForTesting(const activeProductConnection& active) {
  // An attempt without terminal state reads as stage 0.
  if (!active.terminalState) return 0;
  std::lock_guard lock(active.terminalState->mu);
  return active.terminalState->stage;
}

std::vector<productConnectionStage> productStagesForTesting(const activeProductConnection& active) {
  if (!active.terminalState) return {};
  std::lock_guard lock(active.terminalState->mu);
  // The copy is made while the lock is still held, so the caller can read it without locking.
  return active.terminalState->passed;
}

}  // namespace csplinkruntime
