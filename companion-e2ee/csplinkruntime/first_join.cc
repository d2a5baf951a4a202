/*
 * Runs a controller's first join with a Companion over one connection, and holds the identity
 * steps it depends on. RunFirstJoin installs the verified Registry trust, makes sure the package's
 * Agent is registered, runs the join with that Agent's key, and enrols the Agent with the
 * Companion that the accepted offer names. Scope objects close the connection, the client and the
 * enrolment context on every way out. PrepareControllerRendezvous reuses the same registration
 * step and then signs a proof aimed at the Companion. Registry access goes through an interface,
 * whose client-backed form blocks on the asynchronous calls.
 */
#include "companion-e2ee/csplinkruntime/first_join.h"

#include <functional>

#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/cspconnectioninfo/artifact_trust_profile.h"
#include "companion-e2ee/cspenrollflow/agent.h"
#include "companion-e2ee/cspidentity/signed_lookup.h"
#include "companion-e2ee/cspjoinruntime/enrollment_runtime.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistryv2/client/identity_operations.h"
#include "companion-e2ee/cspwire/exact.h"

namespace csplinkruntime {
namespace {

const base::Error& ErrRegistrationConfiguration =
    base::Sentinel("public Agent registration configuration rejected");
const base::Error& ErrIdentitySubstitution =
    base::Sentinel("public Agent identity substitution rejected");
const base::Error& ErrRegistrationUnavailable =
    base::Sentinel("public Agent registration unavailable");
const base::Error& ErrOwnershipProof = base::Sentinel("public Agent ownership proof rejected");
const base::Error& ErrRegistrationRejected = base::Sentinel("public Agent registration rejected");
const base::Error& ErrRendezvousConfiguration =
    base::Sentinel("controller rendezvous configuration rejected");
const base::Error& ErrRendezvousIdentity =
    base::Sentinel("controller rendezvous identity unavailable");
const base::Error& ErrRendezvousChallenge =
    base::Sentinel("controller rendezvous challenge unavailable");
const base::Error& ErrRendezvousProof = base::Sentinel("controller rendezvous proof rejected");
const base::Error& ErrRendezvousLocator = base::Sentinel("controller rendezvous locator rejected");
const base::Error& ErrFirstJoinConfiguration =
    base::Sentinel("portable Link first-Join configuration rejected");
const base::Error& ErrFirstJoinTrustInstallation =
    base::Sentinel("portable Link Registry trust installation rejected");
const base::Error& ErrFirstJoinClient = base::Sentinel("portable Link Join client rejected");
const base::Error& ErrAuthenticatedCompanion =
    base::Sentinel("authenticated Companion binding unavailable");
const base::Error& ErrFirstJoinEnrollment =
    base::Sentinel("portable Link Agent enrollment rejected");

// Closes the connection when the first join returns, and as soon as its context ends. The
// subscription goes first, so the context's notification cannot outlive the join.
class firstJoinConnectionScope {
 public:
  // The callback keeps the raw pointer, so the connection must outlive this scope. Close may run
  // twice, once when the context ends and again in the destructor.
  firstJoinConnectionScope(const base::Context& ctx, FirstJoinConnection* connection)
      : connection_(connection), ended_(ctx.OnDone([connection] { connection->Close(); })) {}
  firstJoinConnectionScope(const firstJoinConnectionScope&) = delete;
  firstJoinConnectionScope& operator=(const firstJoinConnectionScope&) = delete;
  ~firstJoinConnectionScope() {
    ended_.Reset();
    connection_->Close();
  }

 private:
  FirstJoinConnection* connection_;
  base::Subscription ended_;
};

// Closes the enrolment context unless the enrolment agent took it.
class enrollmentContextScope {
 public:
  // Points at the caller's context without owning it, so the context must be declared first and so
  // be destroyed last.
  explicit enrollmentContextScope(cspjoinflow::EnrollmentContext& context) : context_(&context) {}
  enrollmentContextScope(const enrollmentContextScope&) = delete;
  enrollmentContextScope& operator=(const enrollmentContextScope&) = delete;
  ~enrollmentContextScope() { closeEnrollmentContext(context_); }

 private:
  cspjoinflow::EnrollmentContext* context_;
};

// Gathers the preconditions the join later relies on without testing them again, such as both
// stores being present. A missing clock is allowed and replaced later. An all-zero grant digest
// counts as not set, and an empty Compare would have nothing to call.
bool firstJoinConfigured(LocalPackage& package, const FirstJoinConnection* connection,
                         const FirstJoinConfig& config, const cspidentity::Binding& expected) {
  const std::string role = config.RegistryTrust.ProductRole();
  return package.trustStore() != nullptr && package.agentStoreShared() != nullptr &&
         connection != nullptr && config.Registry != nullptr &&
         (role == cspconnectioninfo::kRoleLink || role == cspconnectioninfo::kRoleMobile) &&
         expected.Validate() && expected.Kind == cspidentity::kKindCompanion &&
         !base::AllZero(config.RequestedGrantDigest) && static_cast<bool>(config.Compare);
}

// The binding that the offer the join accepted stands for, which must be the expected one.
base::Result<cspidentity::Binding> companionOfOffer(const cspidentity::Realm& realm,
                                                    const cspjoinflow::ClientOffer& offer,
                                                    const cspidentity::Binding& expected) {
  // The binding is rebuilt from the offer's own fields, so its fingerprint is computed here and
  // not taken from the offer.
  auto binding = cspidentity::NewBinding(
      realm, cspidentity::kKindCompanion, offer.CompanionPublicID, offer.CompanionDisplayName,
      offer.CompanionPublicKey, offer.CompanionGeneration,
      std::chrono::system_clock::time_point(
          std::chrono::milliseconds(offer.CompanionRegisteredAtMS)));
  // Two separate checks: the offer's stated fingerprint must match the one its fields produce, and
  // the whole binding must be the one the trust names. A consistent offer from another Companion
  // passes the first and fails the second.
  if (!binding || !base::ConstantTimeEqual(binding->Fingerprint, offer.CompanionFingerprint) ||
      !binding->Equal(expected)) {
    return base::Fail(ErrAuthenticatedCompanion);
  }
  return binding;
}

// The link program executes one preparation at most twice, the second time only after the first
// failed and while the caller's context is alive: a Registry that cannot run a request within its
// run window (a loaded host) sends no answer at all, and the same request may go again while it is
// valid.
template <typename T>
base::Result<T> executeAtMostTwice(const base::Context& ctx,
                                   const std::function<cspcarrier::Task<base::Result<T>>()>& run) {
  // The callable makes a new task for each run, since a finished coroutine cannot be run again.
  // Blocking until it is done also keeps what the callable captured by reference alive.
  base::Result<T> first = cspcarrier::RunBlocking(run());
  // With the context ended, the first error is returned as it stands. Otherwise the second run's
  // result replaces it, whether good or bad.
  if (first || ctx.Done()) return first;
  return cspcarrier::RunBlocking(run());
}

class clientIdentityRegistry final : public IdentityRegistry {
 public:
  explicit clientIdentityRegistry(std::shared_ptr<const cspregistryv2::Client> client)
      : client_(std::move(client)) {}

  base::Result<cspregistryv2::IdentityChallenge> Challenge(
      const base::Context& ctx, const cspidentity::Realm& realm, std::string_view action,
      cspidentity::PublicID public_id) override {
    // Preparation happens once and outside the retry, so its failure returns at once and both runs
    // use the same prepared request.
    TW_ASSIGN_OR_RETURN(auto prepared,
                        cspregistryv2::PrepareChallenge(*client_, realm, action, public_id));
    return executeAtMostTwice<cspregistryv2::IdentityChallenge>(
        ctx, [&] { return cspregistryv2::ExecuteChallenge(*client_, ctx, prepared); });
  }
  base::Result<cspidentity::Binding> Commit(const base::Context& ctx,
                                            const cspregistryv2::SignedClaim& claim) override {
    TW_ASSIGN_OR_RETURN(auto prepared, cspregistryv2::PrepareCommit(*client_, claim));
    return executeAtMostTwice<cspidentity::Binding>(
        ctx, [&] { return cspregistryv2::ExecuteCommit(*client_, ctx, prepared); });
  }
  base::Result<cspidentity::Binding> Lookup(const base::Context& ctx,
                                            const cspregistryv2::SignedLookup& lookup) override {
    TW_ASSIGN_OR_RETURN(auto prepared, cspregistryv2::PrepareLookup(*client_, lookup));
    return executeAtMostTwice<cspidentity::Binding>(
        ctx, [&] { return cspregistryv2::ExecuteLookup(*client_, ctx, prepared); });
  }
  // One preparation and execution: the client prepares the join lookup itself.
  base::Result<base::Bytes> ResolveJoinBinding(const base::Context& ctx,
                                               base::ByteSpan request) override {
    // The request is copied into bytes handed to the call, so the task does not depend on the
    // caller's span.
    return cspcarrier::RunBlocking(
        client_->ResolveJoinBinding(ctx, base::Bytes(request.begin(), request.end())));
  }

 private:
  std::shared_ptr<const cspregistryv2::Client> client_;
};

}  // namespace

base::Result<FirstJoinResult> RunFirstJoin(LocalPackage& package, const base::Context& ctx,
                                           FirstJoinConnection* connection,
                                           const FirstJoinConfig& config) {
  // The Companion to expect comes from the verified trust, not from anything the connection
  // delivers.
  const cspidentity::Binding expected = config.RegistryTrust.Companion();
  if (!firstJoinConfigured(package, connection, config, expected)) {
    return base::Fail(ErrFirstJoinConfiguration);
  }
  // Set up after the check above, because both the callback and the destructor dereference the
  // connection. From here on, success included, returning closes it.
  firstJoinConnectionScope owned(ctx, connection);
  // Done before any exchange with the Registry or the Companion, so an unusable trust stops the
  // join early. The commit at the end goes back to this same store.
  if (!package.InstallVerifiedRegistryAuthority(config.RegistryTrust)) {
    return base::Fail(ErrFirstJoinTrustInstallation);
  }
  // The Agent must be held by the Registry before it joins. Errors from this step are passed on
  // with their own text instead of a first-join one.
  TW_ASSIGN_OR_RETURN(cspidentity::Binding agent,
                      EnsureAgentRegistered(package, ctx, config.Registry));
  // The key wipes itself on every way out.
  TW_ASSIGN_OR_RETURN(agentIdentityKey key, package.agentIdentityMaterial());
  // Kept as a pointer and read again inside the callbacks, so a clock supplied in the
  // configuration must live until the join returns.
  continuous::WallClock* clock =
      config.Now != nullptr ? config.Now : &continuous::SystemWallClock();

  cspjoinflow::ClientConfig client_config;
  client_config.Agent = agent;
  // The client gets its own copy of the 64 key bytes. The original is still needed for
  // authenticating the offer and for the enrolment.
  client_config.AgentPrivate = base::SecureBytes(key.privateKey.data(), key.privateKey.data() + 64);
  client_config.CompanionPublicID = expected.PublicID.value();
  client_config.Random = config.Random;
  client_config.Mode = std::string(cspjoinflow::kModeEnroll);
  auto client = cspjoinflow::NewClient(client_config);
  if (!client) return base::Fail(ErrFirstJoinClient);
  // Declared after the client, so it is destroyed first and Close runs while the client still
  // exists.
  struct clientCloser {
    cspjoinflow::Client* client;
    ~clientCloser() { client->Close(); }
  } close_client{client->get()};

  cspjoinruntime::AgentJoinConfig join;
  join.Client = client->get();
  join.RequestedGrantDigest = config.RequestedGrantDigest;
  join.Lifetime = config.Lifetime;
  join.Timeout = config.Timeout;
  join.Compare = config.Compare;
  join.Now = [clock] { return clock->Now(); };
  // Captures locals by reference, which holds because the join runs to its end within this
  // function. The offer is judged during the join, with the Agent, the trust and the time it was
  // received, so an offer that fails never yields an enrolment context.
  join.AuthenticateOffer = [&](base::ByteSpan intent, base::ByteSpan offer,
                               continuous::WallTime received) {
    return authenticateOfferWithCurrentTrust(
        package, ctx, config.Registry, key.privateKey, intent, offer, clock,
        {config.RegistryTrust, agent, received, continuous::WallTime(), config.Random});
  };
  TW_ASSIGN_OR_RETURN(cspjoinflow::EnrollmentContext context,
                      cspjoinruntime::RunAgentJoin(connection, join));
  // Covers the returns between here and the move into the enrolment configuration, such as an
  // offer that names the wrong Companion.
  enrollmentContextScope unused_context(context);
  // Copied out now, because the context is moved away below and the result still needs this
  // digest.
  const std::array<uint8_t, 32> effective = context.Offer.EffectiveGrantDigest;
  // Must also come before the move, as it reads the offer inside the context. The realm is the
  // Agent's own, so a Companion expected in another realm does not match.
  TW_ASSIGN_OR_RETURN(cspidentity::Binding companion,
                      companionOfOffer(agent.Realm, context.Offer, expected));

  cspenrollflow::AgentConfig enrol;
  // From here the enrolment configuration owns the context, and the local one must not be read
  // again.
  enrol.Context = std::move(context);
  enrol.Agent = agent;
  enrol.AgentPrivate = base::SecureBytes(key.privateKey.data(), key.privateKey.data() + 64);
  enrol.Companion = companion;
  enrol.Vault = package.agentStoreShared();
  enrol.Random = config.Random;
  // The store handle and the trust are captured by value, so the callback holds no reference to
  // the package or the configuration. The dereference relies on the null check in
  // firstJoinConfigured. The commit step is given to the store together with the trust instead of
  // being run directly, which ties the commit to what the store holds as current. The time
  // argument is not used.
  enrol.CommitAuthority = [store = *package.trustStore(), trust = config.RegistryTrust](
                              continuous::WallTime, const cspenrollflow::CommitStep& commit) {
    return store.WithCurrentVerified(trust, commit);
  };
  auto enrolment = cspenrollflow::NewAgent(std::move(enrol));
  if (!enrolment) return base::Fail(ErrFirstJoinEnrollment);
  // The join has succeeded by now, but no result is returned unless the enrolment completes too.
  TW_RETURN_IF_ERROR(
      cspjoinruntime::RunAgentEnrollment(connection, enrolment->get(), config.Timeout));
  // The companion returned is the binding rebuilt from the offer, already found equal to the
  // expected one.
  return FirstJoinResult{std::move(agent), std::move(companion), effective};
}

std::shared_ptr<IdentityRegistry> NewClientIdentityRegistry(
    std::shared_ptr<const cspregistryv2::Client> client) {
  // A null client gives a null registry, which EnsureAgentRegistered refuses as a configuration
  // error, instead of an object that would fail at its first call.
  if (client == nullptr) return nullptr;
  return std::make_shared<clientIdentityRegistry>(std::move(client));
}

bool samePublicBinding(const cspidentity::Binding& a, const cspidentity::Binding& b) {
  // An invalid binding equals nothing, not even itself, so two empty bindings do not pass as a
  // match.
  if (!a.Validate() || !b.Validate()) return false;
  // Every field, the key and fingerprint by their whole bytes.
  const bool same_fields = a.Domain == b.Domain && a.Realm == b.Realm && a.Kind == b.Kind &&
                           a.PublicID == b.PublicID && a.DisplayName == b.DisplayName &&
                           a.Generation == b.Generation && a.RegisteredAtMS == b.RegisteredAtMS;
  // Both byte comparisons are done before the results are combined, so a mismatch in one does not
  // skip the other.
  const bool same_key = base::ConstantTimeEqual(a.IdentityKey, b.IdentityKey);
  const bool same_fingerprint = base::ConstantTimeEqual(a.Fingerprint, b.Fingerprint);
  return same_fields && same_key && same_fingerprint;
}

base::Result<cspidentity::Binding> EnsureAgentRegistered(LocalPackage& package,
                                                         const base::Context& ctx,
                                                         IdentityRegistry* registry) {
  if (registry == nullptr) return base::Fail(ErrRegistrationConfiguration);
  // The key wipes itself on every way out.
  TW_ASSIGN_OR_RETURN(agentIdentityKey agent, package.agentIdentityMaterial());
  // Refers into the local key object, so the returns below copy the binding out before that object
  // is destroyed.
  const cspidentity::Binding& binding = agent.binding;

  // A held binding needs no commit; any failure on the way there only means registering.
  if (auto challenge =
          registry->Challenge(ctx, binding.Realm, cspregistryv2::kActionLookup, binding.PublicID)) {
    // The binding is passed twice because the Agent is both the one asking and the one looked up.
    if (auto lookup = cspregistryv2::SignLookup(*challenge, binding, binding, agent.privateKey)) {
      if (auto held = registry->Lookup(ctx, *lookup)) {
        // The one outcome of the lookup that ends in an error. If the Registry answers with, say,
        // another key under this public ID, registering is not tried, since the ID already stands
        // for a different identity.
        if (!samePublicBinding(*held, binding)) return base::Fail(ErrIdentitySubstitution);
        return binding;
      }
    }
  }
  // A new challenge is needed, as the earlier one was issued for the lookup action and may not
  // have been obtained at all.
  auto challenge =
      registry->Challenge(ctx, binding.Realm, cspregistryv2::kActionRegister, binding.PublicID);
  if (!challenge) return base::Fail(ErrRegistrationUnavailable);
  auto claim = cspregistryv2::SignClaim(*challenge, binding, agent.privateKey);
  if (!claim) return base::Fail(ErrOwnershipProof);
  auto registered = registry->Commit(ctx, *claim);
  // A successful answer must still repeat the binding exactly; a changed display name is refused
  // like a failed commit. If the lookup failed although the Registry holds the ID, its refusal of
  // a second registration also ends here.
  if (!registered || !samePublicBinding(*registered, binding)) {
    return base::Fail(ErrRegistrationRejected);
  }
  return binding;
}

base::Result<controllerRendezvous> PrepareControllerRendezvous(
    LocalPackage& package, const base::Context& ctx, IdentityRegistry* registry,
    const cspidentity::Binding& companion) {
  // The target must be a valid Companion binding before any call is made to the Registry.
  if (registry == nullptr || !companion.Validate() ||
      companion.Kind != cspidentity::kKindCompanion) {
    return base::Fail(ErrRendezvousConfiguration);
  }
  auto registered = EnsureAgentRegistered(package, ctx, registry);
  // The Agent and the Companion must share a realm, since the challenge below is requested for the
  // Agent's realm. A mismatch gives the same error as a failed registration.
  if (!registered || registered->Realm != companion.Realm) {
    return base::Fail(ErrRendezvousIdentity);
  }
  // Loaded again because EnsureAgentRegistered returns the binding without the private key.
  auto agent = package.agentIdentityMaterial();
  if (!agent) return base::Fail(ErrRendezvousIdentity);
  // This challenge has its own action, separate from those used while registering. An Agent not
  // yet held thus takes three: lookup, register and this one.
  auto challenge =
      registry->Challenge(ctx, agent->binding.Realm, cspregistryv2::kActionRendezvousController,
                          agent->binding.PublicID);
  if (!challenge) return base::Fail(ErrRendezvousChallenge);
  // The proof names the Companion as its target, which a Registry "lookup" does not allow; it is
  // signed as the identity layer's lookup over the challenge's own fields.
  const cspidentity::Challenge issued{challenge->Domain, challenge->Realm,
                                      challenge->Action, challenge->PublicID,
                                      challenge->Nonce,  challenge->ExpiresAtMS};
  // Signed by the Agent with the Companion as target, unlike the lookup in EnsureAgentRegistered,
  // where both are the Agent.
  auto lookup = cspidentity::SignLookup(agent->privateKey, issued, agent->binding, companion);
  if (!lookup) return base::Fail(ErrRendezvousProof);
  auto encoded = cspwire::MarshalExact(*lookup);
  // A proof of exactly the maximum size is accepted; an empty one or one a byte longer is not.
  if (!encoded || encoded->empty() || encoded->size() > kMaxRendezvousProofSize) {
    // There are bytes to wipe only if the encoding succeeded and the size was the problem.
    if (encoded) base::Wipe(*encoded);
    return base::Fail(ErrRendezvousProof);
  }
  // The last step that can fail. The signed proof already exists by now, so the failure path wipes
  // it before returning.
  auto locator = cspidentity::BindingLocator(companion);
  if (!locator) {
    base::Wipe(*encoded);
    return base::Fail(ErrRendezvousLocator);
  }
  // Both values are moved out, so the encoded proof passes to the caller, and wiping it is no
  // longer done here.
  return controllerRendezvous{std::move(*locator), std::move(*encoded)};
}

}  // namespace csplinkruntime
