/*
 * Runs both enrolments of one agent against one Companion in the World constructor, then keeps
 * each run's records so that ConfigFor can turn either into a client configuration. All
 * configurations of a World share its commit store and its random source. The post-Join scenario
 * is separate from the enrolments and is built only when a route is first asked for. Any setup
 * step wrapped in Must ends the process when it fails, so no test starts from a half-built world.
 */
#include "companion-e2ee/csploginflow/test_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace csploginflow::testing {

namespace {

// Taking the result by value lets its content be moved out, so T may be a move-only type. The
// abort does not depend on the build mode, as an assert would.
template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "login world: %s: %s\n", what, r.error().Message().c_str());
    std::abort();
  }
  return std::move(*r);
}

std::chrono::system_clock::time_point SystemAtMS(uint64_t ms) {
  return std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
}

// Copies only when the length is exactly N. For N = 32, an input of 31 bytes gives 32 zero bytes,
// with neither a partial copy nor an error.
template <size_t N>
std::array<uint8_t, N> ArrayOf(base::ByteSpan bytes) {
  std::array<uint8_t, N> out{};
  if (bytes.size() == N) std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

}  // namespace

continuous::WallTime AtMS(uint64_t ms) {
  return continuous::WallTime(std::chrono::milliseconds(ms));
}

// The agent's generation is fixed at 1, where the Companion's binding takes it from the identity.
cspidentity::Binding AgentBindingOf(const cspenroll::testing::Agent& agent) {
  return Must(cspidentity::NewBinding(cspidentity::Realm(agent.realm), cspidentity::kKindAgent,
                                      Must(cspidentity::ParsePublicID(agent.public_id), "agent ID"),
                                      agent.display_name, agent.keys.public_key, 1,
                                      SystemAtMS(1690000000000)),
              "agent binding");
}

cspidentity::Binding CompanionBindingOf(const companionlogin::LoginCompanion& companion) {
  return CompanionBindingOf(companion, companion.PublicKey());
}

// Only the key comes from the caller, so two bindings made for the same Companion differ in
// nothing else.
cspidentity::Binding CompanionBindingOf(const companionlogin::LoginCompanion& companion,
                                        base::ByteSpan public_key) {
  const companion::CompanionIdentity& id = companion.identity();
  return Must(cspidentity::NewBinding(cspidentity::Realm(id.Realm), cspidentity::kKindCompanion,
                                      Must(cspidentity::ParsePublicID(id.PublicID), "Companion ID"),
                                      id.DisplayName, public_key, id.Generation,
                                      SystemAtMS(id.RegisteredAtMS)),
              "Companion binding");
}

World::World() {
  // random_ is declared before companion_, so it is constructed earlier and destroyed later than
  // the Companion that is given it.
  companion_ = std::make_unique<companionlogin::LoginCompanion>(companion::CompanionIdentity{},
                                                                random_);
  agent_ = cspenroll::testing::SampleAgent(*companion_);
  // The first pass fills completed_, the second interrupted_. Both begin at kNowMS - 5000, five
  // seconds before the time the logins use.
  for (const bool interrupted : {false, true}) {
    auto enrollment = companion_->BeginEnrollment(agent_.join, {.now_ms = kNowMS - 5000});
    auto run = Must(cspenroll::testing::Enroll(*companion_, *enrollment, agent_, false, random_,
                                               /*stop_before_ack=*/interrupted),
                    "enrolment");
    (interrupted ? interrupted_ : completed_) = std::move(run);
  }
  agent_binding_ = AgentBindingOf(agent_);
  companion_binding_ = CompanionBindingOf(*companion_);
}

ClientConfig World::ConfigFor(const cspenroll::testing::EnrollmentRun& run) const {
  ClientConfig c;
  c.Agent = agent_binding_;
  c.AgentPrivate.assign(agent_.keys.secret_key.data(), agent_.keys.secret_key.data() + 64);
  c.Companion = companion_binding_;
  c.Credential.assign(agent_.credential.begin(), agent_.credential.end());
  c.LoginHandle = ArrayOf<32>(run.consent.LoginHandle);
  c.RequestedGrant = ArrayOf<32>(run.consent.EffectiveGrantDigest);
  c.OpaqueBinding = run.binding;
  c.CredentialGeneration = run.consent.CredentialGeneration;
  c.BindingRecordHash = ArrayOf<32>(run.receipt.Body.BindingRecordHash);
  c.ConsentRecordHash = ArrayOf<32>(run.consent.ConsentRecordHash);
  c.ServerSetupGeneration = run.consent.ServerSetupGeneration;
  c.ServerSetupID = ArrayOf<32>(run.consent.ServerSetupID);
  c.Store = store_;
  // The cast is needed because this method is const, and it is valid only while the World object
  // itself is not const. The pointer leads into the World, which must outlive every client made
  // from this configuration.
  c.Random = const_cast<base::FakeRandom*>(&random_);
  return c;
}

ClientConfig World::Config() const { return ConfigFor(completed_); }

RecoveryReference World::InterruptedRecovery() const {
  RecoveryReference r;
  r.EnrollmentID = ArrayOf<32>(interrupted_.consent.EnrollmentID);
  r.ClientCommitNonce = ArrayOf<32>(interrupted_.client_commit_nonce);
  r.ReceiptHash = interrupted_.receipt.Hash;
  return r;
}

ClientConfig World::RecoveryConfig() const {
  // All credential fields must come from the interrupted run as well, or they would not belong to
  // the enrolment that Recovery names.
  ClientConfig c = ConfigFor(interrupted_);
  c.Recovery = InterruptedRecovery();
  return c;
}

const csppostjoin::testing::Scenario& World::Scenario() {
  // RouteSet and RetryRoute read this one instance, so the retry route belongs to the same
  // scenario as the prepared set.
  if (!scenario_) {
    scenario_ = std::make_unique<csppostjoin::testing::Scenario>(csppostjoin::testing::MakeScenario());
  }
  return *scenario_;
}

csppostjoin::PreparedRouteSet World::RouteSet() {
  const auto& s = Scenario();
  // The routes are prepared at the scenario's own time, not at kNowMS.
  return Must(csppostjoin::prepareReceivedRouteSet(s.consent, s.agent, s.companion, s.snapshot,
                                                   s.d.Now()),
              "route set");
}

companionanswers::RetryRoute World::RetryRoute() {
  const auto& s = Scenario();
  companionanswers::RetryRoute r;
  r.signer = s.signer;
  r.capability = s.caps.retry;
  r.capability_envelope = s.retry_envelope;
  // With the capability issued at T, waiting is T + 2000, the route is issued at T + 3000 and
  // expires at T + 63000, a life of 60 seconds.
  r.waiting_at_ms = s.caps.retry.IssuedAtMS + 2000;
  r.issued_at_ms = r.waiting_at_ms + 1000;
  r.expires_at_ms = r.waiting_at_ms + 61000;
  return r;
}

companionanswers::AdoptedApplication World::Application() const {
  companionanswers::AdoptedApplication app;
  const companion::CompanionIdentity& id = companion_->identity();
  app.companion_binding =
      companionanswers::CompanionBindingRecord(id, companion_->PublicKey(), companion_->Fingerprint());
  app.boot_generation = id.BootGeneration;
  return app;
}

}  // namespace csploginflow::testing
