/*
 * Runs a Join in the prepared-reconciliation mode on a relay channel's stream, then the agent's
 * prepared reconciliation on that same stream. runProductPreparedReconciliation checks the
 * configuration, takes the stream and passes it to reconcile, which also checks the Join's
 * companion between the two steps. If reconcile fails the attempt is finished; on success it is
 * left for the caller.
 */
#include "companion-e2ee/csplinkruntime/product_reconciliation.h"

#include "companion-e2ee/cspjoinruntime/join_runtime.h"
#include "companion-e2ee/cspjoinruntime/prepared_reconciliation_runtime.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_relay_stream.h"

namespace csplinkruntime {
namespace {

// Built once and kept for the program's life, so a run may hold the returned reference.
const joinCallbackTexts& reconciliationTexts() {
  static const joinCallbackTexts texts{
      ErrReconciliationConfirmationExpired, ErrReconciliationOfferAuthority,
      ErrReconciliationAgentKey, ErrReconciliationClient, cspjoinflow::kModeReconcilePrepared};
  return texts;
}

// Closes only the Join's transport, unless the reconciliation ran to its end.
struct transportScope {
  // Null means disarmed: the destructor then leaves the transport open.
  cspjoinflow::EnrollmentContext* context;
  ~transportScope() {
    if (context != nullptr && context->Transport != nullptr) context->Transport->Close();
  }
};

base::Status reconcile(const productAttempt& active, const productRelayChannel& channel,
                       productBlockingStream& stream, const productJoinConfig& config) {
  LocalPackage& package = *active->owner;
  TW_ASSIGN_OR_RETURN(std::unique_ptr<productJoinRun> started,
                      startProductJoin(active, channel.context, config, reconciliationTexts()));
  // A reference into `started`, which must therefore live until the key is copied below.
  const base::SecretArray<64>& key = started->key.privateKey;
  TW_ASSIGN_OR_RETURN(cspjoinflow::EnrollmentContext context,
                      cspjoinruntime::RunAgentReconciliationJoin(&stream, started->join));
  // Declared after `context`, so it is destroyed first and its pointer is still valid when it
  // closes the transport.
  transportScope close_transport{&context};
  TW_ASSIGN_OR_RETURN(cspidentity::Binding companion,
                      productReconciliationCompanion(active->agent, active->companion, context));

  cspjoinruntime::AgentPreparedReconciliationConfig run;
  run.Context = &context;
  run.Store = package.agentStoreShared();
  run.Agent = active->agent;
  run.AgentPrivate = base::SecureBytes(key.data(), key.data() + 64);
  run.Companion = companion;
  run.Timeout = config.timeout;
  run.Lifetime = config.lifetime;
  run.Now = config.now;
  run.Random = config.random;
  TW_RETURN_IF_ERROR(cspjoinruntime::RunAgentPreparedReconciliation(&stream, run));
  // Reached only on success; an error return above leaves the scope armed and closes the
  // transport.
  close_transport.context = nullptr;
  return base::Ok();
}

}  // namespace

// Whatever productJoinCompanion reports, callers see the one reconciliation error.
base::Result<cspidentity::Binding> productReconciliationCompanion(
    const cspidentity::Binding& agent, const cspidentity::Binding& expected,
    const cspjoinflow::EnrollmentContext& join) {
  auto companion = productJoinCompanion(agent, expected, join);
  if (!companion) return base::Fail(ErrAuthenticatedReconciliationCompanion);
  return companion;
}

base::Status runProductPreparedReconciliation(const productRelayChannel& channel,
                                              const productJoinConfig& config) {
  // Checked before the stream is taken, so a bad configuration neither consumes the stream nor
  // finishes the attempt.
  if (!productJoinConfigured(channel, config)) return base::Fail(ErrReconciliationConfiguration);
  TW_ASSIGN_OR_RETURN(productStream taken, takeProductJoinStream(channel));
  const productAttempt& active = channel.active;
  productBlockingStream stream(taken, active->owner->continuousClock());
  base::Status reconciled = reconcile(active, channel, stream, config);
  // The finish's own error is not the reconciliation's to report.
  if (!reconciled) (void)active->finish();
  return reconciled;
}

}  // namespace csplinkruntime
