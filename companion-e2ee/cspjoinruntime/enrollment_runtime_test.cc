// Join, enrolment and login end to end over socket pairs against the test Companion, with the
// vault read as the Companion receives each agent message; and the enrolment cut at every step:
// what the vault keeps, the agent's end state, and the connection left without a deadline.

#include "companion-e2ee/cspjoinruntime/enrollment_runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "companion-e2ee/cspagentvault/prepared_records.h"
#include "companion-e2ee/cspcredentialhead/head.h"
#include "companion-e2ee/cspenrollflow/store_fixture.h"
#include "companion-e2ee/cspenrollflow/test_fixture.h"
#include "companion-e2ee/cspjoinflow/test_fixture.h"
#include "companion-e2ee/cspjoinruntime/fake_connection.h"
#include "companion-e2ee/cspjoinruntime/join_runtime.h"
#include "companion-e2ee/cspjoinruntime/test_support.h"
#include "companion-e2ee/csploginruntime/login_runtime.h"
#include "companion-e2ee/cspvault/store_fixture.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/companion/login/companion_login.h"
#include "testing/companion/login/serve_enrollment.h"
#include "testing/companion/login/serve_login.h"
#include "testing/companion/test_companion.h"

namespace cspjoinruntime {
namespace {

using cspenrollflow::testing::AtMS;
using cspenrollflow::testing::kNowMS;
using companionlogin::EnrollmentArrival;
using companionlogin::EnrollmentSending;
using testing::kGrant;
using testing::Text;
using testing::Wire;
using namespace std::chrono_literals;

// The fixture keeps the Companion's half of the exchange in members because the wire's thread goes
// on using it after Join returns. A test calls Join first, then runs the enrolment on agent_, and
// looks at enrollment_ once wire.Finish() has returned.
class AgentEnrollmentEndToEnd : public cspenrollflow::testing::AgentStoreFixture {
 public:
  // The join over `wire`; the Companion's thread goes on with the enrolment after it.
  void Join(Wire& wire, const companionlogin::ServeEnrollmentOptions& options,
            const std::function<void(cspenrollflow::AgentConfig&)>& edit = nullptr) {
    companion_join_ = peers().join_peer().BeginJoin({.now_ms = kNowMS});
    // The options are captured by value: the thread still needs them after Join has returned, and
    // a caller may pass a temporary, as Join(wire, {}) does.
    wire.Serve([this, options](base::Reader& reader, base::Writer& writer) -> base::Status {
      TW_RETURN_IF_ERROR(companion::ServeJoin(*companion_join_, reader, writer));
      // The enrolment is bound to the context of the finished join, so it can't be begun before
      // ServeJoin succeeds. Until then enrollment_ is null or still holds the one from an earlier
      // Join.
      enrollment_ = peers().login_peer().BeginEnrollment(
          companionlogin::JoinContextOf(*companion_join_), {.now_ms = kNowMS});
      return companionlogin::ServeEnrollment(*companion_join_, *enrollment_, reader, writer,
                                             options);
    });
    auto client = cspjoinflow::NewClient(cspjoinflow::testing::Config("ENROLL", &random_));
    ASSERT_TRUE(client);
    AgentJoinConfig config;
    config.Client = client->get();
    config.RequestedGrantDigest = kGrant;
    config.Now = [] { return AtMS(kNowMS); };
    // The intent and the offer are ignored and the fixture's Companion is vouched for. The effect
    // calls apply exactly once and returns its status, as runAuthorityEffect demands; without that
    // call the join would fail with its offer text.
    config.AuthenticateOffer = [this](base::ByteSpan, base::ByteSpan, continuous::WallTime) {
      return NewAuthenticatedBinding(peers().companion(),
                                     [](const AuthorityApply& apply) { return apply(AtMS(kNowMS)); });
    };
    // The empty code belongs to the display-only mechanism: finishAgentSASReview refuses a typed
    // code beside it.
    config.Compare = [](const cspjoinflow::ClientOffer&, const std::string&) {
      return base::Result<CodeReview>(CodeReview{"", std::string(kDisplayedWithoutHumanComparison)});
    };
    // RunAgentJoin leaves the client open for its owner, so it is closed before the assertion,
    // which would otherwise return early on a failed join and skip the Close.
    auto context = RunAgentJoin(&wire.connection(), config);
    (*client)->Close();
    ASSERT_TRUE(context) << Text(context);
    cspenrollflow::testing::Joined joined{std::move(*context), nullptr};
    cspenrollflow::AgentConfig agent_config = peers().Config(joined, store_);
    // The edit comes after the fixture's defaults and before NewAgent takes the config, so a case
    // can replace a single callback and keep the rest.
    if (edit) edit(agent_config);
    auto agent = cspenrollflow::NewAgent(std::move(agent_config));
    ASSERT_TRUE(agent) << Text(agent);
    agent_ = std::move(*agent);
  }

  // Dereferences enrollment_, so it may be called only after the Companion's thread has begun the
  // enrolment. The three lookups below build their record IDs from this consent and share that
  // precondition.
  const companionlogin::Consent& Consent() const { return enrollment_->SentConsent(); }
  bool HasRequest() const { return Has(cspagentvault::preparedRequestID(Consent().EnrollmentID)); }
  bool HasUpload() const { return Has(cspagentvault::preparedUploadID(Consent().EnrollmentID)); }
  bool HasCredential() const {
    return Has(cspagentvault::credentialRecordID(Consent().LoginHandle));
  }

  // The run left no deadline behind: it set one and cleared it.
  static void ExpectDeadlineCleared(FakeConnection& connection) {
    // The join and the enrolment share the connection, so the list holds the deadlines of both and
    // only the last one tells how things were left. The emptiness check must be fatal, as back()
    // on an empty vector is undefined.
    const auto& deadlines = connection.deadlines();
    ASSERT_FALSE(deadlines.empty());
    EXPECT_EQ(deadlines.back(), continuous::WallTime());
  }

  base::FakeRandom random_{43};
  std::unique_ptr<companion::CompanionJoin> companion_join_;
  std::unique_ptr<companionlogin::CompanionEnrollment> enrollment_;
};

TEST_F(AgentEnrollmentEndToEnd, JoinEnrolmentAndLoginWithEachRecordStoredBeforeItsAnswerArrives) {
  std::vector<std::string> seen;
  companionlogin::ServeEnrollmentOptions options;
  // The vault is read at the moment a message arrives, not after the run: a record written only
  // after its message was sent could be missing here, yet present by the end.
  options.on_arrival = [&](EnrollmentArrival what) {
    switch (what) {
      case EnrollmentArrival::kRequest:
        seen.push_back(std::string("request:") + (HasRequest() ? "stored" : "missing"));
        break;
      case EnrollmentArrival::kUpload:
        seen.push_back(std::string("upload:") + (HasUpload() ? "stored" : "missing"));
        break;
      case EnrollmentArrival::kAck:
        seen.push_back(std::string("credential:") + (HasCredential() ? "active" : "missing"));
        break;
    }
  };
  Wire wire;
  // A failed ASSERT inside Join returns only from Join. The wrapper stops the test as well, which
  // would otherwise go on with a null agent_.
  ASSERT_NO_FATAL_FAILURE(Join(wire, options));
  auto continuation = RunAgentEnrollmentForLogin(&wire.connection(), agent_.get(), 30s);
  ASSERT_TRUE(continuation) << Text(continuation);
  EXPECT_EQ(Text(wire.Finish()), "ok");
  EXPECT_TRUE(enrollment_->Done());
  EXPECT_EQ(seen, (std::vector<std::string>{"request:stored", "upload:stored", "credential:active"}));
  EXPECT_EQ(agent_->State(), cspenrollflow::kAuthorizedAwaitingChannel);
  ExpectDeadlineCleared(wire.connection());
  // The agent's five join frames, then its three enrolment answers, all of kind 0x20.
  const auto kinds = wire.connection().WrittenKinds();
  // The join writes 0x01, 0x10 and three frames of 0x20, and the enrolment adds three more of
  // 0x20, so 5 + 3 = 8. The count matters because the last three kinds would look the same after
  // the join alone.
  ASSERT_EQ(kinds.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(kinds.end() - 3, kinds.end()),
            (std::vector<uint8_t>{0x20, 0x20, 0x20}));

  // The login recovers the enrolment whose receipt the agent holds: status 1, and its commit
  // consumes the prepared records.
  auto client = continuation->TakeClient();
  ASSERT_TRUE(client) << Text(client);
  auto login = peers().login_peer().BeginLogin({.now_ms = kNowMS});
  // The login runs over a connection of its own; only the client taken from the continuation
  // carries the enrolment over to it.
  Wire login_wire;
  login_wire.Serve([&](base::Reader& reader, base::Writer& writer) {
    return companionlogin::ServeLogin(*login, reader, writer);
  });
  auto channel = csploginruntime::RunAgent(&login_wire.connection(), client->get(), 30s,
                                           [] { return AtMS(kNowMS); });
  ASSERT_TRUE(channel) << Text(channel);
  EXPECT_EQ(Text(login_wire.Finish()), "ok");
  companionlogin::Wrapped wrapped;
  // The reconciliation is nested: the outer message decodes first, and its Body is then decoded as
  // a message in its own right.
  ASSERT_TRUE(cspwire::UnmarshalExact(login->SentReconciliation(), wrapped));
  companionlogin::Reconciliation reconciliation;
  ASSERT_TRUE(cspwire::UnmarshalExact(wrapped.Body, reconciliation));
  EXPECT_EQ(reconciliation.Status, 1u);
  EXPECT_FALSE(HasRequest());
  EXPECT_FALSE(HasUpload());
  EXPECT_TRUE(HasCredential());
  (*client)->Close();
}

TEST_F(AgentEnrollmentEndToEnd, EnrolmentWithoutLoginClosesItsContinuation) {
  Wire wire;
  ASSERT_NO_FATAL_FAILURE(Join(wire, {}));
  EXPECT_EQ(Text(RunAgentEnrollment(&wire.connection(), agent_.get(), 30s)), "ok");
  EXPECT_EQ(Text(wire.Finish()), "ok");
  EXPECT_TRUE(HasCredential());
  // RunAgentEnrollment has already closed the continuation, so the agent has none left to hand
  // out.
  EXPECT_EQ(Text(agent_->TakeLoginContinuation()), "Agent login continuation unavailable");
  ExpectDeadlineCleared(wire.connection());
  // A null connection and a null agent are refused with the same configuration text, by either
  // entry point.
  EXPECT_EQ(Text(RunAgentEnrollment(nullptr, agent_.get(), 30s)),
            "Agent enrollment runtime configuration rejected");
  EXPECT_EQ(Text(RunAgentEnrollmentForLogin(&wire.connection(), nullptr, 30s)),
            "Agent enrollment runtime configuration rejected");
}

TEST_F(AgentEnrollmentEndToEnd, InterruptedAtEachStep) {
  const std::string kReadError = "unexpected protocol frame";
  // A case either cuts the Companion off with `stop` or spoils the agent with `edit`. `request`
  // and `upload` say which prepared records must remain afterwards, and an empty `want` means that
  // the error only has to mention a frame.
  struct Case {
    const char* name;
    std::optional<EnrollmentSending> stop;
    // Breaks the agent's side instead.
    std::function<void(AgentEnrollmentEndToEnd&, cspenrollflow::AgentConfig&)> edit;
    bool request, upload;
    std::string want;
  };
  // The first test finds the request stored when it arrives, so false in the second case expects
  // it to be gone again after the failure. Once the upload has been sent, both records must
  // outlast a failed run.
  const std::vector<Case> cases = {
      {"closed before the consent", EnrollmentSending::kConsent, nullptr, false, false, ""},
      {"closed before the response", EnrollmentSending::kResponse, nullptr, false, false, ""},
      {"closed before the receipt", EnrollmentSending::kReceipt, nullptr, true, true, ""},
      {"the activation's vault commit fails", std::nullopt,
       [](AgentEnrollmentEndToEnd& t, cspenrollflow::AgentConfig&) {
         // The hook commits to the same vault just before the activation does, under the record ID
         // of this agent and Companion pair.
         t.store_->beforeActivationCommitForTesting = [&t] {
           // Another writer takes the head's place first, so the head's expectation fails.
           const auto& agent = t.peers().agent();
           const auto& companion = t.peers().companion();
           cspvault::Transaction other;
           other.Puts.push_back(cspvault::Put{
               cspcredentialhead::RecordID("agent", agent.Realm.text(), agent.Fingerprint,
                                           companion.Fingerprint),
               std::string(cspagentvault::kHeadPurpose), 1, base::SecureBytes{1, 2, 3}});
           other.Timestamp = AtMS(kNowMS);
           ASSERT_TRUE(t.vault_->Commit(other));
         };
       },
       true, true, "Agent enrollment receipt transport failed"},
      {"the commit authority refuses", std::nullopt,
       [](AgentEnrollmentEndToEnd&, cspenrollflow::AgentConfig& config) {
         config.CommitAuthority = [](continuous::WallTime, const cspenrollflow::CommitStep&) {
           return base::Fail("not now");
         };
       },
       true, true, "Agent enrollment receipt transport failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework calls SetUp and TearDown once for the whole test, so each case ends the
    // previous set-up, empties the directory and starts anew; records of one case would otherwise
    // answer the lookups of the next. The calls stay paired, as the framework's own TearDown
    // matches the last SetUp.
    TearDown();
    std::filesystem::remove_all(root_);
    SetUp();
    companionlogin::ServeEnrollmentOptions options;
    if (c.stop) options.stop_before = [stop = *c.stop](EnrollmentSending s) { return s == stop; };
    Wire wire;
    // The table's edits take the fixture as an argument, which this wrapper supplies. A case
    // without an edit is skipped, since calling an empty std::function throws.
    ASSERT_NO_FATAL_FAILURE(Join(wire, options, [&](cspenrollflow::AgentConfig& config) {
      if (c.edit) c.edit(*this, config);
    }));
    auto result = RunAgentEnrollmentForLogin(&wire.connection(), agent_.get(), 30s);
    ASSERT_FALSE(result);
    // A cut connection is the frame reader's error, passed on unchanged.
    if (!c.want.empty()) EXPECT_EQ(result.error().Message(), c.want);
    if (c.want.empty()) EXPECT_NE(result.error().Message().find("frame"), std::string::npos)
        << result.error().Message();
    // Finish comes before enrollment_ is read, because the Companion's thread is what sets it. Its
    // result is ignored: with the exchange broken off, the Companion's side may well end in an
    // error.
    wire.Finish();
    EXPECT_EQ(agent_->State(), cspenrollflow::kFailedClosed);
    EXPECT_EQ(Text(agent_->TakeLoginContinuation()), "Agent login continuation unavailable");
    ExpectDeadlineCleared(wire.connection());
    // Without an enrolment ID there is nothing to look the records up by, so a run cut off before
    // the consent skips these checks.
    if (enrollment_ != nullptr && !Consent().EnrollmentID.empty()) {
      EXPECT_EQ(HasRequest(), c.request);
      EXPECT_EQ(HasUpload(), c.upload);
      EXPECT_FALSE(HasCredential());
    }
    // Taken off again so that nothing after the case, TearDown included, can run the hook.
    store_->beforeActivationCommitForTesting = nullptr;
  }
}

}  // namespace
}  // namespace cspjoinruntime
