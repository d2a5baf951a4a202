#include "companion-e2ee/csplinkruntime/product_lan.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

#include "base/encoding.h"
#include "base/job_runner.h"
#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/cspbootstrap/direct.h"
#include "companion-e2ee/cspenrollflow/agent.h"
#include "companion-e2ee/cspjoinflow/client.h"
#include "companion-e2ee/cspjoinruntime/enrollment_runtime.h"
#include "companion-e2ee/cspjoinruntime/join_runtime.h"
#include "companion-e2ee/csplinkruntime/offer_authentication.h"
#include "companion-e2ee/csplinkruntime/product_connected_session.h"
#include "companion-e2ee/csplinkruntime/product_join.h"
#include "companion-e2ee/csplinkruntime/product_relay_stream.h"
#include "companion-e2ee/csploginflow/client.h"
#include "companion-e2ee/csploginruntime/login_runtime.h"

namespace csplinkruntime {
namespace {

using WallTime = continuous::WallTime;
using lanNow = std::function<WallTime()>;

// The connection's one clock: no time until the LAN bootstrap's reference arrives, then the
// Companion's authenticated time.
class lanClock {
 public:
  void set(std::shared_ptr<cspbootstrap::DirectTimeReference> reference) {
    std::lock_guard lock(mu_);
    reference_ = std::move(reference);
  }
  WallTime now() {
    std::shared_ptr<cspbootstrap::DirectTimeReference> reference;
    {
      std::lock_guard lock(mu_);
      reference = reference_;
    }
    return reference ? reference->Now() : WallTime();
  }

 private:
  std::mutex mu_;
  std::shared_ptr<cspbootstrap::DirectTimeReference> reference_;
};

// The package and its operation until the session takes them: on every other way out the
// operation ends first, then the package closes (which waits for that end).
struct lanHold {
  std::unique_ptr<LocalPackage> package;
  packageOperation operation;
  lanHold() = default;
  lanHold(const lanHold&) = delete;
  lanHold& operator=(const lanHold&) = delete;
  ~lanHold() {
    if (operation.release) operation.release();
    if (package) (void)package->Close();
  }
};

// A stream of the call, closed on every way out and as soon as the operation ends, unless it was
// handed on.
struct lanStream {
  productStream stream;
  std::optional<base::Subscription> onEnd;
  lanStream(productStream s, const base::Context& operation) : stream(std::move(s)) {
    onEnd.emplace(operation.OnDone([raw = stream] { (void)raw->Close(); }));
  }
  lanStream(const lanStream&) = delete;
  lanStream& operator=(const lanStream&) = delete;
  ~lanStream() { close(); }
  void close() {
    onEnd.reset();
    if (stream) (void)stream->Close();
  }
  productStream release() {
    onEnd.reset();
    return std::move(stream);
  }
};

// The LAN Join authority and the LAN commit authority: the effect runs only while the operation
// is open, at the Companion's time.
base::Status lanAuthority(const base::Context& operation, LocalPackage& package, const lanNow& now,
                          const base::Error& expired, const base::Error& untimed,
                          const std::function<base::Status(WallTime)>& apply) {
  if (operation.Done() || !package.operationOpen(operation)) return base::Fail(expired);
  const WallTime at = now();
  if (at == WallTime()) return base::Fail(untimed);
  return apply(at);
}

base::Status checkLanConfig(const base::Context& ctx, const ProductLANConnectConfig& config) {
  const bool ok =
      ctx.Err() == std::nullopt && !config.Address.empty() && !config.AgentDisplayName.empty() &&
      !base::AllZero(config.RequestedGrantDigest) && config.Compare != nullptr &&
      config.Admission.LocalProduct() == "tw-link" &&
      config.ProductRelease.Product() == "tw-link" &&
      config.Admission.Envelope() == base::Base64UrlEncode(config.ProductRelease.EnvelopeBytes());
  return ok ? base::Ok() : base::Status(base::Fail(ErrLanConfiguration));
}

cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> fetchInto(
    base::Context operation, cspbootstrap::DirectConfig direct,
    std::optional<cspidentity::Binding>* companion) {
  auto fetched = co_await cspbootstrap::FetchDirect(operation, direct);
  if (!fetched) co_return base::Fail(fetched.error());
  *companion = std::move(fetched->Companion);
  co_return std::move(fetched->Stream);
}

// The LAN bootstrap, whose time reference becomes the connection's clock once it gives a time and
// the invitation, if any, was valid at it.
base::Result<std::pair<productStream, cspidentity::Binding>> bootstrapLan(
    const base::Context& operation, const ProductLANConnectConfig& config,
    const productLANSeams& seams, const std::shared_ptr<lanClock>& clock) {
  cspbootstrap::DirectConfig direct;
  direct.Address = config.Address;
  direct.ComputerID = config.ComputerID;
  direct.Password = config.TemporaryPassword;
  direct.Admission = config.Admission;
  direct.Handshake = seams.handshake;
  direct.Random = config.Random;
  direct.OnTimeReference =
      [clock, validate = config.ValidateInvitation](
          std::shared_ptr<cspbootstrap::DirectTimeReference> reference) -> base::Status {
    if (!reference || reference->Now() == WallTime()) return base::Fail(ErrLanTimeUnavailable);
    clock->set(std::move(reference));
    if (!validate) return base::Ok();
    const WallTime now = clock->now();
    if (now == WallTime()) return base::Fail(ErrInvitationTime);
    return validate(now);
  };
  std::optional<cspidentity::Binding> companion;
  TW_ASSIGN_OR_RETURN(productStream stream,
                      openOnRelayLoop([&] { return fetchInto(operation, direct, &companion); }));
  if (!companion) {
    (void)stream->Close();
    return base::Fail(ErrRelayLoop);
  }
  return std::pair{std::move(stream), std::move(*companion)};
}

ProductComparisonPrompt promptOf(const cspjoinflow::ClientOffer& offer, const std::string& sas) {
  return ProductComparisonPrompt{.CompanionPublicID = offer.CompanionPublicID,
                                 .CompanionDisplayName = offer.CompanionDisplayName,
                                 .CompanionFingerprint = offer.CompanionFingerprint,
                                 .EffectiveGrantDigest = offer.EffectiveGrantDigest,
                                 .SAS = sas,
                                 .ExpiresAt = offer.ExpiresAt};
}

// Closes the enrolment context unless the enrolment agent took it.
struct lanEnrollmentScope {
  cspjoinflow::EnrollmentContext* context;
  ~lanEnrollmentScope() {
    if (context != nullptr) closeEnrollmentContext(context);
  }
};

// What the Join and the enrolment on the bootstrap stream share.
struct lanJoinParts {
  const base::Context& operation;
  LocalPackage& package;
  const ProductLANConnectConfig& config;
  const lanNow& now;
  const cspidentity::Binding& companion;
};

// The agent identity in the Companion's realm, the Join that must prove the bootstrap's Companion
// and the enrolment for the Login; the bootstrap stream is closed right after the enrolment.
base::Result<cspagentvault::LoginContinuation> joinAndEnrolLan(const lanJoinParts& p,
                                                               lanStream& bootstrap) {
  LocalIdentityConfig identity;
  identity.Realm = p.companion.Realm;
  identity.DisplayName = p.config.AgentDisplayName;
  identity.Now = p.now;
  TW_ASSIGN_OR_RETURN(cspidentity::Binding agent, p.package.EnsureAgentIdentity(identity));
  TW_ASSIGN_OR_RETURN(agentIdentityKey key, p.package.agentIdentityMaterial());
  const base::ByteSpan private_key(key.privateKey.data(), key.privateKey.size());

  cspjoinflow::ClientConfig client_config;
  client_config.Agent = agent;
  client_config.AgentPrivate = base::SecureBytes(private_key.begin(), private_key.end());
  client_config.CompanionPublicID = p.companion.PublicID.value();
  client_config.ProductRelease = p.config.ProductRelease.EnvelopeBytes();
  client_config.Random = p.config.Random;
  client_config.Mode = std::string(cspjoinflow::kModeEnroll);
  TW_ASSIGN_OR_RETURN(std::unique_ptr<cspjoinflow::Client> client,
                      cspjoinflow::NewClient(client_config));
  struct clientScope {
    cspjoinflow::Client* client;
    ~clientScope() { client->Close(); }
  } closes_client{client.get()};

  cspjoinruntime::AgentJoinConfig join;
  join.Client = client.get();
  join.RequestedGrantDigest = p.config.RequestedGrantDigest;
  join.Lifetime = p.config.Lifetime;
  join.Timeout = p.config.Timeout;
  join.Now = p.now;
  join.Compare = [compare = p.config.Compare](const cspjoinflow::ClientOffer& offer,
                                              const std::string& sas) {
    return compare(promptOf(offer, sas));
  };
  join.AuthenticateOffer = [&p](base::ByteSpan, base::ByteSpan, WallTime) {
    return cspjoinruntime::NewAuthenticatedBinding(
        p.companion, [&p](const cspjoinruntime::AuthorityApply& apply) {
          return lanAuthority(p.operation, p.package, p.now, ErrLanJoinAuthority, ErrLanJoinTime,
                              apply);
        });
  };
  productBlockingStream stream(bootstrap.stream, p.package.continuousClock());
  TW_ASSIGN_OR_RETURN(cspjoinflow::EnrollmentContext context,
                      cspjoinruntime::RunAgentJoin(&stream, join));
  lanEnrollmentScope unused_context{&context};
  TW_RETURN_IF_ERROR(productJoinCompanion(agent, p.companion, context));

  cspenrollflow::AgentConfig enrol;
  enrol.Context = std::move(context);
  unused_context.context = nullptr;
  enrol.Agent = agent;
  enrol.AgentPrivate = base::SecureBytes(private_key.begin(), private_key.end());
  enrol.Companion = p.companion;
  enrol.Vault = p.package.agentStoreShared();
  enrol.Random = p.config.Random;
  enrol.CommitAuthority = [&p](WallTime, const cspenrollflow::CommitStep& commit) {
    return lanAuthority(p.operation, p.package, p.now, ErrLanEnrollmentAuthority,
                        ErrLanEnrollmentTime, commit);
  };
  TW_ASSIGN_OR_RETURN(std::unique_ptr<cspenrollflow::Agent> enrolling,
                      cspenrollflow::NewAgent(std::move(enrol)));
  auto continuation =
      cspjoinruntime::RunAgentEnrollmentForLogin(&stream, enrolling.get(), p.config.Timeout);
  bootstrap.close();
  return continuation;
}

// One Login on a new connection to the Companion's address; the connection comes back with the
// channel, and is closed on a failure.
base::Result<std::unique_ptr<csplogin::SecureChannel>> loginLan(
    const base::Context& operation, LocalPackage& package, const ProductLANConnectConfig& config,
    const lanNow& now, csploginflow::Client* client, std::optional<lanStream>& connection) {
  TW_ASSIGN_OR_RETURN(productStream dialed, openOnRelayLoop([&] {
                        return cspbootstrap::DialDirect(operation, config.Address);
                      }));
  connection.emplace(std::move(dialed), operation);
  productBlockingStream view(connection->stream, package.continuousClock());
  auto secure = csploginruntime::RunAgent(&view, client, config.Timeout, now);
  if (!secure) connection.reset();
  return secure;
}

// The prepared client taken for a direct status-2 Login, then the Login, and once more with the
// normal direct retry when the Companion says the recovery it carried is gone.
base::Result<std::unique_ptr<csplogin::SecureChannel>> loginWithRetry(
    const base::Context& operation, LocalPackage& package, const ProductLANConnectConfig& config,
    const lanNow& now, const cspagentvault::LoginContinuation& continuation,
    std::optional<lanStream>& connection) {
  TW_ASSIGN_OR_RETURN(cspagentvault::ClientPtr client, continuation.TakeClient());
  struct clientScope {
    cspagentvault::ClientPtr& client;
    ~clientScope() {
      if (client) client->Close();
    }
  } closes_client{client};
  if (!client || client->State() != csploginflow::kPrepared || !client->BindDirectStatus2()) {
    return base::Fail(ErrDirectStatus2Binding);
  }
  auto secure = loginLan(operation, package, config, now, client.get(), connection);
  if (secure || !base::Is(secure.error(), csploginflow::ErrLoginRecoveryUnavailable)) {
    return secure;
  }
  TW_ASSIGN_OR_RETURN(cspagentvault::ClientPtr retry, client->TakeNormalRetryDirect());
  struct retryScope {
    cspagentvault::ClientPtr& client;
    ~retryScope() {
      if (client) client->Close();
    }
  } closes_retry{retry};
  return loginLan(operation, package, config, now, retry.get(), connection);
}

// Ends the session once the operation's context ends, from a thread of its own; stops with the
// last holder of the session.
struct lanSessionHold {
  std::shared_ptr<ProductSession> session;
  // Declared last: joined before the session goes.
  base::JobRunner closer{base::Context::Background()};
};

base::Result<std::shared_ptr<ProductSession>> closedWithOperation(
    std::shared_ptr<ProductSession> session, const base::Context& operation,
    const std::function<void(const base::Status&)>& told) {
  auto hold = std::make_shared<lanSessionHold>();
  hold->session = session;
  std::weak_ptr<ProductSession> weak = session;
  base::Status started =
      hold->closer.Start(operation, [weak, operation, told](const base::Context& job) {
        job.Wait();
        if (!operation.Done()) return;
        std::shared_ptr<ProductSession> live = weak.lock();
        if (!live) return;
        const base::Status closed = live->Close();
        if (told) told(closed);
      });
  if (!started) {
    (void)session->Close();
    return base::Fail(started.error());
  }
  return std::shared_ptr<ProductSession>(hold, session.get());
}

}  // namespace

base::Result<std::shared_ptr<ProductSession>> ConnectProductLAN(const base::Context& ctx,
                                                                ProductLANConnectConfig config) {
  return connectProductLANWith(ctx, std::move(config), {});
}

base::Result<std::shared_ptr<ProductSession>> connectProductLANWith(const base::Context& ctx,
                                                                    ProductLANConnectConfig config,
                                                                    const productLANSeams& seams) {
  TW_RETURN_IF_ERROR(checkLanConfig(ctx, config));
  lanHold hold;
  TW_ASSIGN_OR_RETURN(openedProductLink opened,
                      openProductLinkWith(config.Package, config.ProductRelease, seams.link));
  hold.package = std::move(opened.package);
  LocalPackage& package = *hold.package;
  TW_ASSIGN_OR_RETURN(hold.operation, package.beginOperation(ctx));
  const base::Context operation = hold.operation.context;

  auto clock = std::make_shared<lanClock>();
  const lanNow now = [clock] { return clock->now(); };
  TW_ASSIGN_OR_RETURN(auto bootstrapped, bootstrapLan(operation, config, seams, clock));
  lanStream bootstrap(std::move(bootstrapped.first), operation);
  const cspidentity::Binding companion = std::move(bootstrapped.second);

  TW_ASSIGN_OR_RETURN(cspagentvault::LoginContinuation continuation,
                      joinAndEnrolLan({operation, package, config, now, companion}, bootstrap));
  struct continuationScope {
    cspagentvault::LoginContinuation& continuation;
    ~continuationScope() { continuation.Close(); }
  } closes_continuation{continuation};

  std::optional<lanStream> login;
  TW_ASSIGN_OR_RETURN(std::unique_ptr<csplogin::SecureChannel> secure,
                      loginWithRetry(operation, package, config, now, continuation, login));
  continuous::Clock* continuous = package.continuousClock();
  const productAdoption adoption{config.Random, config.Timeout, package.RunRoot(), continuous};
  TW_ASSIGN_OR_RETURN(
      adoptedApplication adopted,
      adoptProductApplicationWithVerifier(
          operation, std::make_unique<productBlockingStream>(login->stream, continuous),
          std::move(secure),
          [&](base::ByteSpan document) {
            return verifyDirectProductDiscoveryAt(document, now(), companion);
          },
          adoption));
  // From here the application client owns the Login connection.
  (void)login->release();

  auto registry = agentapi::Load();
  if (!registry) {
    (void)adopted.bulk->Close();
    adopted.client->Close();
    return base::Fail(ErrCanonicalAgentRegistry);
  }
  auto connected = std::make_shared<productConnectedSession>();
  connected->application = adopted.client;
  connected->applicationBulk = adopted.bulk;
  connected->sessionID = adopted.projection.session.id;
  connected->endpoint = adopted.projection.endpoint.id;
  connected->expiresAt = adopted.projection.session.expires_at;
  connected->closeDirect = std::move(hold.operation.release);
  hold.operation.release = nullptr;
  ProductSessionInfo info{.SessionID = connected->sessionID,
                          .Endpoint = connected->endpoint,
                          .ExpiresAt = connected->expiresAt,
                          .Transport = std::string(kTransportDirectLAN)};
  auto session = ProductSession::New({.connected = std::move(connected),
                                      .product = std::move(hold.package),
                                      .registry = std::move(*registry),
                                      .info = std::move(info),
                                      .random = config.Random,
                                      .now = now,
                                      .clock = nullptr});
  return closedWithOperation(std::move(session), operation, seams.closedWithContext);
}

}  // namespace csplinkruntime
