// The Registry's confirmations of the Agent and a Companion, against tw-registry-service.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "companion-e2ee/csplinkruntime/lab_registry_fixture.h"
#include "companion-e2ee/csplinkruntime/product_identity.h"

namespace csplinkruntime {
namespace {

using testing::Said;

// Each test starts with a discovered Registry and a local Agent identity that SetUp does not
// register; tests that need it registered do so themselves.
class AgentRegistrationTest : public testing::LinkRegistryTime {
 protected:
  void SetUp() override {
    LinkRegistryTime::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the code below would go on with a half-built fixture.
    if (HasFatalFailure()) return;
    auto discovered = Discover();
    ASSERT_TRUE(discovered) << Said(discovered);
    discovered_ = *discovered;
    LocalIdentityConfig config;
    config.Realm = cspidentity::Realm(lab_->realm);
    config.DisplayName = "Lab agent";
    auto agent = package_->EnsureAgentIdentity(config);
    ASSERT_TRUE(agent) << Said(agent);
    agent_ = *agent;
  }
  // The pointer does not own the client; discovered_ has to stay in place while it is used.
  const cspregistryv2::Client* Client() const {
    return discovered_.discovery->client().client().get();
  }
  // The events of one observed lookup of `target` by the Agent, and its result.
  std::string ObservedLookup(const cspidentity::Binding& target, std::vector<std::string>& events,
                             const cspregistryv2::Client* client = nullptr) {
    // The observer holds the caller's vector by reference and is itself passed by address, which
    // works because Run() yields the result before this function returns.
    identityLookupObserver observer = [&](std::string_view event,
                                          const std::optional<base::Error>&) {
      events.emplace_back(event);
    };
    auto material = package_->agentIdentityMaterial();
    EXPECT_TRUE(material);
    return Said(testing::Run(lookupIdentityPairV2Observed(
        base::Context::Background(), client != nullptr ? client : Client(), material->privateKey,
        &observer, agent_, target)));
  }

  authenticatedRegistry discovered_;
  cspidentity::Binding agent_;
};

TEST_F(AgentRegistrationTest, RegistersOnceThenFindsTheAgent) {
  auto registered =
      testing::Run(registerAgentV2(*package_, base::Context::Background(), Client(), agent_));
  ASSERT_TRUE(registered) << Said(registered);
  EXPECT_TRUE(registered->Matches(agent_));
  EXPECT_EQ(Said(cspregistryv2::RequireCurrentIdentityBinding(*Client(), *registered, agent_)),
            "ok");

  // Registered now: the first lookup confirms it, with no "register" challenge.
  std::vector<std::string> events;
  EXPECT_EQ(ObservedLookup(agent_, events), "ok");
  // A transport failure of the first execution is retried once; nothing else comes between.
  if (events.size() == 4 && events[2] == "lookup_execution_retry") events.erase(events.begin() + 2);
  // Only a retry of the execution step is dropped above. A challenge_execution_retry would stay in
  // the list and fail this comparison.
  EXPECT_EQ(events,
            (std::vector<std::string>{"challenge_received", "lookup_prepared", "lookup_verified"}));
  // Registering the same binding a second time has to succeed and give a matching binding again.
  auto again =
      testing::Run(registerAgentV2(*package_, base::Context::Background(), Client(), agent_));
  ASSERT_TRUE(again) << Said(again);
  EXPECT_TRUE(again->Matches(agent_));
}

TEST_F(AgentRegistrationTest, RejectionsAreFinal) {
  ASSERT_TRUE(
      testing::Run(registerAgentV2(*package_, base::Context::Background(), Client(), agent_)));
  // A binding the Registry holds in another form: its answer names the stored one.
  cspidentity::Binding renamed = agent_;
  // Kind and PublicID stay the same, so the rejection can come only from the differing name.
  renamed.DisplayName = "Another name";
  std::vector<std::string> events;
  EXPECT_EQ(ObservedLookup(renamed, events), "public identity lookup rejected");
  ASSERT_FALSE(events.empty());
  const std::string last = events.back();
  // Either event may end the lookup, and both surface as the same public text. Counting the last
  // event once shows that the rejection was not met again through a retry.
  EXPECT_TRUE(last == "lookup_binding_mismatch" || last == "lookup_signed_rejection") << last;
  EXPECT_EQ(std::count(events.begin(), events.end(), last), 1);

  // A Companion the Registry does not hold.
  cspidentity::Binding unknown = agent_;
  // Copied from the Agent so that only the kind and the number differ.
  unknown.Kind = std::string(cspidentity::kKindCompanion);
  unknown.PublicID = cspidentity::PublicID(987654321);
  auto companion = testing::Run(
      lookupCompanionV2(*package_, base::Context::Background(), Client(), agent_, unknown));
  // lookupCompanionV2 reports its own text here, not the "public identity lookup rejected" seen
  // from the observed lookup.
  EXPECT_EQ(Said(companion), "portable Link Companion identity unavailable");
}

// A connection lost on the way to the Registry is retried once with the same request. The
// Agent's own client, but with its `dropped`-th connection closed before anything is sent.
TEST_F(AgentRegistrationTest, ALostConnectionIsRetriedOnce) {
  ASSERT_TRUE(
      testing::Run(registerAgentV2(*package_, base::Context::Background(), Client(), agent_)));
  // Connection 1 carries the challenge and connection 2 the execution, so the retry event moves
  // with the exchange that lost its connection.
  const struct {
    int dropped;
    std::vector<std::string> events;
  } rows[] = {
      {1,
       {"challenge_execution_retry", "challenge_received", "lookup_prepared", "lookup_verified"}},
      {2, {"challenge_received", "lookup_prepared", "lookup_execution_retry", "lookup_verified"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dropped);
    // Counted from the first connection of the lookup on.
    auto dials = std::make_shared<std::atomic<int>>(-1000);
    cspregistryv2::ClientParts parts = Client()->parts();
    // The initialiser copies the original dial function before the assignment replaces it, so the
    // wrapper does not call itself. A coroutine lambda's captures live in the closure and not in
    // the coroutine frame, so the client holding it must outlive every dial.
    parts.dial = [inner = parts.dial, dials, dropped = row.dropped](
                     const base::Context& ctx, const cspregistryv2::CheckFunc& check)
        -> cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>> {
      auto connection = co_await inner(ctx, check);
      // fetch_add returns the old value, so after the reset to 0 the first dial compares 0 + 1
      // with the row. Failed dials are not counted. The closed connection is still returned as a
      // success, so the loss shows up when the exchange uses it.
      if (connection && dials->fetch_add(1) + 1 == dropped) (void)(*connection)->Close();
      co_return connection;
    };
    auto client = cspregistryv2::Client::newWithClocks(
        std::move(parts), {.continuous = Client()->continuousClock(),
                           .wall = std::make_shared<cspregistryv2::ClientWallClock>(*Client())});
    // Its own Registry time first, before any connection counts.
    ASSERT_EQ(Said(testing::Run(client->synchronizeRegistryTime(base::Context::Background()))),
              "ok");
    dials->store(0);
    std::vector<std::string> events;
    EXPECT_EQ(ObservedLookup(agent_, events, client.get()), "ok");
    EXPECT_EQ(events, row.events);
    // A fourth dial would mean a second retry.
    EXPECT_EQ(dials->load(), 3) << "two lookup exchanges and the one retried";
  }
}

TEST_F(AgentRegistrationTest, RefusesBeforeAnyRequest) {
  // The wrong kind, a null client and an ended context are each tried with the other arguments
  // left good, so each refusal has one cause.
  cspidentity::Binding companion = agent_;
  companion.Kind = std::string(cspidentity::kKindCompanion);
  EXPECT_EQ(Said(testing::Run(
                registerAgentV2(*package_, base::Context::Background(), Client(), companion))),
            "portable Link Agent registration unavailable");
  EXPECT_EQ(
      Said(testing::Run(registerAgentV2(*package_, base::Context::Background(), nullptr, agent_))),
      "portable Link Agent registration unavailable");
  auto [ended, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the call, so the context has already ended when registration starts.
  cancel();
  EXPECT_EQ(Said(testing::Run(registerAgentV2(*package_, ended, Client(), agent_))),
            "portable Link Agent registration unavailable");
  std::vector<std::string> events;
  identityLookupObserver observer = [&](std::string_view event, const std::optional<base::Error>&) {
    events.emplace_back(event);
  };
  auto material = package_->agentIdentityMaterial();
  ASSERT_TRUE(material);
  // Called directly because ObservedLookup always passes a background context.
  EXPECT_EQ(Said(testing::Run(lookupIdentityPairV2Observed(ended, Client(), material->privateKey,
                                                           &observer, agent_, agent_))),
            "identity lookup challenge unavailable");
  // The single event shows that the lookup stopped before a challenge was received.
  EXPECT_EQ(events, (std::vector<std::string>{"challenge_context_unavailable"}));
}

}  // namespace
}  // namespace csplinkruntime
