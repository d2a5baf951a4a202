/*
 * These tests prepare post-Join tickets for the four pairs of requester role and route, then
 * execute them against a scripted Registry responder supplied by the fixture. Preparation runs
 * locally and yields a proof; execution checks the responder's signed ticket against that proof
 * and gives an authorization. The refusal cases pin the exact error sentences, because callers see
 * just the role's sentence or a bare time error. Swapping the handler on the responder changes the
 * next answer without a new preparation, so one prepared ticket can meet several answers.
 */
#include "companion-e2ee/cspregistryv2/client/post_join_ticket_client.h"

#include <gtest/gtest.h>

#include "companion-e2ee/cspregistryv2/client/authority_test_world.h"
#include "companion-e2ee/cspregistryv2/client/post_join_ticket_client.h"

namespace cspregistryv2::authtest {
namespace {

class PostJoinTicketClientTest : public PostJoinWorld {};

TEST_F(PostJoinTicketClientTest, BothControllerPreparationsBecomeAuthorizations) {
  auto primary = PrimaryController();
  ASSERT_TRUE(primary) << primary.error().Message();
  // A primary proof carries a release that is present but of zero length. The two checks together
  // tell that apart from a null value, which the first check alone would not be shown to exclude.
  EXPECT_TRUE(ProofBody(**primary).RetryRelease.empty());
  EXPECT_FALSE(ProofBody(**primary).RetryRelease.IsNull());

  const pj::Status2Answer answer = pj::MakeStatus2Answer(s, NowMS(), NowMS(), NowMS() + 60000);
  // The retry controller route is the one preparation that takes a status2 reconciliation, so it
  // must be built from the same route set and retry envelope before the ticket can be prepared.
  auto status2 = csppostjoin::PrepareVerifiedStatus2Reconciliation(
      route_set, answer.core, primitives::Sha256(s.retry_envelope), answer.release,
      answer.observation);
  ASSERT_TRUE(status2) << status2.error().Message();
  auto retry = PreparePostJoinRetryControllerTicket(
      *client, route_set, Key(AgentKey()), s.agent, s.companion,
      Challenge(s.agent, kActionPostJoinController), *status2);
  ASSERT_TRUE(retry) << retry.error().Message();
  EXPECT_EQ(ProofBody(**retry).RetryRelease.span().size(), answer.release.size());
  EXPECT_EQ(ProofBody(**retry).RouteRole, kRouteStatus2Retry);

  // Both routes pass through the same execution, so each authorization is compared with its own
  // preparation: route role, exact proof bytes and route expiry must all carry over unchanged.
  for (const auto& prepared : {*primary, *retry}) {
    auto authorization = Execute(prepared);
    ASSERT_TRUE(authorization) << authorization.error().Message();
    const postJoinAuthorizationMaterial m = authorization->material();
    EXPECT_EQ(m.body.RouteRole, ProofBody(*prepared).RouteRole);
    EXPECT_EQ(base::ToBytes(m.proof), prepared->proof);
    EXPECT_EQ(m.routeExpiresAtMS, prepared->projection.Body.ExpiresAtMS);
    EXPECT_EQ(Text(validateCurrentPostJoinAuthorization(*client, *authorization)), "ok");
  }
}

TEST_F(PostJoinTicketClientTest, BothEndpointPreparationsWithTheCompanionsKey) {
  const std::shared_ptr<Client> companion = CompanionClient();
  ASSERT_NE(companion, nullptr);
  using Prepare = base::Result<std::shared_ptr<PreparedPostJoinTicket>> (*)(
      const Client&, const csppostjoin::PreparedRouteSet&, base::ByteSpan,
      const cspidentity::Binding&, const cspidentity::Binding&, const IdentityChallenge&);
  // One function pointer type fits both endpoint preparations because neither takes a status2
  // argument; the retry endpoint proof therefore also has an empty release, unlike the retry
  // controller's.
  for (Prepare prepare : {&PreparePostJoinEndpointTicket, &PreparePostJoinRetryEndpointTicket}) {
    // The roles are reversed from the controller tests: the companion signs as requester and the
    // agent is the target. The challenge has to be made for the companion and the endpoint action
    // to match.
    auto prepared = prepare(*companion, route_set, Key(CompanionKey()), s.companion, s.agent,
                            Challenge(s.companion, kActionPostJoinEndpoint));
    ASSERT_TRUE(prepared) << prepared.error().Message();
    EXPECT_TRUE(ProofBody(**prepared).RetryRelease.empty());
    EXPECT_EQ(ProofBody(**prepared).RequesterRole, kRoleEndpoint);
    auto authorization =
        Run(ExecutePostJoinTicket(*companion, base::Context::Background(), *prepared));
    ASSERT_TRUE(authorization) << authorization.error().Message();
    EXPECT_EQ(authorization->material().body.RequesterRole, kRoleEndpoint);
  }
}

TEST_F(PostJoinTicketClientTest, RefusalsBeforeAnyRegistryContact) {
  // The key's public half is not the agent's identity key.
  EXPECT_EQ(
      Text(PrimaryController(Challenge(s.agent, kActionPostJoinController), Key(CompanionKey()))),
      "post-Join primary controller ticket preparation rejected");
  // An expiry 1 ms in the past is reported with the challenge sentence, whereas the wrong action
  // below gets the preparation sentence, so the two failures stay distinguishable.
  EXPECT_EQ(Text(PrimaryController(Challenge(s.agent, kActionPostJoinController, NowMS() - 1),
                                   Key(AgentKey()))),
            "post-Join primary controller challenge rejected");
  EXPECT_EQ(Text(PrimaryController(Challenge(s.agent, kActionPostJoinEndpoint), Key(AgentKey()))),
            "post-Join primary controller ticket preparation rejected");
  // The Companion's route set does not name another Companion as the target.
  EXPECT_EQ(Text(PreparePostJoinPrimaryControllerTicket(
                *client, route_set, Key(AgentKey()), s.agent, s.agent,
                Challenge(s.agent, kActionPostJoinController))),
            "post-Join primary controller ticket preparation rejected");
  // Zero connections after all four refusals shows that each was decided locally, before a proof
  // could leave the process.
  EXPECT_EQ(responder->Connections(), 0);
}

TEST_F(PostJoinTicketClientTest, TheProofExpiresWithTheChallengeWhenTenSecondsRemain) {
  // The challenge has 10000 ms left, and the proof is expected to run from now to now + 10000, so
  // its expiry never passes that of the challenge. The exact equalities need NowMS() to stand
  // still during the test.
  auto prepared = PrimaryController(Challenge(s.agent, kActionPostJoinController, NowMS() + 10000),
                                    Key(AgentKey()));
  ASSERT_TRUE(prepared) << prepared.error().Message();
  const PostJoinRendezvousProofBody body = ProofBody(**prepared);
  EXPECT_EQ(body.IssuedAtMS, NowMS());
  EXPECT_EQ(body.ExpiresAtMS, NowMS() + 10000);
}

TEST_F(PostJoinTicketClientTest, ARequestTimeFailureIsOnlyAFreshnessTimeError) {
  // A store that stamps requests with no time at all, while its wall clock still reads.
  auto stampless =
      store_.WithTimeBounds(std::make_shared<continuous::FakeWallClock>(), wall.Source());
  ASSERT_TRUE(stampless);
  auto bad = newAuthenticatedClient(*stampless, v.connection, v.trust,
                                    {.continuous = clock,
                                     .dial = clienttest::LoopbackDial(responder->port()),
                                     .random = &random});
  ASSERT_TRUE(bad) << bad.error().Message();
  auto prepared = PreparePostJoinPrimaryControllerTicket(
      **bad, route_set, Key(AgentKey()), s.agent, s.companion,
      Challenge(s.agent, kActionPostJoinController));
  ASSERT_FALSE(prepared);
  const TimeReferenceError* time = base::As<TimeReferenceError>(prepared.error());
  // The time error has to survive as a typed error, and its message must equal that of a fresh
  // error of the same kind, so no further detail leaks through.
  ASSERT_NE(time, nullptr) << prepared.error().Message();
  EXPECT_EQ(time->Kind(), kTimeKindFreshness);
  EXPECT_EQ(prepared.error().Message(), NewTimeReferenceError(kTimeKindFreshness).Message());
  // An error that is not a time error loses its own text: the expired-proof sentence goes in and
  // just the role's preparation sentence comes out.
  EXPECT_EQ(
      redactedPostJoinPreparationError(ErrPostJoinProofExpired, ErrPostJoinEndpointPreparation)
          .Message(),
      "post-Join endpoint ticket preparation rejected");
}

TEST_F(PostJoinTicketClientTest, TicketsThatDoNotAnswerThePreparationAreRefused) {
  // Signed by a Registry key that is not the bundle's preferred key.
  registry::TestKeyCustody next_custody(0x6B);
  // The key's window runs from one day before the fixture's time to 60 days after it, so its dates
  // do not explain the refusal.
  auto next =
      next_custody.NewAuthority(s.d.bundle.Audience, trust::WallMS(s.d.now_ms - trust::kDayMS),
                                trust::WallMS(s.d.now_ms + 60 * trust::kDayMS));
  responder->Handle(kOpPostJoinRendezvousTicket,
                    registry::PostJoinTicketHandler(next, RegistryClock()));
  auto prepared = PrimaryController();
  ASSERT_TRUE(prepared);
  EXPECT_EQ(Text(Execute(*prepared)), kPostJoinUnavailable);

  // Expiring 1 ms after the proof.
  responder->Handle(kOpPostJoinRendezvousTicket,
                    registry::PostJoinTicketHandler(authority, RegistryClock(), [](auto& t) {
                      // Moving both times by 1 ms keeps the ticket's length the same, so what
                      // changes is its position: the end falls 1 ms beyond the proof's expiry.
                      t.IssuedAtMS += 1;
                      t.ExpiresAtMS += 1;
                    }));
  EXPECT_EQ(Text(Execute(*prepared)), kPostJoinUnavailable);

  // Issued at the proof's own issue time, expiring with it.
  responder->Handle(kOpPostJoinRendezvousTicket,
                    registry::PostJoinTicketHandler(authority, RegistryClock()));
  // The same prepared ticket succeeds after two refused answers, so a failed execution does not
  // spend it. Equal expiry is accepted, which puts the limit exactly at the proof's own end.
  auto accepted = Execute(*prepared);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(accepted->material().body.IssuedAtMS, ProofBody(**prepared).IssuedAtMS);
  EXPECT_EQ(accepted->material().body.ExpiresAtMS, ProofBody(**prepared).ExpiresAtMS);
}

TEST_F(PostJoinTicketClientTest, TwoExecutionsShareOneMarker) {
  auto prepared = PrimaryController();
  ASSERT_TRUE(prepared);
  auto first = Execute(*prepared);
  auto second = Execute(*prepared);
  ASSERT_TRUE(first && second);
  // The marker is compared with the prepared ticket's own as well, since separate markers per
  // execution would let each authorization start a relay attempt.
  EXPECT_EQ(first->material().use, second->material().use);
  EXPECT_EQ(first->material().use, (*prepared)->use);
}

}  // namespace
}  // namespace cspregistryv2::authtest
