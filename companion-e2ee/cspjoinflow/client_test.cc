// The join state machine against the test Companion, message by message: the states and texts
// of every step, every check of an offer, and what the hand-over leaves behind.

#include "companion-e2ee/cspjoinflow/client.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "companion-e2ee/cspjoinflow/test_fixture.h"
#include "testing/companion/test_companion.h"

namespace cspjoinflow {
namespace {

using testing::AtMS;
using testing::kNowMS;
using namespace std::chrono_literals;

// Folds the outcome and the error text into one string, so a single comparison checks both that a
// call failed and with which message. A success of any type reads "ok".
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// The digest has to be non-zero, because IntentRules shows an all-zero grant being refused.
// OfferChecks uses 0xE7 bytes where it needs a digest that differs from this one.
const std::array<uint8_t, 32> kGrant = [] {
  std::array<uint8_t, 32> g;
  g.fill(0xE6);
  return g;
}();

// One join: the agent's client and the test Companion's run, driven one step at a time.
class Join {
 public:
  // Builds both sides but exchanges nothing, so the client is still in kPrepared afterwards. The
  // steps below then each take the output kept by the step before, which is why they only work in
  // order.
  explicit Join(std::string_view mode = kModeEnroll, companion::JoinOptions options = {})
      : peer_(companion::CompanionIdentity{}, companion_random_) {
    // Zero means "not set" here, so a test that leaves the field alone gets both sides on the same
    // clock. OfferChecks sets it to move the Companion's clock away from the agent's.
    options.now_ms = options.now_ms == 0 ? kNowMS : options.now_ms;
    run_ = peer_.BeginJoin(std::move(options));
    client_ = std::move(*NewClient(testing::Config(mode, &random_)));
    // This is the test's own copy of the binding. A test can edit it through companion_binding()
    // to make it disagree with the offer, while the Companion's identity stays as it was.
    companion_binding_ = testing::CompanionBinding(peer_);
  }

  Client& client() { return *client_; }
  companion::CompanionJoin& companion() { return *run_; }
  cspidentity::Binding& companion_binding() { return companion_binding_; }
  const base::Bytes& offer() const { return offer_; }
  const OfferAnswer& answer() const { return answer_; }
  const ReadyAnswer& ready() const { return ready_; }

  // Like the steps after it, this has an agent half and a Companion half. An error from the client
  // returns at once and the Companion never sees a message; otherwise its reply is kept for the
  // next step.
  base::Status Intent(std::chrono::nanoseconds lifetime = 60s) {
    TW_ASSIGN_OR_RETURN(base::Bytes intent, client_->BuildIntent(AtMS(kNowMS), lifetime, kGrant));
    TW_ASSIGN_OR_RETURN(offer_, run_->AcceptIntent(intent));
    return base::Ok();
  }
  // The Companion's second message is only stored here and reaches the client in Message2(). A
  // message altered on its way out therefore does not disturb this step.
  base::Status Offer(continuous::WallTime now = AtMS(kNowMS)) {
    TW_ASSIGN_OR_RETURN(answer_, client_->ReceiveOffer(offer_, now, companion_binding_));
    TW_ASSIGN_OR_RETURN(message2_, run_->AcceptMessage1(answer_.Message1));
    return base::Ok();
  }
  base::Status Message2() {
    TW_ASSIGN_OR_RETURN(base::Bytes bind, client_->ReceiveNoiseMessage2(message2_));
    TW_ASSIGN_OR_RETURN(companion_bind_, run_->AcceptAgentBind(bind));
    return base::Ok();
  }
  base::Status Bind() {
    TW_ASSIGN_OR_RETURN(base::Bytes finished, client_->ReceiveCompanionBind(companion_bind_));
    TW_ASSIGN_OR_RETURN(companion_ready_, run_->AcceptAgentFinished(finished));
    return base::Ok();
  }
  // Here the client's answer carries the code as well as the acknowledgement. ready_ is kept
  // because Review() and the tests read the code from it.
  base::Status Ready() {
    TW_ASSIGN_OR_RETURN(ready_, client_->ReceiveCompanionReady(companion_ready_));
    return run_->AcceptAgentReadyAck(ready_.SealedAck);
  }
  // Gives the client its own code back, standing in for a user who compared the two displays. That
  // the Companion shows the same code is checked separately in
  // WholeJoinHandsOverAWorkingTransport.
  base::Status Review() { return client_->ConfirmIndependentSAS(ready_.SAS, "typed-by-user"); }

  // Every step up to and including the one that enters `state`.
  void DriveTo(ClientState state) {
    // The rows follow the order of the state machine and are always run from the first, so DriveTo
    // needs a fresh Join. DriveTo(kAgentBound), for example, runs Intent, Offer and Message2 and
    // stops before Bind.
    const std::pair<ClientState, std::function<base::Status()>> steps[] = {
        {kIntentCreated, [&] { return Intent(); }}, {kNoiseSent, [&] { return Offer(); }},
        {kAgentBound, [&] { return Message2(); }},  {kAgentFinished, [&] { return Bind(); }},
        {kAwaitingIndependentSAS, [&] { return Ready(); }},
        {kSASConfirmed, [&] { return Review(); }},
    };
    // No step enters the starting state. Without this return the loop would run all six steps and
    // end in the FAIL below.
    if (state == kPrepared) return;
    for (const auto& [entered, step] : steps) {
      // A fatal assertion in a helper leaves only the helper. The calling test is marked as failed
      // but goes on with its next line.
      ASSERT_TRUE(step()) << "before " << entered;
      ASSERT_EQ(client_->State(), entered);
      if (entered == state) return;
    }
    // Reached for states outside the table, such as kOpaqueEnrolling, which a take enters, or
    // kFailedClosed, which a refused call enters.
    FAIL() << "no step enters " << state;
  }

 private:
  // The two sides get separate generators with different seeds. Both are declared ahead of the
  // peer, the run and the client, so they are built first and destroyed last; the client's
  // configuration holds a pointer to random_.
  base::FakeRandom random_{7};
  base::FakeRandom companion_random_{8};
  companion::TestCompanion peer_;
  std::unique_ptr<companion::CompanionJoin> run_;
  std::unique_ptr<Client> client_;
  cspidentity::Binding companion_binding_;
  base::Bytes offer_, message2_, companion_bind_, companion_ready_;
  OfferAnswer answer_;
  ReadyAnswer ready_;
};

// Compares what the two sides derived separately, then uses the handed-over transport in both
// directions, since equal hashes alone would not show that the keys fit.
TEST(JoinClientTest, WholeJoinHandsOverAWorkingTransport) {
  Join join;
  join.DriveTo(kSASConfirmed);
  EXPECT_EQ(join.ready().SAS, join.companion().SAS());
  EXPECT_EQ(join.ready().TranscriptHash, join.companion().TranscriptHash());
  EXPECT_EQ(join.client().ComparisonMechanism(), "typed-by-user");

  const ClientOffer& offer = join.answer().Offer;
  EXPECT_EQ(offer.CompanionDisplayName, "Test-Companion");
  EXPECT_EQ(offer.CompanionPublicID.value(), 482913705u);
  EXPECT_EQ(offer.Mode, "ENROLL");
  EXPECT_EQ(offer.EffectiveGrantDigest, kGrant);
  // The intent was built at kNowMS with the default 60 s lifetime, so the offer ends at
  // 1700000000000 + 60000 = 1700000060000 ms.
  EXPECT_EQ(offer.ExpiresAt, AtMS(kNowMS + 60000));

  auto context = join.client().TakeEnrollmentContext();
  ASSERT_EQ(Text(context), "ok");
  EXPECT_EQ(join.client().State(), kOpaqueEnrolling);
  // T0 goes into every Encrypt and Decrypt call below, so the agent's value has to match the
  // Companion's before messages are tried.
  EXPECT_EQ(context->T0, join.companion().T0());
  EXPECT_EQ(context->TranscriptHash, join.companion().TranscriptHash());
  EXPECT_TRUE(base::ConstantTimeEqual(context->AgentConfirmation,
                                      join.companion().AgentConfirmationKey()));
  EXPECT_EQ(context->Offer, offer);

  // Closing the client leaves the handed-out transport to its new owner.
  join.client().Close();
  // The second call shows that closing twice is allowed.
  join.client().Close();
  auto sealed = context->Transport->Encrypt(base::AsBytes("enrol"), context->T0);
  ASSERT_EQ(Text(sealed), "ok");
  auto opened = join.companion().Open(*sealed);
  ASSERT_EQ(Text(opened), "ok");
  EXPECT_EQ(base::AsText(*opened), "enrol");
  // The reply covers the other direction, from the Companion to the agent.
  auto reply = join.companion().Seal(base::AsBytes("consent"));
  auto back = context->Transport->Decrypt(*reply, context->T0);
  ASSERT_EQ(Text(back), "ok");
  EXPECT_EQ(base::AsText(*back), "consent");

  // The context can be taken once. By now it has been handed out and the client closed, so nothing
  // is left to give.
  auto again = join.client().TakeEnrollmentContext();
  EXPECT_EQ(Text(again), "join enrollment context unavailable");
}

TEST(JoinClientTest, TakeMatchesTheMode) {
  Join join(kModeReconcilePrepared);
  join.DriveTo(kSASConfirmed);
  EXPECT_EQ(join.answer().Offer.Mode, "RECONCILE_PREPARED");
  // The wrong take refuses and changes nothing.
  EXPECT_EQ(Text(join.client().TakeEnrollmentContext()), "join enrollment context unavailable");
  // Unlike a protocol step out of order, a take for the other mode does not fail the client. The
  // unchanged state is what lets the right take succeed on the next line.
  EXPECT_EQ(join.client().State(), kSASConfirmed);
  auto context = join.client().TakeReconciliationContext();
  ASSERT_EQ(Text(context), "ok");
  EXPECT_NE(context->Transport, nullptr);
  EXPECT_EQ(join.client().State(), kReconcilingPrepared);
  EXPECT_EQ(Text(join.client().TakeReconciliationContext()),
            "join reconciliation context unavailable");
}

TEST(JoinClientTest, ConfigurationRules) {
  base::FakeRandom random(1);
  struct Case {
    const char* name;
    std::function<void(ClientConfig&)> edit;
  };
  // Each row spoils one field of a configuration that is otherwise accepted, so the refusal
  // belongs to that field. Byte 40 lies in the second 32 bytes of the Ed25519 secret key, which
  // hold the public key: the seed stays intact but no longer matches it. The two Companion IDs lie
  // just outside the nine-digit range, and the mode is compared with regard to case.
  const Case cases[] = {
      {"kind companion", [](ClientConfig& c) { c.Agent.Kind = "companion"; }},
      {"binding that fails", [](ClientConfig& c) { c.Agent.Generation = 0; }},
      {"63-byte key", [](ClientConfig& c) { c.AgentPrivate.pop_back(); }},
      {"another key's public half", [](ClientConfig& c) { c.AgentPrivate[40] ^= 1; }},
      {"Companion ID 99999999", [](ClientConfig& c) { c.CompanionPublicID = 99999999; }},
      {"Companion ID 1000000000", [](ClientConfig& c) { c.CompanionPublicID = 1000000000; }},
      {"mode enroll", [](ClientConfig& c) { c.Mode = "enroll"; }},
  };
  for (const Case& c : cases) {
    ClientConfig config = testing::Config(kModeEnroll, &random);
    c.edit(config);
    EXPECT_EQ(Text(NewClient(config)), "join client configuration rejected") << c.name;
  }
  // Covers the largest nine-digit ID and also a null random source, which construction accepts. No
  // message is built from this client.
  ClientConfig edge = testing::Config(kModeReconcilePrepared, nullptr);
  edge.CompanionPublicID = 999999999;
  EXPECT_EQ(Text(NewClient(edge)), "ok");
}

TEST(JoinClientTest, EveryStepOutOfOrderFailsTheClient) {
  struct Case {
    ClientState state;
    const char* step;
    std::function<base::Status(Join&)> call;
    const char* text;
  };
  // The wrappers drop the returned value and keep only the status, so that steps with different
  // results share the signature of Case::call.
  auto intent = [](Join& j) -> base::Status {
    TW_RETURN_IF_ERROR(j.client().BuildIntent(AtMS(kNowMS), 60s, kGrant));
    return base::Ok();
  };
  // In kPrepared the stored offer is still empty, as no intent has been sent. In kAgentBound and
  // kSASConfirmed it is the genuine offer the client accepted earlier, and it is refused all the
  // same.
  auto offer = [](Join& j) -> base::Status {
    TW_RETURN_IF_ERROR(j.client().ReceiveOffer(j.offer(), AtMS(kNowMS), j.companion_binding()));
    return base::Ok();
  };
  // The bytes are filler. A tampered message gives the same text, so these rows prove that the
  // step is refused but not which check refused it.
  auto message2 = [](Join& j) -> base::Status {
    TW_RETURN_IF_ERROR(j.client().ReceiveNoiseMessage2(base::Bytes(48, 1)));
    return base::Ok();
  };
  auto bind = [](Join& j) -> base::Status {
    TW_RETURN_IF_ERROR(j.client().ReceiveCompanionBind(base::Bytes(64, 1)));
    return base::Ok();
  };
  auto ready = [](Join& j) -> base::Status {
    TW_RETURN_IF_ERROR(j.client().ReceiveCompanionReady(base::Bytes(64, 1)));
    return base::Ok();
  };
  // The mechanism "typed" has 5 bytes and so lies within the accepted lengths, which keeps its
  // size from being the cause of a refusal.
  auto confirm = [](Join& j) { return j.client().ConfirmIndependentSAS("AAAAAAAA", "typed"); };
  auto displayed = [](Join& j) { return j.client().AcknowledgeDisplayedSAS(); };
  // An offer in kNoiseSent has no row, because a repeat is legitimate there;
  // RepeatedOfferBeforeAndAfterItsExpiry covers it.
  const Case cases[] = {
      {kPrepared, "offer", offer, "join offer rejected"},
      {kPrepared, "message 2", message2, "join Noise message 2 rejected"},
      {kPrepared, "confirm", confirm, "join independent SAS rejected"},
      {kIntentCreated, "intent", intent, "join intent rejected"},
      {kIntentCreated, "bind", bind, "join Companion PoP rejected"},
      {kNoiseSent, "intent", intent, "join intent rejected"},
      {kNoiseSent, "ready", ready, "join Companion confirmation rejected"},
      {kAgentBound, "offer", offer, "join offer rejected"},
      {kAgentBound, "message 2", message2, "join Noise message 2 rejected"},
      {kAgentBound, "displayed", displayed, "join displayed SAS review unavailable"},
      {kAgentFinished, "bind", bind, "join Companion PoP rejected"},
      {kAgentFinished, "confirm", confirm, "join independent SAS rejected"},
      {kAwaitingIndependentSAS, "ready", ready, "join Companion confirmation rejected"},
      {kAwaitingIndependentSAS, "intent", intent, "join intent rejected"},
      {kSASConfirmed, "confirm", confirm, "join independent SAS rejected"},
      {kSASConfirmed, "displayed", displayed, "join displayed SAS review unavailable"},
      {kSASConfirmed, "offer", offer, "join offer rejected"},
  };
  for (const Case& c : cases) {
    // Every row needs its own Join, since kFailedClosed cannot be left.
    Join join;
    join.DriveTo(c.state);
    base::Status st = c.call(join);
    EXPECT_EQ(st ? "ok" : st.error().Message(), c.text) << c.step << " in " << c.state;
    EXPECT_EQ(join.client().State(), kFailedClosed) << c.step << " in " << c.state;
    // A failed client stays failed.
    EXPECT_EQ(Text(join.client().BuildIntent(AtMS(kNowMS), 60s, kGrant)), "join intent rejected");
  }
}

TEST(JoinClientTest, IntentRules) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds lifetime;
    continuous::WallTime now;
    std::array<uint8_t, 32> grant;
    bool accepted;
  };
  const std::array<uint8_t, 32> zero{};
  // Both ends of the lifetime range are included, and it is checked to the nanosecond: 999999999
  // ns is one short of 1 s and is refused, not rounded up.
  const Case cases[] = {
      {"1 s", 1s, AtMS(kNowMS), kGrant, true},
      {"300 s", 300s, AtMS(kNowMS), kGrant, true},
      {"999999999 ns", 999999999ns, AtMS(kNowMS), kGrant, false},
      {"300 s + 1 ns", 300s + 1ns, AtMS(kNowMS), kGrant, false},
      {"zero time", 60s, continuous::WallTime(), kGrant, false},
      {"zero grant", 60s, AtMS(kNowMS), zero, false},
  };
  for (const Case& c : cases) {
    Join join;
    auto intent = join.client().BuildIntent(c.now, c.lifetime, c.grant);
    EXPECT_EQ(Text(intent), c.accepted ? "ok" : "join intent rejected") << c.name;
    EXPECT_EQ(join.client().State(), c.accepted ? kIntentCreated : kFailedClosed) << c.name;
    if (c.accepted) {
      // The Companion has to accept the intent too, which shows that the limits of the range are
      // usable by both sides.
      auto offer = join.companion().AcceptIntent(*intent);
      EXPECT_EQ(Text(offer), "ok") << c.name;
      // The wire carries the expiry in milliseconds. For 300 s the lifetime is 300000, and the
      // expected expiry is 1700000300000.
      const uint64_t lifetime_ms = std::chrono::duration_cast<std::chrono::milliseconds>(c.lifetime).count();
      EXPECT_EQ(join.companion().Intent().ExpiresAtMS, kNowMS + lifetime_ms) << c.name;
      EXPECT_EQ(join.companion().Intent().AgentProductRelease, cspwire::ByteString({1, 2, 3}));
    }
  }
}

TEST(JoinClientTest, OfferChecks) {
  struct Case {
    const char* name;
    // The Companion's clock, which stamps the offer, and the agent's at the offer.
    int64_t companion_offset_ms;
    // Moves only the time passed to ReceiveOffer; the intent is still built at kNowMS. With 60001
    // and a 60 s intent the offer is 1 ms past its end.
    int64_t agent_offset_ms;
    std::function<void(companion::OfferBody&)> edit_offer;
    std::function<void(cspidentity::Binding&)> edit_binding;
    const char* text;
  };
  // The skew limit of 120 s is inclusive in both directions. Faults in the offer's times or
  // contents give "join offer rejected", while a binding that does not match the offer has a text
  // of its own.
  const Case cases[] = {
      {"accepted 120 s ahead", 120000, 0, nullptr, nullptr, "ok"},
      {"accepted 120 s behind", 0, 120000, nullptr, nullptr, "ok"},
      {"accepted 120.001 s ahead", 120001, 0, nullptr, nullptr, "join offer rejected"},
      {"accepted 120.001 s behind", 0, 120001, nullptr, nullptr, "join offer rejected"},
      {"expiring at now", 0, 60000, nullptr, nullptr, "ok"},
      {"expired a millisecond ago", 0, 60001, nullptr, nullptr, "join offer rejected"},
      {"another realm", 0, 0, [](auto& o) { o.Realm = "other.test"; }, nullptr,
       "join offer rejected"},
      {"another Companion", 0, 0, [](auto& o) { o.CompanionPublicID = "482913706"; }, nullptr,
       "join offer rejected"},
      {"another requested grant", 0, 0,
       [](auto& o) { o.RequestedGrantDigest = base::Bytes(32, 0xE7); }, nullptr,
       "join offer rejected"},
      {"a Companion of another generation", 0, 0, nullptr,
       [](cspidentity::Binding& b) { b.Generation = 2; }, "join Companion binding not authenticated"},
      {"a Companion of another name", 0, 0, nullptr,
       [](cspidentity::Binding& b) { b.DisplayName = "Other"; },
       "join Companion binding not authenticated"},
      {"an agent binding for the Companion", 0, 0, nullptr,
       [](cspidentity::Binding& b) { b.Kind = "agent"; }, "join Companion binding not authenticated"},
  };
  for (const Case& c : cases) {
    companion::JoinOptions options;
    options.now_ms = kNowMS + c.companion_offset_ms;
    options.edit_offer = c.edit_offer;
    Join join(kModeEnroll, std::move(options));
    // The expiry cases use a 60 s intent, so that the offer expires within the skew window.
    const bool expiry_case = c.agent_offset_ms == 60000 || c.agent_offset_ms == 60001;
    // With 300 s the offer would end at +300000 ms, far beyond the 120000 ms of skew, and the
    // expiry check could not be seen by itself. The skew rows need the longer lifetime for the
    // opposite reason: at +120000 ms a 60 s offer would already be over.
    ASSERT_TRUE(join.Intent(expiry_case ? 60s : 300s)) << c.name;
    // The edit comes after the Companion has made its offer, so the offer still describes the real
    // identity and only the binding differs.
    if (c.edit_binding) c.edit_binding(join.companion_binding());
    auto answer = join.client().ReceiveOffer(join.offer(), AtMS(kNowMS + c.agent_offset_ms),
                                             join.companion_binding());
    EXPECT_EQ(Text(answer), c.text) << c.name;
    EXPECT_EQ(join.client().State(), answer ? kNoiseSent : kFailedClosed) << c.name;
  }
}

TEST(JoinClientTest, RepeatedOfferBeforeAndAfterItsExpiry) {
  Join join;
  join.DriveTo(kNoiseSent);
  const OfferAnswer first = join.answer();
  const continuous::WallTime expires = first.Offer.ExpiresAt;
  // The same bytes are accepted again up to and including the expiry. The equal Message1 shows
  // that the repeat gets the first answer back, so the Companion is not faced with a second
  // handshake.
  auto again = join.client().ReceiveOffer(join.offer(), expires, join.companion_binding());
  ASSERT_EQ(Text(again), "ok");
  EXPECT_EQ(again->Message1, first.Message1);
  EXPECT_EQ(again->Offer, first.Offer);
  EXPECT_EQ(join.client().State(), kNoiseSent);

  Join late;
  late.DriveTo(kNoiseSent);
  // One nanosecond later the same bytes count as a competing offer, and the client fails.
  EXPECT_EQ(Text(late.client().ReceiveOffer(late.offer(), late.answer().Offer.ExpiresAt + 1ns,
                                            late.companion_binding())),
            "join competing offer rejected");
  EXPECT_EQ(late.client().State(), kFailedClosed);

  Join other;
  other.DriveTo(kNoiseSent);
  base::Bytes changed = other.offer();
  // The time is well within the offer's life here, so the one changed bit is the cause of the
  // refusal.
  changed.back() ^= 1;
  EXPECT_EQ(Text(other.client().ReceiveOffer(changed, AtMS(kNowMS), other.companion_binding())),
            "join competing offer rejected");
}

TEST(JoinClientTest, TamperedTransportMessages) {
  struct Case {
    companion::Outgoing where;
    ClientState before;
    const char* text;
  };
  const Case cases[] = {
      {companion::Outgoing::kMessage2, kNoiseSent, "join Noise message 2 rejected"},
      {companion::Outgoing::kCompanionBind, kAgentBound, "join Companion PoP rejected"},
      {companion::Outgoing::kCompanionReady, kAgentFinished,
       "join Companion confirmation rejected"},
  };
  for (const Case& c : cases) {
    companion::JoinOptions options;
    // The hook is offered the Companion's outgoing messages and flips one bit in the middle of the
    // one the row names. The others pass unchanged.
    options.tamper = [where = c.where](companion::Outgoing at, base::Bytes& message) {
      if (at == where) message[message.size() / 2] ^= 0x01;
    };
    Join join(kModeEnroll, std::move(options));
    // Reaching this state succeeds because the altered message is only stored by then. Message 2,
    // for instance, leaves the Companion in Offer() and is first read by the client in Message2().
    join.DriveTo(c.before);
    base::Status st = c.before == kNoiseSent    ? join.Message2()
                      : c.before == kAgentBound ? join.Bind()
                                                : join.Ready();
    EXPECT_EQ(st ? "ok" : st.error().Message(), c.text) << c.before;
    EXPECT_EQ(join.client().State(), kFailedClosed);
  }
  // After a failed message 2 there is no handshake left to try again with.
  companion::JoinOptions options;
  options.tamper = [](companion::Outgoing at, base::Bytes& m) {
    if (at == companion::Outgoing::kMessage2) m[0] ^= 1;
  };
  Join join(kModeEnroll, std::move(options));
  join.DriveTo(kNoiseSent);
  ASSERT_FALSE(join.Message2());
  // The client is already in kFailedClosed, and the call has to be refused cleanly with the
  // ordinary text.
  EXPECT_EQ(Text(join.client().ReceiveNoiseMessage2(base::Bytes(48, 0))),
            "join Noise message 2 rejected");
}

TEST(JoinClientTest, SecurityCodeReview) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> code;
    size_t mechanism_size;
    bool accepted;
  };
  auto same = [](const std::string& sas) { return sas; };
  // Mechanism lengths from 3 to 128 bytes are accepted. The rows with a wrong code use 5 bytes, so
  // that only the code can cause the refusal.
  const Case cases[] = {
      {"mechanism of 3 bytes", same, 3, true},
      {"mechanism of 128 bytes", same, 128, true},
      {"mechanism of 2 bytes", same, 2, false},
      {"mechanism of 129 bytes", same, 129, false},
      {"one character off",
       [](const std::string& sas) {
         std::string c = sas;
         // Swapping between two letters guarantees a different character whatever the code holds
         // at this place.
         c[3] = c[3] == 'A' ? 'B' : 'A';
         return c;
       },
       5, false},
      {"lower case", [](const std::string& sas) {
         std::string c = sas;
         // The code is compared exactly, without folding case. The row relies on the code
         // containing at least one upper-case letter.
         for (char& ch : c) ch = static_cast<char>(std::tolower(ch));
         return c;
       }, 5, false},
  };
  for (const Case& c : cases) {
    Join join;
    join.DriveTo(kAwaitingIndependentSAS);
    base::Status st = join.client().ConfirmIndependentSAS(c.code(join.ready().SAS),
                                                          std::string(c.mechanism_size, 'm'));
    EXPECT_EQ(st ? "ok" : st.error().Message(), c.accepted ? "ok" : "join independent SAS rejected")
        << c.name;
    EXPECT_EQ(join.client().State(), c.accepted ? kSASConfirmed : kFailedClosed) << c.name;
  }
  Join displayed;
  displayed.DriveTo(kAwaitingIndependentSAS);
  // The other way to finish the review takes neither a code nor a mechanism. The mechanism stays
  // empty, yet the context can be taken.
  ASSERT_TRUE(displayed.client().AcknowledgeDisplayedSAS());
  EXPECT_EQ(displayed.client().ComparisonMechanism(), "");
  EXPECT_EQ(Text(displayed.client().TakeEnrollmentContext()), "ok");
}

TEST(JoinClientTest, ClockSkewEdges) {
  const continuous::WallTime now = AtMS(kNowMS);
  EXPECT_TRUE(internal::withinClockSkew(now, kNowMS + 120000));
  EXPECT_TRUE(internal::withinClockSkew(now, kNowMS - 120000));
  EXPECT_FALSE(internal::withinClockSkew(now, kNowMS + 120001));
  // The distance is 120 s and 1 ns, so the comparison must not cut the agent's time to whole
  // milliseconds.
  EXPECT_FALSE(internal::withinClockSkew(now - 1ns, kNowMS + 120000));
  // Neither extreme may wrap round into the window. The first value does not fit a signed 64-bit
  // integer; the second does, but would overflow when turned into nanoseconds.
  EXPECT_FALSE(internal::withinClockSkew(now, uint64_t{1} << 63));
  EXPECT_FALSE(internal::withinClockSkew(now, (uint64_t{1} << 63) - 1));
}

}  // namespace
}  // namespace cspjoinflow
