#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_AUTHORITY_TEST_WORLD_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_AUTHORITY_TEST_WORLD_H_

// The world of the tests of the clients built for a verified connection information: one
// post-Join enrolment on the signed test deployment (the test Companion's route set, the agent's
// and the Companion's keys), a real vault and trust store holding the deployment's Registry
// authority, and the test Registry on loopback answering both ticket operations under the
// deployment's Registry key. Every clock is a fake the test moves: the trust store, the client
// and the freshness context share one continuous clock and one wall clock.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "base/random.h"
#include "companion-e2ee/cspcarrier/fake_connection.h"
#include "companion-e2ee/cspcarrier/test_support.h"
#include "companion-e2ee/csppostjoin/prepared_route_set.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistrytrust/authority/test_support.h"
#include "companion-e2ee/cspregistryv2/client/authenticated_client.h"
#include "companion-e2ee/cspregistryv2/client/fake_relay_dial.h"
#include "companion-e2ee/cspregistryv2/client/post_join_ticket_client.h"
#include "companion-e2ee/cspregistryv2/client/relay_authorization.h"
#include "companion-e2ee/cspregistryv2/client/test_world.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/rendezvous_proof.h"
#include "companion-e2ee/cspvault/store_fixture.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/registry/responder.h"
#include "testing/registry/test_key_custody.h"
#include "testing/registry/ticket_handlers.h"
#include "testing/trust/verified_deployment.h"

namespace cspregistryv2::authtest {

using cspregistryv2::FakeRelayDial;

namespace pj = csppostjoin::testing;
using clienttest::Text;

// The text of every failure of the post-Join Relay authorization.
inline constexpr char kPostJoinUnavailable[] = "post-Join Relay authorization unavailable";

inline base::Bytes Bytes32(uint8_t fill) { return base::Bytes(32, fill); }

inline primitives::Ed25519KeyPair AgentKey() {
  return *primitives::Ed25519KeyPairFromSeed(base::Bytes(32, 0xA6));
}
inline primitives::Ed25519KeyPair CompanionKey() {
  const trust::TestKey key = trust::KeyFor(1, trust::kCompanionKey);
  return *primitives::Ed25519KeyPairFromSeed(base::ByteSpan(key.secret.data(), 32));
}
inline primitives::Ed25519KeyPair RegistryKey() {
  const trust::TestKey key = trust::KeyFor(1, trust::kRegistryKey);
  return *primitives::Ed25519KeyPairFromSeed(base::ByteSpan(key.secret.data(), 32));
}

// The one enrolment every test starts from; its connection's freshness context is made anew per
// test (VerifyFresh), since every check advances it.
inline const pj::Scenario& SharedScenario() {
  static const pj::Scenario* scenario = new pj::Scenario(pj::MakeScenario());
  return *scenario;
}

inline IdentityChallenge ChallengeFor(const cspidentity::Binding& requester,
                                      std::string_view action, uint64_t expires_at_ms,
                                      std::string audience = "tw-registry-test") {
  IdentityChallenge c;
  c.Domain = std::string(kIdentityChallengeDomain);
  c.Audience = std::move(audience);
  c.Realm = requester.Realm;
  c.Action = std::string(action);
  c.PublicID = requester.PublicID;
  c.Nonce = Bytes32(0x61);
  c.ExpiresAtMS = expires_at_ms;
  return c;
}

// The parts of a post-Join proof; the defaults name the scenario's connection for the agent.
struct PostJoinProofParts {
  std::string audience = "tw-registry-test";
  std::string requester_role = std::string(kRoleController);
  std::string route_role = std::string(kRoutePrimaryLogin);
  base::Bytes capability;
  base::Bytes requester_binding;
  base::Bytes target_binding;
  base::Bytes release;
  base::Bytes challenge;
  uint64_t issued_at_ms = 0;
  uint64_t expires_at_ms = 0;
  // The 64-byte key that signs the body.
  base::Bytes signer;
};

inline base::Bytes PostJoinPayload(const PostJoinProofParts& p) {
  PostJoinRendezvousProofBody body;
  body.Domain = std::string(kPostJoinProofDomain);
  body.Version = kPostJoinVersion;
  body.Audience = p.audience;
  body.RequesterRole = p.requester_role;
  body.RouteRole = p.route_role;
  body.Capability = p.capability;
  body.CapabilitySHA256 = primitives::Sha256(p.capability);
  body.RequesterBinding = p.requester_binding;
  body.TargetBinding = p.target_binding;
  body.Challenge = p.challenge;
  body.RetryRelease = cspwire::ByteString(base::ByteSpan(p.release));
  body.IssuedAtMS = p.issued_at_ms;
  body.ExpiresAtMS = p.expires_at_ms;
  auto encoded = cspwire::MarshalExact(body);
  auto proof = cspwire::SignEnvelope(kPostJoinProofDomain, *encoded, p.signer);
  PostJoinRendezvousRequest request;
  request.Domain = std::string(kPostJoinRequestDomain);
  request.Version = kPostJoinVersion;
  request.Proof = *cspwire::MarshalExact(*proof);
  request.ProofSHA256 = primitives::Sha256(request.Proof);
  return *cspwire::MarshalExact(request);
}

// A context for one relay attempt, ending well within the trust store's 10 s bound.
inline std::pair<base::Context, base::CancelFunc> AttemptContext() {
  return base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(9));
}

// A signed controller proof by `agent` for the connection of `t`, changed by `edit` before
// signing; an endpoint proof is signed with the Companion's key.
inline base::Bytes SignedRendezvousProof(
    const cspconnectioninfo::VerifiedTrust& t, const cspidentity::Binding& agent, uint64_t now_ms,
    const std::function<void(RendezvousRegistrationBody&)>& edit = nullptr) {
  RendezvousRegistrationBody b;
  b.Domain = std::string(kRendezvousProofDomain);
  b.Version = kRendezvousProofVersion;
  b.Role = std::string(kRoleController);
  b.ConnectionInfoID = t.ConnectionInfoID();
  b.RouteHandle = t.RouteHandle();
  b.ServiceManifestSHA256 = primitives::Sha256(*cspwire::MarshalExact(t.Manifest()));
  b.RelayEndpointID = t.RelayEndpoint().EndpointID;
  b.RequesterBinding = *cspwire::MarshalExact(agent);
  b.CompanionBinding = *cspwire::MarshalExact(t.Companion());
  b.CompanionBindingSHA256 = primitives::Sha256(b.CompanionBinding);
  b.Challenge = ChallengeFor(agent, kActionRendezvousController, now_ms + 300000);
  b.IssuedAtMS = now_ms;
  b.ExpiresAtMS = t.ConnectionExpiresAtMS();
  if (edit) edit(b);
  const auto key = b.Role == kRoleEndpoint ? CompanionKey() : AgentKey();
  auto proof = SignRendezvousProof(base::ByteSpan(key.secret_key.data(), 64), b);
  EXPECT_TRUE(proof) << proof.error().Message();
  return proof ? *proof : base::Bytes{};
}

class AuthorityWorld : public cspvault::StoreFixture {
 protected:
  AuthorityWorld() = default;
  // A world over another scenario, whose deployment was made with `options`.
  AuthorityWorld(const pj::Scenario& scenario, trust::DeploymentOptions options)
      : s(scenario), deployment_options(std::move(options)) {}

  const pj::Scenario& s = SharedScenario();
  trust::DeploymentOptions deployment_options;

  void SetUp() override {
    cspvault::StoreFixture::SetUp();
    v = trust::VerifyDeployment(s.d, 1);
    vault_ = MustOpen();
    ASSERT_NE(vault_, nullptr);
    auto store = cspregistrytrust::Store::newWithClocks(
        vault_.get(), cspregistrytrust::storeClocks{clock, wall.Source()});
    ASSERT_TRUE(store) << store.error().Message();
    store_ = *store;
    ASSERT_TRUE(store_.InstallVerified(v.trust));
    authority = custody.NewAuthority(s.d.bundle.Audience, trust::WallMS(s.d.now_ms - trust::kDayMS),
                                     trust::WallMS(s.d.now_ms + 60 * trust::kDayMS));
    responder = registry::Responder::Start(
        {.authority = authority, .public_key = custody.public_key(), .clock = RegistryClock()});
    responder->Handle(kOpRendezvousTicket, registry::RendezvousTicketHandler(
                                               authority, RegistryClock(), [this](auto& t) {
                                                 if (edit_relay_ticket) edit_relay_ticket(t);
                                               }));
    responder->Handle(kOpPostJoinRendezvousTicket,
                      registry::PostJoinTicketHandler(authority, RegistryClock(), [this](auto& t) {
                        if (edit_post_join_ticket) edit_post_join_ticket(t);
                      }));
    auto built = NewClient();
    ASSERT_TRUE(built) << built.error().Message();
    client = *built;
  }
  void TearDown() override {
    client.reset();
    responder.reset();
    if (vault_ != nullptr) EXPECT_TRUE(vault_->Close());
  }

  registry::Clock RegistryClock() { return wall.Reading(); }

  base::Result<std::shared_ptr<Client>> NewClient(bool with_connection = true) {
    std::optional<cspconnectioninfo::VerifiedConnection> connection;
    if (with_connection) connection = v.connection;
    return newAuthenticatedClient(store_, connection, v.trust,
                                  {.continuous = clock,
                                   .dial = clienttest::LoopbackDial(responder->port()),
                                   .random = &random});
  }

  uint64_t NowMS() const { return wall.MS(); }

  // The trust store's coordination lock, to see whether an attempt holds it.
  std::shared_ptr<cspregistrytrust::authorityCoordinator> Coordinator() {
    auto scope = vault_->ProcessScope(cspregistrytrust::kAuthorityProcessScope, [] {
      return std::make_shared<cspregistrytrust::authorityCoordinator>();
    });
    return scope ? std::dynamic_pointer_cast<cspregistrytrust::authorityCoordinator>(*scope)
                 : nullptr;
  }
  const authenticatedClientAuthority& Authority() const {
    return *authenticatedAuthorityOf(*client);
  }

  base::Bytes RendezvousProof(
      const std::function<void(RendezvousRegistrationBody&)>& edit = nullptr,
      const cspconnectioninfo::VerifiedTrust* trust = nullptr) const {
    return SignedRendezvousProof(trust ? *trust : v.trust, s.agent, s.d.now_ms, edit);
  }

  // The endpoint form of the proof: the Companion asks in its own name.
  static void AsEndpoint(RendezvousRegistrationBody& b, const cspidentity::Binding& companion) {
    b.Role = std::string(kRoleEndpoint);
    b.RequesterBinding = *cspwire::MarshalExact(companion);
    b.Challenge = ChallengeFor(companion, kActionRendezvousEndpoint, b.Challenge.ExpiresAtMS);
  }

  // The default post-Join proof: the agent asks for the primary route of the scenario.
  PostJoinProofParts ControllerParts() const {
    PostJoinProofParts p;
    p.capability = s.primary_envelope;
    p.requester_binding = *cspwire::MarshalExact(s.agent);
    p.target_binding = *cspwire::MarshalExact(s.companion);
    p.challenge = *cspwire::MarshalExact(
        ChallengeFor(s.agent, kActionPostJoinController, s.d.now_ms + 300000));
    p.issued_at_ms = s.d.now_ms;
    p.expires_at_ms = s.d.now_ms + 30000;
    const auto key = AgentKey();
    p.signer.assign(key.secret_key.data(), key.secret_key.data() + 64);
    return p;
  }

  template <typename T>
  T Run(cspcarrier::Task<T> task) {
    return cspcarrier::RunTask(io, std::move(task));
  }

  boost::asio::io_context io;
  std::shared_ptr<continuous::FakeClock> clock = std::make_shared<continuous::FakeClock>(1);
  cspregistrytrust::TestWall wall{trust::kDefaultNowMS};
  base::FakeRandom random{11};
  trust::VerifiedDeployment v;
  std::unique_ptr<cspvault::Store> vault_;
  cspregistrytrust::Store store_;
  registry::TestKeyCustody custody{RegistryKey()};
  std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> authority;
  std::unique_ptr<registry::Responder> responder;
  std::shared_ptr<Client> client;
  // What the test Registry changes in the next tickets it signs.
  std::function<void(RelayRegistrationTicketBody&)> edit_relay_ticket;
  std::function<void(PostJoinRelayTicketBody&)> edit_post_join_ticket;
};

// The world with the scenario's prepared route set; by default the agent's side, a "tw-link"
// client that asks for the controller's tickets.
class PostJoinWorld : public AuthorityWorld {
 protected:
  using AuthorityWorld::AuthorityWorld;
  PostJoinWorld() = default;

  void SetUp() override {
    AuthorityWorld::SetUp();
    if (HasFatalFailure()) return;
    auto prepared = csppostjoin::prepareReceivedRouteSet(s.consent, s.agent, s.companion,
                                                         s.snapshot, s.d.Now());
    ASSERT_TRUE(prepared) << prepared.error().Message();
    route_set = *prepared;
  }

  IdentityChallenge Challenge(const cspidentity::Binding& requester, std::string_view action,
                              uint64_t expires_at_ms = 0) const {
    return ChallengeFor(requester, action, expires_at_ms ? expires_at_ms : NowMS() + 300000);
  }
  base::Bytes Key(const primitives::Ed25519KeyPair& key) const {
    return base::Bytes(key.secret_key.data(), key.secret_key.data() + 64);
  }
  base::Result<std::shared_ptr<PreparedPostJoinTicket>> PrimaryController(
      const IdentityChallenge& challenge, base::ByteSpan key) {
    return PreparePostJoinPrimaryControllerTicket(*client, route_set, key, s.agent, s.companion,
                                                  challenge);
  }
  base::Result<std::shared_ptr<PreparedPostJoinTicket>> PrimaryController() {
    return PrimaryController(Challenge(s.agent, kActionPostJoinController), Key(AgentKey()));
  }
  base::Result<PostJoinRelayAuthorization> Execute(
      const std::shared_ptr<PreparedPostJoinTicket>& prepared) {
    return Run(ExecutePostJoinTicket(*client, base::Context::Background(), prepared));
  }
  static PostJoinRendezvousProofBody ProofBody(const PreparedPostJoinTicket& prepared) {
    PostJoinRendezvousProof proof;
    PostJoinRendezvousProofBody body;
    EXPECT_TRUE(cspwire::UnmarshalExact(prepared.proof, proof));
    EXPECT_TRUE(cspwire::UnmarshalExact(proof.Body, body));
    return body;
  }

  // A client on the Companion's side of the same connection information, over the same store.
  std::shared_ptr<Client> CompanionClient() {
    trust::DeploymentOptions options = deployment_options;
    options.role = "tw-companion";
    companion_v = trust::VerifyDeployment(trust::MakeDeployment(options), clock->Now().value());
    EXPECT_TRUE(store_.InstallVerified(companion_v.trust));
    auto built = newAuthenticatedClient(store_, companion_v.connection, companion_v.trust,
                                        {.continuous = clock,
                                         .dial = clienttest::LoopbackDial(responder->port()),
                                         .random = &random});
    EXPECT_TRUE(built) << built.error().Message();
    return built ? *built : nullptr;
  }

  csppostjoin::PreparedRouteSet route_set;
  trust::VerifiedDeployment companion_v;
};

}  // namespace cspregistryv2::authtest

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_AUTHORITY_TEST_WORLD_H_
