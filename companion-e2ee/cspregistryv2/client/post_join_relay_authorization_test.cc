/*
 * Drives post-Join authorizations through a fake relay and movable clocks to check that they are
 * spent once, refused when stale, and followed by one waiting transition. The fixture's helpers
 * follow the real order: prepare a ticket, execute it for an authorization, run the relay attempt,
 * then use the waiting authority it hands back. The tests judge each step by its result text, by
 * the marks left in the shared state and by how often the relay or the transition ran.
 */
#include "companion-e2ee/cspregistryv2/client/post_join_relay_authorization.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspregistryv2/client/authority_test_world.h"
#include "companion-e2ee/cspregistryv2/client/post_join_ticket_client.h"

namespace cspregistryv2::authtest {
namespace {

// Each helper reports its own failure and then returns an empty value, because a fatal gtest
// assertion can't be used in a function that returns one. A test that needs the value must
// therefore assert on it before going on.
class PostJoinRelayAuthorizationTest : public PostJoinWorld {
 protected:
  PostJoinRelayAuthorization Authorization() {
    auto prepared = PrimaryController();
    EXPECT_TRUE(prepared) << prepared.error().Message();
    if (!prepared) return {};
    auto a = Execute(*prepared);
    EXPECT_TRUE(a) << a.error().Message();
    return a ? *a : PostJoinRelayAuthorization();
  }
  // A null `on` means the fixture's client. An authorization records the client that executed its
  // ticket, so one made by the Companion has to be attempted on the Companion's client.
  base::Result<PostJoinRelayAttempt> Attempt(const PostJoinRelayAuthorization& a,
                                             const FakeRelayDial& relay,
                                             const Client* on = nullptr) {
    auto [ctx, cancel] = AttemptContext();
    return Run(RunCurrentPostJoinRelayAuthorizationAttempt(on ? *on : *client, ctx,
                                                           relay.PostJoinFunc(), a));
  }

  // The Companion's attempt for its primary route, and the waiting authority it hands back.
  PostJoinWaitingAuthority Waiting(const Client& companion) {
    auto prepared =
        PreparePostJoinEndpointTicket(companion, route_set, Key(CompanionKey()), s.companion,
                                      s.agent, Challenge(s.companion, kActionPostJoinEndpoint));
    EXPECT_TRUE(prepared) << prepared.error().Message();
    if (!prepared) return {};
    auto a = Run(ExecutePostJoinTicket(companion, base::Context::Background(), *prepared));
    EXPECT_TRUE(a) << a.error().Message();
    if (!a) return {};
    FakeRelayDial relay;
    auto attempt = Attempt(*a, relay, &companion);
    EXPECT_TRUE(attempt) << attempt.error().Message();
    // The fake relay ends with this helper, while the returned copy holds its own reference to the
    // waiting state, so the tests can go on using it.
    return attempt ? attempt->waiting : PostJoinWaitingAuthority();
  }
  base::Status Transition(const Client& companion, const PostJoinWaitingAuthority& w,
                          std::function<base::Status()> fn) {
    return Run(RunCurrentPostJoinWaitingTransition(companion, base::Context::Background(), w,
                                                   std::move(fn)));
  }
};

TEST_F(PostJoinRelayAuthorizationTest, TheClaimedAttemptWipesEveryCopy) {
  const PostJoinRelayAuthorization a = Authorization();
  // Taken before the attempt, so it shows that the wipe reaches a copy the attempt was never
  // given.
  const PostJoinRelayAuthorization copy = a;
  // Kept as a plain number because the wipe overwrites the proof at its full length: the check
  // below wants this many zeros, not an empty buffer.
  const size_t proof_size = a.material().proof.size();
  ASSERT_GT(proof_size, 0u);
  FakeRelayDial relay;
  relay.state->ask_freshness = true;
  auto attempt = Attempt(a, relay);
  ASSERT_TRUE(attempt) << attempt.error().Message();
  EXPECT_TRUE(attempt->waiting.empty());  // a controller waits for nothing
  // The freshness answer recorded during the attempt is "ok", so claiming the authorization must
  // not make it look stale to the relay that is using it.
  EXPECT_EQ(Text(*relay.state->freshness), "ok");
  EXPECT_EQ(relay.state->proof.size(), proof_size);

  for (const PostJoinRelayAuthorization* held : {&a, &copy}) {
    const postJoinAuthorizationMaterial m = held->material();
    EXPECT_EQ(base::ToBytes(m.proof), base::Bytes(proof_size, 0));
    EXPECT_TRUE(base::AllZero(m.ticket));
    EXPECT_TRUE(m.body.TicketID.IsNull());
    EXPECT_EQ(m.client, nullptr);
  }
  // The second attempt goes through the other copy. The call count staying at 1 shows that it is
  // refused before the relay function is reached, not by the relay.
  EXPECT_EQ(Text(Attempt(copy, relay)), kPostJoinUnavailable);
  EXPECT_EQ(relay.state->calls, 1);
}

TEST_F(PostJoinRelayAuthorizationTest, AFailedAttemptIsSpentAndItsConnectionClosed) {
  const PostJoinRelayAuthorization a = Authorization();
  FakeRelayDial relay;
  relay.state->fail = true;
  EXPECT_EQ(Text(Attempt(a, relay)), kPostJoinUnavailable);
  EXPECT_TRUE(*relay.state->closed);
  // The relay would now succeed, so the second refusal can only come from the authorization, which
  // the failed attempt has already spent.
  relay.state->fail = false;
  EXPECT_EQ(Text(Attempt(a, relay)), kPostJoinUnavailable);
  EXPECT_EQ(relay.state->calls, 1);
}

TEST_F(PostJoinRelayAuthorizationTest, AFreshCheckFailingInsideTheRunnerLeavesItIntact) {
  const PostJoinRelayAuthorization a = Authorization();
  // The request expires while the attempt waits for the trust store: between the current check
  // and the fresh check inside the runner.
  auto authority =
      std::dynamic_pointer_cast<authenticatedClientAuthority>(client->parts().authority);
  ASSERT_NE(authority, nullptr);
  const cspregistrytrust::Store store = store_;
  const cspconnectioninfo::VerifiedTrust trust = v.trust;
  const std::shared_ptr<continuous::Clock> continuous = clock;
  // The three replacements work on the same store and trust as the fixture. The last one alone
  // moves the clock, which places the expiry after the attempt has entered the runner.
  authority->setFunctions(
      [store, trust](continuous::WallTime) { return store.RequireCurrentVerified(trust); },
      [store, trust, continuous](continuous::WallTime, int64_t) {
        return trust.RequireFreshContextSample(store.WallClock().get(), continuous.get());
      },
      [this, store, trust](const base::Context& ctx, const RelayAttemptFunc& attempt) {
        // A proof lives at most 30000 ms, so 30001 ms puts the wall clock past its end whatever
        // the challenge or the capability allowed.
        wall.AdvanceMS(30001);
        return store.WithCurrentVerifiedBoundedAttempt(
            ctx, trust, [&attempt](continuous::WallTime) { return attempt(); });
      });
  // A snapshot with its own proof and ticket bytes. Its `use` still points to the shared mark, so
  // that mark is checked for false below and not compared with the snapshot.
  const postJoinAuthorizationMaterial before = a.material();
  FakeRelayDial relay;
  EXPECT_EQ(Text(Attempt(a, relay)), kPostJoinUnavailable);
  EXPECT_EQ(relay.state->calls, 0);
  const postJoinAuthorizationMaterial after = a.material();
  EXPECT_FALSE(after.use->claimed);
  EXPECT_EQ(after.proof, before.proof);
  EXPECT_EQ(after.ticket, before.ticket);
  EXPECT_EQ(after.client, client.get());
}

TEST_F(PostJoinRelayAuthorizationTest, TheWallClockMayStandTwoMinutesBehindAndNoMore) {
  const PostJoinRelayAuthorization a = Authorization();
  // Exactly 120000 ms behind is accepted. The further 1000 ms below makes 121000 ms, which is
  // refused.
  wall.AdvanceMS(-120000);
  EXPECT_EQ(Text(validateFreshPostJoinAuthorization(*client, a)), "ok");
  wall.AdvanceMS(-1000);
  EXPECT_EQ(Text(validateFreshPostJoinAuthorization(*client, a)), kPostJoinUnavailable);
  EXPECT_EQ(Text(validateFreshPostJoinAuthorization(*client, PostJoinRelayAuthorization())),
            kPostJoinUnavailable);
}

TEST_F(PostJoinRelayAuthorizationTest, AnEndpointWaitsUnderOneTransition) {
  const std::shared_ptr<Client> companion = CompanionClient();
  ASSERT_NE(companion, nullptr);
  const PostJoinWaitingAuthority waiting = Waiting(*companion);
  ASSERT_FALSE(waiting.empty());
  // Checking the authority does not claim it: the transition that follows still runs.
  EXPECT_EQ(Text(RequireCurrentPostJoinWaitingAuthority(*companion, waiting)), "ok");
  int runs = 0;
  const auto counted = [&] {
    ++runs;
    return base::Ok();
  };
  EXPECT_EQ(Text(Transition(*companion, waiting, counted)), "ok");
  // Success uses up the authority as well. The count of 1 shows that the second callback was not
  // entered.
  EXPECT_EQ(Text(Transition(*companion, waiting, counted)),
            "post-Join waiting transition unavailable");
  EXPECT_EQ(runs, 1);
}

TEST_F(PostJoinRelayAuthorizationTest, AFailedTransitionStaysClaimed) {
  const std::shared_ptr<Client> companion = CompanionClient();
  ASSERT_NE(companion, nullptr);
  const PostJoinWaitingAuthority waiting = Waiting(*companion);
  ASSERT_FALSE(waiting.empty());
  int runs = 0;
  // The callback's own error is not what the caller sees: it returns the "failed" sentinel and the
  // transition reports "unavailable".
  EXPECT_EQ(Text(Transition(*companion, waiting,
                            [&]() -> base::Status {
                              ++runs;
                              return base::Fail(ErrPostJoinWaitingTransitionFailed);
                            })),
            "post-Join waiting transition unavailable");
  EXPECT_TRUE(waiting.state->claimed);
  // This callback would succeed, so its refusal shows that a claim is not given back after a
  // failure.
  EXPECT_EQ(Text(Transition(*companion, waiting, [&] {
              ++runs;
              return base::Ok();
            })),
            "post-Join waiting transition unavailable");
  EXPECT_EQ(runs, 1);
}

TEST_F(PostJoinRelayAuthorizationTest, ARouteOutlivingTheConnectionIsNeverFresh) {
  const std::shared_ptr<Client> companion = CompanionClient();
  ASSERT_NE(companion, nullptr);
  const PostJoinWaitingAuthority waiting = Waiting(*companion);
  ASSERT_FALSE(waiting.empty());
  const uint64_t connection_expires = authenticatedAuthorityOf(*companion)->connectionExpiresAtMS();
  // Built by hand with the identifiers of a genuine waiting state, so that the route's expiry is
  // the one thing that differs between the calls below.
  postJoinWaitingState state;
  state.client = companion.get();
  state.generation = waiting.state->generation;
  state.routeAuthorityID = waiting.state->routeAuthorityID;
  state.routeHandle = waiting.state->routeHandle;
  state.capabilitySHA256 = waiting.state->capabilitySHA256;
  state.companionBindingSHA256 = waiting.state->companionBindingSHA256;
  state.ticketID = waiting.state->ticketID;
  // Sets the expiry and asks again at the present wall and continuous times, without claiming the
  // state.
  const auto fresh = [&](uint64_t route_expires) {
    state.routeExpiresAtMS = route_expires;
    return Text(requirePostJoinWaitingFresh(*companion, state, trust::WallMS(NowMS()),
                                            clock->Now().value()));
  };
  // A route may end in the same millisecond as the connection, but one millisecond later is
  // refused.
  EXPECT_EQ(fresh(connection_expires), "ok");
  EXPECT_EQ(fresh(connection_expires + 1), "post-Join waiting authority unavailable");
  // And a route that has reached its end.
  EXPECT_EQ(fresh(NowMS()), "post-Join waiting authority unavailable");
}

}  // namespace
}  // namespace cspregistryv2::authtest
