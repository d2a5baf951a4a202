#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_MEDIA_FIXTURE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_MEDIA_FIXTURE_H_

// A product session for the media tests: a real login to the test Companion on loopback TCP,
// adopted as the connection flow adopts it, whose Companion signs media permits with the signed
// test deployment's Companion key for this package's agent; an attempt of that deployment's
// connection on the package; a bound Registry time the test sets; and the test Registry with the
// independent media access service (testing/registry/media_access_peer.py) behind the session's
// media credential client.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "companion-e2ee/cspcarrier/websocket.h"
#include "companion-e2ee/csplinkruntime/fake_registry_time_bounds.h"
#include "companion-e2ee/csplinkruntime/product_media.h"
#include "companion-e2ee/csplinkruntime/product_session_fixture.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspregistryv2/client/fake_client_trust.h"
#include "companion-e2ee/cspregistryv2/client/media_credentials.h"
#include "companion-e2ee/cspregistryv2/client/test_world.h"
#include "companion-e2ee/cspregistryv2/operations/media_transport.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/nativestream/child_process.h"
#include "testing/nativestream/server_process.h"
#include "testing/registry/registry_fixtures.h"
#include "testing/registry/responder.h"
#include "testing/registry/test_key_custody.h"
#include "testing/trust/deployment.h"
#include "testing/trust/verified_deployment.h"

namespace csplinkruntime::testing {

// The independent media access service, with the certificate it made for itself.
struct MediaPeer {
  explicit MediaPeer(std::vector<std::string> options = {}) {
    const char* source = getenv("TW_SOURCE_DIR");
    std::vector<std::string> argv = {
        "/usr/bin/python3",
        std::string(source ? source : ".") + "/testing/registry/media_access_peer.py", dir.path(),
        "ws"};
    argv.insert(argv.end(), options.begin(), options.end());
    started = server.Launch(argv, "port ");
    std::ifstream in(dir.path() + "/cert.der", std::ios::binary);
    certificate.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Whether a session request reached the service.
  bool SawRequest() { return server.child->Stdout().find("request ") != std::string::npos; }
  // Blocks until one did; with the option "hold" the service then waits for Release to reply.
  bool WaitForRequest() {
    return server.child->WaitForStdout(
        [](const std::string& out) { return out.find("request ") != std::string::npos; },
        std::chrono::seconds(60));
  }
  void Release() { std::ofstream(dir.path() + "/go").put('1'); }

  nativestream::TempDir dir;
  nativestream::ServerProcess server;
  base::Bytes certificate;
  bool started = false;
};

// A release of `product` ("tw-link" or "tw-companion") signed under the deployment's artifact
// root, made to work with the other and with relays.
inline cspproductrelease::Verified RootSignedRelease(std::string_view product) {
  namespace claims = cspproductrelease::testing;
  const trust::TestKey root = trust::KeyFor(1, trust::kRootKey);
  const auto key = claims::ReleaseKey::FromSeed(base::ByteSpan(root.secret.data(), 32));
  std::vector<cspproductrelease::Requirement> partners = {
      {.Product = product == "tw-link" ? "tw-companion" : "tw-link", .MinimumRelease = 1},
      {.Product = "tw-relay", .MinimumRelease = 1}};
  std::ranges::sort(partners, {}, &cspproductrelease::Requirement::Product);
  auto verified = cspproductrelease::Verify(
      claims::SignBody(claims::NewBody(product, 9, base::Bytes(32, 0x31), key, partners), key),
      key.public_key);
  EXPECT_TRUE(verified) << Text(verified);
  return verified.value_or(cspproductrelease::Verified());
}

// The test Registry at the device's time: the Link application client dates the permit requests
// it carries by the device's wall clock, so the Registry, the package and the Companion stand there
// too.
struct MediaRegistry {
  explicit MediaRegistry(continuous::WallTime now)
      : wall(now),
        trust(std::make_shared<cspregistryv2::FakeClientTrust>(registry::TrustBundle(
            audience, {registry::TrustKey(audience, custody.public_key(),
                                          continuous::UnixMS(now) - trust::kDayMS,
                                          continuous::UnixMS(now) + 30 * trust::kDayMS)}))) {
    responder = registry::Responder::Start(
        {.authority = custody.NewAuthority(audience, now - 24h, now + 30 * 24h),
         .public_key = custody.public_key(),
         .clock = [this] { return wall.Now(); }});
  }
  const std::string audience = "tw-registry-test";
  continuous::FakeWallClock wall;
  std::shared_ptr<continuous::FakeClock> clock = std::make_shared<continuous::FakeClock>(1000);
  base::FakeRandom random{7};
  registry::TestKeyCustody custody;
  std::shared_ptr<cspregistryv2::FakeClientTrust> trust;
  std::unique_ptr<registry::Responder> responder;
};

// The device's time in whole seconds, so that a request's seconds are the Registry's.
inline continuous::WallTime DeviceNow() {
  return std::chrono::floor<std::chrono::seconds>(continuous::SystemWallClock().Now());
}

class ProductMediaFixture : public ProductSessionFixture {
 protected:
  void SetUp() override {
    ProductSessionFixture::SetUp();
    wall_.Set(now_);
  }
  void TearDown() override {
    ProductSessionFixture::TearDown();
    attempt_.reset();
  }

  // The Registry time the package is bound to: from the test's start to 100 ms later.
  continuous::WallTime Issue() { return now_; }

  // Blocks until a media channel's lifetime watcher waits for its next tick.
  void WaitForTick() {
    ASSERT_TRUE(clock_->WaitForPending([](const std::vector<std::chrono::nanoseconds>& pending) {
      return std::any_of(pending.begin(), pending.end(),
                         [](std::chrono::nanoseconds d) { return d <= kMediaChannelTick; });
    }));
  }

  // The session over a route to the test Companion with these options, its connected session
  // expiring at `expires`; `edit` may change the connected session before the session is made.
  void OpenMediaSession(companionapp::ApplicationOptions options = {},
                        std::optional<continuous::WallTime> expires = std::nullopt,
                        std::function<void(productConnectedSession&)> edit = {}) {
    auto package = PackageFixture::Open();
    ASSERT_TRUE(package) << Text(package);
    LocalIdentityConfig identity;
    identity.Realm = d_.companion.Realm;
    identity.DisplayName = "media agent";
    identity.Now = [this] { return wall_.Now(); };
    auto agent = (*package)->EnsureAgentIdentity(identity);
    ASSERT_TRUE(agent) << Text(agent);
    agent_ = *agent;
    time_->Set(Issue(), Issue() + 100ms);
    ASSERT_EQ(Text((*package)->bindRegistryTime(time_, base::Bytes(32, 0x5a))), "ok");

    const trust::VerifiedDeployment v = trust::VerifyDeployment(d_, clock_->Peek());
    const trust::TestKey companion = trust::KeyFor(1, trust::kCompanionKey);
    own_ = RootSignedRelease("tw-link");
    if (!options.permit_signer) {
      options.permit_signer = companionapp::PermitSigner{
          .target_seed = base::Bytes(companion.secret.data(), companion.secret.data() + 32),
          .target = d_.companion,
          .controller = agent_,
          .target_release = RootSignedRelease("tw-companion").EnvelopeBytes(),
          .controller_release = own_.EnvelopeBytes()};
    }
    run_dir_ = (*package)->RunRoot();
    ASSERT_NO_FATAL_FAILURE(Route(primary_, std::move(options), run_dir_));

    productAttemptParts parts;
    parts.owner = package->get();
    parts.trust = v.trust;
    parts.connection = v.connection;
    parts.registry = RegistryClient(0);
    parts.agent = agent_;
    parts.companion = d_.companion;
    parts.productRelease = own_;
    parts.operationContext = base::Context::Background();
    parts.release = [] {};
    auto attempt = activeProductConnection::Create(std::move(parts));
    ASSERT_TRUE(attempt) << Text(attempt);
    attempt_ = *attempt;

    auto connected = std::make_shared<productConnectedSession>();
    connected->active = attempt_;
    connected->application = primary_->adopted->client;
    connected->applicationBulk = primary_->adopted->bulk;
    const productDiscoveryProjection& p = primary_->adopted->projection;
    connected->sessionID = p.session.id;
    connected->endpoint = p.endpoint.type + ":" + p.endpoint.id;
    connected->expiresAt =
        expires ? linkapi::FormatTime(*expires) : linkapi::FormatTime(Issue() + 1h);
    if (edit) edit(*connected);
    connected_ = connected;
    ProductSessionInfo info{.SessionID = connected->sessionID,
                            .Endpoint = connected->endpoint,
                            .ExpiresAt = connected->expiresAt,
                            .Transport = std::string(kTransportFramedRelay)};
    auto registry = agentapi::Load();
    ASSERT_TRUE(registry);
    session_ = ProductSession::New({.connected = std::move(connected),
                                    .product = std::move(*package),
                                    .registry = std::move(*registry),
                                    .info = std::move(info),
                                    .random = &session_random_,
                                    .now = [this] { return session_wall_.Now(); },
                                    .clock = clock_,
                                    .mediaClient = MediaClientFactory()});
  }

  // The session's media credential client: the test Registry, whose media dial reaches the media
  // service at /media/. Until the test starts a media service, every build fails.
  productMediaClientFactory MediaClientFactory() {
    return [this](const cspregistrytrust::Store&, const cspconnectioninfo::VerifiedTrust&)
               -> base::Result<cspregistryv2::MediaCredentialClient> {
      ++media_clients_;
      if (factory_hook_) TW_RETURN_IF_ERROR(factory_hook_());
      if (media_port_ == 0) return base::Fail("no media service in this test");
      return cspregistryv2::MediaCredentialClient::Over(RegistryClient(media_port_));
    };
  }

  // A client of the test Registry whose media dial, with a port, reaches the media service there.
  std::shared_ptr<cspregistryv2::Client> RegistryClient(uint16_t media_port) {
    {
      cspregistryv2::ClientParts parts;
      parts.trust = world_.trust;
      parts.dial = cspregistryv2::clienttest::LoopbackDial(world_.responder->port());
      const uint16_t port = media_port;
      parts.mediaDial = [port](const base::Context& ctx, const cspregistryv2::CheckFunc&)
          -> cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> {
        auto tcp =
            co_await cspcarrier::DialTcp(ctx, {boost::asio::ip::make_address("127.0.0.1"), port});
        if (!tcp) co_return base::Fail(tcp.error());
        co_return co_await cspcarrier::DialWebSocket(
            ctx, std::move(*tcp), "127.0.0.1:" + std::to_string(port), "/media/",
            "tw-media-access-v1", continuous::SystemClock());
      };
      parts.random = &world_.random;
      cspregistryv2::ClientClocks clocks;
      clocks.continuous = world_.clock;
      clocks.wall = continuous::BorrowedWallClock(world_.wall);
      return cspregistryv2::Client::newWithClocks(std::move(parts), std::move(clocks));
    }
  }

  // The test Registry describes `peer` as its media transport, recommending `node` when given.
  void UseMediaPeer(const MediaPeer& peer, std::string node = "") {
    cspregistryv2::MediaTransportDescription d{
        .Domain = std::string(cspregistryv2::kMediaTransportDomain),
        .TLSName = "media.test",
        .ALPN = std::string(cspregistryv2::kMediaAccessALPN),
        .Certificate = cspwire::ByteString(peer.certificate)};
    d.RecommendedNode = std::move(node);
    const base::Bytes description = *cspwire::MarshalExact(d);
    world_.responder->Handle(cspregistryv2::kOpMediaTransport,
                             [description](const cspregistryv2::ServiceRequest&) {
                               return registry::Reply{.result = description};
                             });
    media_port_ = peer.server.port;
  }

  const continuous::WallTime now_ = DeviceNow();
  // The test Registry knows no media node it can vouch for.
  void NoMediaNode() {
    world_.responder->Handle(cspregistryv2::kOpMediaTransport,
                             [](const cspregistryv2::ServiceRequest&) {
                               return registry::Reply{.status = "unavailable"};
                             });
  }

  trust::Deployment d_ = trust::MakeDeployment({.now_ms = continuous::UnixMSOrZero(now_)});
  MediaRegistry world_{now_};
  std::shared_ptr<FakeRegistryTimeBounds> time_ = std::make_shared<FakeRegistryTimeBounds>();
  cspidentity::Binding agent_;
  cspproductrelease::Verified own_;
  productAttempt attempt_;
  std::shared_ptr<productConnectedSession> connected_;
  std::function<base::Status()> factory_hook_;
  std::atomic<int> media_clients_{0};
  uint16_t media_port_ = 0;
};

}  // namespace csplinkruntime::testing

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_MEDIA_FIXTURE_H_
