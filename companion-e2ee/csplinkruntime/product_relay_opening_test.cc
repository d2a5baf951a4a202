// The rendezvous opening of a product attempt up to its first relay step, against the test
// Registry on loopback: what it refuses before it reserves anything, and that every refusal after
// the reservation finishes the attempt and gives the package back.

#include "companion-e2ee/csplinkruntime/product_relay_opening.h"

#include <gtest/gtest.h>

#include <memory>

#include "companion-e2ee/csplinkruntime/fake_registry_time_bounds.h"
#include "companion-e2ee/csplinkruntime/product_relay_fixture.h"
#include "companion-e2ee/cspregistryv2/service_request.h"

namespace csplinkruntime {
namespace {

using testing::Said;

class ProductRelayOpeningTest : public testing::RelayRoadFixture {
 protected:
  // Binds the package's Registry time to a stand-in around the device's time.
  void BindRegistryTime() {
    auto bounds = std::make_shared<FakeRegistryTimeBounds>();
    const continuous::WallTime now = wall_.Now();
    bounds->Set(now - std::chrono::seconds(1), now + std::chrono::seconds(1));
    ASSERT_EQ(Said(package_->bindRegistryTime(bounds, v_.trust.RegistryEndpoint().EndpointID)),
              "ok");
  }
  // The attempt ended as failed and released its package operation.
  void ExpectFinished(int64_t operations) {
    EXPECT_EQ(Stage(), stageTerminalChosen);
    EXPECT_EQ(Said(attempt_->finish()), "ok");
    EXPECT_FALSE(attempt_->reserveRelayOpening([] {}));
    EXPECT_EQ(package_->operationsInFlight(), operations);
  }
};

TEST_F(ProductRelayOpeningTest, RefusesBeforeReservingAndLeavesAnOpeningInProgressAlone) {
  ASSERT_NO_FATAL_FAILURE(Create());
  auto [ended, end] = base::Context::WithCancel(base::Context::Background());
  end();
  EXPECT_EQ(Said(openAuthenticatedRelayChannel(attempt_, ended)),
            "portable Link Relay transition unavailable");
  EXPECT_EQ(Said(openAuthenticatedRelayChannel(nullptr, caller_)),
            "portable Link Relay transition unavailable");
  EXPECT_EQ(Stage(), stagePrepared);

  // An opening under way: a second one is refused and the first keeps its reservation.
  int cancels = 0;
  ASSERT_TRUE(attempt_->reserveRelayOpening([&] { ++cancels; }));
  EXPECT_EQ(Said(openAuthenticatedRelayChannel(attempt_, caller_)),
            "portable Link Relay transition unavailable");
  EXPECT_EQ(Stage(), stageRelayOpening);
  EXPECT_EQ(cancels, 0);
  EXPECT_EQ(challenges_, 0);
  attempt_->abandonRelayOpening();
  EXPECT_EQ(Stage(), stagePrepared);
}

// One connection information makes one attempt, so each row is a test of its own.
struct RefusalCase {
  const char* name;
  bool other_agent;
  int dropped_challenges;
  const char* want;
  int challenges;
};
const RefusalCase kRefusals[] = {
    {"AStoredAgentThatIsNotTheAttempts", true, 0, "portable Link Relay Agent key unavailable", 0},
    {"NoChallengeAnsweredInTwoExecutions", false, 2, "portable Link Relay challenge unavailable",
     2},
    {"AChallengeAnsweredTheSecondTime", false, 1, "portable Link Relay proof clock unavailable", 2},
    // Nothing is signed: no ticket is asked for.
    {"ARegistryRequestTimeOfTheZeroTime", false, 0, "portable Link Relay proof clock unavailable",
     1},
};

class ProductRelayOpeningRefusalTest : public ProductRelayOpeningTest,
                                       public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ProductRelayOpeningRefusalTest, FinishesTheAttemptAndGivesThePackageBack) {
  const RefusalCase& c = GetParam();
  std::atomic<int> tickets{0};
  responder_->Handle(cspregistryv2::kOpRendezvousTicket, [&](const cspregistryv2::ServiceRequest&) {
    tickets.fetch_add(1);
    return registry::Reply{.drop = true};
  });
  const int64_t idle = package_->operationsInFlight();
  dropChallenges_ = c.dropped_challenges;
  ASSERT_NO_FATAL_FAILURE(Create(c.other_agent ? std::optional(Agent()) : std::nullopt));
  EXPECT_EQ(Said(openAuthenticatedRelayChannel(attempt_, caller_)), c.want);
  EXPECT_EQ(challenges_, c.challenges);
  EXPECT_EQ(tickets, 0);
  ExpectFinished(idle);
}

INSTANTIATE_TEST_SUITE_P(Rows, ProductRelayOpeningRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

class ProductRelayOpeningTicketTest : public ProductRelayOpeningTest,
                                      public ::testing::WithParamInterface<bool> {};

// Both executions unanswered, or the caller's context ending while the first waits: at most two
// executions, and none after the context ended.
TEST_P(ProductRelayOpeningTicketTest, IsExecutedAtMostTwiceAndNotAfterTheCallerEnded) {
  const bool end_at_first = GetParam();
  ASSERT_NO_FATAL_FAILURE(BindRegistryTime());
  const int64_t idle = package_->operationsInFlight();
  std::atomic<int> tickets{0};
  responder_->Handle(cspregistryv2::kOpRendezvousTicket, [&](const cspregistryv2::ServiceRequest&) {
    tickets.fetch_add(1);
    return registry::Reply{.before =
                               [&] {
                                 if (end_at_first) cancel_caller_();
                               },
                           .drop = true};
  });
  ASSERT_NO_FATAL_FAILURE(Create());
  EXPECT_EQ(Said(openAuthenticatedRelayChannel(attempt_, caller_)),
            "portable Link Relay ticket unavailable");
  EXPECT_EQ(tickets, end_at_first ? 1 : 2);
  ExpectFinished(idle);
}

INSTANTIATE_TEST_SUITE_P(Ends, ProductRelayOpeningTicketTest, ::testing::Bool(),
                         [](const auto& info) {
                           return std::string(info.param ? "CallerEndsDuringTheFirst"
                                                         : "BothUnanswered");
                         });

}  // namespace
}  // namespace csplinkruntime
