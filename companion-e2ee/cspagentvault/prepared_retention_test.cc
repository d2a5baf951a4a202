/*
 * Tests the bounds on prepared records: the capacity, batched deletion with its tombstones, and
 * the inventory that recovery relies on. Where only a record's purpose matters, cheap fillers
 * stand in for real enrolments; the inventory decodes what it reads and so gets real chains. Two
 * of the store's steps, commitPreparedDelete and collectPreparedGC, are replaced in some tests to
 * log the rounds or make one fail. Methods ending in Locked are called with the store's mutex
 * held.
 */
#include <gtest/gtest.h>

#include "companion-e2ee/cspagentvault/prepared_store_fixture.h"

namespace cspagentvault {
namespace {

using testing::Chain;
using testing::Message;

// Stand-ins where only the record's purpose counts.
Id FillerID(uint32_t n) {
  Id id{};
  // Big-endian, so n = 258 gives the bytes 00 00 01 02 and a different n always gives a different
  // id.
  for (int i = 0; i < 4; ++i) id[i] = static_cast<uint8_t>(n >> (24 - 8 * i));
  id[31] = 0xF1;
  return id;
}

class PreparedRetention : public testing::PreparedStoreFixture {
 protected:
  // Writes past the store, so neither its capacity nor its validators apply. A count of 130 goes
  // in as transactions of 50, 50 and 30 records.
  void PutFillers(uint32_t from, uint32_t count, std::string_view purpose) {
    const base::Bytes filler(8, 0x46);
    for (uint32_t start = from; start < from + count; start += 50) {
      cspvault::Transaction t;
      for (uint32_t n = start; n < std::min(from + count, start + 50); ++n) {
        t.Puts.push_back(cspvault::Put{FillerID(n), std::string(purpose), kSchemaVersion,
                                       base::SecureBytes(filler.begin(), filler.end())});
      }
      ASSERT_TRUE(vault_->Commit(t));
    }
  }
  base::Result<PreparedInventory> Inventory() {
    // preparedInventoryLocked does not lock for itself.
    std::lock_guard lock(store_->mutex());
    return store_->preparedInventoryLocked();
  }
};

TEST_F(PreparedRetention, SixteenRequestsAtMostAlsoWithTombstonesLeft) {
  // Twenty older requests, five of them deleted and their tombstones not yet collected.
  PutFillers(0, 20, kPreparedRequestPurpose);
  cspvault::Transaction t;
  for (uint32_t n = 0; n < 5; ++n) t.Deletes.push_back(FillerID(n));
  ASSERT_TRUE(vault_->Commit(t));
  // Makes sure that the tombstones are there to begin with, or the zero after the save would prove
  // nothing.
  ASSERT_EQ(PreparedTombstones(), 5u);

  // 20 - 5 = 15 requests are left, so this one is the sixteenth and the last to fit; the next is
  // refused.
  EXPECT_EQ(Message(store_->SavePreparedRequest(enrolments().Make().request, Now())), "ok");
  EXPECT_EQ(PreparedTombstones(), 0u);
  const Chain refused = enrolments().Make();
  EXPECT_EQ(Message(store_->SavePreparedRequest(refused.request, Now())),
            "Agent prepared recovery candidate limit reached");
  EXPECT_FALSE(Has(preparedRequestID(refused.enrollment_id)));
}

TEST_F(PreparedRetention, UploadsDoNotCount) {
  PutFillers(0, 15, kPreparedRequestPurpose);
  // Together with the requests this makes 20 prepared entries, more than the capacity, yet only
  // the 15 requests count.
  PutFillers(100, 5, kPreparedUploadPurpose);
  EXPECT_EQ(Message(store_->SavePreparedRequest(enrolments().Make().request, Now())), "ok");
}

TEST_F(PreparedRetention, DeletionRunsInRoundsOfSixtyFourEachCollected) {
  PutFillers(0, 130, kPreparedUploadPurpose);
  std::vector<std::string> calls;
  // Both replacements log the call and pass it on to the vault, so the records really go and the
  // checks at the end mean something.
  store_->commitPreparedDelete = [&](const cspvault::Transaction& t) {
    EXPECT_TRUE(t.Puts.empty());
    EXPECT_TRUE(t.Expectations.empty());
    calls.push_back("commit " + std::to_string(t.Deletes.size()));
    return vault_->Commit(t);
  };
  store_->collectPreparedGC = [&](const std::vector<cspvault::TombstoneEligibility>& e,
                                  cspvault::WallTime now) {
    calls.push_back("collect " + std::to_string(e.size()));
    return vault_->CollectGarbage(e, now);
  };
  std::vector<preparedRecordDeletion> deletions;
  for (uint32_t n = 0; n < 130; ++n) {
    deletions.push_back({FillerID(n), std::string(kPreparedUploadPurpose)});
  }
  {
    std::lock_guard lock(store_->mutex());
    EXPECT_EQ(Message(store_->deletePreparedRecordsLocked(deletions, Now())), "ok");
  }
  // The alternation matters as much as the sizes: each round is collected before the next one is
  // committed.
  EXPECT_EQ(calls, (std::vector<std::string>{"commit 64", "collect 64", "commit 64", "collect 64",
                                             "commit 2", "collect 2"}));
  EXPECT_FALSE(Has(FillerID(129)));
  EXPECT_EQ(PreparedTombstones(), 0u);
}

TEST_F(PreparedRetention, InterruptedDeletionKeepsTheEarlierRounds) {
  PutFillers(0, 130, kPreparedRequestPurpose);
  int commits = 0;
  store_->commitPreparedDelete = [&](const cspvault::Transaction& t) -> base::Status {
    // Fails before reaching the vault, so nothing of the second round is deleted.
    if (++commits == 2) return base::Fail("vault unavailable");
    return vault_->Commit(t);
  };
  std::vector<preparedRecordDeletion> deletions;
  for (uint32_t n = 0; n < 130; ++n) {
    deletions.push_back({FillerID(n), std::string(kPreparedRequestPurpose)});
  }
  std::lock_guard lock(store_->mutex());
  EXPECT_EQ(Message(store_->deletePreparedRecordsLocked(deletions, Now())), "vault unavailable");
  // Id 63 closes the first round, 64 opens the second and 129 ends the third, so these show where
  // the deletion stopped.
  EXPECT_FALSE(Has(FillerID(63)));
  EXPECT_TRUE(Has(FillerID(64)));
  EXPECT_TRUE(Has(FillerID(129)));
  // The third round was not tried after the failure.
  EXPECT_EQ(commits, 2);
}

TEST_F(PreparedRetention, InventoryRefusesInconsistentRecords) {
  const Chain chain = enrolments().Make();
  const Chain other = enrolments().Make();
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"upload without its request", [&] { PutUpload(chain); },
       "orphan Agent prepared upload rejected"},
      {"request changed after its upload",
       [&] {
         Chain stale = chain;
         // The request stays valid in itself, but its bytes differ from those that the upload's
         // hash names, so the refusal falls on the upload.
         stale.request.CreatedAtMS += 1;
         stale.request_bytes = *cspwire::MarshalExact(stale.request);
         PutRequest(stale);
         PutUpload(chain);
       },
       "Agent prepared upload graph rejected"},
      {"request under a foreign id",
       [&] {
         // The record decodes, but the id derived from its enrolment is not the one it is stored
         // under.
         Put(preparedRequestID(other.enrollment_id), kPreparedRequestPurpose, chain.request_bytes);
       },
       "Agent prepared request graph rejected"},
      {"a pair and a request alone",
       [&] {
         PutPair(chain);
         PutRequest(other);
       },
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.setup();
    EXPECT_EQ(Message(Inventory()), c.result);
  }
  // Reads what the last case left in the vault, so "a pair and a request alone" has to stay at the
  // end of the list.
  auto inventory = Inventory();
  ASSERT_TRUE(inventory);
  EXPECT_EQ(inventory->completePairs, std::vector<Id>{chain.enrollment_id});
  // A lone request is listed by its record id, the pair above by its enrolment id.
  EXPECT_EQ(inventory->requestOnly, std::vector<Id>{preparedRequestID(other.enrollment_id)});
}

TEST_F(PreparedRetention, RecoveryCandidates) {
  // An empty vault gives an empty list, not an error.
  EXPECT_EQ(Message(store_->PreparedRecoveryCandidates()), "ok");
  EXPECT_TRUE(store_->PreparedRecoveryCandidates()->empty());

  const Chain live = enrolments().Make();
  ASSERT_TRUE(store_->SavePreparedRequest(live.request, Now()));
  EXPECT_EQ(Message(store_->PreparedRecoveryCandidates()),
            "Agent prepared recovery inventory requires consumed Joins");

  // Ends the live claim but deletes nothing, so the lone request is still stored and now causes
  // the other refusal.
  Restart();
  EXPECT_EQ(Message(store_->PreparedRecoveryCandidates()),
            "Agent prepared recovery inventory rejected");
}

}  // namespace
}  // namespace cspagentvault
