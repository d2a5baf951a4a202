// The enrolment state machine against the test Companion, message by message, over a real agent
// vault: what the vault holds before each answer leaves, the fixed texts of each step, the
// authority compositions, the exactly-once commit, and what a failure or an abort leaves behind.

#include "companion-e2ee/cspenrollflow/agent.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/prepared_records.h"
#include "companion-e2ee/cspenrollflow/store_fixture.h"
#include "companion-e2ee/cspenrollflow/test_fixture.h"

namespace cspenrollflow {
namespace {

using testing::AtMS;
using testing::kNowMS;
using testing::Text;

// Texts copied from the definition, so that a slip made on both sides still fails.
const std::string kReceiptRejected = "Agent authorized receipt rejected";
const std::string kBindingRejected = "Agent enrollment consent binding rejected";

// A PostJoinCommitAuthority that records how it was used; the tests that need one do not get to
// the receipt.
class NoPostJoinCommits : public PostJoinCommitAuthority {
 public:
  // Refuses without ever running the commit it is given, so a test that got here by mistake would
  // fail at the receipt as well as show up in `calls`.
  base::Status WithCurrentPostJoinCommit(WallTime, const std::function<base::Status(WallTime)>&,
                                         const CommitStep&) override {
    ++calls;
    return base::Fail("no post-Join commit here");
  }
  int calls = 0;
};

// Fails the test instead of hanging it when `body` does not return within a generous bound.
template <typename F>
auto WithinBound(F&& body) -> decltype(body()) {
  // The explicit async policy forces a thread of its own. A deferred task would make wait_for
  // return at once with a status other than ready, and the bound would mean nothing.
  auto future = std::async(std::launch::async, std::forward<F>(body));
  if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the enrolment did not return: deadlock";
    // The future of std::async waits for its task when it is destroyed, so leaving this function
    // normally would hang on the very task that is stuck. Ending the process at once, without
    // static destructors, is the way out.
    std::quick_exit(1);
  }
  return future.get();
}

// Drives one enrolment from the Companion's side. A test calls Start, then Consent, Response,
// Receipt and Ack in that order; each returns "ok" or the text of the error that stopped it.
// Errors of the Companion's half get the prefix "companion: ", so they cannot be taken for one of
// the agent's fixed texts. Tests that break the order call agent_ directly.
class EnrollmentFlow : public testing::AgentStoreFixture {
 protected:
  // agent_ is null when NewAgent refused the configuration or a test dropped the agent. An agent
  // that exists is closed while the store it works on is still there.
  void TearDown() override {
    if (agent_) agent_->Close();
    AgentStoreFixture::TearDown();
  }

  // A fixed time one second after kNowMS, so no result depends on the clock of the machine.
  WallTime Now() const { return AtMS(kNowMS + 1000); }

  // A join, the agent over its context and the Companion's enrolment that follows it.
  std::string Start(companionlogin::EnrollmentOptions options = {},
                    const std::function<void(AgentConfig&)>& edit = nullptr) {
    // May be called several times in one test: each call makes a fresh join and enrolment over the
    // same store_, so records left by an earlier run are still in the vault. When NewAgent
    // refuses, agent_ keeps its former value.
    joined_ = peers().Join();
    enrollment_ = peers().BeginEnrollment(joined_, std::move(options));
    AgentConfig config = peers().Config(joined_, store_);
    // Runs after the valid configuration is complete, so an edit can spoil a single field and
    // leave the rest matching the join.
    if (edit) edit(config);
    auto agent = NewAgent(std::move(config));
    if (!agent) return agent.error().Message();
    agent_ = std::move(*agent);
    return "ok";
  }

  // Each step hands the Companion's next message to the agent and keeps the agent's answer.
  std::string Consent() {
    auto consent = enrollment_->Consent();
    if (!consent) return "companion: " + consent.error().Message();
    // The IDs are kept before the delivery, so HasRequest and the other vault checks look for the
    // right records even when the agent refuses this consent.
    std::copy(enrollment_->SentConsent().EnrollmentID.begin(),
              enrollment_->SentConsent().EnrollmentID.end(), enrollment_id_.begin());
    std::copy(enrollment_->SentConsent().LoginHandle.begin(),
              enrollment_->SentConsent().LoginHandle.end(), login_handle_.begin());
    return Deliver(*consent, [this](base::ByteSpan m) { return agent_->ReceiveConsent(m, Now()); });
  }
  std::string Response() {
    // answer_ must hold the agent's registration request here, which a successful Consent leaves
    // there. Afterwards it holds the upload.
    auto response = Answer([this](base::ByteSpan m) { return enrollment_->AcceptRequest(m); });
    if (!response) return "companion: " + response.error().Message();
    return Deliver(*response, [this](base::ByteSpan m) {
      return agent_->ReceiveRegistrationResponse(m, Now());
    });
  }
  std::string Receipt() {
    // Expects the upload in answer_ and, on success, leaves the sealed acknowledgement there for
    // Ack.
    auto receipt = Answer([this](base::ByteSpan m) { return enrollment_->AcceptUpload(m); });
    if (!receipt) return "companion: " + receipt.error().Message();
    return Deliver(*receipt,
                   [this](base::ByteSpan m) { return agent_->ReceiveAuthorizedReceipt(m, Now()); });
  }
  std::string Ack() {
    // The acknowledgement is the last message of the exchange, so it is opened and judged by the
    // Companion and nothing goes back to the agent.
    auto ack = joined_.join->Open(answer_);
    if (!ack) return "companion: " + ack.error().Message();
    return Text(enrollment_->AcceptAck(*ack));
  }
  // Stops short of the receipt: the agent is then in PREPARED_UPLOAD, with both prepared records
  // stored and the upload waiting in answer_.
  std::string UpToReceipt() {
    for (auto step : {&EnrollmentFlow::Consent, &EnrollmentFlow::Response}) {
      if (std::string s = (this->*step)(); s != "ok") return s;
    }
    return "ok";
  }
  std::string Whole() {
    if (std::string s = UpToReceipt(); s != "ok") return s;
    if (std::string s = Receipt(); s != "ok") return s;
    if (std::string s = Ack(); s != "ok") return s;
    // The confirmation comes last because the agent gives out its login continuation only after
    // it.
    return Text(agent_->ConfirmAuthorizedAckSent(Now()));
  }

  // These three look in the vault under IDs taken from the consent the Companion sent, not from
  // the agent's own state. Until Consent runs again after a new Start, they still refer to the
  // previous enrolment.
  bool HasRequest() const { return Has(cspagentvault::preparedRequestID(enrollment_id_)); }
  bool HasUpload() const { return Has(cspagentvault::preparedUploadID(enrollment_id_)); }
  bool HasCredential() const { return Has(cspagentvault::credentialRecordID(login_handle_)); }

  testing::Joined joined_;
  std::unique_ptr<companionlogin::CompanionEnrollment> enrollment_;
  cspagentvault::Id enrollment_id_{}, login_handle_{};
  // The agent's last sealed answer. A failed delivery does not touch it, so it may be older than
  // the last step tried.
  base::Bytes answer_;

 private:
  // The Companion's answer to the agent's last message.
  template <typename F>
  auto Answer(F companion) -> decltype(companion(base::ByteSpan())) {
    // joined_.join is the Companion's end of the transport: it opens what the agent sealed and, in
    // Deliver, seals what the agent will open.
    auto opened = joined_.join->Open(answer_);
    if (!opened) return base::Fail(opened.error());
    return companion(*opened);
  }
  template <typename F>
  std::string Deliver(base::ByteSpan plaintext, F agent) {
    auto sealed = joined_.join->Seal(plaintext);
    if (!sealed) return "companion: " + sealed.error().Message();
    auto answer = agent(*sealed);
    if (!answer) return answer.error().Message();
    answer_ = *answer;
    return "ok";
  }
};

TEST_F(EnrollmentFlow, EachAnswerLeavesOnlyOnceTheVaultHoldsWhatFinishesIt) {
  ASSERT_EQ(Start(), "ok");
  EXPECT_EQ(agent_->State(), kAwaitingConsent);
  ASSERT_EQ(Consent(), "ok");
  EXPECT_EQ(agent_->State(), kPreparedRequest);
  EXPECT_TRUE(HasRequest());
  EXPECT_FALSE(HasUpload());
  ASSERT_EQ(Response(), "ok");
  EXPECT_EQ(agent_->State(), kPreparedUpload);
  EXPECT_TRUE(HasUpload());
  EXPECT_FALSE(HasCredential());
  ASSERT_EQ(Receipt(), "ok");
  EXPECT_EQ(agent_->State(), kActiveAckSent);
  EXPECT_TRUE(HasCredential());
  ASSERT_EQ(Ack(), "ok");
  EXPECT_TRUE(enrollment_->Done());

  // Asked too early, before the acknowledgement is confirmed as sent. The refusal does not fail
  // the agent, which is why the confirmation on the next line still succeeds.
  EXPECT_EQ(Text(agent_->TakeLoginContinuation()), "Agent login continuation unavailable");
  ASSERT_EQ(Text(agent_->ConfirmAuthorizedAckSent(Now())), "ok");
  // The second confirmation is refused, yet the state checked below stays that of the first.
  EXPECT_EQ(Text(agent_->ConfirmAuthorizedAckSent(Now())),
            "Agent authorized ack confirmation rejected");
  EXPECT_EQ(agent_->State(), kAuthorizedAwaitingChannel);

  auto continuation = agent_->TakeLoginContinuation();
  ASSERT_TRUE(continuation) << Text(continuation);
  EXPECT_EQ(Text(agent_->TakeLoginContinuation()), "Agent login continuation unavailable");
  // Closing the agent leaves a continuation that was handed out alone.
  agent_->Close();
  EXPECT_EQ(agent_->State(), kAuthorizedAwaitingChannel);
  auto client = continuation->TakeClient();
  ASSERT_TRUE(client) << Text(client);
  (*client)->Close();
}

TEST_F(EnrollmentFlow, AuthorityCompositions) {
  // Only its presence counts here: none of these agents reaches a consent.
  auto* routes = reinterpret_cast<csppostjoin::AgentRouteSetAuthority*>(alignof(std::max_align_t));
  NoPostJoinCommits post_join;
  const CommitAuthority commit = [](WallTime t, const CommitStep& c) { return c(t); };
  struct Case {
    const char* name;
    bool routes, post_join, commit;
    const char* want;
  } cases[] = {
      {"none", false, false, false, "ok"},
      {"commit authority alone", false, false, true, "ok"},
      {"the post-Join pair", true, true, false, "ok"},
      {"route-set authority alone", true, false, false,
       "Agent enrollment authority composition rejected"},
      {"post-Join commit authority alone", false, true, false,
       "Agent enrollment authority composition rejected"},
      {"route-set authority with a commit authority", true, false, true,
       "Agent enrollment authority composition rejected"},
      {"all three", true, true, true, "Agent enrollment authority composition rejected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Start({}, [&](AgentConfig& config) {
                if (c.routes) config.RouteSetAuthority = routes;
                if (c.post_join) config.PostJoinCommitAuthority = &post_join;
                if (c.commit) config.CommitAuthority = commit;
              }),
              c.want)
        << c.name;
    // The agent's configuration points at the local post_join, so the agent has to go before this
    // test returns, not in TearDown.
    agent_.reset();
  }
  EXPECT_EQ(post_join.calls, 0);
}

// Each row spoils one part of a valid configuration. For the agent key, byte 40 lies in the last
// 32 of the 64 bytes, the public half, so it no longer equals Agent.IdentityKey; cutting the key
// to 32 bytes removes that half altogether.
TEST_F(EnrollmentFlow, ConfigurationMustMatchTheJoin) {
  struct Case {
    const char* name;
    std::function<void(AgentConfig&)> edit;
  } cases[] = {
      {"no vault", [](AgentConfig& c) { c.Vault.reset(); }},
      {"no transport", [](AgentConfig& c) { c.Context.Transport.reset(); }},
      {"empty T0", [](AgentConfig& c) { c.Context.T0.clear(); }},
      {"zero transcript hash", [](AgentConfig& c) { c.Context.TranscriptHash.fill(0); }},
      {"another agent key", [](AgentConfig& c) { c.AgentPrivate[40] ^= 1; }},
      {"short agent key", [](AgentConfig& c) { c.AgentPrivate.resize(32); }},
      {"agent and Companion swapped", [](AgentConfig& c) { std::swap(c.Agent, c.Companion); }},
      {"offer of another Companion name",
       [](AgentConfig& c) { c.Context.Offer.CompanionDisplayName += "x"; }},
      {"offer of another Companion key",
       [](AgentConfig& c) { c.Context.Offer.CompanionPublicKey[0] ^= 1; }},
      {"offer of another Companion fingerprint",
       [](AgentConfig& c) { c.Context.Offer.CompanionFingerprint[0] ^= 1; }},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Start({}, c.edit), "Agent enrollment configuration rejected") << c.name;
  }
}

TEST_F(EnrollmentFlow, ConsentMustBelongToTheJoin) {
  struct Case {
    const char* name;
    std::function<void(companionlogin::Consent&)> edit;
  } cases[] = {
      {"transcript hash", [](companionlogin::Consent& c) { c.TranscriptHash.Mutable()[0] ^= 1; }},
      {"offer ID", [](companionlogin::Consent& c) { c.OfferID.Mutable()[0] ^= 1; }},
      {"boot generation", [](companionlogin::Consent& c) { c.BootGeneration.Mutable()[0] ^= 1; }},
      {"grant digest",
       [](companionlogin::Consent& c) { c.EffectiveGrantDigest.Mutable()[0] ^= 1; }},
      {"a route set without a route-set authority",
       [](companionlogin::Consent& c) {
         // The digest is made to fit the bytes, so what differs from an acceptable consent is the
         // presence of a route set and not a hash mismatch.
         c.RouteSet = base::Bytes(40, 0x33);
         c.RouteSetSHA256 = primitives::Sha256(c.RouteSet);
       }},
  };
  for (const Case& c : cases) {
    // The configuration itself is accepted. The edited consent is still sealed properly by the
    // Companion, so the refusal comes from comparing its fields with the join.
    ASSERT_EQ(Start({.edit_consent = c.edit}), "ok") << c.name;
    EXPECT_EQ(Consent(), kBindingRejected) << c.name;
    EXPECT_EQ(agent_->State(), kFailedClosed) << c.name;
    EXPECT_FALSE(HasRequest()) << c.name;
  }
}

TEST_F(EnrollmentFlow, FailureAfterTheRequestDeletesItAndAfterTheUploadKeepsThePair) {
  ASSERT_EQ(Start(), "ok");
  ASSERT_EQ(Consent(), "ok");
  ASSERT_TRUE(HasRequest());
  // The agent is in the right state and the time is valid, so these 48 bytes get as far as the
  // transport, which cannot open them.
  EXPECT_EQ(Text(agent_->ReceiveRegistrationResponse(base::Bytes(48, 7), Now())),
            "Agent registration response transport failed");
  EXPECT_EQ(agent_->State(), kFailedClosed);
  EXPECT_FALSE(HasRequest());

  // A receipt that the Companion signed but for another login handle.
  ASSERT_EQ(Start({.edit_receipt =
                       [](companionlogin::ReceiptBody& r) { r.LoginHandle.Mutable()[0] ^= 1; }}),
            "ok");
  ASSERT_EQ(UpToReceipt(), "ok");
  EXPECT_EQ(Receipt(), kReceiptRejected);
  EXPECT_EQ(agent_->State(), kFailedClosed);
  // By now the Companion has accepted the upload and issued a receipt, so it may hold the
  // enrolment as complete. The pair is what a later recovery needs to finish it on the agent's
  // side.
  EXPECT_TRUE(HasRequest());
  EXPECT_TRUE(HasUpload());
  EXPECT_FALSE(HasCredential());
  EXPECT_EQ(Text(agent_->TakeLoginContinuation()), "Agent login continuation unavailable");
}

TEST_F(EnrollmentFlow, StepsOutOfOrderFailTheAgent) {
  ASSERT_EQ(Start(), "ok");
  EXPECT_EQ(Text(agent_->ReceiveAuthorizedReceipt(base::Bytes(48, 1), Now())), kReceiptRejected);
  EXPECT_EQ(agent_->State(), kFailedClosed);
  // A sound consent comes too late: the failed agent refuses it with the general text, before any
  // comparison with the join.
  EXPECT_EQ(Consent(), "Agent enrollment consent rejected");

  ASSERT_EQ(Start(), "ok");
  EXPECT_EQ(Text(agent_->ReceiveConsent(base::Bytes(48, 1), WallTime{})),
            "Agent enrollment consent rejected");
  ASSERT_EQ(Start(), "ok");
  ASSERT_EQ(Consent(), "ok");
  // The same kind of unreadable frame at a valid time gives the transport error. Here the zero
  // time is refused first, so the frame is never opened.
  EXPECT_EQ(Text(agent_->ReceiveRegistrationResponse(base::Bytes(48, 1), WallTime{})),
            "Agent registration response rejected");
  // The prepared request is removed even though the failing call brought no usable time.
  EXPECT_FALSE(HasRequest());
}

TEST_F(EnrollmentFlow, CommitAuthorityMustCommitExactlyOnce) {
  struct Case {
    const char* name;
    CommitAuthority authority;
    bool credential;
  } cases[] = {
      {"never calls commit", [](WallTime, const CommitStep&) { return base::Ok(); }, false},
      {"calls commit with the zero time",
       [](WallTime, const CommitStep& c) { return c(WallTime{}); }, false},
      {"refuses", [](WallTime, const CommitStep&) { return base::Fail("not now"); }, false},
      // Last: its activation holds the head's next generation.
      {"calls commit twice",
       [](WallTime t, const CommitStep& c) {
         (void)c(t);
         // The second call's refusal becomes the authority's own result, while the credential
         // written by the first call is already in the vault. Hence this row expects a rejected
         // receipt together with a stored credential.
         return c(t);
       },
       true},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(Start({}, [&](AgentConfig& config) { config.CommitAuthority = c.authority; }), "ok");
    ASSERT_EQ(UpToReceipt(), "ok") << c.name;
    // All four kinds of misuse give the same text at this level; the detailed reason stays inside
    // runAgentCommitAuthority.
    EXPECT_EQ(Receipt(), kReceiptRejected) << c.name;
    EXPECT_EQ(agent_->State(), kFailedClosed) << c.name;
    EXPECT_EQ(Text(agent_->TakeLoginContinuation()), "Agent login continuation unavailable");
    // An activation that did run stays; the prepared pair stays for recovery either way.
    EXPECT_EQ(HasCredential(), c.credential) << c.name;
    EXPECT_TRUE(HasRequest() && HasUpload()) << c.name;
  }
}

// The agent holds its mutex while the authority runs, and here the commit runs on another thread
// that the authority waits for. If the commit path locked that mutex again, both threads would
// wait for ever.
TEST_F(EnrollmentFlow, CommitAuthorityRunningTheCommitOnAnotherTaskCompletes) {
  std::atomic<WallTime::rep> vouched{0};
  ASSERT_EQ(Start({},
                  [&](AgentConfig& config) {
                    config.CommitAuthority = [&](WallTime t, const CommitStep& c) {
                      base::Status result = base::Ok();
                      // The join comes before `result` is read, so the two threads never touch it
                      // at the same time. The commit time is 5 ms after the receipt time, which
                      // shows that the authority may vouch for a time other than the one it was
                      // given.
                      std::thread([&] { result = c(t + std::chrono::milliseconds(5)); }).join();
                      vouched = (t + std::chrono::milliseconds(5)).time_since_epoch().count();
                      return result;
                    };
                  }),
            "ok");
  ASSERT_EQ(UpToReceipt(), "ok");
  EXPECT_EQ(WithinBound([this] { return Receipt(); }), "ok");
  EXPECT_EQ(agent_->State(), kActiveAckSent);
  EXPECT_TRUE(HasCredential());
  EXPECT_NE(vouched.load(), 0);
}

TEST_F(EnrollmentFlow, CommitWithoutAuthorityRunsAtTheReceiptTime) {
  WallTime seen{};
  EXPECT_EQ(Text(runAgentCommitAuthority(nullptr, Now(), [&](WallTime t) {
              seen = t;
              return base::Ok();
            })),
            "ok");
  EXPECT_EQ(seen, Now());
  // Without an authority the zero time and a missing commit are still refused, under one text.
  EXPECT_EQ(Text(runAgentCommitAuthority(nullptr, WallTime{}, [](WallTime) { return base::Ok(); })),
            "Agent enrollment commit authority rejected");
  EXPECT_EQ(Text(runAgentCommitAuthority(nullptr, Now(), nullptr)),
            "Agent enrollment commit authority rejected");
  // A wrapper kept by the authority and called after it returned never commits.
  CommitStep kept;
  int commits = 0;
  EXPECT_EQ(Text(runAgentCommitAuthority(
                [&](WallTime, const CommitStep& c) {
                  kept = c;
                  return base::Ok();
                },
                Now(),
                [&](WallTime) {
                  ++commits;
                  return base::Ok();
                })),
            "Agent enrollment commit authority not committed exactly once");
  // The text says repeated although commit was never run: once the authority has returned, its one
  // chance counts as used up. The counter confirms that the late call did not reach the
  // activation.
  EXPECT_EQ(Text(kept(Now())), "Agent enrollment commit authority repeated");
  EXPECT_EQ(commits, 0);
}

TEST_F(EnrollmentFlow, Abort) {
  ASSERT_EQ(Start(), "ok");
  ASSERT_EQ(Consent(), "ok");
  // An abort without a time is refused and changes nothing, so the caller can repeat it with a
  // valid one, as happens below.
  EXPECT_EQ(Text(agent_->Abort(WallTime{})), "Agent enrollment abort time required");
  EXPECT_EQ(agent_->State(), kPreparedRequest);
  EXPECT_TRUE(HasRequest());
  EXPECT_EQ(Text(agent_->Abort(Now())), "ok");
  EXPECT_EQ(agent_->State(), kFailedClosed);
  EXPECT_FALSE(HasRequest());

  // After success: the continuation not yet taken goes, the credential stays.
  ASSERT_EQ(Start(), "ok");
  ASSERT_EQ(Whole(), "ok");
  EXPECT_EQ(Text(agent_->Abort(Now())), "ok");
  // Abort takes even a completed enrolment to FAILED_CLOSED, unlike Close, which leaves the state
  // alone.
  EXPECT_EQ(agent_->State(), kFailedClosed);
  EXPECT_EQ(Text(agent_->TakeLoginContinuation()), "Agent login continuation unavailable");
  EXPECT_TRUE(HasCredential());
}

}  // namespace
}  // namespace cspenrollflow
