#include "testing/companion/program/lab_companion.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/job_runner.h"
#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "base/random.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/cspconnectioninfo/connection_info.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistryv2/client/authenticated_client.h"
#include "companion-e2ee/cspregistryv2/client/fixed_endpoint_dialer.h"
#include "companion-e2ee/cspregistryv2/client/store_dial.h"
#include "companion-e2ee/cspvault/store.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/companion/application/application_companion.h"
#include "testing/companion/bootstrap/companion_bootstrap.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/login/serve_enrollment.h"
#include "testing/companion/login/serve_login.h"
#include "testing/companion/login_answers.h"
#include "testing/companion/postjoin/post_join_signer.h"
#include "testing/companion/postjoin/records.h"
#include "testing/companion/program/lab_release.h"
#include "testing/companion/program/login_side.h"
#include "testing/companion/program/relay_stream.h"
#include "testing/companion/program/source_dialer.h"
#include "testing/companion/registry/companion_registry.h"
#include "testing/companion/relay/companion_relay.h"
#include "testing/companion/relay/post_join_endpoint.h"
#include "testing/companion/relay/stream_bridge.h"
#include "testing/companion/test_companion.h"
#include "testing/trust/deployment.h"
#include "testing/trust/lab_deployment.h"
#include "testing/trust/verified_deployment.h"

namespace labcompanion {
namespace {

uint64_t NowMS() { return continuous::UnixMSOrZero(continuous::SystemWallClock().Now()); }

// Connection information received now, as freshness checks on the continuous clock judge it.
trust::VerifiedDeployment ReceivedNow(const trust::Deployment& d) {
  return trust::VerifyDeployment(d, continuous::SystemClock()->Now().value_or(0));
}

std::string Said(const base::Status& s) { return s ? "ok" : s.error().Message(); }

companionpostjoin::Party PartyOf(const cspidentity::Binding& b) {
  companionpostjoin::Party p;
  p.public_id = b.PublicID.value();
  p.display_name = b.DisplayName;
  std::copy_n(b.Fingerprint.begin(), 32, p.fingerprint.begin());
  return p;
}

// The agent's binding as its join intent names it.
base::Result<cspidentity::Binding> AgentOf(const companion::IntentBody& intent) {
  TW_ASSIGN_OR_RETURN(cspidentity::PublicID id, cspidentity::ParsePublicID(intent.AgentPublicID));
  return cspidentity::NewBinding(
      cspidentity::Realm(intent.Realm), cspidentity::kKindAgent, id, intent.AgentDisplayName,
      intent.AgentPublicKey, intent.AgentGeneration,
      std::chrono::system_clock::time_point(
          std::chrono::milliseconds(int64_t(intent.AgentRegisteredAtMS))));
}

// A reader that tells once, before its first read returns, that the peer has begun to speak.
class FirstReadHook final : public base::Reader {
 public:
  FirstReadHook(base::Reader& inner, std::function<void()> first)
      : inner_(inner), first_(std::move(first)) {}
  base::IoResult Read(base::MutableByteSpan out) override {
    base::IoResult got = inner_.Read(out);
    if (first_ && got.count > 0) std::exchange(first_, nullptr)();
    return got;
  }

 private:
  base::Reader& inner_;
  std::function<void()> first_;
};

}  // namespace

struct LabCompanion::State {
  Options options;
  trust::TestKey key = trust::KeyFor(trust::kLabSeed, trust::kCompanionKey);
  base::Bytes secret_key;  // 64 bytes: seed, then public key
  cspproductadmission::Admission admission;
  std::string release_text;
  std::unique_ptr<cspvault::Store> vault;
  cspregistrytrust::Store store;
  // Every Registry connection of the Companion leaves from `options.registry_source`.
  std::unique_ptr<SourceDialer> registry_dialer;
  RelayLoop loop;
  // The identifier and the route of the connection information on offer, and when its copy text
  // was last fetched (0: not yet). A link program keeps every attempt it made on one, so each
  // Join gets an offer of its own; a rendezvous registration that ended before a Join came leaves
  // its offer to the next, so that a link program that fetched the copy text just before reaches
  // the registration after.
  std::optional<std::array<uint8_t, 32>> connection_id, route_handle;
  std::atomic<uint64_t> fetched_ms{0};
  bool offer_joined = true;
  uint64_t sessions = 0;
  // The credential generation each agent was last enrolled at, by its public ID: an agent that
  // enrols again keeps its earlier credential until the new one replaces it, so it takes only
  // the generation after the one it holds.
  std::map<std::string, uint64_t> enrolled_generation;
  // The login of the session being served, for the login side once its agent logged in at the
  // relay; held while the side answers a Login with it.
  std::mutex side_mu;
  companionlogin::LoginCompanion* side_login = nullptr;
  // The sessions past their enrolment: each waits on its primary route, then serves the Login
  // and the application end there. Stopped by the Companion's end, before any member goes.
  base::JobRunner logins{base::Context::Background()};
  // Declared last: it goes first, and its connections with it.
  std::unique_ptr<LoginSide> login_side;

  void Say(std::string_view line) const {
    if (options.say) options.say(line);
  }

  // The lab deployment as a build of `role` sees it, with the Companion's connection information
  // issued at `issued_ms` and received then.
  trust::Deployment DeploymentAt(const std::string& role, uint64_t issued_ms) const {
    const uint64_t from = options.deployment_ms;
    auto from_start = [from](auto& signed_update) {
      signed_update.IssuedAtMS = from;
      signed_update.NotBeforeMS = from;
      signed_update.ExpiresAtMS = from + cspconnectioninfo::kMaxSignedUpdateLifetimeMS;
    };
    const base::Bytes release = LabReleaseEnvelope("tw-companion");
    trust::Deployment d =
        trust::MakeDeployment({.seed = trust::kLabSeed,
                               .channel = "test",
                               .role = role,
                               .now_ms = from,
                               .registry_port = options.registry_port,
                               .relay_port = options.relay_port,
                               .edit_manifest = from_start,
                               .edit_update = from_start,
                               .edit_connection = [&](cspconnectioninfo::Body& body) {
                                 if (connection_id) {
                                   body.ConnectionInfoID = cspwire::ByteString(*connection_id);
                                   body.RouteHandle = cspwire::ByteString(*route_handle);
                                 }
                                 body.IssuedAtMS = issued_ms;
                                 body.ExpiresAtMS =
                                     issued_ms + cspconnectioninfo::kMaxConnectionLifetimeMS;
                                 body.ProducerProductRelease = cspwire::ByteString(release);
                               }});
    d.now_ms = issued_ms;
    return d;
  }

  // A Registry client of the Companion's own connection information issued at `issued_ms`, with
  // the Registry's time known: a Companion's connection client, as the system makes one, whose
  // connections leave from the Companion's own source address.
  base::Result<std::shared_ptr<cspregistryv2::Client>> RegistryClient(
      const base::Context& ctx, trust::VerifiedDeployment& own, uint64_t issued_ms = NowMS()) {
    own = ReceivedNow(DeploymentAt("tw-companion", issued_ms));
    TW_RETURN_IF_ERROR(store.InstallVerified(own.trust));
    TW_ASSIGN_OR_RETURN(std::shared_ptr<continuous::Clock> clock, continuous::NewSystemClock());
    TW_ASSIGN_OR_RETURN(const int64_t reading, clock->Now());
    // The connection information must still issue, as for every Companion's client.
    TW_RETURN_IF_ERROR(own.connection.IssuanceSnapshotAt(own.trust, store.TimeNow(), reading));
    TW_ASSIGN_OR_RETURN(cspregistryv2::FixedRegistryEndpointDialer dialer,
                        cspregistryv2::FixedRegistryEndpointDialer::New(
                            own.trust.RegistryAddressFilter(), &cspcarrier::SystemResolver(),
                            registry_dialer.get(), own.trust.RegistryEndpoint()));
    cspregistryv2::ClientParts dialing;
    cspregistryv2::setStoreClockedDial(dialing, store, dialer, clock, /*media=*/false);
    TW_ASSIGN_OR_RETURN(std::shared_ptr<cspregistryv2::Client> client,
                        cspregistryv2::newAuthenticatedClient(
                            store, own.connection, own.trust,
                            {.continuous = clock, .dial = std::move(dialing.dial)}));
    TW_RETURN_IF_ERROR(cspcarrier::RunBlocking(client->synchronizeRegistryTime(ctx)));
    return client;
  }

  // A Registry exchange that failed is prepared and run again, at most kAttempts times in all: a
  // loaded machine makes the Registry miss its answer window now and then.
  static constexpr int kAttempts = 3;
  template <typename F>
  auto Again(std::string_view what, const F& exchange) {
    auto got = exchange();
    for (int attempt = 1; !got && attempt < kAttempts; ++attempt) {
      Say(std::string(what) + " failed (" + got.error().Message() + "); once more");
      got = exchange();
    }
    return got;
  }

  std::string RelayAddress() const { return "127.0.0.1:" + std::to_string(options.relay_port); }

  base::Status Session(const base::Context& ctx, LabCompanion::Ended ended);
  // The wait on the primary route, then the Login and the application end there.
  base::Status LoginAndServe(const base::Context& ctx, companionlogin::LoginCompanion& login,
                             std::future<base::Result<cspcarrier::ConnectionPtr>>& primary);
  base::Result<cspcarrier::ConnectionPtr> Rendezvous(const base::Context& ctx,
                                                     const cspregistryv2::Client& registry,
                                                     const trust::VerifiedDeployment& own);
  // The Join and the enrolment on the rendezvous stream; the route set's primary route is waited
  // on under `routes_ctx` before the enrolment ends, and `primary` gives its paired stream.
  base::Status Enrol(const base::Context& routes_ctx, const cspregistryv2::Client& registry,
                     base::Reader& reader, base::Writer& writer,
                     const std::atomic<uint64_t>& fetched_ms, companionlogin::LoginCompanion& login,
                     std::future<base::Result<cspcarrier::ConnectionPtr>>& primary);
  // The route set the consent carries, prepared as the agent receives it, and the wait on its
  // primary route until the relay observed the registration waiting.
  base::Status IssueRouteSet(const base::Context& routes_ctx,
                             std::shared_ptr<cspregistryv2::Client> registry,
                             companionlogin::Consent& c, const cspidentity::Binding& agent,
                             uint64_t fetched_ms,
                             std::future<base::Result<cspcarrier::ConnectionPtr>>& primary);
  // The agent's Login on the primary route and then the application end over it, until the link
  // program leaves or `ctx` ends.
  base::Status Login(const base::Context& ctx, companionlogin::LoginCompanion& login,
                     cspcarrier::ConnectionPtr conn);
  // One Login on a stream, as every route answers it, and the application end it committed to,
  // named `endpoint_type`, served over `fd`, which carries the stream's bytes.
  struct AnsweredLogin {
    std::unique_ptr<companionlogin::CompanionLogin> login;
    companionapp::ApplicationOptions app;
  };
  base::Result<AnsweredLogin> AnswerLogin(companionlogin::LoginCompanion& login,
                                          base::Reader& reader, base::Writer& writer,
                                          std::string_view endpoint_type) const;
  base::Status ServeApplication(AnsweredLogin& answered, int fd, std::string_view what) const;
  // A Login on the login side with the login of the session being served.
  base::Status SideLogin(int fd, const base::Context& ctx);

  // The Companion's binding, the same whenever its connection information is issued.
  cspidentity::Binding Companion() const { return DeploymentAt("tw-companion", NowMS()).companion; }
  companion::CompanionIdentity Identity() const {
    const trust::Deployment d = DeploymentAt("tw-companion", NowMS());
    companion::CompanionIdentity identity;
    identity.Realm = d.companion.Realm.text();
    identity.PublicID = d.companion.PublicID.Wire();
    identity.DisplayName = d.companion.DisplayName;
    identity.Generation = d.companion.Generation;
    identity.RegisteredAtMS = d.companion.RegisteredAtMS;
    std::copy_n(key.secret.data(), identity.KeySeed.size(), identity.KeySeed.begin());
    return identity;
  }
  // The Companion's time: the earliest the Registry's clock may stand, so that nothing it dates
  // lies ahead of the Registry.
  static uint64_t CompanionNowMS(const cspregistryv2::Client& registry) {
    auto now = registry.requestNow();
    return now ? continuous::UsableUnixMS(*now).value_or(0) : 0;
  }
};

LabCompanion::LabCompanion(std::unique_ptr<State> state) : state_(std::move(state)) {}
LabCompanion::~LabCompanion() { (void)state_->logins.Stop(base::JobRunner::kStopBound); }

base::Result<std::string> NewTemporaryPassword() {
  base::Bytes bytes(24);
  TW_RETURN_IF_ERROR(base::SystemRandom().Fill(bytes));
  return base::HexEncode(bytes);
}

base::Result<std::unique_ptr<LabCompanion>> LabCompanion::Start(Options options) {
  auto state = std::make_unique<State>();
  state->options = std::move(options);
  State& s = *state;
  TW_ASSIGN_OR_RETURN(primitives::Ed25519KeyPair pair,
                      primitives::Ed25519KeyPairFromSeed(base::ByteSpan(s.key.secret.data(), 32)));
  s.secret_key.assign(pair.secret_key.data(), pair.secret_key.data() + 64);
  TW_ASSIGN_OR_RETURN(s.admission, LabAdmission("tw-companion"));
  s.release_text = base::Base64UrlEncode(LabReleaseEnvelope("tw-companion"));
  // The Companion's Registry authority lives in a vault of its own, as the link program's does.
  base::Bytes passphrase(32);
  TW_RETURN_IF_ERROR(base::SystemRandom().Fill(passphrase));
  TW_ASSIGN_OR_RETURN(
      s.vault, cspvault::Store::Create(s.options.work_dir + "/vault", base::HexEncode(passphrase),
                                       continuous::SystemWallClock().Now(), {}));
  TW_ASSIGN_OR_RETURN(s.store, cspregistrytrust::Store::New(s.vault.get()));
  s.registry_dialer = std::make_unique<SourceDialer>(s.options.registry_source);

  const base::Context ctx = base::Context::Background();
  trust::VerifiedDeployment own;
  TW_ASSIGN_OR_RETURN(std::shared_ptr<cspregistryv2::Client> registry, s.RegistryClient(ctx, own));
  const trust::Deployment d = s.DeploymentAt("tw-companion", NowMS());
  TW_ASSIGN_OR_RETURN(cspidentity::Binding registered, s.Again("registration", [&] {
    return cspcarrier::RunBlocking(
        companionregistry::RegisterCompanion(ctx, *registry, d.companion, s.secret_key));
  }));
  if (!registered.Equal(d.companion)) return base::Fail("the Registry registered another binding");
  s.Say("registered its binding at the Registry 127.0.0.1:" +
        std::to_string(s.options.registry_port) + ", which it reaches from " +
        s.options.registry_source.to_string());
  TW_RETURN_IF_ERROR(s.Again("route publication", [&] {
    return cspcarrier::RunBlocking(companionregistry::PublishTargetRoute(
        ctx, *registry, d.companion, s.secret_key, d.channel, d.relay_endpoint));
  }));
  s.Say("published its route through the relay " + s.RelayAddress());
  if (!s.options.login_listen.empty()) {
    TW_ASSIGN_OR_RETURN(s.login_side,
                        LoginSide::Listen(
                            s.options.login_listen,
                            [&s](int fd, const base::Context& ctx) { return s.SideLogin(fd, ctx); },
                            [&s](const base::Status& served) {
                              if (!served) s.Say(served.error().Message());
                            }));
    s.Say("login side listening on " + s.login_side->address());
  }
  return std::unique_ptr<LabCompanion>(new LabCompanion(std::move(state)));
}

base::Status LabCompanion::ServeSession(const base::Context& ctx, Ended ended) {
  return state_->Session(ctx, std::move(ended));
}

base::Result<cspcarrier::ConnectionPtr> LabCompanion::State::Rendezvous(
    const base::Context& ctx, const cspregistryv2::Client& registry,
    const trust::VerifiedDeployment& own) {
  companionrelay::Endpoint endpoint{.trust = own.trust,
                                    .companion = Companion(),
                                    .secret_key = secret_key,
                                    .now_ms = CompanionNowMS(registry),
                                    .admission = admission};
  return loop.Open(
      [&] { return companionrelay::OpenRendezvousEndpoint(ctx, registry, std::move(endpoint)); });
}

base::Status LabCompanion::State::Session(const base::Context& ctx, LabCompanion::Ended ended) {
  if (offer_joined) {
    const std::string serial = std::to_string(NowMS()) + "/" + std::to_string(++sessions);
    connection_id = primitives::Sha256(
        cspwire::LabeledInput("TW lab Companion connection information", base::AsBytes(serial)));
    route_handle = primitives::Sha256(
        cspwire::LabeledInput("TW lab Companion route handle", base::AsBytes(serial)));
    fetched_ms = 0;
    offer_joined = false;
  }
  trust::VerifiedDeployment own;
  TW_ASSIGN_OR_RETURN(std::shared_ptr<cspregistryv2::Client> registry, RegistryClient(ctx, own));

  // The copy text is signed when the link program fetches it; the route set refers to that one.
  companionbootstrap::Options boot;
  boot.mode = companionbootstrap::Mode::kRelay;
  boot.relay = RelayAddress();
  boot.computer_id = Companion().PublicID.Wire();
  boot.password = options.password;
  boot.product_release = release_text;
  boot.admission = admission;
  // Whether this registration's bootstrap gave the copy text; a link program may have fetched it
  // under an earlier registration of the same offer.
  std::atomic<bool> fetched_here = false;
  boot.copy_text = [this, &fetched_here](uint64_t now_ms) {
    fetched_here = true;
    fetched_ms = now_ms;
    return DeploymentAt("tw-link", now_ms).copy_text;
  };
  TW_ASSIGN_OR_RETURN(std::unique_ptr<companionbootstrap::Companion> bootstrap,
                      companionbootstrap::Companion::Start(boot));
  TW_ASSIGN_OR_RETURN(cspcarrier::ConnectionPtr rendezvous, Rendezvous(ctx, *registry, own));
  BlockingStream stream(loop, std::move(rendezvous));
  base::Subscription stop = ctx.OnDone([&stream] { stream.Close(); });
  Say("waiting at the relay " + RelayAddress() +
      " under the route of its temporary password and on its rendezvous route");

  // The link program closes the bootstrap connection before it opens the rendezvous, so the
  // bootstrap has ended once the Join's first bytes arrive.
  FirstReadHook reading(stream, [&] {
    offer_joined = true;
    if (!fetched_here) {
      Say("bootstrap: the copy text was fetched under an earlier registration");
      return;
    }
    const base::Status ended = bootstrap->WaitEnded();
    Say(ended ? "bootstrap: the copy text was signed at the fetch and sent sealed"
              : "bootstrap: " + Said(ended));
  });
  auto [routes_ctx, leave_routes] = base::Context::WithCancel(ctx);
  std::future<base::Result<cspcarrier::ConnectionPtr>> primary;
  auto login = std::make_shared<companionlogin::LoginCompanion>(Identity(), base::SystemRandom());
  base::Status enrolled =
      Enrol(routes_ctx, *registry, reading, stream, fetched_ms, *login, primary);
  stream.Close();
  if (!enrolled) {
    // A route waited on in vain ends with the session.
    leave_routes();
    if (primary.valid()) {
      if (auto left = primary.get(); left) (void)(*left)->Close();
    }
    // The relay ends a registration whose ticket has run out.
    if (!offer_joined && !ctx.Done()) return base::Fail(ErrNoJoin);
    return enrolled;
  }
  // The Login and the application end go on in a job of their own while the next session is
  // served: an agent that leaves before its Login leaves its route waiting in vain until the route
  // ends. Shared, as a job is a copyable function.
  auto paired =
      std::make_shared<std::future<base::Result<cspcarrier::ConnectionPtr>>>(std::move(primary));
  base::Status started = logins.Start(
      routes_ctx,
      [this, login, paired, leave_routes, ended = std::move(ended)](const base::Context& job) {
        const base::Status served = LoginAndServe(job, *login, *paired);
        leave_routes();
        if (ended) ended(served);
      });
  if (!started) leave_routes();
  return started;
}

base::Status LabCompanion::State::LoginAndServe(
    const base::Context& ctx, companionlogin::LoginCompanion& login,
    std::future<base::Result<cspcarrier::ConnectionPtr>>& primary) {
  base::Result<cspcarrier::ConnectionPtr> paired = primary.get();
  if (!paired) {
    return base::Fail("login: the primary route was not paired: " + paired.error().Message());
  }
  base::Status served = Login(ctx, login, std::move(*paired));
  // The login side answers no later Login with this session's login, which ends here.
  std::lock_guard lock(side_mu);
  if (side_login == &login) side_login = nullptr;
  return served;
}

base::Status LabCompanion::State::Enrol(
    const base::Context& routes_ctx, const cspregistryv2::Client& registry, base::Reader& reader,
    base::Writer& writer, const std::atomic<uint64_t>& fetched_ms,
    companionlogin::LoginCompanion& login,
    std::future<base::Result<cspcarrier::ConnectionPtr>>& primary) {
  companion::TestCompanion peer(Identity(), base::SystemRandom());
  auto join = peer.BeginJoin({.now_ms = CompanionNowMS(registry)});
  if (base::Status joined = companion::ServeJoin(*join, reader, writer); !joined) {
    return base::Fail("Join: " + joined.error().Message());
  }
  TW_ASSIGN_OR_RETURN(cspidentity::Binding agent, AgentOf(join->Intent()));
  Say("Join: the agent " + agent.PublicID.Wire() + " \"" + agent.DisplayName + "\" joined");
  // The routes of the enrolment are asked for under the connection information the agent
  // fetched, which their capabilities name as their parent.
  const uint64_t fetched = fetched_ms.load();
  if (fetched == 0) return base::Fail("enrolment: no copy text was fetched before the Join");
  trust::VerifiedDeployment parent;
  TW_ASSIGN_OR_RETURN(std::shared_ptr<cspregistryv2::Client> parent_registry,
                      RegistryClient(routes_ctx, parent, fetched));
  companionlogin::EnrollmentOptions options;
  options.now_ms = CompanionNowMS(registry);
  uint64_t& generation = enrolled_generation[agent.PublicID.Wire()];
  options.credential_generation = generation + 1;
  base::Status waiting = base::Fail("enrolment: no route set was issued");
  options.edit_consent = [&](companionlogin::Consent& c) {
    waiting = IssueRouteSet(routes_ctx, parent_registry, c, agent, fetched, primary);
  };
  auto enrollment = login.BeginEnrollment(companionlogin::JoinContextOf(*join), options);
  base::Status enrolled = companionlogin::ServeEnrollment(*join, *enrollment, reader, writer);
  TW_RETURN_IF_ERROR(waiting);
  if (!enrolled) return base::Fail("enrolment: " + enrolled.error().Message());
  generation = options.credential_generation;
  Say("enrolment: the agent is enrolled at credential generation " + std::to_string(generation) +
      "; waiting on the primary route of the route set it got");
  return base::Ok();
}

base::Status LabCompanion::State::IssueRouteSet(
    const base::Context& routes_ctx, std::shared_ptr<cspregistryv2::Client> registry,
    companionlogin::Consent& c, const cspidentity::Binding& agent, uint64_t fetched_ms,
    std::future<base::Result<cspcarrier::ConnectionPtr>>& primary) {
  // The connection information the agent received, as it checks route sets against it.
  const trust::Deployment received = DeploymentAt("tw-link", fetched_ms);
  const int64_t reading = continuous::SystemClock()->Now().value_or(0);
  const trust::VerifiedDeployment v = trust::VerifyDeployment(received, reading);
  TW_ASSIGN_OR_RETURN(cspconnectioninfo::IssuanceSnapshot snapshot,
                      v.connection.RouteVerificationSnapshotAt(v.trust, received.Now(), reading));
  const cspidentity::Binding& companion = received.companion;
  companionpostjoin::Issue issue;
  auto& e = issue.enrollment;
  e.ParentConnectionInfoID = snapshot.ConnectionInfoID;
  e.ParentEnvelopeSHA256 = snapshot.EnvelopeSHA256;
  e.AttachmentID = primitives::Sha256(cspwire::LabeledInput("lab attachment", c.EnrollmentID));
  TW_ASSIGN_OR_RETURN(base::Bytes agent_record, cspwire::MarshalExact(agent));
  e.AgentBindingSHA256 = primitives::Sha256(agent_record);
  e.CompanionBindingSHA256 = snapshot.CompanionBindingSHA256;
  e.JoinTranscriptSHA256 = c.TranscriptHash;
  e.EnrollmentID = c.EnrollmentID;
  e.ConsentRecordSHA256 = c.ConsentRecordHash;
  e.EffectiveGrantSHA256 = c.EffectiveGrantDigest;
  auto& a = issue.authority;
  a.Domain = companionpostjoin::labels::kArtifactAuthority;
  a.Audience = snapshot.Audience;
  a.ArtifactRootEpoch = snapshot.RootEpoch;
  a.ArtifactRootKeyID = snapshot.RootKeyID;
  a.ArtifactUpdateSHA256 = snapshot.ArtifactUpdateSHA256;
  a.ArtifactBuildID = snapshot.ArtifactBuildID;
  a.ArtifactChannel = snapshot.ArtifactChannel;
  a.RegistryBundleRevision = snapshot.BundleRevision;
  a.RegistryBundleSHA256 = snapshot.BundleSHA256;
  a.PreferredRegistryKeyID = snapshot.PreferredKeyID;
  a.ServiceManifestRevision = snapshot.ManifestRevision;
  a.ServiceManifestSHA256 = snapshot.ManifestSHA256;
  a.RegistryEndpointID = snapshot.RegistryEndpointID;
  a.RelayEndpointID = snapshot.RelayEndpointID;
  issue.parent_expires_at_ms = snapshot.ExpiresAtMS;
  issue.issued_at_ms = CompanionNowMS(*registry);
  // Routes of their own for each enrolment: the Registry keeps what it issued for a route.
  const auto route_id = [&c](std::string_view what) {
    return primitives::Sha256(cspwire::LabeledInput(what, c.EnrollmentID));
  };
  issue.primary_authority = route_id("lab primary authority");
  issue.primary_handle = route_id("lab primary handle");
  issue.retry_authority = route_id("lab retry authority");
  issue.retry_handle = route_id("lab retry handle");
  issue.binding = companionpostjoin::PreparedBindingOf(c, agent.Realm.text(), PartyOf(agent),
                                                       PartyOf(companion));
  const companionpostjoin::Capabilities caps = companionpostjoin::Plan(issue);
  const companionpostjoin::PostJoinSigner signer(key.secret);
  const base::Bytes route_set =
      signer.RouteSet(signer.SignCapability(caps.primary), signer.SignCapability(caps.retry));
  c.RouteSet = route_set;
  c.RouteSetSHA256 = primitives::Sha256(route_set);
  TW_ASSIGN_OR_RETURN(base::Bytes sent, cspwire::MarshalExact(c));
  TW_ASSIGN_OR_RETURN(csppostjoin::PreparedRouteSet routes,
                      companionrelay::PrepareIssuedRouteSet(sent, agent, companion, snapshot,
                                                            continuous::SystemWallClock().Now()));
  companionrelay::PostJoinEndpoint endpoint{.routes = routes,
                                            .companion = companion,
                                            .agent = agent,
                                            .secret_key = secret_key,
                                            .retry = false,
                                            .relay_port = options.relay_port};
  // No Login comes on the route once it has ended, so the wait ends with it.
  const std::chrono::milliseconds life(caps.primary.ExpiresAtMS > issue.issued_at_ms
                                           ? caps.primary.ExpiresAtMS - issue.issued_at_ms
                                           : 0);
  auto seen = std::make_shared<std::promise<bool>>();
  std::future<bool> observed = seen->get_future();
  auto paired = std::make_shared<std::promise<base::Result<cspcarrier::ConnectionPtr>>>();
  TW_RETURN_IF_ERROR(logins.Start(routes_ctx, [this, registry, endpoint, seen, paired,
                                               life](const base::Context& job) {
    auto [route_ctx, end_route] = continuous::WithTimeout(*continuous::SystemClock(), job, life);
    bool told = false;
    auto got = loop.Open([&, &route_ctx = route_ctx] {
      return companionrelay::OpenPostJoinEndpoint(route_ctx, *registry, endpoint,
                                                  [&](base::ByteSpan) {
                                                    told = true;
                                                    seen->set_value(true);
                                                    return true;
                                                  });
    });
    end_route();
    if (!told) seen->set_value(false);
    paired->set_value(std::move(got));
  }));
  primary = paired->get_future();
  if (observed.get()) return base::Ok();
  base::Result<cspcarrier::ConnectionPtr> failed = primary.get();
  return base::Fail("enrolment: the primary route was not waited on: " +
                    (failed ? std::string("paired before it waited") : failed.error().Message()));
}

base::Result<LabCompanion::State::AnsweredLogin> LabCompanion::State::AnswerLogin(
    companionlogin::LoginCompanion& login, base::Reader& reader, base::Writer& writer,
    std::string_view endpoint_type) const {
  AnsweredLogin answered;
  companionapp::ApplicationOptions& app = answered.app;
  app.discovery.endpoint_type = std::string(endpoint_type);
  app.discovery.expires_at = companionapp::Rfc3339(NowMS() + 3600000);
  app.answer_system_info = true;
  companionanswers::AdoptedApplication adopted;
  adopted.companion_binding = companionanswers::CompanionBindingRecord(
      login.identity(), login.PublicKey(), login.Fingerprint());
  adopted.boot_generation = login.identity().BootGeneration;
  adopted.endpoint_id = app.discovery.endpoint_id;
  companionlogin::LoginOptions options;
  // A minute past the device's wall clock that the agent dates its Login intent by.
  options.now_ms = NowMS() + 60000;
  options.adopt = companionanswers::Adopt(adopted);
  answered.login = login.BeginLogin(std::move(options));
  if (base::Status ok = companionlogin::ServeLogin(*answered.login, reader, writer); !ok) {
    return base::Fail("login: " + ok.error().Message());
  }
  const auto supervisor = primitives::Sha256(
      cspwire::LabeledInput("TW supervisor login channel id v1", answered.login->Keys().ChannelID));
  app.discovery.session_id = "link-" + base::Base64UrlEncode(base::ByteSpan(supervisor).first(16));
  return answered;
}

base::Status LabCompanion::State::ServeApplication(AnsweredLogin& answered, int fd,
                                                   std::string_view what) const {
  companionapp::ApplicationCompanion companion(*answered.login->Channel(), fd, answered.app);
  const base::Status ended = companion.Serve();
  Say(std::string(what) + ": " + std::to_string(companion.requests().size()) +
      " requests answered until the link program left (" + Said(ended) + ")");
  return ended;
}

base::Status LabCompanion::State::Login(const base::Context& ctx,
                                        companionlogin::LoginCompanion& login,
                                        cspcarrier::ConnectionPtr conn) {
  BlockingStream view(loop, std::move(conn));
  const base::Subscription stop = ctx.OnDone([&view] { view.Close(); });
  TW_ASSIGN_OR_RETURN(AnsweredLogin answered, AnswerLogin(login, view, view, "companion"));
  Say("login: the agent logged in on the primary route; its application end serves discovery and "
      "calls");
  if (login_side) {
    std::lock_guard lock(side_mu);
    side_login = &login;
  }
  // The first bytes read after the Login begin the link program's first application frame.
  FirstReadHook first_frame(
      view, [this] { Say("application: the first Link application frame arrived"); });
  companionrelay::StreamBridge bridge(first_frame, view, [&view] { view.Close(); });
  return ServeApplication(answered, bridge.fd(), "application");
}

base::Status LabCompanion::State::SideLogin(int fd, const base::Context& ctx) {
  base::FdReader reader(fd, ctx);
  base::FdWriter writer(fd);
  base::Result<AnsweredLogin> answered = base::Fail("no session logged in at the relay");
  {
    std::lock_guard lock(side_mu);
    // The Login comes through a Mobile, which stands in front of this application end.
    if (side_login != nullptr) answered = AnswerLogin(*side_login, reader, writer, "hybrid");
  }
  if (!answered) return base::Fail("login side: " + answered.error().Message());
  Say("login side: the agent logged in on a plain stream; its application end serves discovery "
      "and calls");
  return ServeApplication(*answered, fd, "login side application");
}

}  // namespace labcompanion
