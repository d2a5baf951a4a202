// Prepared login on a real vault against the test Companion: an enrolment cut after its upload,
// recovered after a restart by a login built from its prepared records alone; and each refusal,
// which leaves the vault as it was.

#include <gtest/gtest.h>

#include "companion-e2ee/cspagentvault/prepared_store_fixture.h"

namespace cspagentvault {
namespace {

using testing::Array32;
using testing::Chain;
using testing::ChainOptions;
using testing::Message;

// Every refusal of a prepared login commit gives this one text, so the tests can't tell the
// reasons apart by message and vary one thing at a time instead.
const std::string kCommitRejected = "Agent prepared login commit rejected";

// The fixture's helpers build an enrolment chain, put it in the vault and drive either the whole
// client or the commit step alone. The refusal tests call Commit directly, so they need no login
// exchange with the Companion.
class PreparedLogin : public testing::PreparedStoreFixture {
 public:
  // A post-Join enrolment cut after its upload, as a restarted process finds it.
  Chain Recoverable(ChainOptions options = {}) {
    // A caller that names no route set gets the post-Join one, so a chain without a route set
    // can't be made through this helper; ContinuationRefusals calls Make itself for that.
    if (options.route_set.empty()) options.route_set = testing::PostJoinRouteSet().Bytes();
    Chain c = enrolments().Make(options);
    SavePair(c);
    Restart();
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and this function
    // must return the chain.
    EXPECT_EQ(Message(store_->RecoverAfterProcessRestart(Now())), "ok");
    return c;
  }
  // Loads with the identities the enrolment was made for, so a failure here is about the records
  // and not about the caller's arguments. ClientRefusals passes wrong arguments to
  // LoadPreparedClient itself.
  base::Result<ClientPtr> Client(const Chain& c) {
    const testing::Enrolments& e = enrolments();
    return store_->LoadPreparedClient(c.enrollment_id, e.agent(), e.agent_private(),
                                      e.companion_binding());
  }
  // The commit a login of the prepared client would make.
  csploginflow::AgentCommit CommitFor(const Chain& c) {
    // LoginHandle, ConsentRecordHash and EffectiveGrantDigest must match the enrolment's consent,
    // and CommitRefusals breaks each in turn. The 0x4A, 0x5B and 0x7A fills are arbitrary, but
    // distinct enough to recognise when read back from the head.
    csploginflow::AgentCommit commit;
    commit.LoginHandle = Array32(c.run.consent.LoginHandle);
    commit.AttachmentID.fill(0x4A);
    commit.ChannelSlotID.fill(0x5B);
    commit.ChannelGeneration = 1;
    commit.TranscriptHash.fill(0x7A);
    commit.ConsentRecordHash = Array32(c.run.consent.ConsentRecordHash);
    commit.EffectiveGrantDigest = Array32(c.run.consent.EffectiveGrantDigest);
    return commit;
  }
  // The time is a parameter so that a test can pass a zero WallTime and see it refused.
  base::Status Commit(const Chain& c, const csploginflow::AgentCommit& commit,
                      cspvault::WallTime now) {
    const testing::Enrolments& e = enrolments();
    return store_->commitPreparedLogin(e.agent_private(), now, c.enrollment_id, e.agent(),
                                       e.companion_binding(), commit);
  }
  // The identifiers are the same for every generation and ChannelSlotID stays unset. A head
  // holding two of these graphs therefore needs their login handles and slots set by the caller.
  cspcredentialhead::Graph SomeGraph(uint64_t generation) {
    cspcredentialhead::Graph g;
    g.Generation = generation;
    g.CredentialIdentifier = base::Bytes(32, 0xC1);
    g.LoginHandle = base::Bytes(32, 0xC2);
    g.EnrollmentID = base::Bytes(32, 0xC3);
    g.AttachmentID = base::Bytes(32, 0xC4);
    g.BootGeneration = base::Bytes(16, 0xC5);
    g.BindingRecordHash = base::Bytes(32, 0xC6);
    return g;
  }
  // True only while both records exist. A false result says that at least one is gone, not both,
  // which is why the recovery test also asks for each id separately.
  bool HasPair(const Chain& c) {
    return Has(preparedRequestID(c.enrollment_id)) && Has(preparedUploadID(c.enrollment_id));
  }
};

TEST_F(PreparedLogin, RecoversAnEnrolmentCutAfterItsUploadInOneCommit) {
  const Chain c = Recoverable();
  auto client = Client(c);
  // ASSERT, since the client is dereferenced next; the streamed message shows why loading failed.
  ASSERT_TRUE(client) << Message(client);
  // The Companion issued the receipt but never got the ack; it takes a plain login for it.
  ASSERT_EQ(Message(testing::LogIn(enrolments().companion(), **client, testing::kChainNowMS)),
            "ok");
  (*client)->Close();

  // The commit that stores the credential also removes both prepared records, so a finished
  // enrolment can't be recovered a second time from them.
  EXPECT_FALSE(Has(preparedRequestID(c.enrollment_id)));
  EXPECT_FALSE(Has(preparedUploadID(c.enrollment_id)));
  auto credential = Stored(c.run.consent.LoginHandle);
  ASSERT_TRUE(credential);
  // The credential is complete at once: no recovery is pending, it is on its first channel
  // generation, and its route set is the one kept in the prepared upload.
  EXPECT_FALSE(credential->RecoveryPending());
  EXPECT_EQ(credential->ChannelGeneration, 1u);
  EXPECT_EQ(credential->RouteSet, c.upload.RouteSet);
  auto head = AgentHead();
  ASSERT_TRUE(head);
  // Generation 1 goes straight to Active. Pending and Retired stay empty because there was no
  // earlier credential to replace.
  EXPECT_EQ(head->Active.Generation, 1u);
  EXPECT_EQ(head->Active.LoginHandle, c.run.consent.LoginHandle);
  EXPECT_TRUE(cspcredentialhead::emptyGraph(head->Pending));
  EXPECT_TRUE(cspcredentialhead::emptyGraph(head->Retired));
  // The graph is gone with its records: loading it again is the request's own failure.
  {
    // loadPreparedGraph is called with the store's mutex held. The inner scope releases it before
    // loadClientExact, which is called without it.
    std::lock_guard lock(store_->mutex());
    EXPECT_EQ(Message(store_->loadPreparedGraph(c.enrollment_id)),
              "Agent prepared request unavailable");
  }
  const testing::Enrolments& e = enrolments();
  // The new credential must also load by login handle through the ordinary path, with no help from
  // the prepared records.
  auto again = store_->loadClientExact(Array32(c.run.consent.LoginHandle), e.agent(),
                                       e.companion_binding(), false);
  ASSERT_TRUE(again) << Message(again);
  (*again)->Close();
}

TEST_F(PreparedLogin, ContinuationRefusals) {
  const testing::Enrolments& e = enrolments();
  // Every refusal below comes before the authority is asked; only its presence counts.
  auto* authority = reinterpret_cast<csppostjoin::AgentRouteSetAuthority*>(alignof(std::max_align_t));
  // Returns the message alone, so each case below compares one string. Only the chain, the time
  // and the authority vary.
  auto prepare = [&](const Chain& c, cspvault::WallTime now,
                     csppostjoin::AgentRouteSetAuthority* a) {
    return Message(store_->PrepareRecoveredLoginContinuation(
        c.enrollment_id, e.agent(), e.agent_private(), e.companion_binding(), a, now));
  };
  const std::string kRouteSet = "Agent prepared login RouteSet rejected";

  Chain live = enrolments().Make({.route_set = testing::PostJoinRouteSet().Bytes()});
  SavePair(live);
  EXPECT_EQ(prepare(live, Now(), authority), kRouteSet) << "a live enrolment";
  // This enrolment would be refused for its route set anyway. The different text shows that a null
  // authority, and the zero time after it, are caught before the route set is looked at.
  EXPECT_EQ(prepare(live, Now(), nullptr), "Agent prepared login continuation rejected");
  EXPECT_EQ(prepare(live, cspvault::WallTime{}, authority),
            "Agent prepared login continuation rejected");

  Chain plain = enrolments().Make({.generation = 2});
  PutPair(plain);
  EXPECT_EQ(prepare(plain, Now(), authority), kRouteSet) << "no route set";

  // One bit of byte 7 is flipped and the upload then rehashed, because validPreparedRouteSet
  // demands that RouteSetSHA256 match the RouteSet bytes. The case is about a route set that
  // differs, not about a stale digest.
  Chain off = enrolments().Make({.generation = 2,
                                 .route_set = testing::PostJoinRouteSet().Bytes(),
                                 .edit_upload = [](PreparedUpload& u) {
                                   u.RouteSet.Mutable()[7] ^= 1;
                                   testing::Rehash(u);
                                 }});
  PutPair(off);
  EXPECT_EQ(prepare(off, Now(), authority), kRouteSet) << "a route set one byte off";
  // A refused continuation deletes nothing, so all three pairs must still be there.
  EXPECT_TRUE(HasPair(live) && HasPair(plain) && HasPair(off));
}

// A changed agent binding, another Companion and an unknown enrolment all give the same text, so
// the caller learns nothing about which part failed.
TEST_F(PreparedLogin, ClientRefusals) {
  const Chain c = Recoverable();
  const testing::Enrolments& e = enrolments();
  cspidentity::Binding renamed = e.agent();
  // One extra character in the display name is enough: the agent binding must match in this field
  // too.
  renamed.DisplayName += "x";
  EXPECT_EQ(Message(store_->LoadPreparedClient(c.enrollment_id, renamed, e.agent_private(),
                                               e.companion_binding())),
            "Agent prepared login rejected");
  EXPECT_EQ(Message(store_->LoadPreparedClient(c.enrollment_id, e.agent(), e.agent_private(),
                                               e.other_companion())),
            "Agent prepared login rejected");
  // Flipping one bit names an enrolment with no records. The answer is the general login refusal,
  // not the "Agent prepared request unavailable" that loadPreparedGraph gives.
  Id unknown = c.enrollment_id;
  unknown[0] ^= 1;
  EXPECT_EQ(Message(store_->LoadPreparedClient(unknown, e.agent(), e.agent_private(),
                                               e.companion_binding())),
            "Agent prepared login rejected");
}

TEST_F(PreparedLogin, CommitRefusals) {
  const Chain c = Recoverable();
  // Each edit spoils a single field of an otherwise acceptable commit, so a case that stops
  // failing points at the check that was lost.
  struct Case {
    const char* name;
    std::function<void(csploginflow::AgentCommit&)> edit;
  } cases[] = {
      {"another login handle", [](auto& m) { m.LoginHandle[0] ^= 1; }},
      {"a recovery reference", [&](auto& m) { m.Recovery.EnrollmentID = c.enrollment_id; }},
      {"an authorised receipt", [&](auto& m) { m.AuthorizedReceipt = c.run.receipt_bytes; }},
      {"channel generation 0", [](auto& m) { m.ChannelGeneration = 0; }},
      {"another consent record", [](auto& m) { m.ConsentRecordHash[3] ^= 1; }},
      {"another grant", [](auto& m) { m.EffectiveGrantDigest[3] ^= 1; }},
  };
  for (const Case& k : cases) {
    // A fresh commit for each case keeps one edit from leaking into the next.
    csploginflow::AgentCommit commit = CommitFor(c);
    k.edit(commit);
    EXPECT_EQ(Message(Commit(c, commit, Now())), kCommitRejected) << k.name;
  }
  EXPECT_EQ(Message(Commit(c, CommitFor(c), cspvault::WallTime{})), kCommitRejected);
  // After all the refusals the pair is still stored, with no credential and no head written: a
  // refused commit leaves no partial result.
  EXPECT_TRUE(HasPair(c));
  EXPECT_FALSE(Stored(c.run.consent.LoginHandle));
  EXPECT_FALSE(AgentHead());

  // One commit store commits at most once, even after a refused first attempt.
  const testing::Enrolments& e = enrolments();
  preparedLoginCommitStore once(store_, c.enrollment_id, e.agent(), e.agent_private(),
                                e.companion_binding());
  csploginflow::AgentCommit wrong = CommitFor(c);
  wrong.ChannelGeneration = 0;
  EXPECT_EQ(Message(once.CommitAgentLogin(wrong)), kCommitRejected);
  // This commit carries no edit, so its refusal comes from the earlier attempt having used up the
  // store.
  EXPECT_EQ(Message(once.CommitAgentLogin(CommitFor(c))), kCommitRejected);
  EXPECT_TRUE(HasPair(c));
}

TEST_F(PreparedLogin, HeadAndCredentialMustLeaveRoomForIt) {
  const Chain c = enrolments().Make({.route_set = testing::PostJoinRouteSet().Bytes()});
  // Generation 3 is the natural successor of the Active generation 2 set up below, which leaves
  // the occupied Retired place as the obstacle.
  const Chain third = enrolments().Make(
      {.generation = 3, .route_set = testing::PostJoinRouteSet().Bytes()});
  const std::string kGeneration = "Agent prepared credential generation rejected";
  struct Case {
    const char* name;
    const Chain* chain;
    std::function<void(PreparedLogin&)> setup;
    std::string want;
  } cases[] = {
      {"a pending graph", &c,
       [](PreparedLogin& t) {
         // Active is empty here, yet generation 1 is still refused, because a graph is already
         // pending.
         auto head = t.EmptyAgentHead();
         head.Pending = t.SomeGraph(1);
         t.PutAgentHead(head);
       },
       kGeneration},
      {"a retired graph", &third,
       [](PreparedLogin& t) {
         auto head = t.EmptyAgentHead();
         // Active holds 2 and Retired holds 1, so committing 3 finds no free place for the graph
         // it would displace. The handles are made to differ and both slots are filled in because
         // SomeGraph does neither.
         head.Active = t.SomeGraph(2);
         head.Retired = t.SomeGraph(1);
         head.Retired.LoginHandle = base::Bytes(32, 0xD2);
         head.Active.ChannelSlotID = head.Retired.ChannelSlotID = base::Bytes(32, 0xC7);
         t.PutAgentHead(head);
       },
       kGeneration},
      {"a credential already at the handle", &c,
       [&](PreparedLogin& t) {
         // Three bytes that are no credential are enough: an occupied record id is a collision
         // whatever it holds.
         t.Put(credentialRecordID(c.run.consent.LoginHandle), kCredentialPurpose,
               base::Bytes{1, 2, 3});
       },
       "Agent active credential collision"},
  };
  for (const Case& k : cases) {
    // Without the reset, a head or record planted by one case would decide the next.
    Reset();
    PutPair(*k.chain);
    k.setup(*this);
    EXPECT_EQ(Message(Commit(*k.chain, CommitFor(*k.chain), Now())), k.want) << k.name;
    EXPECT_TRUE(HasPair(*k.chain)) << k.name;
  }
  // Without any head, generation 1 starts one with only an active graph.
  Reset();
  PutPair(c);
  ASSERT_EQ(Message(Commit(c, CommitFor(c), Now())), "ok");
  auto head = AgentHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Active.Generation, 1u);
  // 0x5B is the slot fill from CommitFor, so the head took its slot from the commit itself.
  EXPECT_EQ(head->Active.ChannelSlotID, cspwire::ByteString(base::Bytes(32, 0x5B)));
  EXPECT_TRUE(cspcredentialhead::emptyGraph(head->Pending));
  EXPECT_TRUE(cspcredentialhead::emptyGraph(head->Retired));
  EXPECT_FALSE(HasPair(c));
}

}  // namespace
}  // namespace cspagentvault
