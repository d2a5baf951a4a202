/*
 * Builds both ends of an enrolment for the tests. Join passes messages between a fresh client and
 * the Companion's join until both hold a confirmed result, returned as one Joined. Config then
 * takes the agent's half of it and BeginEnrollment reads the Companion's half. Both Companion
 * peers share one random source, so what each draws depends on the order of calls.
 */
#include "companion-e2ee/cspenrollflow/test_fixture.h"

#include <cstdio>
#include <cstdlib>

#include "companion-e2ee/cspjoinflow/test_fixture.h"
#include "testing/companion/login/serve_enrollment.h"

namespace cspenrollflow::testing {
namespace {

[[noreturn]] void Fatal(const char* what, const base::Error& error) {
  std::fprintf(stderr, "enrolment fixture: %s: %s\n", what, error.Message().c_str());
  std::abort();
}

// Unwraps a result by moving the value out, which also suits move-only types; on error the process
// ends, so callers need no failure path.
template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) Fatal(what, r.error());
  return std::move(*r);
}

void Must(const base::Status& s, const char* what) {
  if (!s) Fatal(what, s.error());
}

const std::array<uint8_t, 32> kGrant = [] {
  std::array<uint8_t, 32> g;
  g.fill(0xE6);
  return g;
}();

}  // namespace

WallTime AtMS(uint64_t ms) { return WallTime(std::chrono::milliseconds(ms)); }

// Members are built in declaration order, not in the order written here: the random source exists
// before the peers that receive it, and join_peer_ before the binding made from it.
Peers::Peers()
    : join_peer_(companion::CompanionIdentity{}, companion_random_),
      login_peer_(companion::CompanionIdentity{}, companion_random_),
      agent_(cspjoinflow::testing::AgentBinding()),
      companion_(cspjoinflow::testing::CompanionBinding(join_peer_)) {}

Peers::Peers(companion::CompanionIdentity identity, cspidentity::Binding agent,
             cspidentity::Binding companion)
    : join_peer_(identity, companion_random_),
      login_peer_(identity, companion_random_),
      agent_(std::move(agent)),
      companion_(std::move(companion)) {}

// Copies the 64 bytes, so each caller owns its own buffer.
base::SecureBytes Peers::agent_private() const {
  const auto& keys = cspjoinflow::testing::AgentKeys();
  return base::SecureBytes(keys.secret_key.data(), keys.secret_key.data() + 64);
}

Joined Peers::Join(uint64_t now_ms) {
  Joined out;
  out.join = join_peer_.BeginJoin({.now_ms = now_ms});
  cspjoinflow::ClientConfig config = cspjoinflow::testing::Config("ENROLL", &random_);
  config.Agent = agent_;
  config.CompanionPublicID = companion_.PublicID.value();
  auto client = Must(cspjoinflow::NewClient(config), "join client");
  using namespace std::chrono_literals;
  auto intent = Must(client->BuildIntent(AtMS(now_ms), 300s, kGrant), "intent");
  auto offer = Must(out.join->AcceptIntent(intent), "offer");
  // From here each call consumes the message the other side has just produced, so the steps cannot
  // be reordered.
  auto answer = Must(client->ReceiveOffer(offer, AtMS(now_ms), companion_), "message 1");
  auto message2 = Must(out.join->AcceptMessage1(answer.Message1), "message 2");
  auto bind = Must(client->ReceiveNoiseMessage2(message2), "agent bind");
  auto companion_bind = Must(out.join->AcceptAgentBind(bind), "Companion bind");
  auto finished = Must(client->ReceiveCompanionBind(companion_bind), "agent finished");
  auto ready = Must(out.join->AcceptAgentFinished(finished), "Companion ready");
  auto ack = Must(client->ReceiveCompanionReady(ready), "ready ack");
  Must(out.join->AcceptAgentReadyAck(ack.SealedAck), "ready ack accepted");
  Must(client->AcknowledgeDisplayedSAS(), "SAS");
  // Taken before the client is closed, and moved into the returned value.
  out.context = Must(client->TakeEnrollmentContext(), "context");
  client->Close();
  return out;
}

AgentConfig Peers::Config(Joined& joined, std::shared_ptr<cspagentvault::Store> vault) {
  AgentConfig c;
  // Moves the context out, so a Joined can supply one configuration only.
  c.Context = std::move(joined.context);
  c.Agent = agent_;
  c.AgentPrivate = agent_private();
  c.Companion = companion_;
  c.Vault = std::move(vault);
  // Borrowed, so these Peers must outlive whatever uses the configuration.
  c.Random = &random_;
  return c;
}

std::unique_ptr<companionlogin::CompanionEnrollment> Peers::BeginEnrollment(
    const Joined& joined, companionlogin::EnrollmentOptions options) {
  // Zero counts as unset, so a test cannot ask for time 0 itself.
  if (options.now_ms == 0) options.now_ms = kNowMS;
  return login_peer_.BeginEnrollment(companionlogin::JoinContextOf(*joined.join),
                                     std::move(options));
}

}  // namespace cspenrollflow::testing
