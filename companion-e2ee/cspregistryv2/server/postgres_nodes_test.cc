/*
 * Tests how the Registry reads relay node rows and what it signs or recommends from them, and, on
 * the same setup, target routes and post-Join tickets. The first tests need no database: they
 * check the row rules and the freshness rules of relay control. The others build a NodeWorld,
 * which stores a signed test deployment's trust as the policy row and runs an engine with that
 * deployment's key. Tests then insert node rows, connect the same nodes with the same keys to a
 * fake relay control where a recommendation is wanted, and send requests whose answers are
 * verified. A security node is known by three things that must agree: its node row, its endpoint
 * row and the encoded endpoint inside that row.
 */
#include <gtest/gtest.h>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspconnectioninfo/security_node_trust.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/media_transport_request.h"
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"
#include "companion-e2ee/cspregistryv2/server/post_join_world.h"
#include "companion-e2ee/cspregistryv2/server/postgres_nodes.h"
#include "companion-e2ee/cspregistryv2/server/postgres_test_support.h"
#include "companion-e2ee/cspregistryv2/server/relay_control.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/registry/registry_fixtures.h"
#include "testing/registry/test_key_custody.h"
#include "testing/relaycontrol/fake_relay_control.h"
#include "testing/testca/test_ca.h"
#include "testing/trust/deployment.h"

namespace cspregistryv2 {
namespace {

using fakerelaycontrol::FakeRelayControl;
using testing::QueryNumber;

// Rebuilds the key pair from the first 32 bytes of the secret, which are the Ed25519 seed, so that
// the engine signs with the very key the deployment's trust names.
primitives::Ed25519KeyPair KeyPairOf(const trust::TestKey& key) {
  std::array<uint8_t, 32> seed;
  std::copy_n(key.secret.data(), 32, seed.begin());
  return *primitives::Ed25519KeyPairFromSeed(seed);
}

// A recognisable key of 32 equal bytes. For a key stored in a node row, `fill` must not be 0,
// since an all-zero key is refused.
std::array<uint8_t, 32> Key(uint8_t fill) {
  std::array<uint8_t, 32> k;
  k.fill(fill);
  return k;
}

TEST(RegistryPostgresNodeTest, NodeRowRules) {
  // A valid row from which each case changes a single field, so a refusal can be put down to that
  // field.
  RelayNodeRow good{.node_id = "a", .key_sha256 = base::Bytes(32, 7), .roles = 1,
                    .operator_blocked = false, .revision = 1};
  EXPECT_TRUE(decodeRelayNode(good));
  struct Case {
    const char* what;
    std::function<void(RelayNodeRow&)> edit;
  } cases[] = {
      {"leading dash", [](RelayNodeRow& r) { r.node_id = "-a"; }},
      {"upper case", [](RelayNodeRow& r) { r.node_id = "A1"; }},
      {"empty", [](RelayNodeRow& r) { r.node_id = ""; }},
      {"65 characters", [](RelayNodeRow& r) { r.node_id = std::string(65, 'a'); }},
      {"zero key", [](RelayNodeRow& r) { r.key_sha256 = base::Bytes(32, 0); }},
      {"short key", [](RelayNodeRow& r) { r.key_sha256 = base::Bytes(31, 7); }},
      {"no role", [](RelayNodeRow& r) { r.roles = 0; }},
      {"role 4", [](RelayNodeRow& r) { r.roles = 4; }},
      {"revision 0", [](RelayNodeRow& r) { r.revision = 0; }},
      {"zero endpoint", [](RelayNodeRow& r) { r.security_endpoint_id = base::Bytes(32, 0); }},
  };
  for (const Case& c : cases) {
    RelayNodeRow row = good;
    c.edit(row);
    auto decoded = decodeRelayNode(row);
    ASSERT_FALSE(decoded) << c.what;
    // Every broken rule gives the same message, so the error does not tell which one it was.
    EXPECT_EQ(decoded.error().Message(), "Registry Relay node policy rejected") << c.what;
  }
  // The longest ID allowed, next to the refused one of 65 characters.
  good.node_id = std::string(64, 'a');
  EXPECT_TRUE(decodeRelayNode(good));
  // The one storage error with a meaning of its own.
  EXPECT_EQ(relayNodeError(postgresStatementError(
                               "23505", "tw_registry_relay_nodes_security_endpoint_id_key"))
                .Message(),
            "Registry Relay node policy conflict");
  // The same code 23505 on another constraint is plain unavailability: the constraint's name
  // decides, not the code alone.
  EXPECT_EQ(relayNodeError(postgresStatementError("23505", "other")).Message(),
            "Registry PostgreSQL unavailable");
}

TEST(RegistryPostgresNodeTest, HeartbeatExactlyAtTheTimeoutIsFresh) {
  FakeRelayControl control(std::chrono::seconds(15));
  control.Connect({.id = "x", .key = Key(1)});
  auto& service = *control.service();
  // The limit is inclusive: at 15.000 s since the heartbeat the node is still fresh, and at 15.001
  // s, one step further down, it is not.
  control.clock().Advance(std::chrono::seconds(15));
  EXPECT_TRUE(service.recommendationEligible("x", Key(1)));
  EXPECT_EQ(service.securityRecommendationCandidates(), std::vector<std::string>{"x"});
  control.clock().Advance(std::chrono::milliseconds(1));
  EXPECT_FALSE(service.recommendationEligible("x", Key(1)));
  EXPECT_TRUE(service.securityRecommendationCandidates().empty());
  // One heartbeat makes the node eligible again without a new connection.
  control.Refresh("x");
  EXPECT_TRUE(service.recommendationEligible("x", Key(1)));
  // Another key, a quarantined node, or one whose connection ended are never eligible.
  EXPECT_FALSE(service.recommendationEligible("x", Key(2)));
  control.Disconnect("x");
  EXPECT_FALSE(service.recommendationEligible("x", Key(1)));
  control.Connect({.id = "q", .key = Key(3), .quarantined = true});
  EXPECT_FALSE(service.recommendationEligible("q", Key(3)));
}

TEST(RegistryPostgresNodeTest, MediaNodeReadyNeedsAFreshReadyProbe) {
  FakeRelayControl control;
  // Without this capability a media node cannot be a candidate, however ready it is; m3 below
  // lacks just that.
  const std::vector<std::string> media{"media.issue_credentials"};
  control.Connect({.id = "m1", .key = Key(1), .roles = kRelayRoleMedia, .capabilities = media});
  auto unprobed = control.Connect({.id = "m2", .key = Key(2), .roles = kRelayRoleMedia,
                                   .capabilities = media, .probed_ready = false});
  control.Connect({.id = "m3", .key = Key(3), .roles = kRelayRoleMedia});  // cannot issue
  control.Connect({.id = "m4", .key = Key(4), .roles = kRelayRoleMedia, .capabilities = media,
                   .data_ready = false});
  auto& service = *control.service();
  // Each of the others misses one condition: m2 the ready probe, m3 the capability, m4 data
  // readiness.
  EXPECT_EQ(service.mediaRecommendationCandidates(), std::vector<std::string>{"m1"});
  EXPECT_FALSE(service.mediaNodeState(unprobed));
  // The first call passes. The three after it each change one argument, the final flag, the role
  // or the key, and each change alone is enough to refuse the node.
  EXPECT_TRUE(service.recommendedMediaNodeCurrent("m1", Key(1), kRelayRoleMedia, false));
  EXPECT_FALSE(service.recommendedMediaNodeCurrent("m1", Key(1), kRelayRoleMedia, true));
  EXPECT_FALSE(service.recommendedMediaNodeCurrent("m1", Key(1), kRelayRoleSecurity, false));
  EXPECT_FALSE(service.recommendedMediaNodeCurrent("m1", Key(9), kRelayRoleMedia, false));
}

// A Registry of the signed test deployment on the shared server: the policy row carries the
// deployment's trust, the engine its bootstrap trust and key, and the deployment's relay is a
// node row.
class NodeWorld {
 public:
  // The parameters are what single tests vary: the preferred recommendation, how long the signing
  // key lasts from `now`, and the media description to serve. The constructor writes the policy
  // row itself, so a test that truncates the server must do so before building a NodeWorld.
  explicit NodeWorld(const postgresserver::PostgresServer& server,
                     std::optional<RelayRecommendation> preferred = std::nullopt,
                     uint64_t key_lifetime_ms = trust::kDayMS,
                     std::optional<MediaTransportDescription> media_description = std::nullopt)
      : media(std::move(media_description)),
        server_(server),
        custody_(KeyPairOf(world.registry_key)),
        now(world.now_ms) {
    // The row takes its realms, trust and endpoint IDs from the deployment's own state, so that
    // what the engine reads from the database agrees with the bootstrap trust it is given below.
    State state = world.FreshState();
    RegistryPolicy policy;
    policy.AcceptRealms = state.AcceptRealms;
    policy.RelayTrust = state.RelayTrust;
    policy.RegistryEndpointIDs = state.RegistryEndpointIDs;
    Exec("INSERT INTO tw_registry_policy (singleton, policy_cbor) VALUES (true, $1)",
         *cspwire::MarshalExact(policy));
    const trust::Deployment& d = world.d;
    // Kept as a member too: the engine issues statements under this trust, and Verified checks
    // them against the same one.
    bootstrap = *cspconnectioninfo::verifyRegistryBootstrapArtifactsAt(
        d.profile_bytes, d.manifest_bytes, d.update_bytes, d.registry_endpoint.EndpointID,
        d.now_ms, true);
    EngineSettings settings;
    settings.audience = world.audience();
    settings.not_before = registry::FromUnixMS(1);
    // The end of the key's validity also limits the statements signed with it, so a short
    // `key_lifetime_ms` shows up in their expiry.
    settings.not_after = registry::FromUnixMS(world.now_ms + key_lifetime_ms);
    settings.authority =
        custody_.NewAuthority(settings.audience, settings.not_before, settings.not_after);
    settings.public_key = base::ToBytes(custody_.public_key());
    settings.random = &random_;
    settings.log = [](const std::string&) {};
    // Two connections are the least the publication race needs, since both of its requests hold a
    // transaction open at the same time.
    settings.storage = NewPostgresStorage(std::make_shared<PostgresRegistry>(
        std::shared_ptr<PostgresPool>(*PostgresPool::New(server.conninfo(), 2))));
    settings.security_node_authority = bootstrap;
    // The engine shares this relay control with the test, so connecting a node or advancing the
    // control's clock takes effect on the next request.
    settings.recommendation_control = control.service();
    settings.relay_recommendation = std::move(preferred);
    settings.media_transport = media;
    engine = *Engine::New(std::move(settings));
  }

  // A security relay row: the deployment's relay, or a copy on another port with its own key.
  cspconnectioninfo::FixedServiceEndpoint Endpoint(uint8_t variant) const {
    return Variant(world.d.relay_endpoint, variant);
  }
  // Static so that a preferred endpoint can be built before there is a NodeWorld to configure with
  // it.
  static cspconnectioninfo::FixedServiceEndpoint Variant(
      cspconnectioninfo::FixedServiceEndpoint e, uint8_t variant) {
    // Variant 0 is the deployment's relay unchanged. Variant 2, for example, gets port 9002 and a
    // key of 32 bytes of 0x02. Sealing comes last so that it takes in the new port and key.
    if (variant != 0) {
      e.Port = 9000 + variant;
      e.NodeKeySHA256 = cspwire::ByteString(Key(variant));
      trust::SealEndpoint(e);
    }
    return e;
  }
  // Writes a node row and its endpoint row from one endpoint, so that key, endpoint ID, host, port
  // and encoded form agree. Tests of mismatches change the rows afterwards.
  void InsertNode(const std::string& id, const cspconnectioninfo::FixedServiceEndpoint& e,
                  int roles = 1, const std::string& channel = "test") {
    Exec("INSERT INTO tw_registry_relay_nodes (node_id, key_sha256, roles, operator_blocked, "
         "revision, security_endpoint_id) VALUES ($1, $2, $3, false, 1, $4)",
         id, base::ToBytes(e.NodeKeySHA256), roles, base::ToBytes(e.EndpointID));
    Exec("INSERT INTO tw_registry_security_endpoints (node_id, channel, host, port, "
         "endpoint_cbor) VALUES ($1, $2, $3, $4, $5)",
         id, channel, e.Host, static_cast<int64_t>(e.Port), *cspwire::MarshalExact(e));
  }
  // The key in the form relay control takes. A node has to connect with the key its row holds to
  // be recommended.
  std::array<uint8_t, 32> KeyOf(const cspconnectioninfo::FixedServiceEndpoint& e) const {
    std::array<uint8_t, 32> k{};
    std::copy_n(e.NodeKeySHA256.begin(), 32, k.begin());
    return k;
  }

  // Sends one request issued now; the verified answer, or the error.
  base::Result<ServiceResponseBody> Send(std::string_view operation, base::ByteSpan payload) {
    ServiceRequest r = testing::SampleRequest(operation);
    r.Audience = world.audience();
    // Each send gets its own request ID, so asking the same thing twice is a new request and not a
    // replay. The counter is atomic because the race sends from two threads. It is one byte wide,
    // so IDs would come round again after 256 sends in one world.
    r.RequestID = cspwire::ByteString(base::Bytes(32, ++next_id_));
    r.IssuedAtMS = now;
    // Issued and received at the same `now`, with 30 s to live, so a request is never late by its
    // own times.
    r.ExpiresAtMS = now + 30000;
    r.Payload = cspwire::ByteString(payload);
    base::Bytes raw = *EncodeRequest(r);
    TW_ASSIGN_OR_RETURN(base::Bytes response, engine->executeSourceAdmittedMode(
                                                  raw, {.receipt_ms = now, .row_level = true}));
    cspwire::Envelope envelope;
    if (!cspwire::UnmarshalExact(response, envelope)) return base::Fail("no envelope");
    // Verified against the request just sent, so an answer to a different request would come back
    // as an error.
    return verifyResponseWithRequest(envelope.Body, envelope.Signature, engine->key_id(),
                                     custody_.public_key(), EncodeRequest, r);
  }

  // Names the node by endpoint ID and leaves host and port unset; TrustByAddress does the reverse.
  base::Result<ServiceResponseBody> TrustByID(const cspconnectioninfo::FixedServiceEndpoint& e) {
    SecurityNodeTrustRequest asked{.Domain = std::string(kSecurityNodeTrustRequestDomain),
                                   .Channel = "test",
                                   .EndpointID = e.EndpointID};
    return Send(kOpSecurityNodeTrust, *cspwire::MarshalExact(asked));
  }
  base::Result<ServiceResponseBody> TrustByAddress(const std::string& host, uint64_t port) {
    SecurityNodeTrustRequest asked{.Domain = std::string(kSecurityNodeTrustRequestDomain),
                                   .Channel = "test",
                                   .Host = host,
                                   .Port = port};
    return Send(kOpSecurityNodeTrust, *cspwire::MarshalExact(asked));
  }
  // Checks the statement as of `now` under the bootstrap trust. On failure the test is marked as
  // failed and an empty trust is returned, so later checks on it fail as well rather than crash.
  cspconnectioninfo::VerifiedSecurityNodeTrust Verified(const ServiceResponseBody& body) const {
    auto verified = cspconnectioninfo::VerifySecurityNodeForBootstrapAt(
        body.Result, bootstrap, *continuous::WallTimeOfMS(now));
    EXPECT_TRUE(verified) << (verified ? "" : verified.error().Message());
    return verified ? *verified : cspconnectioninfo::VerifiedSecurityNodeTrust();
  }

  // Role 2 and no endpoint: security_endpoint_id stays null and there is no endpoint row, as a
  // media node needs neither.
  void InsertMediaNode(const std::string& id, const std::array<uint8_t, 32>& key) {
    Exec("INSERT INTO tw_registry_relay_nodes (node_id, key_sha256, roles, operator_blocked, "
         "revision) VALUES ($1, $2, 2, false, 1)",
         id, base::Bytes(key.begin(), key.end()));
  }

  std::optional<MediaTransportDescription> media;
  // Must stay declared ahead of `custody_` and `now`, which the constructor initialises from it;
  // members are built in the order of their declaration.
  testing::PostJoinWorld world;
  FakeRelayControl control;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust bootstrap;
  std::unique_ptr<Engine> engine;

 private:
  template <typename... Args>
  void Exec(const std::string& sql, Args&&... args) {
    // A connection of its own without a transaction block, so the rows are committed before the
    // engine is asked about them.
    pqxx::connection c(server_.conninfo());
    pqxx::nontransaction tx(c);
    tx.exec_params(sql, Param(std::forward<Args>(args))...);
  }
  // Chosen over the template below for base::Bytes, as a plain function wins between equal
  // matches. It makes the value go out as binary data, while other types pass through as they are.
  static pqxx::binarystring Param(const base::Bytes& b) { return Bytea(b); }
  template <typename T>
  static T Param(T v) {
    return v;
  }

  const postgresserver::PostgresServer& server_;
  registry::TestKeyCustody custody_;
  base::FakeRandom random_{11};
  std::atomic<uint8_t> next_id_{0};

 public:
  // The time of the requests and of verification. It is separate from the fake relay control's
  // clock, so heartbeats can age while requests stay in time.
  uint64_t now;
};

TEST(RegistryPostgresNodeTest, SecurityNodeTrustByIDAndByAddress) {
  TW_REQUIRE_POSTGRES(server);
  NodeWorld w(*server);
  const auto relay = w.Endpoint(0);
  w.InsertNode("relay-1", relay);
  auto by_id = w.TrustByID(relay);
  ASSERT_TRUE(by_id) << by_id.error().Message();
  ASSERT_EQ(by_id->Status, kStatusOK);
  auto node = w.Verified(*by_id);
  EXPECT_EQ(node.NodeID(), "relay-1");
  // The key lasts a day here, so the limit that applies is the longest statement lifetime, 900000
  // ms or 15 minutes.
  EXPECT_EQ(node.body().ExpiresAtMS, w.now + 900000);
  EXPECT_EQ(node.body().IssuedAtMS, w.now);

  auto by_address = w.TrustByAddress(relay.Host, relay.Port);
  ASSERT_TRUE(by_address) << by_address.error().Message();
  ASSERT_EQ(by_address->Status, kStatusOK);
  EXPECT_EQ(w.Verified(*by_address).NodeID(), "relay-1");

  // Unknown endpoints and addresses answer "unavailable", as does another channel.
  EXPECT_EQ(w.TrustByID(w.Endpoint(5))->Status, kStatusUnavailable);
  EXPECT_EQ(w.TrustByAddress(relay.Host, relay.Port + 1)->Status, kStatusUnavailable);

  // A second node claiming the same address makes the address name neither.
  auto twin = relay;
  // Host, port and channel stay those of relay-1. With another key the sealed twin has an endpoint
  // ID of its own, so both rows can be stored.
  twin.NodeKeySHA256 = cspwire::ByteString(Key(0x44));
  trust::SealEndpoint(twin);
  w.InsertNode("relay-2", twin);
  EXPECT_EQ(w.TrustByAddress(relay.Host, relay.Port)->Status, kStatusUnavailable);
  // The ID still names one node, so the doubled address does not affect a request by ID.
  EXPECT_EQ(w.TrustByID(relay)->Status, kStatusOK);
}

TEST(RegistryPostgresNodeTest, BrokenOrBlockedNodeRowsAnswerUnavailable) {
  TW_REQUIRE_POSTGRES(server);
  // Except for the bad node ID, a case starts from a good pair of rows and breaks it with `sql`.
  // The ID is bad from the insert on, so its statement does nothing.
  struct Case {
    const char* what;
    const char* node_id;
    const char* sql;
  } cases[] = {
      {"operator blocked", "relay", "UPDATE tw_registry_relay_nodes SET operator_blocked = true"},
      {"media role only", "relay", "UPDATE tw_registry_relay_nodes SET roles = 2"},
      {"other port in the row", "relay",
       "UPDATE tw_registry_security_endpoints SET port = port + 1"},
      {"other key in the row", "relay",
       "UPDATE tw_registry_relay_nodes SET key_sha256 = sha256('x')"},
      {"bad node ID", "-relay", "SELECT 1"},
      {"endpoint not CBOR", "relay",
       "UPDATE tw_registry_security_endpoints SET endpoint_cbor = '\\x00'"},
  };
  for (const Case& c : cases) {
    // Comes before the NodeWorld, whose constructor writes the policy row this would remove.
    ASSERT_TRUE(server->Truncate());
    NodeWorld w(*server);
    const auto relay = w.Endpoint(0);
    w.InsertNode(c.node_id, relay);
    // The changed port or key is valid in itself; sha256('x') is a proper 32-byte digest. It fails
    // because the encoded endpoint still holds the old value.
    ASSERT_TRUE(server->Exec(c.sql));
    auto answer = w.TrustByID(relay);
    // A broken row must not fail the request: there is still a signed answer, and it says
    // "unavailable".
    ASSERT_TRUE(answer) << c.what << ": " << answer.error().Message();
    EXPECT_EQ(answer->Status, kStatusUnavailable) << c.what;
  }
}

TEST(RegistryPostgresNodeTest, StatementNeverOutlivesTheKey) {
  TW_REQUIRE_POSTGRES(server);
  NodeWorld w(*server, std::nullopt, 60000);
  const auto relay = w.Endpoint(0);
  w.InsertNode("relay", relay);
  auto answer = w.TrustByID(relay);
  ASSERT_TRUE(answer) << answer.error().Message();
  ASSERT_EQ(answer->Status, kStatusOK);
  // The earlier end wins: the statement could last 900000 ms, but the key ends after 60000 ms, so
  // the statement does too.
  EXPECT_EQ(w.Verified(*answer).body().ExpiresAtMS, w.now + 60000);
  EXPECT_LE(w.Verified(*answer).body().ExpiresAtMS, w.bootstrap.MaximumStatementExpiryMS());
}

TEST(RegistryPostgresNodeTest, RecommendationPrefersTheConfiguredEndpoint) {
  TW_REQUIRE_POSTGRES(server);
  for (bool prefer_y : {false, true}) {
    ASSERT_TRUE(server->Truncate());
    std::optional<RelayRecommendation> preferred;
    const uint8_t y_variant = 2;
    if (prefer_y) {
      RelayRecommendation r;
      r.Domain = std::string(kRelayRecommendationDomain);
      r.Channel = "test";
      // The preference goes into the engine's settings, so it is made before `w` exists, from a
      // separate PostJoinWorld. It has to come out equal to `y` below, which is the same variant
      // of the same deployment relay.
      r.SecurityRelay = NodeWorld::Variant(testing::PostJoinWorld().d.relay_endpoint, y_variant);
      preferred = r;
    }
    NodeWorld w(*server, preferred);
    const auto x = w.Endpoint(1);
    const auto y = w.Endpoint(y_variant);
    w.InsertNode("x", x);
    w.InsertNode("y", y);
    // Both nodes are connected, fresh and hold the keys of their rows, so the configured
    // preference is the one thing that differs between the two rounds.
    w.control.Connect({.id = "x", .key = w.KeyOf(x)});
    w.control.Connect({.id = "y", .key = w.KeyOf(y)});
    RelayRecommendationRequest asked{.Domain = std::string(kRelayRecommendationRequestDomain),
                                     .Channel = "test"};
    auto answer = w.Send(kOpRelayRecommendation, *cspwire::MarshalExact(asked));
    ASSERT_TRUE(answer) << answer.error().Message();
    ASSERT_EQ(answer->Status, kStatusOK);
    RelayRecommendation got;
    ASSERT_TRUE(cspwire::UnmarshalExact(answer->Result, got));
    EXPECT_EQ(got.SecurityRelay.EndpointID, (prefer_y ? y : x).EndpointID) << prefer_y;
    // No media node is connected. That leaves the media part "unavailable" inside an answer that
    // is otherwise ok.
    EXPECT_EQ(got.MediaRelay.Status, "unavailable");

    // Once its heartbeat is stale it is not recommended at all.
    w.control.clock().Advance(std::chrono::seconds(16));
    EXPECT_EQ(w.Send(kOpRelayRecommendation, *cspwire::MarshalExact(asked))->Status,
              kStatusUnavailable);
  }
}

TEST(RegistryPostgresNodeTest, MediaTransportNamesTheReadyMediaNode) {
  TW_REQUIRE_POSTGRES(server);
  char dir_template[] = "/tmp/tw-media-ca-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  auto ca = testca::Authority::Create(dir, "media test authority");
  ASSERT_TRUE(ca);
  // The certificate carries the same name that the description gives as TLSName.
  auto issued = (*ca)->Issue("media", {.names = {"media.test"},
                                       .not_before = testca::Date(2025, 1, 1),
                                       .not_after = testca::Date(2027, 1, 1)});
  ASSERT_TRUE(issued);
  auto der = testca::CertificateDER(issued->cert_file);
  // Removed before `der` is checked, so a certificate that cannot be read leaves no directory
  // behind; from here on only the bytes in memory are used.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(der);
  MediaTransportDescription description{.Domain = std::string(kMediaTransportDomain),
                                        .TLSName = "media.test",
                                        .ALPN = std::string(kMediaAccessALPN),
                                        .Certificate = cspwire::ByteString(*der)};
  NodeWorld w(*server, std::nullopt, trust::kDayMS, description);
  const std::vector<std::string> media{"media.issue_credentials"};
  // Both nodes have good rows, so the choice between them rests on relay control, where m1 is
  // connected without a ready probe.
  w.InsertMediaNode("m1", Key(0x61));
  w.InsertMediaNode("m2", Key(0x62));
  w.control.Connect({.id = "m2", .key = Key(0x62), .roles = kRelayRoleMedia,
                     .capabilities = media});
  w.control.Connect({.id = "m1", .key = Key(0x61), .roles = kRelayRoleMedia,
                     .capabilities = media, .probed_ready = false});
  // `recommend` asks for a node to be named along with the transport description; without it the
  // description comes alone.
  auto ask = [&](bool recommend) {
    mediaTransportRequest asked{.Domain = std::string(kMediaTransportRequestDomain),
                                .RecommendNode = recommend};
    return w.Send(kOpMediaTransport, *cspwire::MarshalExact(asked));
  };
  auto named = ask(true);
  ASSERT_TRUE(named) << named.error().Message();
  ASSERT_EQ(named->Status, kStatusOK);
  MediaTransportDescription got;
  ASSERT_TRUE(cspwire::UnmarshalExact(named->Result, got));
  EXPECT_EQ(got.RecommendedNode, "m2") << "m1 has no fresh ready probe";
  EXPECT_EQ(got.Certificate, description.Certificate);

  auto plain = ask(false);
  ASSERT_TRUE(plain && plain->Status == kStatusOK);
  ASSERT_TRUE(cspwire::UnmarshalExact(plain->Result, got));
  EXPECT_TRUE(got.RecommendedNode.empty());

  // A node blocked by the operator is not named, and none other is tried in its place.
  ASSERT_TRUE(server->Exec("UPDATE tw_registry_relay_nodes SET operator_blocked = true "
                           "WHERE node_id = 'm2'"));
  // The block exists only in the row, while relay control still counts m2 as ready. The row is
  // thus read for each recommendation, and its word is final.
  EXPECT_EQ(ask(true)->Status, kStatusUnavailable);
}

}  // namespace
}  // namespace cspregistryv2


namespace cspregistryv2 {
namespace {

// The world's Companion registered through challenge and commit on the rows.
void RegisterCompanion(NodeWorld& w) {
  const auto& who = w.world.companion;
  ChallengeRequest asked{who.binding.Realm, std::string(kActionRegister), who.binding.PublicID};
  auto answer = w.Send(kOpChallenge, *cspwire::MarshalExact(asked));
  // A failed ASSERT returns from this helper only. The calling test goes on with an unregistered
  // Companion and fails at its publication.
  ASSERT_TRUE(answer && answer->Status == kStatusOK);
  IdentityChallenge challenge;
  ASSERT_TRUE(cspwire::UnmarshalExact(answer->Result, challenge));
  SignedClaim claim = *SignClaim(challenge, who.binding, who.key.secret_key);
  auto committed = w.Send(kOpCommit, *cspwire::MarshalExact(claim));
  ASSERT_TRUE(committed && committed->Status == kStatusOK);
}

// A route signed by the Companion that replaces the one before it: revision 1 expects 0, meaning
// no route yet, and revision 2 expects 1. `revision` must be at least 1, since 0 - 1 would wrap
// round to the largest value. Different `prepared_ms` values make two publications of one revision
// differ in content.
base::Bytes Publication(const NodeWorld& w, uint64_t revision, uint64_t prepared_ms) {
  TargetRoute route;
  route.Domain = std::string(kTargetRouteDomain);
  route.Target = w.world.companion.binding;
  route.Channel = "test";
  route.SecurityRelay = w.world.d.relay_endpoint;
  route.MediaRelay.Status = std::string(kMediaRelayUnavailable);
  route.Revision = revision;
  route.PreparedAtMS = prepared_ms;
  targetRoutePublicationBody body{std::string(kTargetRoutePublicationDomain), w.world.audience(),
                                  route, revision - 1};
  auto signed_body = cspwire::SignEnvelope(kTargetRoutePublicationDomain,
                                           *cspwire::MarshalExact(body),
                                           w.world.companion.key.secret_key);
  return *cspwire::MarshalExact(*signed_body);
}

TEST(RegistryPostgresTargetRouteTest, PublicationsAtOneExpectedRevisionHaveOneWinner) {
  TW_REQUIRE_POSTGRES(server);
  NodeWorld w(*server);
  // The route names this relay, and the lookup below needs its rows to issue a statement for it.
  w.InsertNode("relay-1", w.Endpoint(0));
  // A publication is signed with the target's key, so the target must be registered before it.
  RegisterCompanion(w);
  auto first = w.Send(kOpTargetRoutePublish, Publication(w, 1, w.now));
  ASSERT_TRUE(first) << first.error().Message();
  // Revision 1 is accepted because the target has no route yet.
  ASSERT_EQ(first->Status, kStatusOK);
  // Expected revision 0 again, for a target that has a route now.
  EXPECT_EQ(w.Send(kOpTargetRoutePublish, Publication(w, 1, w.now - 1))->Status,
            kStatusUnavailable);

  // A lookup answers the stored route with a statement for its security relay.
  TargetRouteLookup lookup{std::string(kTargetRouteLookupDomain), w.world.companion.binding.Realm,
                           w.world.companion.binding.PublicID, "test", std::nullopt};
  auto found = w.Send(kOpTargetRouteLookup, *cspwire::MarshalExact(lookup));
  ASSERT_TRUE(found && found->Status == kStatusOK);
  TargetRoute route;
  ASSERT_TRUE(cspwire::UnmarshalExact(found->Result, route));
  EXPECT_EQ(route.Revision, 1u);
  // The statement inside the route is put in the place of a result, so that Verified can check it
  // like a direct trust answer.
  EXPECT_EQ(w.Verified(ServiceResponseBody{.Result = route.SecurityNodeStatement}).NodeID(),
            "relay-1");

  // Two revisions 2 race: the test holds the table so that both read revision 1 before either
  // writes, and lets go once both wait at their update.
  base::Bytes a = Publication(w, 2, w.now);
  base::Bytes b = Publication(w, 2, w.now - 2);
  pqxx::connection holder(server->conninfo());
  pqxx::work hold(holder);
  // EXCLUSIVE mode allows plain reads and blocks writes, so both requests can see revision 1 and
  // then stop at their update.
  hold.exec("LOCK TABLE tw_registry_target_routes IN EXCLUSIVE MODE");
  base::Result<ServiceResponseBody> ra, rb;
  std::thread ta([&] { ra = w.Send(kOpTargetRoutePublish, a); });
  std::thread tb([&] { rb = w.Send(kOpTargetRoutePublish, b); });
  {
    pqxx::connection watcher(server->conninfo());
    pqxx::nontransaction watch(watcher);
    // Two ungranted locks mean that both updates are waiting, so neither request can have seen the
    // other's result.
    while (watch.exec1("SELECT count(*) FROM pg_locks WHERE NOT granted AND relation = "
                       "'tw_registry_target_routes'::regclass")[0]
               .as<int>() < 2) {
      std::this_thread::yield();
    }
  }
  // Releases the table; joining first would wait for threads that cannot write yet.
  hold.commit();
  ta.join();
  tb.join();
  ASSERT_TRUE(ra && rb);
  EXPECT_NE(ra->Status, rb->Status) << "exactly one publication wins";
  // Revision 2 whichever one won: the loser's expected revision 1 no longer holds once the winner
  // has written.
  EXPECT_EQ(QueryNumber(*server, "SELECT revision FROM tw_registry_target_routes"), 2);
}

}  // namespace
}  // namespace cspregistryv2

namespace cspregistryv2 {
namespace {

TEST(RegistryPostgresPostJoinTest, TicketsAreIssuedAndTheRecordIsSaved) {
  TW_REQUIRE_POSTGRES(server);
  NodeWorld w(*server);
  // The relay the capabilities name is a configured security node.
  w.InsertNode("relay-1", w.Endpoint(0));
  // The client builds and checks the messages. The two callbacks give it the engine as its
  // transport and `w.now` as its time, so both sides agree on the clock.
  testing::PostJoinClient client(
      w.world,
      [&](base::ByteSpan raw) -> std::optional<base::Bytes> {
        auto answer =
            w.engine->executeSourceAdmittedMode(raw, {.receipt_ms = w.now, .row_level = true});
        // The engine's error is reported here because the client gets no more than nullopt.
        if (!answer) {
          ADD_FAILURE() << answer.error().Message();
          return std::nullopt;
        }
        return *answer;
      },
      [&] { return w.now; });
  ASSERT_TRUE(client.Register(w.world.companion));
  ASSERT_TRUE(client.Register(w.world.agent));
  // Both roles ask under the same enrollment, so the second ticket extends the record that the
  // first one created.
  for (const char* role : {"endpoint", "controller"}) {
    base::Bytes raw = client.AskTicket({.requester_role = role});
    ServiceResponseBody body = client.Send(raw);
    ASSERT_EQ(body.Status, kStatusOK) << role;
    ASSERT_TRUE(decodePostJoinSuccess(body.Result)) << role;
    // The repeat replays the very answer.
    EXPECT_EQ(client.Send(raw).Result, body.Result);
  }
  // One row for the two roles, since the record belongs to the enrollment.
  EXPECT_EQ(QueryNumber(*server, "SELECT count(*) FROM tw_registry_post_join"), 1);
  // The stored record holds both issued attempts.
  pqxx::connection c(server->conninfo());
  pqxx::nontransaction tx(c);
  // exec1 throws unless there is exactly one row.
  auto row = tx.exec1("SELECT record_cbor FROM tw_registry_post_join");
  PostJoinCapabilityRecord record;
  ASSERT_TRUE(cspwire::UnmarshalExact(ByteaOf(row[0]), record));
  // One attempt for each role, although each request was sent twice: the replays did not count as
  // new attempts.
  EXPECT_EQ(record.EndpointAttempts.size(), 1u);
  EXPECT_EQ(record.ControllerAttempts.size(), 1u);

  // A capability whose route authority another enrollment holds gets no ticket and saves nothing.
  ASSERT_TRUE(server->Exec("UPDATE tw_registry_post_join SET enrollment_id = sha256('other'), "
                           "record_cbor = record_cbor"));
  // A newly built request; the bytes sent in the loop would be answered from the stored response
  // and never reach the check.
  base::Bytes raw = client.AskTicket({.requester_role = "endpoint"});
  EXPECT_EQ(client.Send(raw).Status, kStatusUnavailable);
  // Still the one moved row, so the refusal left no record for the client's enrollment.
  EXPECT_EQ(QueryNumber(*server, "SELECT count(*) FROM tw_registry_post_join"), 1);
}

}  // namespace
}  // namespace cspregistryv2
