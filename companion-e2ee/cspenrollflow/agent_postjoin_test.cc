// A post-Join enrolment: the consent carries a RouteSet that the test Companion's post-Join signer
// made for it, the agent's route-set authority prepares it over a real trust store, and the
// activation commits only under the post-Join commit authority while the RouteSet is current.

#include <gtest/gtest.h>

#include "companion-e2ee/cspagentvault/prepared_fixture.h"
#include "companion-e2ee/cspagentvault/prepared_records.h"
#include "companion-e2ee/cspenrollflow/agent.h"
#include "companion-e2ee/cspenrollflow/postjoin_fixture.h"
#include "companion-e2ee/cspenrollflow/test_fixture.h"
#include "testing/companion/login/companion_enrollment.h"

namespace cspenrollflow {
namespace {

using testing::Text;

class PostJoinEnrollment : public testing::PostJoinFixture {
 protected:
  void TearDown() override {
    agent_.reset();
    PostJoinFixture::TearDown();
  }

  WallTime Now() const { return s_.d.Now(); }

  // The join, the Companion's enrolment whose consent its signer gives a RouteSet planned from the
  // consent's own fields, and the agent with both post-Join authorities.
  void Start() {
    joined_ = peers_->Join();
    companionlogin::EnrollmentOptions options;
    options.now_ms = s_.d.now_ms;
    options.edit_consent = [this](companionlogin::Consent& c) { SignRouteSet(c); };
    enrollment_ = peers_->BeginEnrollment(joined_, std::move(options));
    AgentConfig config = peers_->Config(joined_, agent_vault_);
    config.RouteSetAuthority = authority_.get();
    config.PostJoinCommitAuthority = &commits_;
    auto agent = NewAgent(std::move(config));
    ASSERT_TRUE(agent) << Text(agent);
    agent_ = std::move(*agent);
  }

  // The Companion's message sealed, handed to `step`, the agent's answer opened again.
  template <typename Step>
  base::Result<base::SecureBytes> Exchange(base::ByteSpan companion_message, Step step) {
    TW_ASSIGN_OR_RETURN(base::Bytes sealed, joined_.join->Seal(companion_message));
    TW_ASSIGN_OR_RETURN(base::Bytes answer, step(sealed));
    return joined_.join->Open(answer);
  }

  testing::Joined joined_;
  std::unique_ptr<companionlogin::CompanionEnrollment> enrollment_;
  std::unique_ptr<Agent> agent_;
};

TEST_F(PostJoinEnrollment, ActivatesUnderACurrentRouteSetAndHandsItOn) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto consent = enrollment_->Consent();
  ASSERT_TRUE(consent) << Text(consent);
  auto request = Exchange(*consent, [&](base::ByteSpan m) { return agent_->ReceiveConsent(m, Now()); });
  ASSERT_TRUE(request) << Text(request);
  auto response = enrollment_->AcceptRequest(*request);
  ASSERT_TRUE(response) << Text(response);
  auto upload = Exchange(*response, [&](base::ByteSpan m) {
    return agent_->ReceiveRegistrationResponse(m, Now());
  });
  ASSERT_TRUE(upload) << Text(upload);
  auto receipt = enrollment_->AcceptUpload(*upload);
  ASSERT_TRUE(receipt) << Text(receipt);
  auto ack = Exchange(*receipt, [&](base::ByteSpan m) {
    return agent_->ReceiveAuthorizedReceipt(m, Now());
  });
  ASSERT_TRUE(ack) << Text(ack);
  EXPECT_EQ(commits_.calls, 1);
  ASSERT_EQ(Text(enrollment_->AcceptAck(*ack)), "ok");
  ASSERT_EQ(Text(agent_->ConfirmAuthorizedAckSent(Now())), "ok");

  auto continuation = agent_->TakeLoginContinuation();
  ASSERT_TRUE(continuation) << Text(continuation);
  auto take = continuation->TakePostJoinClient();
  ASSERT_TRUE(take) << Text(take);
  EXPECT_EQ(take->RouteSet.Bytes(), base::ToBytes(enrollment_->SentConsent().RouteSet));
  EXPECT_FALSE(enrollment_->SentConsent().RouteSet.empty());
  take->Client->Close();
}

TEST_F(PostJoinEnrollment, ConsentWithoutRouteSetOrWithAStaleOneIsRefused) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // The Companion's plain consent: no route set at all.
  companionlogin::EnrollmentOptions plain;
  plain.now_ms = s_.d.now_ms;
  auto plain_enrollment = peers_->BeginEnrollment(joined_, plain);
  auto consent = plain_enrollment->Consent();
  ASSERT_TRUE(consent);
  EXPECT_EQ(Text(Exchange(*consent, [&](base::ByteSpan m) { return agent_->ReceiveConsent(m, Now()); })),
            "Agent enrollment consent binding rejected");

  // A route set judged long after its capabilities expired.
  ASSERT_NO_FATAL_FAILURE(Start());
  auto signed_consent = enrollment_->Consent();
  ASSERT_TRUE(signed_consent);
  EXPECT_EQ(Text(Exchange(*signed_consent,
                          [&](base::ByteSpan m) {
                            return agent_->ReceiveConsent(m, Now() + std::chrono::hours(1));
                          })),
            "Agent enrollment RouteSet authority rejected");
  EXPECT_EQ(agent_->State(), kFailedClosed);
  EXPECT_FALSE(
      vault_->Get(cspagentvault::preparedRequestID(enrollment_->SentConsent().EnrollmentID)));
}

// The enrolment is cut after the Companion issued its receipt, the process restarts, and a
// prepared login finishes it: credential and head in one commit, both prepared records gone.
TEST_F(PostJoinEnrollment, PreparedLoginAfterRestartFinishesACutEnrolment) {
  ASSERT_NO_FATAL_FAILURE(Start());
  auto consent = enrollment_->Consent();
  ASSERT_TRUE(consent);
  auto request = Exchange(*consent, [&](base::ByteSpan m) { return agent_->ReceiveConsent(m, Now()); });
  ASSERT_TRUE(request) << Text(request);
  auto response = enrollment_->AcceptRequest(*request);
  ASSERT_TRUE(response);
  auto upload = Exchange(*response, [&](base::ByteSpan m) {
    return agent_->ReceiveRegistrationResponse(m, Now());
  });
  ASSERT_TRUE(upload) << Text(upload);
  ASSERT_TRUE(enrollment_->AcceptUpload(*upload));
  agent_->Close();
  agent_.reset();

  const companionlogin::Consent& sent = enrollment_->SentConsent();
  cspagentvault::Id id{};
  std::copy_n(sent.EnrollmentID.begin(), 32, id.begin());
  auto restarted = cspagentvault::Store::New(vault_.get());
  ASSERT_TRUE(restarted);
  agent_vault_ = *restarted;
  ASSERT_EQ(Text(agent_vault_->RecoverAfterProcessRestart(Now())), "ok");

  const base::SecureBytes key = peers_->agent_private();
  auto continuation = agent_vault_->PrepareRecoveredLoginContinuation(
      id, s_.agent, key, s_.companion, authority_.get(), Now());
  ASSERT_TRUE(continuation) << Text(continuation);
  auto take = continuation->TakePostJoinClient();
  ASSERT_TRUE(take) << Text(take);
  EXPECT_EQ(take->RouteSet.Bytes(), base::ToBytes(sent.RouteSet));
  ASSERT_EQ(Text(cspagentvault::testing::LogIn(peers_->login_peer(), *take->Client, s_.d.now_ms)),
            "ok");
  take->Client->Close();

  EXPECT_FALSE(vault_->Get(cspagentvault::preparedRequestID(id)));
  EXPECT_FALSE(vault_->Get(cspagentvault::preparedUploadID(id)));
  EXPECT_TRUE(vault_->Get(cspagentvault::credentialRecordID(sent.LoginHandle)));
  cspagentvault::Id handle{};
  std::copy_n(sent.LoginHandle.begin(), 32, handle.begin());
  auto client = agent_vault_->loadClientExact(handle, s_.agent, s_.companion, false);
  ASSERT_TRUE(client) << Text(client);
  (*client)->Close();
}

}  // namespace
}  // namespace cspenrollflow
