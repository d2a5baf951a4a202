#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_SESSION_FIXTURE_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_SESSION_FIXTURE_H_

// A product session over real logins to the test Companion on loopback TCP connections: a primary
// route and, for the Mobile road, a direct route to a second Companion end held in reserve with its
// handover monitor, both adopted as the connection flow adopts them, on a package with fake clocks.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/random.h"
#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/cspapplication/logged_in_pair.h"
#include "companion-e2ee/csplinkruntime/package_fixture.h"
#include "companion-e2ee/csplinkruntime/product_connected_session.h"
#include "companion-e2ee/csplinkruntime/product_handover_monitor.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "testing/companion/application/application_companion.h"

namespace csplinkruntime::testing {

using namespace std::chrono_literals;

inline std::string Text(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// The session clock of the tests: the hour before the test Companion's session expires.
inline continuous::WallTime SessionNow() { return *linkapi::ParseTime("2026-12-16T20:00:00Z"); }

// One adopted route: a real login, the test Companion serving its end.
struct ProductRoute {
  std::unique_ptr<cspapplication::testing::LoggedInPair> pair;
  std::unique_ptr<companionapp::ApplicationCompanion> companion;
  std::thread serve;
  base::Status served = base::Ok();
  std::optional<adoptedApplication> adopted;

  ~ProductRoute() {
    if (adopted && adopted->client) adopted->client->Close();
    if (serve.joinable()) serve.join();
  }
};

// The payloads of the call requests a Companion end saw, in order.
inline std::vector<std::string> CallPayloads(const ProductRoute& route) {
  std::vector<std::string> out;
  for (const auto& m : route.companion->requests()) {
    if (m.Method == cspapplication::kCall) out.emplace_back(m.Payload.begin(), m.Payload.end());
  }
  return out;
}

class ProductSessionFixture : public PackageFixture {
 protected:
  void TearDown() override {
    if (session_) EXPECT_EQ(Text(session_->Close()), "ok");
    session_.reset();
    primary_.reset();
    direct_.reset();
  }

  // A package root of its own, for a test that opens more than one session.
  void FreshRoot() {
    root_ = dir_ / ("root-" + std::to_string(++roots_));
    cspvault::CopyTree(template_->path(), root_);
    ASSERT_EQ(chmod(root_.c_str(), 0700), 0);
  }

  // A route to a test Companion end with these options.
  void Route(std::unique_ptr<ProductRoute>& route, companionapp::ApplicationOptions options,
             const std::string& run) {
    route = std::make_unique<ProductRoute>();
    route->pair = cspapplication::testing::LoggedInPair::OverLoopbackTcp();
    ASSERT_TRUE(route->pair->ok()) << route->pair->failure();
    route->companion = std::make_unique<companionapp::ApplicationCompanion>(
        route->pair->companion_channel(), route->pair->companion_fd(), std::move(options), &wall_);
    ProductRoute* r = route.get();
    route->serve = std::thread([r] {
      r->served = r->companion->Serve();
      if (!r->served) r->pair->ShutdownCompanion();
    });
    auto adopted = adoptProductApplicationWithVerifier(
        base::Context::Background(), route->pair->TakeConnection(), route->pair->TakeChannel(),
        [](base::ByteSpan) { return base::Status(base::Ok()); },
        {.random = &adoption_random_, .timeout = 20s, .runDirectory = run, .clock = clock_.get()});
    ASSERT_TRUE(adopted) << adopted.error().Message();
    route->adopted = std::move(*adopted);
  }

  // The session over a primary route, and with `direct` a direct route held for handover.
  void OpenSession(companionapp::ApplicationOptions primary = {},
                   std::optional<companionapp::ApplicationOptions> direct = std::nullopt) {
    auto package = PackageFixture::Open();
    ASSERT_TRUE(package) << package.error().Message();
    const std::string run = (*package)->RunRoot();
    run_dir_ = run;
    ASSERT_NO_FATAL_FAILURE(Route(primary_, std::move(primary), run));
    auto connected = std::make_shared<productConnectedSession>();
    connected->application = primary_->adopted->client;
    connected->applicationBulk = primary_->adopted->bulk;
    const productDiscoveryProjection& p = primary_->adopted->projection;
    ProductSessionInfo info{.SessionID = p.session.id,
                            .Endpoint = p.endpoint.type + ":" + p.endpoint.id,
                            .ExpiresAt = p.session.expires_at,
                            .Transport = std::string(kTransportFramedRelay)};
    if (direct) {
      info.Transport = std::string(kTransportViaMobile);
      ASSERT_NO_FATAL_FAILURE(Route(direct_, std::move(*direct), run));
      connected->direct = direct_->adopted->client;
      connected->directBulk = direct_->adopted->bulk;
      connected->directInfo = direct_->adopted->projection;
      csppostjoin::ApplicationAdoptionTarget target;
      target.AttachmentID = cspwire::ByteString(direct_->companion->catalog_attachment());
      target.BootGeneration = cspwire::ByteString(direct_->companion->catalog_boot());
      target.ChannelGeneration = companionapp::ApplicationCompanion::kChannelGeneration;
      direct_->companion->PublishEndpoint("companion", "available", "transport_restored");
      auto monitor = prepareProductHandoverMonitor(
          base::Context::Background(), package->get(), connected->direct, 20s, nullptr,
          [this] { return wall_.Now(); }, target);
      ASSERT_TRUE(monitor) << monitor.error().Message();
      connected->handover = std::move(*monitor);
    }
    if (edit_info_) edit_info_(info);
    auto registry = agentapi::Load();
    ASSERT_TRUE(registry);
    session_ = ProductSession::New({.connected = std::move(connected),
                                    .product = std::move(*package),
                                    .registry = std::move(*registry),
                                    .info = std::move(info),
                                    .random = &session_random_,
                                    .now = [this] { return session_wall_.Now(); },
                                    .clock = clock_});
  }

  // A call of `operation` with these arguments, fresh identifiers and no deadline.
  linkapi::Call CallOf(std::string operation, std::string arguments = "{}") {
    return linkapi::Call{.request_id = "call-" + std::to_string(++calls_),
                         .operation = std::move(operation),
                         .arguments = {std::move(arguments)}};
  }

  std::vector<std::string> out;

  continuous::FakeWallClock session_wall_{SessionNow()};
  std::function<void(ProductSessionInfo&)> edit_info_;
  std::string run_dir_;
  base::FakeRandom adoption_random_{11};
  base::FakeRandom session_random_{12};
  int calls_ = 0;
  int roots_ = 0;
  std::unique_ptr<ProductRoute> primary_;
  std::unique_ptr<ProductRoute> direct_;
  std::shared_ptr<ProductSession> session_;
};

}  // namespace csplinkruntime::testing

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_SESSION_FIXTURE_H_
