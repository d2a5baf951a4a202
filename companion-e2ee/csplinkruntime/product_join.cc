#include "companion-e2ee/csplinkruntime/product_join.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "companion-e2ee/cspjoinruntime/enrollment_runtime.h"
#include "companion-e2ee/csplinkruntime/connection_attempt_runtime.h"
#include "companion-e2ee/csplinkruntime/first_join.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/offer_authentication.h"
#include "companion-e2ee/csplinkruntime/product_relay_stream.h"
#include "companion-e2ee/csppostjoin/agent_route_set_authority.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace csplinkruntime {
namespace {

const joinCallbackTexts& joinTexts() {
  static const joinCallbackTexts texts{ErrJoinConfirmationExpired, ErrJoinOfferAuthority,
                                       ErrJoinAgentKey, ErrJoinClient, cspjoinflow::kModeEnroll};
  return texts;
}

// The Join client of `active` in `mode`, carrying this program's own release.
base::Result<std::unique_ptr<cspjoinflow::Client>> newProductJoinClient(
    const activeProductConnection& active, base::ByteSpan private_key, base::RandomSource* random,
    std::string_view mode) {
  cspjoinflow::ClientConfig config;
  config.Agent = active.agent;
  config.AgentPrivate = base::SecureBytes(private_key.begin(), private_key.end());
  config.CompanionPublicID = active.companion.PublicID.value();
  config.ProductRelease = active.productRelease.EnvelopeBytes();
  config.Random = random;
  config.Mode = std::string(mode);
  return cspjoinflow::NewClient(config);
}

// The latest time it can be by the Registry's account, as the package reads it.
class registryNowClock final : public continuous::WallClock {
 public:
  explicit registryNowClock(LocalPackage& package) : package_(&package) {}
  continuous::WallTime Now() override { return package_->registryNow(); }

 private:
  LocalPackage* package_;
};

// Closes the enrolment context unless the enrolment agent took it.
struct enrollmentScope {
  cspjoinflow::EnrollmentContext* context;
  ~enrollmentScope() {
    if (context != nullptr) closeEnrollmentContext(context);
  }
};

// Closes the login continuation unless it was handed on.
struct continuationScope {
  productContinuation continuation;
  ~continuationScope() {
    if (continuation) continuation->Close();
  }
};

cspjoinruntime::AgentJoinConfig joinCallbacks(
    const productAttempt& active, const base::Context& relay, cspjoinflow::Client* client,
    base::ByteSpan private_key, const productJoinConfig& config, const joinCallbackTexts& texts) {
  cspjoinruntime::AgentJoinConfig join;
  join.Client = client;
  join.RequestedGrantDigest = config.requestedGrantDigest;
  join.Lifetime = config.lifetime;
  join.Timeout = config.timeout;
  join.Now = config.now;
  // A person may take long to compare: the attempt may have run out meanwhile.
  join.Compare = [active, relay, compare = config.compare, &texts](
                     const cspjoinflow::ClientOffer& offer,
                     const std::string& code) -> base::Result<cspjoinruntime::CodeReview> {
    TW_ASSIGN_OR_RETURN(cspjoinruntime::CodeReview review, compare(offer, code));
    if (!active->requireCurrentJoinAuthority(relay)) return base::Fail(texts.confirmationExpired);
    return review;
  };
  join.AuthenticateOffer =
      [active, relay, private_key, random = config.random, &texts](
          base::ByteSpan intent, base::ByteSpan offer,
          continuous::WallTime received) -> base::Result<cspjoinruntime::AuthenticatedBinding> {
    if (!active->requireCurrentJoinAuthority(relay)) return base::Fail(texts.offerAuthority);
    LocalPackage& package = *active->owner;
    std::shared_ptr<IdentityRegistry> resolver = NewClientIdentityRegistry(active->registry);
    registryNowClock clock(package);
    cspjoinruntime::AuthorityEffect effect = [active](const cspjoinruntime::AuthorityApply& apply) {
      return active->withCurrentJoinAuthority(apply);
    };
    return authenticateOfferWithAuthority(
        package, relay, resolver.get(), private_key, intent, offer, &clock, std::move(effect),
        {active->trust, active->agent, received, package.registryRequestNow(), random});
  };
  return join;
}

// The Join's work on the relay stream, from the agent key to the pending Login; every failure is
// the caller's to finish.
base::Result<productPendingLogin> joinAndEnrol(const productAttempt& active,
                                               const productRelayChannel& channel,
                                               productBlockingStream& stream,
                                               const productJoinConfig& config) {
  LocalPackage& package = *active->owner;
  TW_ASSIGN_OR_RETURN(std::unique_ptr<productJoinRun> run,
                      startProductJoin(active, channel.context, config, joinTexts()));
  const base::SecretArray<64>& key = run->key.privateKey;
  TW_ASSIGN_OR_RETURN(cspjoinflow::EnrollmentContext context,
                      cspjoinruntime::RunAgentJoin(&stream, run->join));
  enrollmentScope unused_context{&context};
  TW_ASSIGN_OR_RETURN(cspidentity::Binding companion,
                      productJoinCompanion(active->agent, active->companion, context));
  if (!active->requireCurrentJoinAuthority(channel.context)) {
    return base::Fail(ErrJoinConfirmationAuthority);
  }
  auto routes = csppostjoin::NewAgentRouteSetAuthority(
      active->connection, package.continuousClockShared(), package.trustStore(),
      package.registryNow(), active->trust);
  if (!routes) return base::Fail(ErrPostJoinAuthority);
  productPostJoinCommitAuthority commits(active);

  cspenrollflow::AgentConfig enrol;
  enrol.Context = std::move(context);
  unused_context.context = nullptr;
  enrol.Agent = active->agent;
  enrol.AgentPrivate = base::SecureBytes(key.data(), key.data() + 64);
  enrol.Companion = companion;
  enrol.Vault = package.agentStoreShared();
  enrol.Random = config.random;
  enrol.RouteSetAuthority = routes->get();
  enrol.PostJoinCommitAuthority = &commits;
  auto agent = cspenrollflow::NewAgent(std::move(enrol));
  if (!agent) return base::Fail(ErrProductEnrollment);
  TW_ASSIGN_OR_RETURN(
      cspagentvault::LoginContinuation login,
      cspjoinruntime::RunAgentEnrollmentForLogin(&stream, agent->get(), config.timeout));
  continuationScope held{std::make_shared<vaultLoginContinuation>(std::move(login))};
  TW_ASSIGN_OR_RETURN(productPendingLogin pending,
                      active->completeJoinForLogin(channel.context, held.continuation));
  held.continuation = nullptr;
  return pending;
}

}  // namespace

bool productJoinConfigured(const productRelayChannel& channel, const productJoinConfig& config) {
  return channel.active && channel.state && !base::AllZero(config.requestedGrantDigest) &&
         static_cast<bool>(config.compare);
}

base::Result<std::unique_ptr<productJoinRun>> startProductJoin(const productAttempt& active,
                                                               const base::Context& relay,
                                                               const productJoinConfig& config,
                                                               const joinCallbackTexts& texts) {
  TW_RETURN_IF_ERROR(active->requireCurrentJoinAuthority(relay));
  auto run = std::make_unique<productJoinRun>();
  auto key = active->owner->agentIdentityMaterial();
  if (!key) return base::Fail(texts.agentKey);
  run->key = std::move(*key);
  auto client = newProductJoinClient(*active, run->key.privateKey, config.random, texts.mode);
  if (!client) return base::Fail(texts.client);
  run->client = std::move(*client);
  run->join = joinCallbacks(active, relay, run->client.get(), run->key.privateKey, config, texts);
  return run;
}

base::Result<cspidentity::Binding> productJoinCompanion(
    const cspidentity::Binding& agent, const cspidentity::Binding& expected,
    const cspjoinflow::EnrollmentContext& join) {
  const cspjoinflow::ClientOffer& offer = join.Offer;
  auto binding = cspidentity::NewBinding(
      agent.Realm, cspidentity::kKindCompanion, offer.CompanionPublicID, offer.CompanionDisplayName,
      offer.CompanionPublicKey, offer.CompanionGeneration,
      std::chrono::system_clock::time_point(
          std::chrono::milliseconds(offer.CompanionRegisteredAtMS)));
  if (!binding || binding->Fingerprint.size() != 32 ||
      !base::ConstantTimeEqual(binding->Fingerprint, offer.CompanionFingerprint) ||
      !samePublicBinding(*binding, expected)) {
    return base::Fail(ErrAuthenticatedProductCompanion);
  }
  return binding;
}

base::Status productPostJoinCommitAuthority::WithCurrentPostJoinCommit(
    continuous::WallTime at, const std::function<base::Status(continuous::WallTime)>& check,
    const cspenrollflow::CommitStep& commit) {
  if (!active_ || active_->owner == nullptr || active_->owner->connectionStore() == nullptr ||
      active_->owner->continuousClock() == nullptr || at == continuous::WallTime() || !check ||
      !commit) {
    return base::Fail(ErrPostJoinCommitAuthority);
  }
  LocalPackage& package = *active_->owner;
  // Held to the end, so that the package cannot close between the currency check and the commit.
  std::lock_guard lock(package.operationMutex());
  const base::Context& operation = active_->operationContext;
  if (!package.operationOpenLocked(operation)) return base::Fail(ErrPostJoinCommitAuthority);
  const continuous::WallTime registry = package.registryNow();
  if (registry == continuous::WallTime()) return base::Fail(ErrRegistryTimeUnavailable);
  const continuous::WallTime effective = std::max(registry, at);
  base::Result<int64_t> reading = package.continuousClock()->Now();
  if (!reading ||
      !requireCurrentConnectionAttempt(&package, effective, *reading, active_->handle) ||
      !package.operationOpenLocked(operation)) {
    return base::Fail(ErrPostJoinCommitAuthority);
  }
  if (!check(effective) || !package.operationOpenLocked(operation)) {
    return base::Fail(ErrPostJoinCommitAuthority);
  }
  return commit(effective);
}

bool stopProductJoinCallbacks(const base::Context& ctx, const std::function<bool()>& parent_stop,
                              const std::function<bool()>& watcher_stop) {
  if (!parent_stop || !watcher_stop) return false;
  if (!parent_stop()) return false;
  return watcher_stop() && !ctx.Done();
}

base::Result<productStream> takeProductJoinStream(const productRelayChannel& channel) {
  TW_ASSIGN_OR_RETURN(productJoinChannel join, channel.transferToJoin());
  auto taken = join.connectionForJoin();
  if (!taken) {
    (void)channel.abort();
    return base::Fail(taken.error());
  }
  return taken;
}

base::Result<productPendingLogin> runProductJoin(const productRelayChannel& channel,
                                                 const productJoinConfig& config) {
  if (!productJoinConfigured(channel, config)) return base::Fail(ErrJoinConfiguration);
  TW_ASSIGN_OR_RETURN(productStream taken, takeProductJoinStream(channel));
  const productAttempt& active = channel.active;
  productBlockingStream stream(taken, active->owner->continuousClock());
  auto pending = joinAndEnrol(active, channel, stream, config);
  // The finish's own error is not the Join's to report.
  if (!pending) (void)active->finish();
  return pending;
}

}  // namespace csplinkruntime
