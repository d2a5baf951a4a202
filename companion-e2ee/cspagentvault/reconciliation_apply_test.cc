// Applying the test Companion's signed answer to a prepared reconciliation on a real vault: the
// head table's rows, the records the transaction writes and deletes, and every refusal a fixture
// reaches, each of which leaves the vault as it was.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/prepared_store_fixture.h"
#include "companion-e2ee/cspreconcile/request.h"
#include "companion-e2ee/cspreconcile/response.h"
#include "companion-e2ee/cspvault/errors.h"
#include "companion-e2ee/cspvault/fake_file_ops.h"
#include "testing/companion/reconcile/reconcile_responder.h"
#include "testing/scale/scale.h"

namespace cspagentvault {
namespace {

using namespace std::chrono_literals;
using cspreconcile::Candidate;
using testing::Chain;
using testing::Message;
using testing::Signed;

// Tests tell identifiers apart by their byte value alone. The default of 32 bytes fits ids, hashes
// and keys; a boot generation is asked for with 16.
base::Bytes Repeated(uint8_t byte, size_t size = 32) { return base::Bytes(size, byte); }

// A graph of no enrolment the vault knows.
cspcredentialhead::Graph Foreign(uint64_t generation, uint8_t seed) {
  // The seed goes up by one for each field: seed 0x60 gives a credential identifier of 0x60 bytes,
  // a login handle of 0x61 bytes and so on up to a channel slot of 0x66 bytes. Two seeds at least
  // 7 apart therefore share no field, which is why the cases below use 0x40 against 0x50.
  cspcredentialhead::Graph g;
  g.Generation = generation;
  g.CredentialIdentifier = Repeated(seed);
  g.LoginHandle = Repeated(seed + 1);
  g.EnrollmentID = Repeated(seed + 2);
  g.AttachmentID = Repeated(seed + 3);
  g.BootGeneration = Repeated(seed + 4, 16);
  g.BindingRecordHash = Repeated(seed + 5);
  g.ChannelSlotID = Repeated(seed + 6);
  return g;
}

// The Companion's graph of a candidate it committed.
cspcredentialhead::Graph CommittedGraph(const Candidate& c) {
  // The fields are copied from the candidate so that the graph can be matched to it, both when the
  // answer is settled and when the resulting head is compared.
  cspcredentialhead::Graph g;
  g.Generation = c.CredentialGeneration;
  g.CredentialIdentifier = c.CredentialIdentifier;
  g.LoginHandle = c.LoginHandle;
  g.EnrollmentID = c.EnrollmentID;
  g.AttachmentID = c.AttachmentID;
  g.BootGeneration = c.BootGeneration;
  g.BindingRecordHash = c.BindingRecordHash;
  // The slot is not taken from the candidate. It is a fixed value, the same 0x5C that PendingOf
  // gives its attachment, so both describe one activation.
  g.ChannelSlotID = Repeated(0x5C);
  return g;
}

class ReconciliationApply : public testing::PreparedStoreFixture {
 public:
  const testing::Enrolments& e() { return enrolments(); }
  // The audit test expects CommittedAtMS to equal this value while Apply passes Now(), so both
  // clocks have to stand at the same millisecond.
  uint64_t NowMS() const { return testing::kChainNowMS; }

  // The agent's request about the vault's candidates, with its evidence.
  void Ask() {
    // The pairs must be in the vault before this call, since the candidates are read from it here.
    // The ASSERT macros only leave this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    auto candidates =
        store_->PreparedReconciliationCandidates(e().agent(), e().companion_binding());
    ASSERT_TRUE(candidates) << Message(candidates);
    candidates_ = std::move(*candidates);
    auto request = cspreconcile::NewRequest(candidates_, Now(), 60s, e().agent_private(),
                                            transcript_, challenge_, e().agent().Fingerprint,
                                            e().companion_binding().Fingerprint);
    ASSERT_TRUE(request) << Message(request);
    signed_request_ = request->SignedRequest;
    // The agent's own request goes through the verifier because that yields the body and digest
    // which Apply must be given, instead of values the test worked out itself.
    auto verified =
        cspreconcile::VerifyRequest(signed_request_, Now(), AgentPublic(), transcript_,
                                    e().agent().Fingerprint, e().companion_binding().Fingerprint);
    ASSERT_TRUE(verified) << Message(verified);
    body_ = verified->Body;
    digest_ = verified->RequestSHA256;
    // One test asks twice, and evidence from the first request would be bound to the wrong digest.
    evidence_.clear();
    for (const Candidate& c : candidates_) {
      // Evidence is made over the request's digest, so it can only follow the verification above.
      // It is pushed in the order of candidates_.
      auto evidence = cspreconcile::NewCandidateEvidence(c, digest_, e().agent_private());
      ASSERT_TRUE(evidence) << Message(evidence);
      evidence_.push_back(*evidence);
    }
  }
  // The private key holds its public half from byte 32 on, so the tests keep no separate public
  // key.
  base::ByteSpan AgentPublic() { return e().agent_private().subspan(32); }
  // The answer of a Companion whose heads are those of `answer`.
  base::Bytes Respond(const companionreconcile::Answer& answer) {
    // The responder gets the same transcript and the same two fingerprints as the request was made
    // with. It uses the Companion's identity seed unless the answer names another signing key.
    companionreconcile::Responder companion(enrolments().companion().identity().KeySeed,
                                            AgentPublic(),
                                            {transcript_, base::ToBytes(e().agent().Fingerprint),
                                             base::ToBytes(e().companion_binding().Fingerprint)});
    auto response = companion.Respond(signed_request_, evidence_, NowMS(), answer);
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and the
    // caller receives an empty response.
    EXPECT_TRUE(response) << Message(response);
    return response ? *response : base::Bytes{};
  }
  // Both heads start empty and differ only in the closed generation: Closing(1) goes from 0 to 1.
  // Tests then add the graphs that make a candidate pending, active or retired.
  companionreconcile::Answer Closing(uint64_t closed_through) {
    companionreconcile::Answer answer;
    answer.before = EmptyAgentHead();
    answer.after = EmptyAgentHead();
    answer.after.ClosedThroughGeneration = closed_through;
    return answer;
  }
  // Uses the body and digest left by the last Ask, so Ask must come first. The response is passed
  // in separately, which lets a test apply the same bytes twice.
  base::Result<cspreconcile::ResponseBody> Apply(base::ByteSpan response) {
    return store_->ApplyPreparedReconciliation(response, body_, digest_, e().agent(),
                                               e().agent_private(), e().companion_binding(), Now());
  }
  // The id depends only on the label and the request digest, so it is known as soon as Ask has
  // run. The collision case uses this to plant a record before the apply.
  Id AuditID() { return recordID(kReconciliationAuditLabel, {base::ByteSpan(digest_)}); }

  // Every record id and its generation: what a refusal must leave as it found.
  std::map<Id, uint64_t> Snapshot() {
    // Generations stand in for contents: a record that is added, removed or written again changes
    // the map, and no plaintext has to be compared.
    std::map<Id, uint64_t> out;
    for (const auto& entry : vault_->Manifest().Entries) {
      Id id{};
      std::copy_n(entry.RecordID.begin(), 32, id.begin());
      out[id] = entry.RecordGeneration;
    }
    return out;
  }

  // `c`'s pair over an active predecessor of generation 1 whose record the vault holds, asked
  // about, and the Companion's answer that commits `c` and retires the predecessor.
  struct OverPredecessor {
    cspcredentialhead::Graph active;
    Id record{};
    companionreconcile::Answer answer;
  };
  void CommitOverPredecessor(const Chain& c, OverPredecessor& out) {
    // Both callers pass a chain of generation 2, so the candidate directly follows the predecessor
    // of generation 1 set up below.
    PutPair(c);
    cspcredentialhead::Head local = EmptyAgentHead();
    local.Active = Foreign(1, 0x60);
    PutAgentHead(local);
    out.active = local.Active;
    out.record = credentialRecordID(local.Active.LoginHandle);
    // The body is eight filler bytes, so what the tests rely on is the record's id and purpose,
    // not a credential that decodes.
    Put(out.record, kCredentialPurpose, Repeated(0x01, 8));
    ASSERT_NO_FATAL_FAILURE(Ask());
    // Generation 1 is closed while the candidate of generation 2 becomes active. The predecessor
    // appears as active before and as retired after, which is the step the agent has to repeat in
    // its own head.
    out.answer = Closing(1);
    out.answer.before.Active = local.Active;
    out.answer.after.Active = CommittedGraph(candidates_[0]);
    out.answer.after.Retired = local.Active;
  }

  // The credential an activation of `c` would have left pending, with its head graph.
  std::pair<Credential, cspcredentialhead::Graph> PendingOf(const Chain& c, const Candidate& k) {
    // The credential is built by the function that also serves reconciled credentials, then the
    // recovery fields are put back. This keeps the pending form and the settled form alike in
    // everything else.
    cspreconcile::ActiveGraph attachment;
    attachment.AttachmentID = k.AttachmentID;
    attachment.ChannelSlotID = Repeated(0x5C);
    auto built = buildReconciledCredential(e().agent_private(), Now(), c.request, c.upload,
                                           c.run.binding_record, attachment, e().agent(),
                                           e().companion_binding());
    EXPECT_TRUE(built) << Message(built);
    Credential credential = built->credential;
    // These fields tie the pending credential to the prepared request and to its receipt, whose
    // hash and full bytes are both kept. A committed outcome has to end with RecoveryPending()
    // false.
    credential.RecoveryEnrollmentID = c.request.EnrollmentID;
    credential.RecoveryCommitNonce = c.request.ClientCommitNonce;
    credential.RecoveryReceiptHash = base::ByteSpan(primitives::Sha256(c.run.receipt_bytes));
    credential.AuthorizedReceipt = c.run.receipt_bytes;
    cspcredentialhead::Graph graph = built->graph;
    // A pending graph names no channel slot; the slot appears only once the graph is active.
    graph.ChannelSlotID = cspwire::ByteString();
    return {credential, graph};
  }

  // The transcript has to be the same when the request is made, when it is verified and when the
  // responder answers. The challenge is used only to make the request.
  base::Bytes transcript_ = Repeated(0x7D), challenge_ = Repeated(0x7E);
  std::vector<Candidate> candidates_;
  base::Bytes signed_request_;
  cspreconcile::RequestBody body_;
  cspreconcile::Digest digest_{};
  std::vector<base::Bytes> evidence_;
  // This is a member and not a local of the test because one refusal case takes the snapshot again
  // from a hook that runs inside the apply.
  std::map<Id, uint64_t> before_;
};

TEST_F(ReconciliationApply, ClearedAndNotAppliedOnAFreshVault) {
  // Two pairs share one request, so a single apply must settle two different outcomes under one
  // closed generation and one audit record.
  PutPair(Signed(0));
  PutPair(Signed(1));
  ASSERT_NO_FATAL_FAILURE(Ask());
  // The Companion held the first candidate pending before it cleared it.
  companionreconcile::Answer answer = Closing(1);
  answer.before.Pending = CommittedGraph(candidates_[0]);
  answer.before.Pending.ChannelSlotID = cspwire::ByteString();
  answer.before_generation = 1;
  answer.after_generation = 2;
  const base::Bytes response = Respond(answer);
  auto applied = Apply(response);
  ASSERT_TRUE(applied) << Message(applied);
  // The first candidate is pending in the earlier head and absent from the later one, so it was
  // cleared. The second is in neither head, and with generations closed through 1 it counts as not
  // applied.
  EXPECT_EQ(applied->Outcomes[0].State, "PENDING_CLEARED");
  EXPECT_EQ(applied->Outcomes[1].State, "DEFINITELY_NOT_APPLIED");
  // One half of each pair is looked up: the request of the first and the upload of the second.
  EXPECT_FALSE(Has(preparedRequestID(Signed(0).enrollment_id)));
  EXPECT_FALSE(Has(preparedUploadID(Signed(1).enrollment_id)));
  auto head = AgentHead();
  ASSERT_TRUE(head);
  EXPECT_TRUE(cspcredentialhead::emptyGraph(head->Active));
  EXPECT_TRUE(cspcredentialhead::emptyGraph(head->Pending));
  EXPECT_EQ(head->ClosedThroughGeneration, 1u);
  // The head names the audit record by id and by the hash of its plaintext, so the two can be
  // checked against each other.
  ASSERT_EQ(head->RecentAudits.size(), 1u);
  EXPECT_EQ(base::ToBytes(head->RecentAudits[0].RecordID), base::ToBytes(AuditID()));

  auto audit_record = vault_->Get(AuditID());
  ASSERT_TRUE(audit_record);
  EXPECT_EQ(audit_record->AAD.Purpose, "audit_log");
  EXPECT_EQ(base::ToBytes(head->RecentAudits[0].Digest),
            base::ToBytes(base::ByteSpan(primitives::Sha256(audit_record->Plaintext))));
  agentPreparedReconciliationAudit audit;
  ASSERT_TRUE(cspwire::UnmarshalExact(audit_record->Plaintext, audit));
  EXPECT_EQ(audit.Domain, "TW Agent prepared reconciliation audit v1");
  EXPECT_EQ(base::ToBytes(audit.RequestSHA256), base::ToBytes(base::ByteSpan(digest_)));
  // The hash covers the signed response exactly as it was received, not a decoded and encoded
  // copy.
  EXPECT_EQ(base::ToBytes(audit.ResponseSHA256),
            base::ToBytes(base::ByteSpan(primitives::Sha256(response))));
  EXPECT_EQ(audit.ClosedThrough, 1u);
  ASSERT_EQ(audit.Outcomes.size(), 2u);
  // Outcomes keep the order of the request's candidates, so index 1 on one side is index 1 on the
  // other.
  EXPECT_EQ(base::ToBytes(audit.Outcomes[1].CandidateSHA256),
            base::ToBytes(body_.Candidates[1].Digest));
  EXPECT_EQ(audit.CommittedAtMS, NowMS());

  // The same answer again finds the pairs gone.
  EXPECT_EQ(Message(Apply(response)), "Agent prepared reconciliation inventory changed");
}

TEST_F(ReconciliationApply, CommittedOutcomeRetiresTheActivePredecessorAndDeletesIt) {
  const Chain& c = Signed(0, 2);
  OverPredecessor p;
  ASSERT_NO_FATAL_FAILURE(CommitOverPredecessor(c, p));
  auto applied = Apply(Respond(p.answer));
  ASSERT_TRUE(applied) << Message(applied);
  EXPECT_EQ(applied->Outcomes[0].State, "ACTIVE_COMMITTED");

  auto head = AgentHead();
  ASSERT_TRUE(head);
  EXPECT_TRUE(sameAgentGraph(head->Active, p.answer.after.Active));
  // The record is deleted at once, but its graph stays in the head as retired until the generation
  // check at the end collects it.
  EXPECT_EQ(head->Retired, p.active);
  EXPECT_FALSE(Has(p.record));
  auto stored = Stored(c.run.binding_record.LoginHandle);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CredentialGeneration, 2u);
  EXPECT_EQ(base::ToBytes(stored->AttachmentID), base::ToBytes(candidates_[0].AttachmentID));
  // The stored credential leaves the slot empty even though the Companion's active graph names one
  // of 0x5C bytes.
  EXPECT_TRUE(stored->ChannelSlotID.empty());
  EXPECT_FALSE(stored->RecoveryPending());
  EXPECT_EQ(base::ToBytes(stored->RouteSet), base::ToBytes(c.upload.RouteSet));

  // The next enrolment's generation check collects the retired record's tombstone.
  std::lock_guard lock(store_->mutex());
  // The new active credential has generation 2, so 3 is the next one to ask for. The call runs
  // with the store's mutex held, and the lock lasts until the test ends, across the read of the
  // head below.
  EXPECT_EQ(Message(store_->requireNextCredentialGeneration(Now(), c.request.ClientIdentity,
                                                            c.request.ServerIdentity, 3)),
            "ok");
  EXPECT_TRUE(cspcredentialhead::emptyGraph(AgentHead()->Retired));
}

TEST_F(ReconciliationApply, APendingGraphOfACandidateIsClearedOrReplaced) {
  for (bool committed : {false, true}) {
    SCOPED_TRACE(committed ? "committed" : "cleared");
    // Each round needs an empty vault, because the first one leaves a closed generation and an
    // audit entry behind.
    Reset();
    const Chain& c = Signed(0);
    PutPair(c);
    // Its candidate as the vault describes it, for the activation's attachment.
    ASSERT_NO_FATAL_FAILURE(Ask());
    // The pending graph needs the candidate's attachment id, which only the first Ask can supply.
    // The second Ask below then makes the request against the vault with its credential and
    // pending head in place.
    auto [credential, pending] = PendingOf(c, candidates_[0]);
    Store(credential);
    cspcredentialhead::Head local = EmptyAgentHead();
    local.Pending = pending;
    PutAgentHead(local);
    ASSERT_NO_FATAL_FAILURE(Ask());

    companionreconcile::Answer answer = Closing(1);
    answer.before.Pending = pending;
    // The pending graph either moves to active in the later head or vanishes from it. That one
    // difference decides between a committed and a cleared outcome.
    if (committed) answer.after.Active = CommittedGraph(candidates_[0]);
    auto applied = Apply(Respond(answer));
    ASSERT_TRUE(applied) << Message(applied);
    auto head = AgentHead();
    ASSERT_TRUE(head);
    EXPECT_TRUE(cspcredentialhead::emptyGraph(head->Pending));
    EXPECT_EQ(head->ClosedThroughGeneration, 1u);
    EXPECT_EQ(head->RecentAudits.size(), 1u);
    if (committed) {
      EXPECT_TRUE(sameAgentGraph(head->Active, answer.after.Active));
      auto stored = Stored(c.run.binding_record.LoginHandle);
      ASSERT_TRUE(stored);
      EXPECT_FALSE(stored->RecoveryPending());
    } else {
      EXPECT_EQ(applied->Outcomes[0].State, "PENDING_CLEARED");
      EXPECT_TRUE(cspcredentialhead::emptyGraph(head->Active));
      // Clearing a pending enrolment must also delete its credential; otherwise a record would
      // remain that no graph in the head names.
      EXPECT_FALSE(Has(credentialRecordID(c.run.binding_record.LoginHandle)));
    }
  }
}

// The loop runs each case in a fixed order: before_ask, Ask, answer, Respond, after_ask, snapshot,
// Apply. A new case has to choose the hook by what it needs at that moment.
TEST_F(ReconciliationApply, Refusals) {
  struct Case {
    const char* name;
    // Sets up the vault around the one pair of Signed(0, generation).
    uint64_t generation = 1;
    std::function<void(ReconciliationApply&)> before_ask;
    // This hook may also change the vault. Cases that need candidates_ or the request digest do so
    // here, since neither exists before Ask.
    std::function<void(ReconciliationApply&, companionreconcile::Answer&)> answer;
    // Runs when the response is already signed, so it stands for a change that happens while the
    // answer is on its way.
    std::function<void(ReconciliationApply&)> after_ask;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"a response signed by another key", 1, nullptr,
       [](ReconciliationApply&, companionreconcile::Answer& a) { a.signing_key = Repeated(0x13); },
       nullptr, "Agent prepared reconciliation response rejected"},
      {"a response that answers another request", 1, nullptr,
       [](ReconciliationApply&, companionreconcile::Answer& a) {
         // The digest in the record no longer equals digest_, so the response does not belong to
         // the request given to Apply.
         a.edit = [](companionreconcile::ResponseRecord& r) { r.RequestSHA256 = Repeated(0x14); };
       },
       nullptr, "Agent prepared reconciliation response rejected"},
      {"a Join live again", 1, nullptr, nullptr,
       [](ReconciliationApply& t) { t.SavePair(Signed(1)); },
       "Agent prepared reconciliation requires consumed Joins"},
      {"one more pair than the request names", 1, nullptr, nullptr,
       [](ReconciliationApply& t) { t.PutPair(Signed(1)); },
       "Agent prepared reconciliation inventory changed"},
      {"an upload rewritten since the request", 1, nullptr, nullptr,
       [](ReconciliationApply& t) {
         Chain c = Signed(0);
         // One millisecond is enough: the candidate carries the hash of the whole upload record.
         // The set of pairs is unchanged, so this gets past the inventory check and fails on the
         // evidence.
         c.upload.CreatedAtMS += 1;
         t.PutUpload(c);
       },
       "Agent prepared reconciliation evidence changed"},
      {"the Companion's heads of another realm", 1, nullptr,
       [](ReconciliationApply&, companionreconcile::Answer& a) {
         // Both heads change together, so they agree with each other and only the realm differs
         // from the agent's.
         a.before.Realm = "other.test";
         a.after.Realm = "other.test";
       },
       nullptr, "Agent prepared reconciliation head proof rejected"},
      {"a local head ahead of the Companion's", 1,
       [](ReconciliationApply& t) {
         cspcredentialhead::Head h = t.EmptyAgentHead();
         // The local head is closed through 5 and the answer only through 1, so accepting it would
         // move the boundary back.
         h.ClosedThroughGeneration = 5;
         t.PutAgentHead(h);
       },
       nullptr, nullptr, "Agent credential head is ahead of reconciliation authority"},
      {"another active graph of the same generation", 1,
       [](ReconciliationApply& t) {
         cspcredentialhead::Head h = t.EmptyAgentHead();
         // Both active graphs have generation 2, so neither is newer, yet seeds 0x40 and 0x50 give
         // them no field in common.
         h.Active = Foreign(2, 0x40);
         t.PutAgentHead(h);
       },
       [](ReconciliationApply&, companionreconcile::Answer& a) {
         a.after.Active = Foreign(2, 0x50);
         a.after.ClosedThroughGeneration = 2;
       },
       nullptr, "Agent active credential conflicts with reconciliation authority"},
      {"a pending graph of no candidate", 1,
       [](ReconciliationApply& t) {
         cspcredentialhead::Head h = t.EmptyAgentHead();
         // The graph has the form of a real pending one, with an empty slot, and differs only in
         // naming an enrolment the request does not contain.
         h.Pending = Foreign(1, 0x40);
         h.Pending.ChannelSlotID = cspwire::ByteString();
         t.PutAgentHead(h);
       },
       nullptr, nullptr, "foreign Agent pending graph blocks reconciliation"},
      {"a pending graph whose credential is gone", 1, nullptr,
       [](ReconciliationApply& t, companionreconcile::Answer&) {
         cspcredentialhead::Head h = t.EmptyAgentHead();
         // The graph does match the candidate here, but its credential is deliberately not stored.
         h.Pending = t.PendingOf(Signed(0), t.candidates_[0]).second;
         t.PutAgentHead(h);
       },
       nullptr, "Agent pending reconciliation credential unavailable"},
      {"a pending credential that is not the candidate's activation", 1, nullptr,
       [](ReconciliationApply& t, companionreconcile::Answer&) {
         auto [credential, graph] = t.PendingOf(Signed(0), t.candidates_[0]);
         // Only the nonce is changed. The record is found and the graph matches the candidate, so
         // the refusal comes from comparing the credential with the prepared enrolment.
         credential.RecoveryCommitNonce = Repeated(0x41);
         t.Store(credential);
         cspcredentialhead::Head h = t.EmptyAgentHead();
         h.Pending = graph;
         t.PutAgentHead(h);
       },
       nullptr, "Agent pending reconciliation credential changed"},
      {"a retired graph still to collect", 3,
       [](ReconciliationApply& t) {
         cspcredentialhead::Head h = t.EmptyAgentHead();
         // Generation 3 would become active and push 2 into the retired place, which 1 still
         // occupies. The head has room for one retired graph, so that one must be collected first.
         h.Retired = Foreign(1, 0x40);
         h.Active = Foreign(2, 0x50);
         t.PutAgentHead(h);
       },
       [](ReconciliationApply& t, companionreconcile::Answer& a) {
         a.after.Active = CommittedGraph(t.candidates_[0]);
         a.after.ClosedThroughGeneration = 2;
       },
       nullptr, "Agent retired credential requires bounded collection"},
      {"an active predecessor without its record", 2,
       [](ReconciliationApply& t) {
         cspcredentialhead::Head h = t.EmptyAgentHead();
         // The same start as CommitOverPredecessor but without the record, so there is nothing to
         // delete when the predecessor retires.
         h.Active = Foreign(1, 0x40);
         t.PutAgentHead(h);
       },
       [](ReconciliationApply& t, companionreconcile::Answer& a) {
         a.after.Active = CommittedGraph(t.candidates_[0]);
       },
       nullptr, "Agent predecessor credential unavailable"},
      {"the committed enrolment is already the active credential", 1, nullptr,
       [](ReconciliationApply& t, companionreconcile::Answer& a) {
         a.after.Active = CommittedGraph(t.candidates_[0]);
         cspcredentialhead::Head h = t.EmptyAgentHead();
         // The head already holds the very graph that the outcome would install, and a record
         // already lies under its login handle, so writing the credential would replace one that
         // exists.
         h.Active = a.after.Active;
         t.PutAgentHead(h);
         t.Put(credentialRecordID(t.candidates_[0].LoginHandle), kCredentialPurpose,
               Repeated(0x01, 8));
       },
       nullptr, "Agent reconciled credential collision"},
      {"a remote active graph no outcome explains", 1, nullptr,
       [](ReconciliationApply&, companionreconcile::Answer& a) {
         // The only pair has generation 1 and none of these identifiers, so the agent has no
         // prepared material from which to build this credential.
         a.after.Active = Foreign(2, 0x50);
       },
       nullptr, "Agent cannot reconstruct newer active reconciliation graph"},
      {"an audit record already there", 1, nullptr,
       [](ReconciliationApply& t, companionreconcile::Answer&) {
         t.Put(t.AuditID(), kReconciliationAuditPurpose, Repeated(0x01, 8));
       },
       nullptr, "Agent reconciliation audit collision"},
      {"a prepared record rewritten between read and commit", 1, nullptr, nullptr,
       [](ReconciliationApply& t) {
         // The hook fires after the apply has read its records. The rewrite is a change of its
         // own, so the snapshot is taken again right after it, and the final comparison then
         // covers only what the apply did.
         t.store_->beforeReconciliationCommitForTesting = [&t] {
           t.PutUpload(Signed(0));
           t.before_ = t.Snapshot();
         };
       },
       std::string(cspvault::ErrExpectationConflict.Message())},
      {"the vault cannot tell whether it published", 1, nullptr, nullptr,
       [](ReconciliationApply& t) {
         // The replacement publishes nothing, so the vault has to stay as it was, while the error
         // must reach the caller with its message intact.
         t.store_->commitPreparedReconciliation = [](const cspvault::Transaction&) {
           return base::Status(base::Fail(cspvault::publicationOutcomeUnknown(std::nullopt)));
         };
       },
       std::string(cspvault::ErrPublicationOutcomeUnknown.Message())},
      {"no commit operation bound", 1, nullptr, nullptr,
       [](ReconciliationApply& t) { t.store_->commitPreparedReconciliation = nullptr; },
       "Agent prepared reconciliation commit unavailable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    PutPair(Signed(0, c.generation));
    if (c.before_ask) c.before_ask(*this);
    ASSERT_NO_FATAL_FAILURE(Ask());
    companionreconcile::Answer answer = Closing(c.generation);
    if (c.answer) c.answer(*this, answer);
    const base::Bytes response = Respond(answer);
    if (c.after_ask) c.after_ask(*this);
    // Taken after the last hook, so that the changes a case makes itself are not counted against
    // the apply.
    before_ = Snapshot();
    EXPECT_EQ(Message(Apply(response)), c.want);
    // The hook must not stay set, or it could fire again outside the case that installed it.
    store_->beforeReconciliationCommitForTesting = nullptr;
    EXPECT_EQ(Snapshot(), before_);
  }
}

// The apply's one commit is cut at steps of its publication, by a crash or by a power loss there.
// Every reopening shows the vault before the apply, from which the same answer applies again, or
// the whole outcome: never prepared records without their head, or a head without its audit record.
TEST_F(ReconciliationApply, KilledAtStepsOfItsCommit) {
  const Chain& c = Signed(0, 2);
  OverPredecessor p;
  ASSERT_NO_FATAL_FAILURE(CommitOverPredecessor(c, p));
  const Id predecessor = p.record;
  const base::Bytes response = Respond(p.answer);
  // The vault is closed before its directory is copied, so each round starts from files at rest.
  Close();
  const std::string before_dir = dir_ / "before";
  cspvault::CopyTree(root_, before_dir);

  // The fixture's store belongs to the vault just closed, so a new one is made over whichever
  // vault is given. The response, body and digest stay the same for all rounds.
  auto apply_on = [&](cspvault::Store* vault) {
    auto store = Store::New(vault);
    EXPECT_TRUE(store);
    return (*store)->ApplyPreparedReconciliation(
        response, body_, digest_, e().agent(), e().agent_private(), e().companion_binding(), Now());
  };
  // Applied in full: no prepared pair, the committed credential, the audit and the closed head.
  auto applied_in_full = [&](cspvault::Store& vault) {
    auto head_record = vault.Get(AgentHeadID());
    auto head = head_record ? cspcredentialhead::Decode(head_record->Plaintext)
                            : base::Result<cspcredentialhead::Head>(base::Fail("no head"));
    const bool done = !vault.Get(preparedRequestID(c.enrollment_id)) &&
                      !vault.Get(preparedUploadID(c.enrollment_id)) && !vault.Get(predecessor) &&
                      vault.Get(credentialRecordID(c.run.binding_record.LoginHandle)) &&
                      vault.Get(AuditID()) && head && head->ClosedThroughGeneration == 1 &&
                      head->RecentAudits.size() == 1;
    const bool untouched = vault.Get(preparedRequestID(c.enrollment_id)) &&
                           vault.Get(preparedUploadID(c.enrollment_id)) && vault.Get(predecessor) &&
                           !vault.Get(credentialRecordID(c.run.binding_record.LoginHandle)) &&
                           !vault.Get(AuditID()) && head && head->ClosedThroughGeneration == 0;
    // Both values demand every one of their conditions. A half-applied vault makes both false, and
    // equal values fail here, so this line is what detects a torn commit.
    EXPECT_NE(done, untouched);
    return done;
  };

  size_t steps = 0;
  {
    // One uncut run measures the commit. Steps spent on opening the vault are subtracted, and the
    // changes it makes to the root do not matter because each round restores the copy.
    cspvault::faultFileOps counter;
    auto vault = OpenWith(counter);
    ASSERT_TRUE(vault);
    const size_t before = counter.steps();
    ASSERT_EQ(Message(apply_on(vault->get())), "ok");
    steps = counter.steps() - before;
    ASSERT_TRUE((*vault)->Close());
  }
  ASSERT_GT(steps, 0u);
  // The steps cut, spread over the whole commit and always with its first and last; a larger
  // TW_TEST_SCALE cuts every one.
  const size_t rounds = std::min(steps, static_cast<size_t>(scale::Count(8)));
  std::set<size_t> cuts;
  // With 20 steps and 8 rounds the cuts are 0, 2, 5, 7, 10, 12, 15, 17 and 20. With 5 steps there
  // are 5 rounds and each step from 0 to 5 is cut. The last value, equal to steps, lets the commit
  // finish.
  for (size_t r = 0; r <= rounds; ++r) cuts.insert(r * steps / rounds);
  for (bool power_loss : {false, true}) {
    size_t saw_new = 0;
    for (size_t k : cuts) {
      SCOPED_TRACE(::testing::Message()
                   << (power_loss ? "power loss" : "crash") << " at step " << k);
      std::filesystem::remove_all(root_);
      cspvault::CopyTree(before_dir, root_);
      {
        cspvault::faultFileOps ops;
        auto vault = OpenWith(ops);
        ASSERT_TRUE(vault) << vault.error().Message();
        // Tracking has to start before the apply, as the power loss below goes back to what was
        // durable by then and during the commit.
        ASSERT_TRUE(ops.TrackDurability(
            {root_, root_ + "/records", root_ + "/manifests", root_ + "/heads"}));
        // The position counts from when the operations object was made, so the steps already used
        // for opening are added to k.
        ops.CrashAt(ops.steps() + k);
        // Only the uncut run may report success. An earlier cut reports failure even if the
        // reopened vault turns out to hold the new state.
        EXPECT_EQ(apply_on(vault->get()).has_value(), k == steps);
        (void)(*vault)->Close();
        // A crash keeps all that was written; a power loss also drops what had not been made
        // durable.
        if (power_loss) ASSERT_TRUE(ops.RestoreDurableState());
      }
      auto reopened = OpenVault();
      ASSERT_TRUE(reopened) << reopened.error().Message();
      if (applied_in_full(**reopened)) {
        ++saw_new;
      } else {
        // The answer still settles the vault as it was.
        EXPECT_EQ(Message(apply_on(reopened->get())), "ok");
        EXPECT_TRUE(applied_in_full(**reopened));
      }
      ASSERT_TRUE((*reopened)->Close());
    }
    // At least the uncut round must show the new state. Under power loss this also proves that a
    // commit reported as successful is durable.
    EXPECT_GE(saw_new, 1u);
  }
  // The fixture's own vault was closed before the copies were made, so it is opened again before
  // the test ends.
  Open();
}

TEST(ReconciliationAuditRecord, EveryInputRequired) {
  cspreconcile::Outcome outcome{Repeated(0x21), "PENDING_CLEARED", std::nullopt};
  const base::Bytes some = Repeated(0x22), digest = Repeated(0x23);
  const auto now = testing::AtMS(1700000000000);
  // This call is accepted; each one after it spoils a single input, so a rejection can only come
  // from that input.
  auto made =
      makeAgentPreparedReconciliationAudit(some, some, some, some, 1, {&outcome, 1}, digest, now);
  ASSERT_TRUE(made) << Message(made);
  // The label is written out here instead of using the constant, so a change to the constant would
  // show as a different id.
  EXPECT_EQ(made->recordID, recordID("TW Agent prepared reconciliation audit id v1", {digest}));
  EXPECT_EQ(made->digest, primitives::Sha256(made->bytes));
  const std::string kRejected = "Agent reconciliation audit rejected";
  // A digest of the right length but all zeros is refused just like an input that is absent.
  EXPECT_EQ(Message(makeAgentPreparedReconciliationAudit(some, some, some, some, 1, {&outcome, 1},
                                                         base::Bytes(32, 0), now)),
            kRejected);
  EXPECT_EQ(Message(makeAgentPreparedReconciliationAudit({}, some, some, some, 1, {&outcome, 1},
                                                         digest, now)),
            kRejected);
  // A closed generation of 0 would mean that nothing was settled, and it is refused.
  EXPECT_EQ(Message(makeAgentPreparedReconciliationAudit(some, some, some, some, 0, {&outcome, 1},
                                                         digest, now)),
            kRejected);
  EXPECT_EQ(
      Message(makeAgentPreparedReconciliationAudit(some, some, some, some, 1, {}, digest, now)),
      kRejected);
  EXPECT_EQ(Message(makeAgentPreparedReconciliationAudit(some, some, some, some, 1, {&outcome, 1},
                                                         digest, cspvault::WallTime{})),
            kRejected);
}

}  // namespace
}  // namespace cspagentvault
