#include "companion-e2ee/cspregistryv2/client/relay_authorization.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "companion-e2ee/cspregistryv2/client/authority_test_world.h"

namespace cspregistryv2::authtest {
namespace {

constexpr char kRelayUnavailable[] = "Relay registration authorization unavailable";

class RelayAuthorizationTest : public AuthorityWorld {
 protected:
  std::shared_ptr<PreparedRendezvousTicket> Prepare() {
    auto prepared = PrepareRendezvousTicket(*client, RendezvousProof());
    EXPECT_TRUE(prepared) << prepared.error().Message();
    return prepared ? *prepared : nullptr;
  }
  base::Result<RelayAuthorization> Execute(const std::shared_ptr<PreparedRendezvousTicket>& p) {
    return Run(ExecuteRendezvousTicket(*client, base::Context::Background(), p));
  }
  RelayAuthorization Authorization() {
    auto a = Execute(Prepare());
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : RelayAuthorization();
  }
  base::Result<cspcarrier::ConnectionPtr> Attempt(const RelayAuthorization& a,
                                                  const FakeRelayDial& relay,
                                                  const Client* on = nullptr) {
    auto [ctx, cancel] = AttemptContext();
    return Run(RunCurrentRelayAuthorizationAttempt(on ? *on : *client, ctx, relay.Func(), a));
  }
};

TEST_F(RelayAuthorizationTest, TwoAuthorizationsOfOnePreparationShareOneFlag) {
  auto prepared = Prepare();
  auto first = Execute(prepared);
  auto second = Execute(prepared);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->relayVerifiedUse, second->relayVerifiedUse);
  // The same request was sent twice.
  ASSERT_EQ(responder->Received().size(), 2u);
  EXPECT_EQ(responder->Received()[0].RequestID, responder->Received()[1].RequestID);

  FakeRelayDial relay;
  EXPECT_EQ(Text(Attempt(*first, relay)), "ok");
  EXPECT_EQ(Text(Attempt(*second, relay)), kRelayUnavailable);
  EXPECT_EQ(relay.state->calls, 1);
}

TEST_F(RelayAuthorizationTest, TwoAttemptsAtOnceOnCopiesTakeTurns) {
  const RelayAuthorization a = Authorization();
  const RelayAuthorization copy = a;
  FakeRelayDial relay;
  auto [ctx, cancel] = AttemptContext();
  auto both = [&]() -> cspcarrier::Task<std::pair<std::string, std::string>> {
    auto first =
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              RunCurrentRelayAuthorizationAttempt(*client, ctx, relay.Func(), a),
                              boost::asio::use_awaitable);
    auto second =
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              RunCurrentRelayAuthorizationAttempt(*client, ctx, relay.Func(), copy),
                              boost::asio::use_awaitable);
    auto one = co_await std::move(first);
    auto two = co_await std::move(second);
    co_return std::pair{Text(one), Text(two)};
  };
  auto [one, two] = Run(both());
  EXPECT_EQ(one == "ok" ? two : one, kRelayUnavailable);
  EXPECT_TRUE(one == "ok" || two == "ok");
  EXPECT_EQ(relay.state->calls, 1);
}

TEST_F(RelayAuthorizationTest, AFailedDialSpendsTheAuthorizationAndClosesItsConnection) {
  const RelayAuthorization a = Authorization();
  FakeRelayDial relay;
  relay.state->fail = true;
  EXPECT_EQ(Text(Attempt(a, relay)), kRelayUnavailable);
  EXPECT_EQ(relay.state->calls, 1);
  ASSERT_NE(relay.state->closed, nullptr);
  EXPECT_TRUE(*relay.state->closed);

  relay.state->fail = false;
  EXPECT_EQ(Text(Attempt(a, relay)), kRelayUnavailable);
  EXPECT_EQ(relay.state->calls, 1);
}

TEST_F(RelayAuthorizationTest, ARunnerFailingAfterAGoodDialClosesTheConnection) {
  const RelayAuthorization a = Authorization();
  FakeRelayDial relay;
  // The connection information goes stale while the relay answers, so the trust store's check
  // after the attempt fails.
  relay.state->during = [this] {
    clock->Set(1 + std::chrono::nanoseconds(std::chrono::minutes(5)).count() + 1);
  };
  EXPECT_EQ(Text(Attempt(a, relay)), kRelayUnavailable);
  EXPECT_EQ(relay.state->calls, 1);
  EXPECT_TRUE(*relay.state->closed);
}

TEST_F(RelayAuthorizationTest, TheDialsFreshnessCheckAnswersWhileTheStoreLockIsHeld) {
  const RelayAuthorization a = Authorization();
  auto coordinator = Coordinator();
  ASSERT_NE(coordinator, nullptr);
  FakeRelayDial relay;
  relay.state->ask_freshness = true;
  std::optional<bool> locked;
  relay.state->during = [&] {
    const bool free = coordinator->mu.try_lock();
    if (free) coordinator->mu.unlock();
    locked = !free;
  };
  auto connection = cspregistrytrust::WithinBound([&] { return Attempt(a, relay); });
  ASSERT_TRUE(connection && *connection);
  EXPECT_EQ(locked, std::optional<bool>(true));
  EXPECT_EQ(Text(*relay.state->freshness), "ok");
  EXPECT_TRUE(coordinator->mu.try_lock());
  coordinator->mu.unlock();
}

TEST_F(RelayAuthorizationTest, StaleOrForeignAuthorizationsNeverDial) {
  FakeRelayDial relay;
  {
    // Past the prepared request's 30 s on the continuous clock.
    const RelayAuthorization a = Authorization();
    EXPECT_EQ(Text(validateFreshRelayAuthorization(*client, a)), "ok");
    clock->Advance(std::chrono::seconds(30) + std::chrono::nanoseconds(1));
    EXPECT_EQ(Text(Attempt(a, relay)), kRelayUnavailable);
  }
  {
    // A ticket that expired by the wall clock while the request is still young.
    edit_relay_ticket = [](RelayRegistrationTicketBody& t) { t.ExpiresAtMS = t.IssuedAtMS + 1000; };
    const RelayAuthorization a = Authorization();
    EXPECT_EQ(Text(validateFreshRelayAuthorization(*client, a)), "ok");
    wall.AdvanceMS(1001);
    EXPECT_EQ(Text(Attempt(a, relay)), kRelayUnavailable);
    edit_relay_ticket = nullptr;
  }
  {
    const RelayAuthorization a = Authorization();
    auto other = NewClient();
    ASSERT_TRUE(other);
    EXPECT_EQ(Text(Attempt(a, relay, other->get())), kRelayUnavailable);
    EXPECT_EQ(Text(validateFreshRelayAuthorization(**other, a)), kRelayUnavailable);
  }
  EXPECT_EQ(relay.state->calls, 0);
}

TEST_F(RelayAuthorizationTest, ATicketMayBeTwoMinutesAheadAndNoMore) {
  for (const uint64_t ahead : {uint64_t{120000}, uint64_t{120001}}) {
    edit_relay_ticket = [ahead, now = NowMS()](RelayRegistrationTicketBody& t) {
      t.IssuedAtMS = now + ahead;
      t.ExpiresAtMS = t.IssuedAtMS + 30000;
    };
    const RelayAuthorization a = Authorization();
    EXPECT_EQ(Text(validateFreshRelayAuthorization(*client, a)),
              ahead == 120000 ? "ok" : kRelayUnavailable)
        << ahead;
  }
}

TEST_F(RelayAuthorizationTest, AChangedBundleFailsTheCurrentCheck) {
  const RelayAuthorization a = Authorization();
  EXPECT_EQ(Text(validateCurrentRelayAuthorization(*client, a)), "ok");
  // A newer Registry authority for the same audience replaces the one the ticket was checked
  // under.
  trust::Deployment next = trust::MakeDeployment(
      {.edit_bundle = [](cspregistrytrust::RegistryTrustBundle& b) { b.Revision = 2; }});
  trust::VerifiedDeployment newer = trust::VerifyDeployment(next, clock->Now().value());
  ASSERT_TRUE(store_.InstallVerified(newer.trust));
  EXPECT_EQ(Text(validateCurrentRelayAuthorization(*client, a)), kRelayUnavailable);
  FakeRelayDial relay;
  EXPECT_EQ(Text(Attempt(a, relay)), kRelayUnavailable);
  EXPECT_EQ(relay.state->calls, 0);
}

}  // namespace
}  // namespace cspregistryv2::authtest
