/*
 * Checks which credential generation the store accepts next, given the head record in the vault,
 * and how an additional channel's client and commit are held against the primary credential. The
 * first suite places heads and records through the fixture, then asks the store and compares the
 * error text, with "ok" standing for success. The second fills a commit store by hand with the
 * values expected of the primary, and compares vault snapshots to show that neither its refused
 * nor its accepted commits write anything.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspagentvault/store_fixture.h"
#include "companion-e2ee/csplogin/login_intent.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspagentvault {
namespace {

using csploginflow::AgentCommit;
using testing::AttachedOnSlot1;
using testing::Filled;
using testing::HandleOf;
using testing::Message;
using testing::World;

// Shared by RetiredTombstone and Retired, so that the head's retired graph names the very record
// that was deleted.
const base::Bytes kGoneHandle(32, 0x99);

class AgentCredentialHead : public testing::AgentVaultFixture {
 public:
  // Takes the store's mutex around the direct call and turns the result into text, so that a
  // refusal can be told apart by its message.
  std::string Require(uint64_t generation) {
    std::lock_guard lock(store_->mutex());
    return Message(store_->requireNextCredentialGeneration(
        cspvault::TestTime(testing::kNowMS), World::Get().ClientIdentity(),
        World::Get().ServerIdentity(), generation));
  }
  // A retired credential whose record was deleted and whose tombstone is still held.
  void RetiredTombstone() {
    // The record has to be there first, since its deletion is what leaves the tombstone.
    Put(credentialRecordID(kGoneHandle), kCredentialPurpose, base::AsBytes("old"));
    cspvault::Transaction remove;
    remove.Deletes.push_back(credentialRecordID(kGoneHandle));
    ASSERT_TRUE(vault_->Commit(remove));
  }
  size_t Tombstones() const { return vault_->Manifest().Tombstones.size(); }
};

// Takes a graph built for the active credential and replaces its generation, handle and credential
// identifier, so that the two graphs in one head do not name the same credential.
cspcredentialhead::Graph Retired() {
  cspcredentialhead::Graph g = World::Get().GraphOf(AttachedOnSlot1(), 1);
  g.Generation = 1;
  g.LoginHandle = cspwire::ByteString(kGoneHandle);
  g.CredentialIdentifier = Filled(32, 0x98);
  return g;
}

TEST_F(AgentCredentialHead, NextGenerationIsTheOnlyOneAccepted) {
  const World& w = World::Get();
  struct Case {
    const char* name;
    std::function<void(cspcredentialhead::Head&)> head;  // null: no head
    uint64_t accepted;                                   // 0: none
  } cases[] = {
      {"no head", nullptr, 1},
      {"active", [&](cspcredentialhead::Head& h) { h.Active = w.GraphOf(AttachedOnSlot1(), 1); },
       3},
      {"closed through above active",
       [&](cspcredentialhead::Head& h) {
         h.Active = w.GraphOf(AttachedOnSlot1(), 1);
         // The closed mark wins over the active graph: 5 + 1 gives 6, whereas the same active
         // graph alone gives 3.
         h.ClosedThroughGeneration = 5;
       },
       6},
      {"pending",
       [&](cspcredentialhead::Head& h) {
         h.Active = w.GraphOf(AttachedOnSlot1(), 1);
         // With a pending graph no generation will do: accepted is 0 and the loop starts at 1, so
         // all seven tries must be refused.
         h.Pending = w.GraphOf(w.Second(), 0);
       },
       0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    Reset();
    if (test.head) {
      cspcredentialhead::Head head = StartedHead();
      test.head(head);
      StoreHead(head);
    }
    // Asking does not advance anything: without a head 1 is accepted, and 2, tried right after it
    // on the same vault, is still refused.
    for (uint64_t generation = 1; generation <= 7; ++generation) {
      EXPECT_EQ(Require(generation),
                generation == test.accepted ? "ok" : "Agent credential generation rejected")
          << generation;
    }
  }
}

TEST_F(AgentCredentialHead, RetiredCredentialIsCollectedFirst) {
  // For this active graph 3 is the next generation and 5 is not, so one run is accepted and the
  // other refused after the same collection.
  for (const uint64_t generation : {3, 5}) {
    SCOPED_TRACE(generation);
    Reset();
    RetiredTombstone();
    cspcredentialhead::Head head = StartedHead();
    head.Active = World::Get().GraphOf(AttachedOnSlot1(), 1);
    head.Retired = Retired();
    StoreHead(head);
    // The tombstone is still held before the call, so its absence afterwards is the work of
    // Require.
    ASSERT_EQ(Tombstones(), 1u);
    EXPECT_EQ(Require(generation), generation == 3 ? "ok" : "Agent credential generation rejected");
    // The collection and its head update stand even when the generation is refused.
    EXPECT_EQ(Tombstones(), 0u);
    // Read back from the vault: the retired graph must be gone from the stored head and the active
    // one unchanged.
    auto stored = StoredHead();
    ASSERT_TRUE(stored);
    EXPECT_TRUE(cspcredentialhead::emptyGraph(stored->Retired));
    EXPECT_TRUE(sameAgentGraph(stored->Active, head.Active));
  }
}

TEST_F(AgentCredentialHead, HeadOfAnotherIdIsRejected) {
  cspcredentialhead::Head head = StartedHead();
  head.Active = World::Get().GraphOf(AttachedOnSlot1(), 1);
  // A valid head of another Companion at this pair's id.
  head.CompanionFingerprint = Filled(32, 0x33);
  // Encoding succeeds, so the refusals below come from the fingerprint and not from a malformed
  // record.
  auto foreign = cspcredentialhead::Encode(head);
  ASSERT_TRUE(foreign);
  Put(HeadID(), kHeadPurpose, *foreign);
  // 3 is what a matching head with this active graph accepts, so the number itself is not the
  // reason for the refusal.
  EXPECT_EQ(Require(3), "Agent credential head rejected");
  Store(AttachedOnSlot1());
  // The load reports the foreign head only as a credential that is not current, while the commit
  // names the head.
  EXPECT_EQ(Message(store_->LoadClient(HandleOf(AttachedOnSlot1()))),
            "Agent credential is not current");
  EXPECT_EQ(Message(store_->CommitAgentLogin(World::Get().CommitFor(AttachedOnSlot1(), 2))),
            "Agent credential head rejected");
}

class AgentAdditionalChannel : public testing::AgentVaultFixture {};

TEST_F(AgentAdditionalChannel, ClientAndCommitAreCheckedAgainstThePrimary) {
  const World& w = World::Get();
  Store(AttachedOnSlot1());
  cspcredentialhead::Head head = StartedHead();
  head.Active = w.GraphOf(AttachedOnSlot1(), 1);
  StoreHead(head);
  const Id handle = HandleOf(AttachedOnSlot1());

  auto client = store_->loadAdditionalChannelClientExact(handle, w.agent(), w.companion());
  ASSERT_TRUE(client) << Message(client);
  auto intent_bytes = (*client)->BuildIntent(cspvault::TestTime(testing::kNowMS));
  ASSERT_TRUE(intent_bytes) << Message(intent_bytes);
  cspwire::Envelope envelope;
  csplogin::LoginIntentBody intent;
  ASSERT_TRUE(cspwire::UnmarshalExact(*intent_bytes, envelope));
  ASSERT_TRUE(cspwire::UnmarshalExact(envelope.Body, intent));
  // The intent names the attachment, the same 0xA7 bytes as in extra below, but leaves the slot
  // hint empty.
  EXPECT_EQ(intent.AttachmentHint, Filled(32, 0xA7));
  EXPECT_TRUE(intent.ChannelSlotHint.empty());

  additionalChannelCommitStore extra;
  extra.store = store_;
  extra.loginHandle = handle;
  extra.attachment.fill(0xA7);
  extra.primarySlot.fill(1);
  extra.primaryGeneration = 1;
  extra.consent = w.CommitFor(AttachedOnSlot1(), 1).ConsentRecordHash;
  extra.grant = w.CommitFor(AttachedOnSlot1(), 1).EffectiveGrantDigest;

  const auto files = cspvault::Snapshot(root_);
  // Each of the three refused commits departs from the accepted one in a single respect: the
  // primary's own slot 1 instead of 4, a third argument of 2, or an abandoned recovery.
  EXPECT_EQ(Message(extra.CommitAgentLogin(w.CommitFor(AttachedOnSlot1(), 1))),
            "Agent additional channel commit rejected");
  EXPECT_EQ(Message(extra.CommitAgentLogin(w.CommitFor(AttachedOnSlot1(), 4, 2))),
            "Agent additional channel commit rejected");
  AgentCommit with_recovery = w.CommitFor(AttachedOnSlot1(), 4);
  with_recovery.AbandonedRecovery = w.SecondRecovery();
  EXPECT_EQ(Message(extra.CommitAgentLogin(with_recovery)),
            "Agent additional channel commit rejected");
  EXPECT_EQ(Message(extra.CommitAgentLogin(w.CommitFor(AttachedOnSlot1(), 4))), "ok");
  // One snapshot covers all four commits, the accepted one included.
  EXPECT_EQ(cspvault::Snapshot(root_), files);

  // The primary logged in again on another slot meanwhile.
  ASSERT_EQ(Message(store_->CommitAgentLogin(w.CommitFor(AttachedOnSlot1(), 5))), "ok");
  // The same commit passed a moment ago; it fails now because the primary has moved to slot 5
  // while extra still expects slot 1.
  EXPECT_EQ(Message(extra.CommitAgentLogin(w.CommitFor(AttachedOnSlot1(), 4))),
            "Agent additional channel primary changed");
  additionalChannelCommitStore detached = extra;
  // Only the store differs from extra, and the message is no longer the one about a changed
  // primary: a missing store is refused before the primary is compared.
  detached.store = nullptr;
  EXPECT_EQ(Message(detached.CommitAgentLogin(w.CommitFor(AttachedOnSlot1(), 4))),
            "Agent additional channel commit rejected");
}

TEST_F(AgentAdditionalChannel, NeedsAPrimaryWithAChannel) {
  const World& w = World::Get();
  // The credential is stored, so a missing record is not what makes the load fail.
  Store(w.First());
  EXPECT_EQ(Message(store_->loadAdditionalChannelClientExact(HandleOf(w.First()), w.agent(),
                                                             w.companion())),
            "Agent additional channel primary unavailable");
}

}  // namespace
}  // namespace cspagentvault
