// Transactions: their checks, generations, guards, deadlines and unknown outcomes.

#include "companion-e2ee/cspvault/file_names.h"
#include "companion-e2ee/cspvault/store_fixture.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace cspvault {
namespace {

namespace fs = std::filesystem;
using Step = faultFileOps::Step;

// Runs transactions against a store on disk and checks the error, the state in memory and the
// files left behind. StoreCommitTest begins with a prepared vault and covers refusals,
// generations, deep copies, limits and guards. FaultyStoreTest puts a faultFileOps beneath the
// store to fail a chosen file step, and separates failures that leave the store usable from
// unknown outcomes that block it. DeadlineTest adds a fake clock, moved by a hook in the middle of
// a commit. Closing and reopening shows which state the disk really holds.
class StoreCommitTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = MustOpen();
    ASSERT_TRUE(store_);
    // Two live records (1 and 2) and a deleted one (3).
    ASSERT_TRUE(store_->Commit(
        {{TestPut(1, "one"), TestPut(2, "two"), TestPut(3, "three")}, {}, {}, TestTime(1000)}));
    // This is generation 3: the opened vault is at 1 and the commit above made 2. It leaves a
    // tombstone for record 3, whose file stays on disk for now.
    ASSERT_TRUE(store_->Commit({{}, {TestID(3)}, {}, TestTime(2000)}));
  }

  // Record n must be live, because the optional is dereferenced unchecked. The result describes
  // the state at the time of the call, so it goes stale with the next commit to that record.
  Expectation Live(uint32_t n) const {
    const LoadedRecord record = *store_->Get(TestID(n));
    return Expectation{TestID(n), true, record.AAD.RecordGeneration, record.Digest};
  }
  static Expectation Absent(uint32_t n) { return Expectation{TestID(n), false, 0, {}}; }

  std::unique_ptr<Store> store_;
};

TEST_F(StoreCommitTest, RefusedTransactionsChangeNothing) {
  // Each expectation below begins as one that holds and has one field spoiled, so that field alone
  // causes the refusal.
  Expectation wrong_generation = Live(1);
  wrong_generation.RecordGeneration = 2;
  Expectation wrong_digest = Live(1);
  // One flipped bit is enough to make the digest differ.
  wrong_digest.CommittedDigest[0] ^= 1;
  Expectation exists_zero_generation = Live(1);
  exists_zero_generation.RecordGeneration = 0;
  Expectation exists_zero_digest = Live(1);
  exists_zero_digest.CommittedDigest = {};
  Expectation absent_with_generation = Absent(9);
  // Record 9 is not live, so the absence itself is right and only the extra generation is wrong.
  absent_with_generation.RecordGeneration = 1;
  Expectation absent_with_digest = Absent(9);
  absent_with_digest.CommittedDigest[5] = 1;
  Put reserved = TestPut(5, "x", "vault_manifest");
  Put unknown = TestPut(5, "x", "no_such_purpose");
  Put schema0 = TestPut(5, "x");
  schema0.SchemaVersion = 0;
  Put schema_high = TestPut(5, "x");
  // 2^63 is above kMaxGeneration, the upper limit for schema versions too.
  schema_high.SchemaVersion = uint64_t{1} << 63;
  Put empty = TestPut(5, "");
  Put big = TestPut(5, "");
  // One byte over the limit; the limit itself is accepted in ThePlaintextLimitIsInclusive.
  big.Plaintext.assign(kMaxPlaintext + 1, 'x');
  Put zero_id = TestPut(5, "x");
  zero_id.RecordID = {};

  struct Case {
    Transaction transaction;
    std::string error;
  };
  // All cases run in turn on one store, so each also relies on the earlier ones having changed
  // nothing.
  const Case cases[] = {
      {{{}, {}, {Live(1)}, {}}, "empty portable vault transaction"},
      {{{TestPut(5, "x")}, {}, {Expectation{TestID(9), true, 1, Live(1).CommittedDigest}}, {}},
       "portable vault expectation conflict"},
      {{{TestPut(5, "x")}, {}, {Expectation{}}, {}}, "portable vault expectation rejected"},
      {{{TestPut(5, "x")}, {}, {Live(1), Live(1)}, {}}, "duplicate portable vault expectation"},
      {{{TestPut(5, "x")}, {}, {wrong_generation}, {}}, "portable vault expectation conflict"},
      {{{TestPut(5, "x")}, {}, {wrong_digest}, {}}, "portable vault expectation conflict"},
      {{{TestPut(5, "x")}, {}, {exists_zero_generation}, {}},
       "portable vault expectation conflict"},
      {{{TestPut(5, "x")}, {}, {exists_zero_digest}, {}}, "portable vault expectation conflict"},
      {{{TestPut(5, "x")}, {}, {absent_with_generation}, {}},
       "portable vault expectation conflict"},
      {{{TestPut(5, "x")}, {}, {absent_with_digest}, {}}, "portable vault expectation conflict"},
      {{{TestPut(5, "x")}, {}, {Absent(1)}, {}}, "portable vault expectation conflict"},
      // Both wrong: the expectation decides.
      {{{reserved}, {}, {wrong_digest}, {}}, "portable vault expectation conflict"},
      {{{reserved}, {}, {}, {}}, "portable vault put rejected"},
      {{{unknown}, {}, {}, {}}, "portable vault put rejected"},
      {{{schema0}, {}, {}, {}}, "portable vault put rejected"},
      {{{schema_high}, {}, {}, {}}, "portable vault put rejected"},
      {{{empty}, {}, {}, {}}, "portable vault put rejected"},
      {{{big}, {}, {}, {}}, "portable vault put rejected"},
      {{{zero_id}, {}, {}, {}}, "portable vault put rejected"},
      {{{TestPut(5, "x"), TestPut(5, "y")}, {}, {}, {}}, "duplicate portable vault put"},
      {{{TestPut(3, "back")}, {}, {}, {}}, "portable vault put targets tombstoned record"},
      {{{}, {Bytes32{}}, {}, {}}, "portable vault delete rejected"},
      {{{}, {TestID(1), TestID(1)}, {}, {}}, "duplicate portable vault delete"},
      {{{TestPut(1, "x")}, {TestID(1)}, {}, {}}, "portable vault put/delete conflict"},
      {{{}, {TestID(3)}, {}, {}}, "portable vault delete target missing"},
      {{{}, {TestID(9)}, {}, {}}, "portable vault delete target missing"},
  };
  // Comparing the files as well as the manifest shows that these refusals come before anything is
  // published.
  const auto files = Snapshot(root_);
  const ManifestPlaintext manifest = store_->Manifest();
  for (const Case& c : cases) {
    auto st = store_->Commit(c.transaction);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().Message(), c.error);
    if (c.error == "portable vault expectation conflict") {
      // The conflict comes back as the sentinel itself, not wrapped, so callers can recognise it
      // without reading the message.
      EXPECT_TRUE(st.error().SameAs(ErrExpectationConflict));
    }
  }
  EXPECT_EQ(Snapshot(root_), files);
  EXPECT_EQ(store_->Manifest(), manifest);
}

TEST_F(StoreCommitTest, GenerationsChainAndExpectationsHold) {
  const LoadedRecord before = *store_->Get(TestID(1));
  EXPECT_EQ(before.AAD.RecordGeneration, 1u);
  // A first version has no predecessor, which is recorded as an all-zero digest.
  EXPECT_EQ(before.AAD.PreviousDigest, cspwire::ByteString(Bytes32{}));
  EXPECT_EQ(before.AAD.CreatedAtMS, 1000u);

  // An absent expectation holds for a deleted record whose tombstone remains.
  ASSERT_TRUE(store_->Commit({{TestPut(1, "one, v2"), TestPut(4, "four")},
                              {TestID(2)},
                              {Live(1), Absent(3)},
                              TestTime(3000)}));
  const LoadedRecord after = *store_->Get(TestID(1));
  EXPECT_EQ(after.AAD.RecordGeneration, 2u);
  // Version 2 points back to the digest that version 1 had, read before the commit.
  EXPECT_EQ(after.AAD.PreviousDigest, cspwire::ByteString(before.Digest));
  EXPECT_EQ(after.AAD.CreatedAtMS, 3000u);
  EXPECT_EQ(Text(after.Plaintext), "one, v2");
  // Record 4 starts at 1 although the transaction is generation 4: records and transactions are
  // counted separately.
  EXPECT_EQ(store_->Get(TestID(4))->AAD.RecordGeneration, 1u);
  EXPECT_FALSE(store_->Get(TestID(2)));

  const ManifestPlaintext manifest = store_->Manifest();
  // The opened vault was at 1, SetUp made two commits and this one is the fourth generation.
  EXPECT_EQ(manifest.TransactionGeneration, 4u);
  EXPECT_EQ(manifest.CommittedAtMS, 3000u);
  ASSERT_EQ(manifest.Entries.size(), 2u);
  EXPECT_EQ(manifest.Entries[0].RecordID, cspwire::ByteString(TestID(1)));
  EXPECT_EQ(manifest.Entries[1].RecordID, cspwire::ByteString(TestID(4)));
  ASSERT_EQ(manifest.Tombstones.size(), 2u);
  EXPECT_EQ(manifest.Tombstones[0].RecordID, cspwire::ByteString(TestID(2)));
  // Tombstones are ordered by record ID and not by deletion, so record 2, deleted in generation 4,
  // stands before record 3, deleted in generation 3.
  EXPECT_EQ(manifest.Tombstones[0].DeletionGeneration, 4u);
  EXPECT_EQ(manifest.Tombstones[1].DeletionGeneration, 3u);

  // The superseded version and the previous manifest stay until the next opening.
  EXPECT_TRUE(fs::exists(root_ + "/records/" + *recordFileName(TestID(1), 1, before.Digest)));
  // The store holds the directory lock until Close, so it must be closed before the vault is
  // opened again.
  ASSERT_TRUE(store_->Close());
  store_ = MustOpen();
  // Opening removes unreferenced files but makes no new generation, so the manifest is equal in
  // every field.
  EXPECT_EQ(store_->Manifest(), manifest);
  EXPECT_EQ(Text(store_->Get(TestID(1))->Plaintext), "one, v2");
  EXPECT_FALSE(fs::exists(root_ + "/records/" + *recordFileName(TestID(1), 1, before.Digest)));
}

TEST_F(StoreCommitTest, CopiesAreDeep) {
  LoadedRecord copy = *store_->Get(TestID(1));
  copy.Plaintext[0] = 'X';
  EXPECT_EQ(Text(store_->Get(TestID(1))->Plaintext), "one");
  ManifestPlaintext manifest = store_->Manifest();
  // Flips a bit in the copy; a fresh copy that differs from it shows that the store's own bytes
  // were not touched.
  manifest.Entries[0].CommittedDigest.Mutable()[0] ^= 1;
  EXPECT_NE(store_->Manifest(), manifest);
  Header header = store_->Header();
  header.PackageID.Mutable()[0] ^= 1;
  EXPECT_NE(store_->Header(), header);
}

TEST_F(StoreCommitTest, ThePlaintextLimitIsInclusive) {
  Put largest = TestPut(7, "");
  largest.Plaintext.assign(kMaxPlaintext, 'x');
  ASSERT_TRUE(store_->Commit({{largest}, {}, {}, {}}));
  EXPECT_EQ(store_->Get(TestID(7))->Plaintext.size(), kMaxPlaintext);
}

TEST_F(StoreCommitTest, ALiveRecordBeyondTheBoundIsRefusedAfterPublishing) {
  Transaction fill;
  // SetUp left two live records, so kMaxEntries - 2 more fill the manifest exactly. With a bound
  // of 256 that is 254 puts, with IDs 100 to 353, clear of the 999 used below.
  for (uint32_t n = 100; n < 100 + kMaxEntries - 2; ++n) fill.Puts.push_back(TestPut(n, "x"));
  ASSERT_TRUE(store_->Commit(fill));
  ASSERT_EQ(store_->Manifest().Entries.size(), kMaxEntries);
  const ManifestPlaintext manifest = store_->Manifest();
  const size_t files = Names(root_ + "/records").size();
  auto st = store_->Commit({{TestPut(999, "the 257th")}, {}, {}, {}});
  ASSERT_FALSE(st);
  // The message comes from the manifest's validation, which runs after the put's record file has
  // been published.
  EXPECT_EQ(st.error().Message(), "vault manifest rejected");
  EXPECT_EQ(store_->Manifest(), manifest);
  EXPECT_EQ(Names(root_ + "/records").size(), files + 1);  // published, not referenced
  // Replacing record 1 adds no entry and deleting record 100 removes one, so the count falls to
  // kMaxEntries - 1 and the commit passes.
  ASSERT_TRUE(store_->Commit({{TestPut(1, "still works")}, {TestID(100)}, {}, {}}));
  ASSERT_TRUE(store_->Close());
  store_ = MustOpen();
  EXPECT_FALSE(store_->Get(TestID(999)));
  // Opening has swept the files of record 999, of the deleted records and of the old version of
  // record 1. What remains is one file for each live record and one further name in the directory.
  EXPECT_EQ(Names(root_ + "/records").size(), kMaxEntries - 1 + 1);
}

TEST_F(StoreCommitTest, GuardThatRefusesLeavesNothingBehind) {
  const auto files = Snapshot(root_);
  const ManifestPlaintext manifest = store_->Manifest();
  int calls = 0;
  auto st =
      store_->CommitGuarded({{TestPut(1, "v2"), TestPut(8, "new")}, {TestID(2)}, {}, {}}, [&] {
        // Counted to show that the guard is asked exactly once for the whole transaction, not once
        // for each put.
        ++calls;
        // Every file of the transaction is in place by now.
        EXPECT_EQ(Names(root_ + "/records").size(), 4u + 2u);
        // Refusing here makes the store remove the two new record files and the new manifest
        // before it returns.
        return false;
      });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "portable vault commit gate closed");
  EXPECT_EQ(calls, 1);
  // The gate's cleanup also removes what earlier commits left, so compare only the live state.
  EXPECT_EQ(store_->Manifest(), manifest);
  // The head's bytes are the same, so the vault on disk still names the old manifest.
  EXPECT_EQ(Snapshot(root_).at("heads/vault-head.cbor"), files.at("heads/vault-head.cbor"));
  // Checks one direction only: each file present now was there before, while older leftovers may
  // be gone.
  for (const auto& [path, contents] : Snapshot(root_)) {
    EXPECT_TRUE(files.contains(path)) << path;
  }
  ASSERT_TRUE(store_->CommitGuarded({{TestPut(1, "v2")}, {}, {}, {}}, [&] { return true; }));
  // The refused attempt used up no generation, so the count rises by one and not by two.
  EXPECT_EQ(store_->Manifest().TransactionGeneration, manifest.TransactionGeneration + 1);
  // A nullptr becomes an empty std::function, which is refused before the lock is taken.
  EXPECT_EQ(store_->CommitGuarded({{TestPut(1, "v3")}, {}, {}, {}}, nullptr).error().Message(),
            "guarded portable vault commit rejected");
}

class FaultyStoreTest : public StoreFixture {
 protected:
  // Commits "old" before any failure is armed, so each test starts from a working store with
  // record 1 on disk.
  void SetUp() override {
    StoreFixture::SetUp();
    auto store = OpenWith(ops_);
    ASSERT_TRUE(store) << store.error().Message();
    store_ = std::move(*store);
    ASSERT_TRUE(store_->Commit({{TestPut(1, "old")}, {}, {}, {}}));
  }

  // A blocked store answers as if closed to Commit, Get, Header and Manifest, while GetMany and
  // CollectGarbage report the unknown outcome. ProcessScope keeps working because its values do
  // not depend on the committed state.
  void ExpectBlocked() {
    EXPECT_EQ(store_->Commit({{TestPut(2, "x")}, {}, {}, {}}).error().Message(),
              "portable vault is closed");
    EXPECT_FALSE(store_->Get(TestID(1)));
    EXPECT_TRUE(store_->GetMany({TestID(1)}).error().SameAs(ErrPublicationOutcomeUnknown));
    EXPECT_TRUE(store_->CollectGarbage({{TestID(3), "settings", TestTime(1)}}, TestTime(2))
                    .error()
                    .SameAs(ErrPublicationOutcomeUnknown));
    EXPECT_EQ(store_->Header(), Header{});
    EXPECT_EQ(store_->Manifest(), ManifestPlaintext{});
    EXPECT_TRUE(
        store_->ProcessScope("still served", [] { return std::make_shared<ProcessScopeValue>(); }));
  }

  // Gives the text of record 1 as the disk has it, whatever the blocked store believed. Record 1
  // must be live after opening, because the optional is dereferenced.
  std::string Reopened() {
    EXPECT_TRUE(store_->Close());
    store_ = MustOpen();
    return store_ ? Text(store_->Get(TestID(1))->Plaintext) : "";
  }

  // Declared before store_ so that it is destroyed after it; the store works through these
  // operations until it is gone.
  faultFileOps ops_;
  std::unique_ptr<Store> store_;
};

// The head's rename took effect but its directory flush failed: the commit may be durable, so the
// store blocks instead of carrying on with the old state.
TEST_F(FaultyStoreTest, FailedFlushAfterTheHeadRenameBlocks) {
  // The hook sees every step, so it disarms itself after the first match and fails a single flush.
  bool armed = true;
  ops_.OnStep([&](Step step, const std::string& directory) {
    if (armed && step == Step::kRename && directory.ends_with("/heads")) {
      armed = false;
      // Inside the hook, steps() already gives the index of the step after the rename.
      ops_.FailStepAt(ops_.steps(), EIO);  // the flush of "heads" that follows
    }
  });
  auto st = store_->Commit({{TestPut(1, "new")}, {}, {}, {}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrPublicationOutcomeUnknown));
  // rfind with position 0 tests for a prefix; the rest of the message depends on the path and the
  // system error.
  EXPECT_EQ(st.error().Message().rfind(
                "commit portable vault head: portable vault publication outcome unknown: sync ", 0),
            0u)
      << st.error().Message();
  ExpectBlocked();
  // The commit returned an error, yet the new head was in place and opening follows it.
  EXPECT_EQ(Reopened(), "new");
}

TEST_F(FaultyStoreTest, FailedFlushAfterARecordRenameBlocks) {
  // Counted from the next step, create is 0, write 1, flush 2, rename 3 and the directory flush 4.
  ops_.FailStepAt(ops_.steps() + 4, EIO);  // create, write, flush, rename, then the flush
  auto st = store_->Commit({{TestPut(1, "new")}, {}, {}, {}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind(
                "publish portable vault record: portable vault publication outcome unknown: ", 0),
            0u)
      << st.error().Message();
  ExpectBlocked();
  // The head was not replaced, so the published record file is unreferenced and the old version
  // still counts.
  EXPECT_EQ(Reopened(), "old");
}

TEST_F(FaultyStoreTest, PlainPublicationFailuresKeepTheStoreUsable) {
  // Each publication takes five steps: the record has offsets 0 to 4, the manifest 5 to 9 and the
  // head 10 to 14. Offset 7 is therefore the manifest's file flush and 11 the head's write. All
  // three come before the rename in their publication, so the outcome is known.
  const std::pair<size_t, std::string> cases[] = {
      {1, "publish portable vault record: write "},       // the record's write
      {5 + 2, "publish portable vault manifest: sync "},  // the manifest's file flush
      {10 + 1, "commit portable vault head: write "},     // the head's write
  };
  for (const auto& [offset, prefix] : cases) {
    // The count is read anew in each round, because the failed commit before it stopped partway
    // through its steps.
    ops_.FailStepAt(ops_.steps() + offset, EIO);
    auto st = store_->Commit({{TestPut(1, "new")}, {}, {}, {}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message().rfind(prefix, 0), 0u) << st.error().Message();
    EXPECT_FALSE(base::Is(st.error(), ErrPublicationOutcomeUnknown));
    EXPECT_EQ(Text(store_->Get(TestID(1))->Plaintext), "old");
  }
  // The same put goes through after three failures, so neither leftover files nor the failed
  // attempts stand in its way.
  ASSERT_TRUE(store_->Commit({{TestPut(1, "new")}, {}, {}, {}}));
  EXPECT_EQ(Reopened(), "new");
}

TEST_F(FaultyStoreTest, FailedGateCleanupBlocks) {
  // Fails the first unlink, which the cleanup after the guard's refusal needs to remove the new
  // files.
  ops_.FailStep(Step::kUnlink, 0, EIO);
  auto st = store_->CommitGuarded({{TestPut(1, "new")}, {}, {}, {}}, [] { return false; });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "portable vault commit gate cleanup failed");
  ExpectBlocked();
  // Blocking protects the store in memory; on disk the head was not touched, so the old record
  // returns.
  EXPECT_EQ(Reopened(), "old");
}

class DeadlineTest : public FaultyStoreTest {
 protected:
  // The clock must be set before the base SetUp, which opens the store.
  void SetUp() override {
    monotonic_ = clock_;
    FaultyStoreTest::SetUp();
  }
  std::shared_ptr<continuous::FakeClock> clock_ = std::make_shared<continuous::FakeClock>(1000);
};

TEST_F(DeadlineTest, Bounds) {
  using std::chrono::nanoseconds;
  // Zero and a negative time lie below the 1 ns minimum, and the last value is 1 ns over five
  // seconds.
  for (nanoseconds within : {nanoseconds(0), nanoseconds(-1), nanoseconds(5000000001)}) {
    EXPECT_EQ(store_->CommitWithin({{TestPut(1, "x")}, {}, {}, {}}, within).error().Message(),
              "bounded portable vault commit rejected");
  }
  // Exactly five seconds is still allowed.
  EXPECT_TRUE(store_->CommitWithin({{TestPut(1, "x")}, {}, {}, {}}, std::chrono::seconds(5)));
}

TEST_F(DeadlineTest, PassingBeforeTheHeadChangesNothing) {
  bool armed = true;
  ops_.OnStep([&](Step step, const std::string& directory) {
    if (armed && step == Step::kRename && directory.ends_with("/manifests")) {
      armed = false;
      // The clock moves by the whole allowance: from 1000 to 1000001000, which equals the deadline
      // and counts as passed. The check after the manifest's publication stops the commit before
      // the head.
      clock_->Advance(std::chrono::seconds(1));
    }
  });
  auto st = store_->CommitWithin({{TestPut(1, "new")}, {}, {}, {}}, std::chrono::seconds(1));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "portable vault commit deadline exceeded");
  EXPECT_EQ(Text(store_->Get(TestID(1))->Plaintext), "old");
  // The new call sets its deadline from the advanced clock, so the earlier expiry does not carry
  // over, and the store was not blocked.
  ASSERT_TRUE(store_->CommitWithin({{TestPut(1, "newer")}, {}, {}, {}}, std::chrono::seconds(1)));
  EXPECT_EQ(Reopened(), "newer");
}

TEST_F(DeadlineTest, PassingRightAfterTheHeadBlocks) {
  bool armed = true;
  ops_.OnStep([&](Step step, const std::string& directory) {
    if (armed && step == Step::kRename && directory.ends_with("/heads")) {
      armed = false;
      // Moves the clock onto the deadline while the head is being renamed, so only the check after
      // the head's replacement can notice it.
      clock_->Advance(std::chrono::milliseconds(5));
    }
  });
  auto st = store_->CommitWithin({{TestPut(1, "new")}, {}, {}, {}}, std::chrono::milliseconds(5));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "portable vault publication outcome unknown: portable vault commit deadline exceeded");
  EXPECT_TRUE(base::Is(st.error(), ErrPublicationOutcomeUnknown));
  ExpectBlocked();
  // The transaction was reported as an unknown outcome but had reached the disk, and opening
  // adopts it.
  EXPECT_EQ(Reopened(), "new");
}

TEST_F(DeadlineTest, AnUnreadableClockCountsAsPassed) {
  // The one failed reading is the one that would set the deadline, which therefore stays at the
  // lowest int64 value. Later readings succeed, but none can be below it, so the first check
  // refuses the commit.
  clock_->FailNext(1);
  EXPECT_EQ(store_->CommitWithin({{TestPut(1, "x")}, {}, {}, {}}, std::chrono::seconds(1))
                .error()
                .Message(),
            "portable vault commit deadline exceeded");
}

}  // namespace
}  // namespace cspvault
