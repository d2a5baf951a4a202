/*
 * Runs the product connection against a Mobile link served inside the test. The fixture supplies a
 * road with its own release loader and connect function, so a test can count the loads, inspect
 * the recorded configs and choose how the connection ends. The tests cover refused inputs, a
 * Mobile that stays not ready under a fake clock, a complete login through the tunnel, and
 * connections that fail or end on another transport. The fixture's settings take effect when
 * Connect runs, so a test must set them before that call.
 */
#include "companion-e2ee/cmd/tw-link/products/mobile_product.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "companion-e2ee/csplinkruntime/product_relay_stream.h"
#include "companion-e2ee/csplinkruntime/product_session_fixture.h"
#include "companion-e2ee/csplogin/test_fixture.h"
#include "companion-e2ee/cspproductrelease/test_claims.h"
#include "companion-e2ee/cspsupervisor/grant_digest.h"
#include "companion-e2ee/linkruntime/link_test_support.h"
#include "companion-e2ee/linkruntime/session.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/companion/login/login_companion.h"
#include "testing/companion/login/serve_login.h"
#include "testing/linkendpoint/mobile_link.h"

namespace twlink {
namespace {

using csplinkruntime::ProductConnectConfig;
using csplinkruntime::ProductSession;
using csplinkruntime::testing::Text;
using std::chrono::milliseconds;

using linkendpoint::testing::MobileLink;

const std::string kConnectionInfo = "tw-connection-info:signed-by-the-companion";
// Exactly 15 characters, the shortest length that is accepted; the refusal cases use 14.
const std::string kPassphrase = "fifteen-letters";
inline const base::Error& ErrReleaseRejected =
    base::Sentinel("Companion product admission: product package release rejected");

// Keeps what the road's functions need and what they leave behind. The functions capture the
// fixture itself, so a road must not be used after its test has ended.
class MobileCompanionProductRoute : public csplinkruntime::testing::ProductSessionFixture {
 protected:
  // A road whose release is a claim of our own and whose connection records its settings and
  // answers with `connect_`.
  MobileProductRoad Road() {
    MobileProductRoad road;
    road.loadRelease = [this](const base::Context&) -> base::Result<cspproductrelease::Verified> {
      // Counted before the error is chosen, so a failed load counts as well. Zero therefore means
      // that the loader wasn't reached at all.
      ++releases_;
      if (release_error_) return base::Fail(*release_error_);
      // The claim is signed and verified with the same key, so the result is a properly verified
      // release and not a made-up object. Its number 9 is looked for later in the recorded config.
      const auto key = cspproductrelease::testing::ReleaseKey::FromByte(7);
      const base::Bytes manifest(32, 0x11);
      return cspproductrelease::Verify(
          cspproductrelease::testing::SignBody(
              cspproductrelease::testing::NewBody("tw-link", 9, manifest, key), key),
          key.public_key);
    };
    road.connect =
        [this](const base::Context& ctx,
               ProductConnectConfig config) -> base::Result<std::shared_ptr<ProductSession>> {
      // The config is stored before connect_ runs, so it can be inspected even when the connection
      // fails. connect_ then works on the stored copy.
      configs_.push_back(config);
      return connect_(ctx, configs_.back());
    };
    road.packageRoot = [] { return std::string("/packages/tw-link"); };
    road.environment = environment_;
    return road;
  }

  // Builds a new road for each call, with the settings of that moment. The passphrase is a view,
  // and a temporary string passed here lives until the call has returned.
  base::Result<MobileProduct> Connect(MobileLink& link, std::string_view passphrase,
                                      std::string_view attempt = {}) {
    return connectMobileCompanionProductWithRecovery(
        base::Context(), link.session.get(), base::AsBytes(passphrase), attempt, recovery_, Road());
  }

  // A product session on the given transport, as a connection would end in it.
  std::function<base::Result<std::shared_ptr<ProductSession>>(const base::Context&,
                                                              const ProductConnectConfig&)>
  SessionOn(bool via_mobile) {
    // The session is opened when the road connects, not when this function is called. It is also
    // kept in session_, so a test can compare it with the returned one or see whether it was
    // closed.
    return [this, via_mobile](
               const base::Context&,
               const ProductConnectConfig&) -> base::Result<std::shared_ptr<ProductSession>> {
      if (via_mobile) {
        OpenSession({}, companionapp::ApplicationOptions{});
      } else {
        OpenSession();
      }
      return session_;
    };
  }

  int releases_ = 0;
  std::optional<base::Error> release_error_;
  std::vector<ProductConnectConfig> configs_;
  // The default ending is a session through the Mobile. Tests replace it to fail, to run a login
  // first or to end on another transport.
  std::function<base::Result<std::shared_ptr<ProductSession>>(const base::Context&,
                                                              const ProductConnectConfig&)>
      connect_ = SessionOn(true);
  csplinkruntime::ProductPreparedRecoveryDecision recovery_;
  linkruntime::TransportEnvironment environment_;
};

TEST_F(MobileCompanionProductRoute, RefusalsBeforeTheMobileIsAsked) {
  MobileLink link;
  ASSERT_TRUE(link.session);
  // The Mobile has its answer ready, so none of the refusals below can come from a missing
  // ConnectionInfo.
  link.stream.SetConnectionInfo(kConnectionInfo);
  struct Case {
    std::string name;
    bool session;
    std::string passphrase;
    std::string attempt;
    const base::Error& want;
  };
  // The second passphrase has 15 bytes with its line feed and 14 without it. The attempts of 42
  // and 44 characters stand on both sides of the one accepted length, 43.
  const Case cases[] = {
      {"no Mobile session", false, kPassphrase, "", ErrMobileProductConfiguration},
      {"14 characters and a line feed", true, "fourteen-lette\n", "",
       ErrMobileProductConfiguration},
      {"only white space", true, std::string(20, ' '), "", ErrMobileProductConfiguration},
      {"attempt of 42", true, kPassphrase, std::string(42, 'h'), linkruntime::ErrHandoverAttempt},
      {"attempt of 44", true, kPassphrase, std::string(44, 'h'), linkruntime::ErrHandoverAttempt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = connectMobileCompanionProductWithRecovery(
        base::Context(), c.session ? link.session.get() : nullptr, base::AsBytes(c.passphrase),
        c.attempt, nullptr, Road());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.want.Message());
  }
  // A link to a Companion's descriptor is no Mobile that could carry the product.
  MobileLink companion_link(nullptr, false);
  ASSERT_TRUE(companion_link.session);
  auto companion = Connect(companion_link, kPassphrase);
  ASSERT_FALSE(companion);
  EXPECT_EQ(companion.error().Message(), "Mobile product transport unavailable");

  // Neither link recorded a step, so the refusals came before any call to the other side. The
  // counters show that the release and the connection weren't reached either.
  EXPECT_TRUE(link.stream.Steps().empty());
  EXPECT_TRUE(companion_link.stream.Steps().empty());
  EXPECT_EQ(releases_, 0);
  EXPECT_TRUE(configs_.empty());
}

TEST_F(MobileCompanionProductRoute, AMobileThatStaysNotReadyFailsAfterTwentySeconds) {
  MobileLink link;
  ASSERT_TRUE(link.session);
  // The clock has to be in environment_ before Connect starts, because Road() copies the
  // environment.
  auto clock = std::make_shared<continuous::FakeClock>(1000);
  environment_.clock = clock;
  // Connect waits on the fake clock, which only this thread moves on, so it needs a thread of its
  // own.
  auto connected = std::async(std::launch::async, [&] { return Connect(link, kPassphrase); });
  std::chrono::nanoseconds waited{0};
  while (waited < std::chrono::seconds(20)) {
    // The budget and the 100 ms wait between two asks; while an ask is out its own bound stands
    // beside the budget instead, and stepping that one would end the ask rather than the wait.
    ASSERT_TRUE(clock->WaitForPending([](const auto& p) {
      return p.size() == 2 && std::ranges::count(p, std::chrono::milliseconds(100)) > 0;
    }));
    // Advancing by the pending wait and no further lets the next ask start before time moves
    // again. A single jump of 20 seconds would end the budget with most of the asks left out.
    const std::chrono::nanoseconds next = clock->Pending().front();
    waited += next;
    clock->Advance(next);
  }
  auto failed = connected.get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "Mobile Companion ConnectionInfo unavailable (MOBILE_PRODUCT_NOT_READY)");
  // Twenty seconds hold 200 waits of 100 ms. The first ask comes before any wait, and the budget
  // runs out together with the last wait, so there are 200 asks and not 201.
  EXPECT_EQ(link.Steps("connection_info"), 200u);
  EXPECT_EQ(releases_, 0);
  EXPECT_TRUE(configs_.empty());
}

// The test Companion's login side serves each stream the Mobile opens; the connection's login
// transport reaches it through the Mobile session's own calls.
TEST_F(MobileCompanionProductRoute, TheLoginRunsThroughTheMobileAndTheSessionComesBack) {
  constexpr uint64_t kNowMS = 1700000100000;
  // Each side draws from its own seeded source, so the run is repeatable and the draws of one side
  // don't shift those of the other.
  base::FakeRandom random{21};
  base::FakeRandom agent_random{22};
  companionlogin::LoginCompanion companion{companion::CompanionIdentity{}, random};
  const cspenroll::testing::Agent agent = cspenroll::testing::SampleAgent(companion);
  // The login needs an agent that the Companion already knows, so a whole enrollment runs first.
  // It is dated five seconds before the login.
  auto enrollment = companion.BeginEnrollment(agent.join, {.now_ms = kNowMS - 5000});
  ASSERT_TRUE(enrollment);
  auto enrolled_run = cspenroll::testing::Enroll(companion, *enrollment, agent, false, random);
  ASSERT_TRUE(enrolled_run) << enrolled_run.error().Message();
  const csplogin::testing::Enrolled enrolled =
      csplogin::testing::FromEnrollment(*enrolled_run, agent);
  // The server function below refers to login and served. Both are declared before link, so they
  // are still there while link is being destroyed.
  auto login = companion.BeginLogin({.now_ms = kNowMS});
  std::promise<base::Status> served;
  MobileLink link([&](int fd) {
    base::FdReader reader(fd);
    base::FdWriter writer(fd);
    base::Status status = companionlogin::ServeLogin(*login, reader, writer);
    // After a failure the agent may still be waiting for bytes. Shutting down the write half gives
    // it an end of stream, so the test fails instead of hanging.
    if (!status) ::shutdown(fd, SHUT_WR);
    // A promise takes one value, so this server can finish a single stream. A second one would
    // make set_value throw.
    served.set_value(status);
  });
  ASSERT_TRUE(link.session);
  link.stream.SetConnectionInfo(kConnectionInfo);
  bool recovery_asked = false;
  recovery_ = [&](const csplinkruntime::ProductPreparedRecoveryPrompt&) -> base::Result<bool> {
    recovery_asked = true;
    return false;
  };
  // Stands in for the real connection: it runs the agent's side of the login over the transport
  // from the config and then ends in the fixture's session through the Mobile.
  connect_ =
      [&, mobile = SessionOn(true)](
          const base::Context& ctx,
          const ProductConnectConfig& config) -> base::Result<std::shared_ptr<ProductSession>> {
    // Open is a coroutine task and this function is an ordinary one, so the task is run to its end
    // here.
    auto opened = cspcarrier::RunBlocking(config.MobileLoginTransport->Open(ctx));
    if (!opened) return base::Fail(opened.error());
    csplinkruntime::productBlockingStream stream(*opened, clock_.get());
    cspjoinruntime::Connection& view = stream;
    csplogin::testing::AgentLogin run;
    TW_RETURN_IF_ERROR(csplogin::testing::RunAgentLogin(
        view, view, agent, enrolled,
        csplogin::testing::SampleIntent(agent, enrolled, companion.identity().PublicID, kNowMS),
        companion.PublicKey(), false, agent_random, run));
    // Waits until the Companion's side has finished. Its session key may be read after that
    // without racing the serving thread, and a failure there becomes the result of this
    // connection.
    TW_RETURN_IF_ERROR(served.get_future().get());
    // Equal keys on both ends show that the login messages came through the tunnel unchanged in
    // both directions.
    EXPECT_EQ(base::ToBytes(run.session_key), base::ToBytes(login->SessionKey()));
    stream.Close();
    return mobile(ctx, config);
  };
  const std::string attempt(43, 'a');
  // The passphrase has 18 characters here and must arrive in the config as the 15 of kPassphrase.
  // The attempt has the one accepted length.
  auto got = Connect(link, "  " + kPassphrase + "\n", attempt);
  ASSERT_TRUE(got) << got.error().Message();

  ASSERT_EQ(configs_.size(), 1u);
  const ProductConnectConfig& config = configs_[0];
  EXPECT_EQ(config.ConnectionInfo, kConnectionInfo);
  EXPECT_EQ(config.Package.Passphrase, kPassphrase);
  EXPECT_EQ(config.Package.Root, "/packages/tw-link");
  EXPECT_TRUE(config.Package.CreateVault);
  ASSERT_NE(config.Package.Gate, nullptr);
  EXPECT_TRUE(config.Package.Gate->OpensLocalPackage());
  EXPECT_EQ(config.ProductRelease.Release(), 9u);
  EXPECT_EQ(config.AgentDisplayName, "Tarnwick Link");
  EXPECT_EQ(config.Timeout, std::chrono::seconds(180));
  // These two hooks stay unset on this road, because the ConnectionInfo comes from the Mobile.
  EXPECT_FALSE(config.IDBootstrap);
  EXPECT_FALSE(config.ValidateInvitation);
  EXPECT_EQ(config.RequestedGrantDigest,
            *cspsupervisor::EffectiveGrantDigest(twlinkproducts::kRequestedGrant));
  ASSERT_TRUE(config.ResolvePreparedRecovery);
  // Calling the stored function and then checking the flag shows that the config holds the very
  // decision passed in. The answer is a successful result whose value is false.
  EXPECT_TRUE(*config.ResolvePreparedRecovery({}) == false);
  EXPECT_TRUE(recovery_asked);

  std::vector<linkendpoint::StreamStep> opens;
  for (const auto& s : link.stream.Steps()) {
    if (s.operation == "open") opens.push_back(s);
  }
  // The login uses a single stream, and the handover attempt must reach the Mobile with the
  // request that opens it.
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].handover_attempt, attempt);

  auto info = session_->Info();
  ASSERT_TRUE(info);
  // The same session object comes back, not a second one, and the copied fields agree with what it
  // reports about itself.
  EXPECT_EQ(got->session, session_);
  EXPECT_EQ(got->sessionID, info->SessionID);
  EXPECT_EQ(got->endpoint, info->Endpoint);
  EXPECT_EQ(got->expiresAt, info->ExpiresAt);
  EXPECT_EQ(got->transport, "opaque_via_mobile_v1");
}

TEST_F(MobileCompanionProductRoute, FailuresOfTheRoadComeBackAndASessionElsewhereIsClosed) {
  MobileLink link;
  ASSERT_TRUE(link.session);
  link.stream.SetConnectionInfo(kConnectionInfo);

  // A rejected release ends the call before a config is built, so none is recorded. The error is
  // cleared afterwards because the next two calls need a release.
  release_error_ = ErrReleaseRejected;
  auto release = Connect(link, kPassphrase);
  ASSERT_FALSE(release);
  EXPECT_TRUE(base::Is(release.error(), *release_error_));
  EXPECT_TRUE(configs_.empty());
  release_error_.reset();

  connect_ = [](const base::Context&,
                const ProductConnectConfig&) -> base::Result<std::shared_ptr<ProductSession>> {
    // This error must come back as it is. Callers recognise by it that reconciliation is done and
    // that a fresh ConnectionInfo is needed.
    return base::Fail(csplinkruntime::ErrPreparedReconciliationCompleted);
  };
  auto reconciled = Connect(link, kPassphrase);
  ASSERT_FALSE(reconciled);
  EXPECT_TRUE(base::Is(reconciled.error(), csplinkruntime::ErrPreparedReconciliationCompleted));

  // The connection itself succeeds here, but its session isn't one through the Mobile, so only the
  // check after connecting can refuse it.
  connect_ = SessionOn(false);
  auto relayed = Connect(link, kPassphrase);
  ASSERT_FALSE(relayed);
  EXPECT_EQ(relayed.error().Message(), "Mobile Companion product identity unavailable");
  ASSERT_TRUE(session_);
  // The fixture still holds the session, so it can be asked after the refusal. That Info now fails
  // shows that Connect closed it and didn't merely drop its pointer.
  EXPECT_FALSE(session_->Info());
  session_.reset();
}

TEST(MobileCompanionProductComparison, TheCodeCountsAsDisplayedAndNoCodeIsRefused) {
  csplinkruntime::ProductComparisonPrompt prompt;
  prompt.SAS = "482 913";
  auto shown = mobileBoundComparison(prompt);
  ASSERT_TRUE(shown) << shown.error().Message();
  EXPECT_EQ(shown->TypedCode, "");
  EXPECT_EQ(shown->Mechanism, "displayed_without_human_comparison");
  // Only the code changes between the two calls, so the refusal depends on that field alone. The
  // prompt's other fields were left unset in the accepted call too.
  prompt.SAS.clear();
  auto none = mobileBoundComparison(prompt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "Mobile-bound Companion comparison unavailable");
}

}  // namespace
}  // namespace twlink
