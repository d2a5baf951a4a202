// Prepared reconciliation end to end over socket pairs: post-Join enrolments with the test
// Companion (the agent's steps driven on the scenario's clock, under which their RouteSets are
// current), one finished and logged in with, the next ones cut after their upload (one of them
// after its receipt, so that its activation left a pending graph), a process restart, a
// reconciliation Join and the run; then the vault as the head table says, read back by the
// portable vault's independent reader, and a new enrolment that passes its generation check.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/prepared_fixture.h"
#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspenrollflow/postjoin_fixture.h"
#include "companion-e2ee/cspenrollflow/test_fixture.h"
#include "companion-e2ee/cspjoinflow/test_fixture.h"
#include "companion-e2ee/cspjoinruntime/fake_connection.h"
#include "companion-e2ee/cspjoinruntime/join_runtime.h"
#include "companion-e2ee/cspjoinruntime/prepared_reconciliation_runtime.h"
#include "companion-e2ee/cspjoinruntime/test_support.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/frame.h"
#include "testing/companion/login/companion_login.h"
#include "testing/companion/login/serve_enrollment.h"
#include "testing/companion/login_answers.h"
#include "testing/companion/reconcile/serve_reconciliation.h"

namespace cspjoinruntime {
namespace {

using namespace std::chrono_literals;
using companionlogin::EnrollmentSending;
using testing::Text;
using testing::Wire;

cspagentvault::Id Id32(base::ByteSpan bytes) {
  cspagentvault::Id out{};
  std::copy_n(bytes.begin(), std::min<size_t>(32, bytes.size()), out.begin());
  return out;
}

class PreparedReconciliationEndToEnd : public cspenrollflow::testing::PostJoinFixture {
 protected:
  uint64_t NowMS() const { return s_.d.now_ms; }
  cspvault::WallTime Now() const { return s_.d.Now(); }

  AgentJoinConfig JoinConfig(cspjoinflow::Client* client) {
    AgentJoinConfig config;
    config.Client = client;
    config.RequestedGrantDigest.fill(0xE6);
    config.Now = [this] { return Now(); };
    config.AuthenticateOffer = [this](base::ByteSpan, base::ByteSpan, continuous::WallTime) {
      return NewAuthenticatedBinding(s_.companion,
                                     [this](const AuthorityApply& apply) { return apply(Now()); });
    };
    config.Compare = [](const cspjoinflow::ClientOffer&, const std::string&) {
      return base::Result<CodeReview>(
          CodeReview{"", std::string(kDisplayedWithoutHumanComparison)});
    };
    return config;
  }
  base::Result<std::unique_ptr<cspjoinflow::Client>> JoinClient(std::string_view mode) {
    cspjoinflow::ClientConfig config = cspjoinflow::testing::Config(mode, &random_);
    config.Agent = s_.agent;
    config.CompanionPublicID = s_.companion.PublicID.value();
    return cspjoinflow::NewClient(config);
  }

  struct Enrolled {
    base::Status result = base::Ok();
    companionlogin::Consent consent;
    std::optional<cspagentvault::LoginContinuation> continuation;
  };
  // One post-Join enrolment of `generation` over its own Join; the Companion stops before `stop`
  // when given, and with `fail_ack` the agent's acknowledgement never leaves.
  Enrolled Enrol(uint64_t generation, std::optional<EnrollmentSending> stop,
                 bool fail_ack = false) {
    Enrolled out;
    Wire wire;
    std::unique_ptr<companion::CompanionJoin> join =
        peers_->join_peer().BeginJoin({.now_ms = NowMS()});
    std::unique_ptr<companionlogin::CompanionEnrollment> enrollment;
    wire.Serve([&](base::Reader& reader, base::Writer& writer) -> base::Status {
      TW_RETURN_IF_ERROR(companion::ServeJoin(*join, reader, writer));
      companionlogin::EnrollmentOptions options;
      options.now_ms = NowMS();
      options.credential_generation = generation;
      options.edit_consent = [this](companionlogin::Consent& c) { SignRouteSet(c); };
      // The Companion attaches the credential where its RouteSet's primary route leads.
      options.edit_receipt = [this](companionlogin::ReceiptBody& r) {
        r.AttachmentID = s_.issue.enrollment.AttachmentID;
      };
      enrollment = peers_->login_peer().BeginEnrollment(companionlogin::JoinContextOf(*join),
                                                        std::move(options));
      companionlogin::ServeEnrollmentOptions serve;
      if (stop) serve.stop_before = [stop](EnrollmentSending s) { return s == *stop; };
      return companionlogin::ServeEnrollment(*join, *enrollment, reader, writer, serve);
    });
    auto client = JoinClient("ENROLL");
    if (!client) {
      out.result = base::Fail(client.error());
      return out;
    }
    auto context = RunAgentJoin(&wire.connection(), JoinConfig(client->get()));
    (*client)->Close();
    if (!context) {
      out.result = base::Fail(context.error());
      return out;
    }
    cspenrollflow::testing::Joined joined{std::move(*context), nullptr};
    cspenrollflow::AgentConfig config = peers_->Config(joined, agent_vault_);
    config.RouteSetAuthority = authority_.get();
    config.PostJoinCommitAuthority = &commits_;
    auto agent = cspenrollflow::NewAgent(std::move(config));
    if (!agent) {
      out.result = base::Fail(agent.error());
      return out;
    }
    // The agent's side of the enrolment on the Join's connection, step by step on the
    // scenario's clock, under which the Companion's RouteSet is current.
    auto continuation = [&]() -> base::Result<cspagentvault::LoginContinuation> {
      cspenrollflow::Agent& agent_ref = **agent;
      auto exchange = [&](auto step) -> base::Status {
        TW_ASSIGN_OR_RETURN(cspwire::Frame frame,
                            cspwire::ReadExpectedFrame(&wire.connection(), 0x20));
        TW_ASSIGN_OR_RETURN(base::Bytes answer, step(frame.Payload));
        if (fail_ack && answer_count_++ == 2) return base::Fail("acknowledgement lost");
        return cspwire::WriteFrame(&wire.connection(), 0x20, answer);
      };
      answer_count_ = 0;
      TW_RETURN_IF_ERROR(
          exchange([&](base::ByteSpan m) { return agent_ref.ReceiveConsent(m, Now()); }));
      TW_RETURN_IF_ERROR(exchange(
          [&](base::ByteSpan m) { return agent_ref.ReceiveRegistrationResponse(m, Now()); }));
      TW_RETURN_IF_ERROR(
          exchange([&](base::ByteSpan m) { return agent_ref.ReceiveAuthorizedReceipt(m, Now()); }));
      TW_RETURN_IF_ERROR(agent_ref.ConfirmAuthorizedAckSent(Now()));
      return agent_ref.TakeLoginContinuation();
    }();
    if (!continuation) (void)(*agent)->Abort(Now());
    (*agent)->Close();
    wire.Finish();
    if (enrollment) out.consent = enrollment->SentConsent();
    if (!continuation) {
      out.result = base::Fail(continuation.error());
    } else {
      out.continuation = std::move(*continuation);
    }
    return out;
  }

  // A whole login of `client`, whose Companion adopts the application on the channel it fixed.
  base::Status LogIn(csploginflow::Client& client) {
    companionlogin::LoginCompanion& companion = peers_->login_peer();
    companionanswers::AdoptedApplication app;
    app.companion_binding = companionanswers::CompanionBindingRecord(
        companion.identity(), companion.PublicKey(), companion.Fingerprint());
    app.boot_generation = companion.identity().BootGeneration;
    companionlogin::LoginOptions options;
    options.now_ms = NowMS();
    options.adopt = companionanswers::Adopt(app);
    return cspagentvault::testing::LogIn(companion, client, std::move(options));
  }

  cspagentvault::Id HeadID() const {
    return cspcredentialhead::RecordID("agent", s_.agent.Realm.text(), s_.agent.Fingerprint,
                                       s_.companion.Fingerprint);
  }
  std::optional<cspcredentialhead::Head> Head() const {
    auto record = vault_->Get(HeadID());
    if (!record) return std::nullopt;
    auto head = cspcredentialhead::Decode(record->Plaintext);
    EXPECT_TRUE(head);
    return head ? std::optional(*head) : std::nullopt;
  }
  bool Has(const cspagentvault::Id& id) const { return vault_->Get(id).has_value(); }
  bool HasPair(const companionlogin::Consent& c) const {
    return Has(cspagentvault::preparedRequestID(c.EnrollmentID)) ||
           Has(cspagentvault::preparedUploadID(c.EnrollmentID));
  }

  // The vault read by the independent reader: each live record's purpose and plaintext by id.
  std::map<std::string, std::pair<std::string, base::Bytes>> ReadIndependently() {
    const std::string passphrase_file = dir_ / "passphrase";
    std::ofstream(passphrase_file) << cspvault::kPassphrase;
    const char* source = std::getenv("TW_SOURCE_DIR");
    EXPECT_NE(source, nullptr);
    if (source == nullptr) return {};
    const std::string command = std::string("/usr/bin/python3 ") + source +
                                "/companion-e2ee/cspvault/testdata/check_vault.py " + root_ +
                                " < " + passphrase_file;
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (pipe == nullptr) return {};
    std::string output;
    char buffer[4096];
    while (fgets(buffer, sizeof(buffer), pipe) != nullptr) output += buffer;
    EXPECT_EQ(pclose(pipe), 0) << output;
    std::map<std::string, std::pair<std::string, base::Bytes>> records;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string kind, id, generation, purpose, hex;
      words >> kind >> id >> generation >> purpose >> hex;
      if (kind != "record") continue;
      auto plaintext = base::HexDecode(hex);
      EXPECT_TRUE(plaintext) << line;
      records[id] = {purpose, plaintext ? *plaintext : base::Bytes{}};
    }
    EXPECT_NE(output.find("\nok"), std::string::npos) << output;
    return records;
  }

  base::FakeRandom random_{45};
  int answer_count_ = 0;
};

TEST_F(PreparedReconciliationEndToEnd, CutEnrolmentsSettledAfterARestart) {
  // Which of the cut enrolments the Companion committed: the one whose activation is pending
  // here (its graph is replaced by the committed one), or one that never got its receipt (the
  // pending graph is cleared and its credential deleted).
  for (bool pending_committed : {false, true}) {
    SCOPED_TRACE(pending_committed ? "the pending enrolment committed" : "another one committed");
    if (pending_committed) {
      TearDown();
      std::filesystem::remove_all(root_);
      SetUp();
    }
    // Generation 1, finished and logged in with: the active credential.
    Enrolled first = Enrol(1, std::nullopt);
    ASSERT_EQ(Text(first.result), "ok");
    auto take = first.continuation->TakePostJoinClient();
    ASSERT_TRUE(take) << Text(take);
    ASSERT_EQ(Text(LogIn(*take->Client)), "ok");
    take->Client->Close();
    const cspcredentialhead::Graph active = Head()->Active;
    ASSERT_EQ(active.Generation, 1u);

    // Generation 2 three times: two cut before their receipts, the last after its activation.
    Enrolled b = Enrol(2, EnrollmentSending::kReceipt);
    Enrolled c = Enrol(2, EnrollmentSending::kReceipt);
    Enrolled a = Enrol(2, std::nullopt, /*fail_ack=*/true);
    for (const Enrolled* cut : {&b, &c, &a}) {
      EXPECT_NE(Text(cut->result), "ok");
      EXPECT_TRUE(HasPair(cut->consent));
    }
    const cspcredentialhead::Graph pending = Head()->Pending;
    ASSERT_EQ(pending.Generation, 2u);
    ASSERT_EQ(base::ToBytes(pending.EnrollmentID), base::ToBytes(a.consent.EnrollmentID));
    const cspagentvault::Id pending_record =
        cspagentvault::credentialRecordID(a.consent.LoginHandle);
    ASSERT_TRUE(Has(pending_record));

    // The process restarts.
    agent_vault_.reset();
    ASSERT_NO_FATAL_FAILURE(OpenAgentVault());
    ASSERT_EQ(Text(agent_vault_->RecoverAfterProcessRestart(Now())), "ok");

    // The Companion's view: the agent's candidates as they describe themselves.
    auto candidates = agent_vault_->PreparedReconciliationCandidates(s_.agent, s_.companion);
    ASSERT_TRUE(candidates) << Text(candidates);
    ASSERT_EQ(candidates->size(), 3u);
    const companionlogin::Consent& winner = pending_committed ? a.consent : c.consent;
    cspcredentialhead::Graph committed;
    for (const cspreconcile::Candidate& k : *candidates) {
      if (base::ToBytes(k.EnrollmentID) != base::ToBytes(winner.EnrollmentID)) continue;
      committed.Generation = k.CredentialGeneration;
      committed.CredentialIdentifier = k.CredentialIdentifier;
      committed.LoginHandle = k.LoginHandle;
      committed.EnrollmentID = k.EnrollmentID;
      committed.AttachmentID = k.AttachmentID;
      committed.BootGeneration = k.BootGeneration;
      committed.BindingRecordHash = k.BindingRecordHash;
      committed.ChannelSlotID = base::Bytes(32, 0x5C);
    }
    clearRuntimeCandidates(*candidates);
    ASSERT_EQ(committed.Generation, 2u);

    companionreconcile::ServeOptions options;
    options.now_ms = NowMS();
    cspcredentialhead::Head& before = options.answer.before;
    before.Domain = std::string(cspcredentialhead::kDomain);
    before.Realm = s_.agent.Realm.text();
    before.AgentFingerprint = s_.agent.Fingerprint;
    before.CompanionFingerprint = s_.companion.Fingerprint;
    before.Active = active;
    before.Pending = pending;
    options.answer.before_generation = 3;
    options.answer.after_generation = 4;
    cspcredentialhead::Head& after = options.answer.after;
    after = before;
    after.Pending = cspcredentialhead::Graph{};
    after.Active = committed;
    after.Retired = active;
    after.ClosedThroughGeneration = 2;

    // The reconciliation Join and the run.
    Wire wire;
    std::unique_ptr<companion::CompanionJoin> join =
        peers_->join_peer().BeginJoin({.now_ms = NowMS()});
    companionreconcile::Served served;
    wire.Serve([&](base::Reader& reader, base::Writer& writer) -> base::Status {
      TW_RETURN_IF_ERROR(companion::ServeJoin(*join, reader, writer));
      companionreconcile::Responder responder(
          companion_seed_, s_.agent.IdentityKey,
          {base::ToBytes(join->TranscriptHash()), base::ToBytes(s_.agent.Fingerprint),
           base::ToBytes(s_.companion.Fingerprint)});
      return companionreconcile::ServeReconciliation(*join, responder, reader, writer, options,
                                                     &served);
    });
    auto client = JoinClient("RECONCILE_PREPARED");
    ASSERT_TRUE(client) << Text(client);
    auto context = RunAgentReconciliationJoin(&wire.connection(), JoinConfig(client->get()));
    (*client)->Close();
    ASSERT_TRUE(context) << Text(context);
    AgentPreparedReconciliationConfig config;
    config.Context = &*context;
    config.Store = agent_vault_;
    config.Agent = s_.agent;
    config.AgentPrivate = peers_->agent_private();
    config.Companion = s_.companion;
    config.Timeout = 30s;
    config.Now = [this] { return Now(); };
    config.Random = &random_;
    ASSERT_EQ(Text(RunAgentPreparedReconciliation(&wire.connection(), config)), "ok");
    EXPECT_EQ(Text(wire.Finish()), "ok");

    // What the Companion decided about each.
    std::map<base::Bytes, std::string> states;
    {
      companionreconcile::ResponseRecord response;
      companionreconcile::SignedRecord signed_response;
      ASSERT_TRUE(cspwire::UnmarshalExact(served.response, signed_response));
      ASSERT_TRUE(cspwire::UnmarshalExact(signed_response.Body, response));
      for (size_t i = 0; i < response.Outcomes.size(); ++i) {
        states[base::ToBytes(served.verdicts.candidates[i].EnrollmentID)] =
            response.Outcomes[i].State;
      }
    }
    EXPECT_EQ(states[base::ToBytes(a.consent.EnrollmentID)],
              pending_committed ? "ACTIVE_COMMITTED" : "PENDING_CLEARED");
    EXPECT_EQ(states[base::ToBytes(b.consent.EnrollmentID)], "DEFINITELY_NOT_APPLIED");
    EXPECT_EQ(states[base::ToBytes(c.consent.EnrollmentID)],
              pending_committed ? "DEFINITELY_NOT_APPLIED" : "ACTIVE_COMMITTED");

    // The head as the table says: the pending graph gone, the committed graph active, the old
    // active one retired and its record deleted, closed through 2, one audit reference.
    auto head = Head();
    ASSERT_TRUE(head);
    EXPECT_TRUE(cspcredentialhead::emptyGraph(head->Pending));
    EXPECT_TRUE(cspagentvault::sameAgentGraph(head->Active, committed));
    EXPECT_EQ(head->Retired, active);
    EXPECT_EQ(head->ClosedThroughGeneration, 2u);
    ASSERT_EQ(head->RecentAudits.size(), 1u);
    EXPECT_FALSE(Has(cspagentvault::credentialRecordID(active.LoginHandle)));
    EXPECT_EQ(Has(pending_record), pending_committed);
    for (const Enrolled* cut : {&a, &b, &c}) EXPECT_FALSE(HasPair(cut->consent));

    // Read back independently: the audit record and the committed credential.
    const cspagentvault::Id audit_id = Id32(head->RecentAudits[0].RecordID);
    const cspagentvault::Id credential_id = cspagentvault::credentialRecordID(winner.LoginHandle);
    // Every commit is published when it returns, so the reader sees the open vault as it is.
    auto records = ReadIndependently();
    const auto& audit_read = records[base::HexEncode(audit_id)];
    EXPECT_EQ(audit_read.first, "audit_log");
    cspagentvault::agentPreparedReconciliationAudit audit;
    ASSERT_TRUE(cspwire::UnmarshalExact(audit_read.second, audit));
    EXPECT_EQ(audit.Domain, "TW Agent prepared reconciliation audit v1");
    EXPECT_EQ(base::ToBytes(audit.ResponseSHA256),
              base::ToBytes(base::ByteSpan(primitives::Sha256(served.response))));
    EXPECT_EQ(base::ToBytes(audit.RequestSHA256),
              base::ToBytes(served.request_fragments.at(0).RequestSHA256));
    EXPECT_EQ(audit.ClosedThrough, 2u);
    EXPECT_EQ(audit.Outcomes.size(), 3u);
    EXPECT_EQ(base::ToBytes(head->RecentAudits[0].Digest),
              base::ToBytes(base::ByteSpan(primitives::Sha256(audit_read.second))));
    const auto& credential_read = records[base::HexEncode(credential_id)];
    EXPECT_EQ(credential_read.first, "opaque_client_credential");
    cspagentvault::Credential credential;
    ASSERT_TRUE(cspagentvault::decodeCredential(credential_read.second, &credential));
    EXPECT_EQ(credential.State, "ACTIVE");
    EXPECT_EQ(credential.CredentialGeneration, 2u);
    EXPECT_FALSE(credential.RecoveryPending());
    EXPECT_EQ(base::ToBytes(credential.AttachmentID), base::ToBytes(committed.AttachmentID));
    EXPECT_EQ(records.count(base::HexEncode(cspagentvault::credentialRecordID(active.LoginHandle))),
              0u);

    // A new enrolment of generation 3 passes its generation check (the retired credential's
    // tombstone collected first) and stores its prepared request.
    Enrolled next = Enrol(3, EnrollmentSending::kReceipt);
    EXPECT_TRUE(Has(cspagentvault::preparedRequestID(next.consent.EnrollmentID)));
    EXPECT_TRUE(cspcredentialhead::emptyGraph(Head()->Retired));
  }
}

}  // namespace
}  // namespace cspjoinruntime
