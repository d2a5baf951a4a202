/*
 * Runs CommitAgentLogin against a vault on disk and checks which record and head states it
 * accepts. A table row stores credentials and usually a head, builds an AgentCommit and compares
 * the resulting message. After "ok" the row's check reads the new state back; after an error the
 * vault snapshot must equal the one taken just before the call. A second test changes a record
 * from inside the store's hook and expects the commit to lose against that change.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspagentvault/store_fixture.h"
#include "companion-e2ee/cspvault/errors.h"

namespace cspagentvault {
namespace {

using csploginflow::AgentCommit;
using testing::Filled;
using testing::HandleOf;
using testing::Message;
using testing::World;

// The first credential after a login on channel slot 1.
Credential LoggedIn() {
  // The 0x61 transcript hash differs from the 0x7A one that the checks expect after a commit, so a
  // commit that leaves the old hash in place is noticed.
  Credential c = testing::AttachedOnSlot1();
  c.LastTranscriptHash = Filled(64, 0x61);
  return c;
}

// A generation-1 graph of a credential that is no longer stored.
cspcredentialhead::Graph Gone(uint8_t slot) {
  // Starts from a real graph and changes only the generation, the login handle and the identifier;
  // everything else stays as in the graph of LoggedIn().
  cspcredentialhead::Graph g = World::Get().GraphOf(LoggedIn(), slot);
  g.Generation = 1;
  g.LoginHandle = Filled(32, 0x99);
  g.CredentialIdentifier = Filled(32, 0x98);
  return g;
}

// The fill byte must stay the same as in StrayCommit(), because the record id is derived from
// these bytes and the commit has to lead to the record stored under them.
const base::Bytes kStrayHandle(32, 0x55);

// A commit for the first credential on slot 2 that names the stray handle. The credential inside
// the stored record keeps its own LoginHandle, so the two disagree.
AgentCommit StrayCommit() {
  AgentCommit commit = World::Get().CommitFor(LoggedIn(), 2);
  commit.LoginHandle.fill(0x55);
  return commit;
}

// Adds to the shared fixture the two starting states that several rows need.
class AgentCredentialVault : public testing::AgentVaultFixture {
 public:
  // Derives the record id from the given handle and not from credential.LoginHandle, which allows
  // a record whose place and content disagree. A failed ASSERT leaves only this helper, not the
  // test that called it.
  void StoreUnder(const Credential& credential, base::ByteSpan handle) {
    auto bytes = encodeCredential(credential);
    ASSERT_TRUE(bytes);
    Put(credentialRecordID(handle), kCredentialPurpose, *bytes);
  }
  // The first credential active on slot 1, the second pending.
  void ActiveAndPending() {
    // The starting state for a promotion: both records exist, the head names the first credential
    // on slot 1 as active and the second, with slot 0, as pending. The second credential still
    // carries its recovery fields.
    const World& w = World::Get();
    Store(LoggedIn());
    Store(w.Second());
    cspcredentialhead::Head head = StartedHead();
    head.Active = w.GraphOf(LoggedIn(), 1);
    head.Pending = w.GraphOf(w.Second(), 0);
    StoreHead(head);
  }
};

// One row of the table. The setup runs first, then the snapshot is taken, then the commit is built
// and handed to the store.
struct Move {
  const char* name;
  std::function<void(AgentCredentialVault&)> setup;
  std::function<AgentCommit()> commit;
  // The exact message expected, where "ok" stands for success. It also decides whether check is
  // called, so rows that expect an error can leave check as nullptr.
  std::string error;
  // After a successful commit.
  std::function<void(AgentCredentialVault&)> check;
};

// Logs in with the second credential on slot 3. With confirm the recovery reference travels
// together with its receipt; without it the same reference is named as abandoned. Both forms must
// end in the same stored state.
AgentCommit Promotion(bool confirm) {
  const World& w = World::Get();
  AgentCommit commit = w.CommitFor(w.Second(), 3);
  if (confirm) {
    commit.Recovery = w.SecondRecovery();
    commit.AuthorizedReceipt = w.second_receipt();
  } else {
    commit.AbandonedRecovery = w.SecondRecovery();
  }
  return commit;
}

TEST_F(AgentCredentialVault, LoginCommitMovesTheHead) {
  // Shared by both promotion rows. The pending graph becomes active with the slot of the commit,
  // the former active graph moves to Retired, and Pending is emptied.
  auto promoted = [](AgentCredentialVault& t) {
    const World& w = World::Get();
    auto head = t.StoredHead();
    ASSERT_TRUE(head);
    EXPECT_TRUE(sameAgentGraph(head->Active, w.GraphOf(w.Second(), 3)));
    EXPECT_TRUE(sameAgentGraph(head->Retired, w.GraphOf(LoggedIn(), 1)));
    EXPECT_TRUE(cspcredentialhead::emptyGraph(head->Pending));
    // The predecessor survives only as a graph in the head; its record is deleted, which is why
    // LoadClient reports it as unavailable below.
    EXPECT_FALSE(t.Stored(LoggedIn().LoginHandle));
    auto stored = t.Stored(w.Second().LoginHandle);
    ASSERT_TRUE(stored);
    EXPECT_FALSE(stored->RecoveryPending());
    // RecoveryPending() turns false as soon as one of the four fields is missing. This asks for
    // all four to be empty, since validateCredential refuses a partly filled set.
    EXPECT_TRUE(stored->RecoveryEnrollmentID.empty() && stored->RecoveryCommitNonce.empty() &&
                stored->RecoveryReceiptHash.empty() && stored->AuthorizedReceipt.empty());
    // Slot ids in these tests are the slot number repeated over 32 bytes, so slot 3 becomes
    // Filled(32, 3).
    EXPECT_EQ(stored->ChannelSlotID, Filled(32, 3));
    EXPECT_EQ(stored->LastTranscriptHash, Filled(64, 0x7A));
    EXPECT_EQ(Message(t.store_->LoadClient(HandleOf(LoggedIn()))), "Agent credential unavailable");
    EXPECT_EQ(Message(t.store_->LoadClient(HandleOf(w.Second()))), "ok");
  };
  const Move moves[] = {
      {"login of the active credential replaces its slot",
       [](AgentCredentialVault& t) {
         t.Store(LoggedIn());
         cspcredentialhead::Head head = t.StartedHead();
         head.Active = World::Get().GraphOf(LoggedIn(), 1);
         t.StoreHead(head);
       },
       [] { return World::Get().CommitFor(LoggedIn(), 2, 5); }, "ok",
       [](AgentCredentialVault& t) {
         auto head = t.StoredHead();
         ASSERT_TRUE(head);
         EXPECT_TRUE(sameAgentGraph(head->Active, World::Get().GraphOf(LoggedIn(), 2)));
         // The credential was already active, so only its slot changes and nothing is retired.
         EXPECT_TRUE(cspcredentialhead::emptyGraph(head->Retired));
         auto stored = t.Stored(LoggedIn().LoginHandle);
         ASSERT_TRUE(stored);
         EXPECT_EQ(stored->ChannelSlotID, Filled(32, 2));
         // The third argument of CommitFor above, 5, arrives here as the channel generation.
         EXPECT_EQ(stored->ChannelGeneration, 5u);
         EXPECT_EQ(stored->LastTranscriptHash, Filled(64, 0x7A));
       }},
      {"pending credential promoted, recovery abandoned",
       [](AgentCredentialVault& t) { t.ActiveAndPending(); }, [] { return Promotion(false); },
       "ok", promoted},
      {"pending credential promoted, recovery confirmed by the receipt",
       [](AgentCredentialVault& t) { t.ActiveAndPending(); }, [] { return Promotion(true); },
       "ok", promoted},
      {"receipt for another attachment",
       [](AgentCredentialVault& t) { t.ActiveAndPending(); },
       [] {
         AgentCommit commit = Promotion(true);
         // One flipped bit is enough: the receipt itself is unchanged but no longer belongs to the
         // attachment the commit names.
         commit.AttachmentID[0] ^= 1;
         return commit;
       },
       "Agent recovery receipt binding rejected", nullptr},
      {"recovery reference without receipt",
       [](AgentCredentialVault& t) { t.ActiveAndPending(); },
       [] {
         AgentCommit commit = Promotion(true);
         commit.AuthorizedReceipt.clear();
         return commit;
       },
       "Agent recovery commit rejected", nullptr},
      {"both confirmed and abandoned",
       [](AgentCredentialVault& t) { t.ActiveAndPending(); },
       [] {
         AgentCommit commit = Promotion(true);
         // The same reference now stands in both fields, and a commit may either confirm a
         // recovery or abandon it.
         commit.AbandonedRecovery = World::Get().SecondRecovery();
         return commit;
       },
       "Agent recovery commit rejected", nullptr},
      {"retired graph still present",
       [](AgentCredentialVault& t) {
         const World& w = World::Get();
         t.Store(LoggedIn());
         t.Store(w.Second());
         cspcredentialhead::Head head = t.StartedHead();
         head.Active = w.GraphOf(LoggedIn(), 1);
         // A promotion needs the Retired place for the former active graph. With another graph
         // still there, the commit is refused instead of overwriting it.
         head.Retired = Gone(1);
         head.Pending = w.GraphOf(w.Second(), 0);
         t.StoreHead(head);
       },
       [] { return Promotion(false); }, "Agent retired credential collection required", nullptr},
      {"predecessor record already gone",
       [](AgentCredentialVault& t) {
         t.ActiveAndPending();
         cspvault::Transaction remove;
         // Deletes the record of the active credential while the head still names it, so the
         // promotion finds no predecessor to retire.
         remove.Deletes.push_back(credentialRecordID(LoggedIn().LoginHandle));
         ASSERT_TRUE(t.vault_->Commit(remove));
       },
       [] { return Promotion(false); }, "Agent retired credential unavailable", nullptr},
      {"credential in neither graph",
       [](AgentCredentialVault& t) {
         t.Store(LoggedIn());
         cspcredentialhead::Head head = t.StartedHead();
         // The active graph belongs to another login handle, so the stored credential cannot be
         // matched to the head although its own record is present.
         head.Active = Gone(1);
         t.StoreHead(head);
       },
       [] { return World::Get().CommitFor(LoggedIn(), 2); }, "Agent credential head binding rejected",
       nullptr},
      {"plain credential committed with a recovery reference",
       [](AgentCredentialVault& t) { t.Store(LoggedIn()); },
       [] {
         AgentCommit commit = World::Get().CommitFor(LoggedIn(), 2);
         // The reference belongs to the second credential, while the stored first one has no
         // recovery pending to confirm.
         commit.Recovery = World::Get().SecondRecovery();
         return commit;
       },
       "unexpected Agent recovery commit", nullptr},
      {"plain credential committed with a receipt",
       [](AgentCredentialVault& t) { t.Store(LoggedIn()); },
       [] {
         AgentCommit commit = World::Get().CommitFor(LoggedIn(), 2);
         commit.AuthorizedReceipt = World::Get().second_receipt();
         return commit;
       },
       "unexpected Agent recovery commit", nullptr},
      {"channel generation 0", [](AgentCredentialVault& t) { t.Store(LoggedIn()); },
       [] { return World::Get().CommitFor(LoggedIn(), 2, 0); }, "Agent login commit binding rejected",
       nullptr},
      {"other grant", [](AgentCredentialVault& t) { t.Store(LoggedIn()); },
       [] {
         AgentCommit commit = World::Get().CommitFor(LoggedIn(), 2);
         commit.EffectiveGrantDigest[5] ^= 1;
         return commit;
       },
       "Agent login commit binding rejected", nullptr},
      {"login handle missing", [](AgentCredentialVault& t) { t.Store(LoggedIn()); },
       [] {
         AgentCommit commit = World::Get().CommitFor(LoggedIn(), 2);
         commit.LoginHandle = {};
         return commit;
       },
       "Agent login handle missing", nullptr},
      {"credential stored under another handle moves to its own",
       [](AgentCredentialVault& t) { t.StoreUnder(LoggedIn(), kStrayHandle); },
       [] { return StrayCommit(); }, "ok",
       [](AgentCredentialVault& t) {
         // The record must move and not be copied: the stray id is empty afterwards and the
         // credential is found under the id of its own LoginHandle.
         EXPECT_FALSE(t.vault_->Get(credentialRecordID(kStrayHandle)));
         auto stored = t.Stored(LoggedIn().LoginHandle);
         ASSERT_TRUE(stored);
         EXPECT_EQ(stored->ChannelSlotID, Filled(32, 2));
       }},
      {"credential stored under another handle, its own id taken",
       [](AgentCredentialVault& t) {
         t.StoreUnder(LoggedIn(), kStrayHandle);
         // Fills the id the stray record would move to. The commit must refuse and leave both
         // records as they are.
         t.Store(LoggedIn());
       },
       [] { return StrayCommit(); }, "Agent active credential collision", nullptr},
      {"activated enrolment with only its prepared request left",
       [](AgentCredentialVault& t) {
         t.ActiveAndPending();
         // Puts a single record of the enrolment beside an otherwise valid promotion. The commit
         // must stop at such a partial set, even though the same promotion succeeds without it.
         t.Put(recordID("TW Agent prepared request id v1",
                        {World::Get().SecondRecovery().EnrollmentID}),
               "agent_prepared_request", base::AsBytes("request"));
       },
       [] { return Promotion(false); }, "Agent activated recovery evidence incomplete", nullptr},
      {"credential without head commits without starting one",
       [](AgentCredentialVault& t) { t.Store(LoggedIn()); },
       [] { return World::Get().CommitFor(LoggedIn(), 2); }, "ok",
       [](AgentCredentialVault& t) {
         // A login commit updates the credential record alone when there is no head; it does not
         // create one.
         EXPECT_FALSE(t.StoredHead());
         auto stored = t.Stored(LoggedIn().LoginHandle);
         ASSERT_TRUE(stored);
         EXPECT_EQ(stored->ChannelSlotID, Filled(32, 2));
       }},
  };
  for (const Move& move : moves) {
    SCOPED_TRACE(move.name);
    Reset();
    // An ASSERT that fails inside a setup or check returns from that lambda only, and the loop
    // goes on.
    move.setup(*this);
    // Taken after the setup, so a difference later can only come from the commit.
    const auto files = cspvault::Snapshot(root_);
    EXPECT_EQ(Message(store_->CommitAgentLogin(move.commit())), move.error);
    if (move.error == "ok") {
      move.check(*this);
    } else {
      EXPECT_EQ(cspvault::Snapshot(root_), files);
    }
  }
}

TEST_F(AgentCredentialVault, ChangeBetweenReadAndCommitFailsTheCommit) {
  const World& w = World::Get();
  // The first writer replaces the active credential's record, the second the head. A promotion
  // depends on both, so a change to either must make it fail.
  const std::function<void(AgentCredentialVault&)> writers[] = {
      [](AgentCredentialVault& t) {
        Credential changed = LoggedIn();
        // 0x62 in place of 0x61 keeps the record valid but changes its content.
        changed.LastTranscriptHash = Filled(64, 0x62);
        auto bytes = encodeCredential(changed);
        ASSERT_TRUE(bytes);
        t.Put(credentialRecordID(changed.LoginHandle), kCredentialPurpose, *bytes);
      },
      [](AgentCredentialVault& t) {
        cspcredentialhead::Head head = t.StartedHead();
        // Only the slot of the active graph changes, from 1 to 9; the pending graph stays as
        // ActiveAndPending() stored it.
        head.Active = World::Get().GraphOf(LoggedIn(), 9);
        head.Pending = World::Get().GraphOf(World::Get().Second(), 0);
        t.StoreHead(head);
      },
  };
  for (const auto& writer : writers) {
    Reset();
    ActiveAndPending();
    std::map<std::string, std::string> after_writer;
    // Set after Reset() and the setup in each round, so only the promotion below triggers it. The
    // snapshot is taken once the writer is done and is what the vault must still hold after the
    // failure.
    store_->beforeLoginCommitForTesting = [&] {
      writer(*this);
      after_writer = cspvault::Snapshot(root_);
    };
    const base::Status status = store_->CommitAgentLogin(Promotion(false));
    ASSERT_FALSE(status);
    EXPECT_TRUE(base::Is(status.error(), cspvault::ErrExpectationConflict)) << status.error().Message();
    // The writer's change stays and the refused commit adds nothing. Had the hook not run,
    // after_writer would be empty and this would fail.
    EXPECT_EQ(cspvault::Snapshot(root_), after_writer);
    EXPECT_TRUE(Stored(LoggedIn().LoginHandle));
    auto stored = Stored(w.Second().LoginHandle);
    ASSERT_TRUE(stored);
    // The promotion clears the recovery fields, so finding them still set shows that no part of it
    // was written.
    EXPECT_TRUE(stored->RecoveryPending());
  }
}

}  // namespace
}  // namespace cspagentvault
