// Reads, process scopes, garbage collection and closing.

#include <atomic>
#include <thread>

#include "companion-e2ee/cspvault/file_names.h"
#include "companion-e2ee/cspvault/store_fixture.h"

namespace cspvault {
namespace {

namespace fs = std::filesystem;

// Each test starts with an open store in store_. The ASSERT in SetUp keeps the test body from
// running, and so from using a null store_, when MustOpen fails.
class StoreReadTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = MustOpen();
    ASSERT_TRUE(store_);
  }

  // `count` live records of one class, ids from `first`.
  void Fill(uint32_t first, uint32_t count, const std::string& purpose) {
    // All records go into a single transaction, so one Commit stores the whole range first to
    // first + count - 1.
    Transaction transaction;
    for (uint32_t n = first; n < first + count; ++n)
      transaction.Puts.push_back(TestPut(n, "r", purpose));
    ASSERT_TRUE(store_->Commit(transaction));
  }

  // Gives a filter that answers the same for every candidate and counts its calls. The counter is
  // captured as a pointer and so must outlive the filter; it keeps adding up until the test resets
  // it.
  static SelectionFilter Always(bool answer, int* calls) {
    return [answer, calls](const Bytes32&, const LoadedRecord&) -> base::Result<bool> {
      ++*calls;
      return answer;
    };
  }

  // Owned by the fixture. A test that reopens must Close the old store first, because MustOpen
  // runs before the assignment destroys the old object.
  std::unique_ptr<Store> store_;
};

TEST_F(StoreReadTest, GetAndGetMany) {
  // The first list of a transaction holds the puts and the second the ids to delete; the other two
  // stay empty throughout these tests.
  ASSERT_TRUE(store_->Commit({{TestPut(1, "one"), TestPut(2, "two")}, {}, {}, {}}));
  EXPECT_FALSE(store_->Get(Bytes32{}));
  EXPECT_FALSE(store_->Get(base::Bytes(31, 1)));
  // Three ids give one record: the repeated id collapses into one map entry, and the absent id 9
  // is left out without failing the read.
  auto many = store_->GetMany({TestID(1), TestID(1), TestID(9)});
  ASSERT_TRUE(many);
  ASSERT_EQ(many->size(), 1u);
  EXPECT_EQ(Text(many->at(TestID(1)).Plaintext), "one");
  // A read takes 1 to 64 ids, counted before duplicates collapse: 65 copies of one id are refused,
  // 64 copies pass.
  EXPECT_EQ(store_->GetMany({}).error().Message(), "bounded coherent Vault read required");
  EXPECT_EQ(store_->GetMany(std::vector<Bytes32>(65, TestID(1))).error().Message(),
            "bounded coherent Vault read required");
  EXPECT_TRUE(store_->GetMany(std::vector<Bytes32>(64, TestID(1))));
  // One all-zero id fails the whole read, although record 1 exists and could have been served.
  EXPECT_EQ(store_->GetMany({TestID(1), Bytes32{}}).error().Message(),
            "coherent Vault read record rejected");
}

TEST_F(StoreReadTest, SelectedReads) {
  // Ids 1 to 3 are settings, ids 10 and 11 are audit_log.
  Fill(1, 3, "settings");
  Fill(10, 2, "audit_log");
  int calls = 0;
  // Requested ids are not offered to the filter; accepted class members join the result.
  auto snapshot = store_->GetManySelected(
      {TestID(1), TestID(99)}, {{"settings", 1}, {"settings", 1}, {"audit_log", 1}},
      [&](const Bytes32& id, const LoadedRecord& record) -> base::Result<bool> {
        ++calls;
        EXPECT_NE(id, TestID(1));
        return record.AAD.Purpose == "settings";
      });
  ASSERT_TRUE(snapshot) << snapshot.error().Message();
  // Candidates are 2 and 3 from settings plus 10 and 11 from audit_log, so 4 calls. Naming
  // settings twice does not offer its records twice.
  EXPECT_EQ(calls, 4);
  // Requested record 1 joins the accepted 2 and 3. The absent id 99 is skipped without an error.
  EXPECT_EQ(snapshot->Records.size(), 3u);
  EXPECT_FALSE(snapshot->Records.contains(TestID(10)));
  // The snapshot carries the manifest that its records belong to, so a caller need not fetch it
  // separately.
  EXPECT_EQ(snapshot->Manifest, store_->Manifest());

  const auto filter = Always(true, &calls);
  // The request itself is checked first: it needs at least one id, at least one class and a
  // filter, and nine classes are too many even when they are all the same.
  EXPECT_EQ(store_->GetManySelected({}, {{"settings", 1}}, filter).error().Message(),
            "bounded coherent selected Vault read required");
  EXPECT_EQ(store_->GetManySelected({TestID(1)}, {}, filter).error().Message(),
            "bounded coherent selected Vault read required");
  EXPECT_EQ(
      store_->GetManySelected({TestID(1)}, std::vector<RecordClass>(9, {"settings", 1}), filter)
          .error()
          .Message(),
      "bounded coherent selected Vault read required");
  EXPECT_EQ(store_->GetManySelected({TestID(1)}, {{"settings", 1}}, nullptr).error().Message(),
            "bounded coherent selected Vault read required");
  // A class must have a known purpose and a non-zero second value; otherwise the read fails
  // instead of matching nothing.
  EXPECT_EQ(store_->GetManySelected({TestID(1)}, {{"bogus", 1}}, filter).error().Message(),
            "coherent selected Vault class rejected");
  EXPECT_EQ(store_->GetManySelected({TestID(1)}, {{"settings", 0}}, filter).error().Message(),
            "coherent selected Vault class rejected");
  EXPECT_EQ(store_->GetManySelected({Bytes32{}}, {{"settings", 1}}, filter).error().Message(),
            "coherent Vault read record rejected");
  // An error from the filter must come back as the same error, not wrapped or replaced, so that
  // callers can recognise their own failure. Id 99 is absent, so the filter is reached through the
  // stored settings records.
  const base::Error boom("filter failed");
  auto failed = store_->GetManySelected(
      {TestID(99)}, {{"settings", 1}},
      [&](const Bytes32&, const LoadedRecord&) -> base::Result<bool> { return base::Fail(boom); });
  EXPECT_TRUE(failed.error().SameAs(boom));
}

TEST_F(StoreReadTest, SelectedReadBounds) {
  // One more record than the 130 candidates that a selected read will offer to its filter.
  Fill(1000, 131, "audit_log");
  int calls = 0;
  auto candidates = store_->GetManySelected({TestID(1)}, {{"audit_log", 1}}, Always(false, &calls));
  ASSERT_FALSE(candidates);
  EXPECT_EQ(candidates.error().Message(), "coherent selected Vault candidate set exceeds bound");
  // The filter sees 130 candidates and the 131st ends the read. Rejecting them all does not help,
  // since this bound counts candidates looked at and not records kept.
  EXPECT_EQ(calls, 130);

  // The second bound covers requested ids plus accepted candidates. The 10 requested ids count
  // although none is stored: 10 + 120 accepted reach 130, and the 121st acceptance goes over.
  calls = 0;
  std::vector<Bytes32> requested;
  for (uint32_t n = 1; n <= 10; ++n) requested.push_back(TestID(n));
  auto graph = store_->GetManySelected(requested, {{"audit_log", 1}}, Always(true, &calls));
  ASSERT_FALSE(graph);
  EXPECT_EQ(graph.error().Message(), "coherent selected Vault graph exceeds bound");
  EXPECT_EQ(calls, 121);

  // A requested member of the class is not a candidate: 130 requested ids, 1 candidate left.
  requested.clear();
  // Requests ids 1000 to 1129, which leaves 1130 as the only candidate. The filter turns it down,
  // so the result stays at the 130 requested records.
  for (uint32_t n = 1000; n < 1130; ++n) requested.push_back(TestID(n));
  calls = 0;
  auto within = store_->GetManySelected(requested, {{"audit_log", 1}}, Always(false, &calls));
  ASSERT_TRUE(within);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(within->Records.size(), 130u);
  // With 131 requested ids the request is refused up front, with the message for a malformed
  // request and not the one for an oversized graph.
  requested.push_back(TestID(5));
  EXPECT_EQ(store_->GetManySelected(requested, {{"audit_log", 1}}, Always(false, &calls))
                .error()
                .Message(),
            "bounded coherent selected Vault read required");
}

// A scope value that counts how often the store closes it. The counter belongs to the test and
// must live until the scope has been closed.
struct closingScope : processScopeCloser {
  explicit closingScope(int* closed) : closed(closed) {}
  void CloseProcessScope() override { ++*closed; }
  int* closed;
};

TEST_F(StoreReadTest, ProcessScopes) {
  int made = 0;
  int closed = 0;
  // The made counter shows when the store really builds a value and when it hands out one it
  // already holds.
  const ProcessScopeFactory factory = [&]() -> std::shared_ptr<ProcessScopeValue> {
    ++made;
    return std::make_shared<closingScope>(&closed);
  };
  // A name of 128 bytes is the longest accepted. The second call with it returns the same object
  // without running the factory, so made stays at 1.
  auto first = store_->ProcessScope(std::string(128, 'n'), factory);
  ASSERT_TRUE(first);
  auto again = store_->ProcessScope(std::string(128, 'n'), factory);
  ASSERT_TRUE(again);
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(store_->ProcessScope(std::string(129, 'n'), factory).error().Message(),
            "portable vault process scope rejected");
  EXPECT_EQ(store_->ProcessScope("", factory).error().Message(),
            "portable vault process scope rejected");
  // A factory that returns null is an error, and the name takes no slot: the loop below still fits
  // 15 more scopes beside the first, 16 in all.
  EXPECT_EQ(store_->ProcessScope("null", [] { return nullptr; }).error().Message(),
            "portable vault process scope rejected");
  for (int i = 2; i <= 16; ++i)
    ASSERT_TRUE(store_->ProcessScope("scope " + std::to_string(i), factory));
  EXPECT_EQ(store_->ProcessScope("the 17th", factory).error().Message(),
            "portable vault process scope limit reached");
  // 1 + 15 factory runs. The overlong name, the empty name and the 17th scope were all turned away
  // before the factory ran.
  EXPECT_EQ(made, 16);

  ASSERT_TRUE(store_->Close());
  // Close closes every scope exactly once; a repeated Close succeeds and leaves the count at 16.
  EXPECT_EQ(closed, 16);
  EXPECT_TRUE(store_->Close());
  EXPECT_EQ(closed, 16);
  EXPECT_EQ(store_->ProcessScope("after", factory).error().Message(), "portable vault is closed");
}

TEST_F(StoreReadTest, GarbageCollection) {
  ASSERT_TRUE(store_->Commit(
      {{TestPut(1, "one"), TestPut(2, "two"), TestPut(3, "three", "audit_log")}, {}, {}, {}}));
  // The file name is built from id, record generation and digest, so it has to be taken before the
  // next commit replaces record 1.
  const std::string superseded = *recordFileName(TestID(1), 1, store_->Get(TestID(1))->Digest);
  // Leaves record 1 live in a newer version and ids 2 and 3 as tombstones, the latter under
  // audit_log for the purpose mismatch case.
  ASSERT_TRUE(store_->Commit({{TestPut(1, "one, v2")}, {TestID(2), TestID(3)}, {}, {}}));
  const uint64_t generation = store_->Manifest().TransactionGeneration;
  const WallTime now = TestTime(1700000000000);

  using E = TombstoneEligibility;
  // Each row is a list and the refusal it must meet. The 65 equal entries fail on the count before
  // duplicates are looked at, and a deadline one millisecond after now is still too early.
  const std::pair<std::vector<E>, std::string> refused[] = {
      {{}, "portable Vault garbage collection rejected"},
      {std::vector<E>(65, E{TestID(2), "settings", now}),
       "portable Vault garbage collection rejected"},
      {{E{TestID(2), "settings", now + std::chrono::milliseconds(1)}},
       "portable Vault tombstone eligibility rejected"},
      {{E{TestID(2), "settings", WallTime{}}}, "portable Vault tombstone eligibility rejected"},
      {{E{Bytes32{}, "settings", now}}, "portable Vault tombstone eligibility rejected"},
      {{E{TestID(2), "nonsense", now}}, "portable Vault tombstone eligibility rejected"},
      {{E{TestID(2), "settings", now}, E{TestID(2), "settings", now}},
       "duplicate portable Vault tombstone eligibility"},
      {{E{TestID(1), "settings", now}}, "portable Vault eligible record is still live"},
      {{E{TestID(3), "settings", now}}, "portable Vault tombstone purpose mismatch"},
  };
  for (const auto& [eligibilities, error] : refused) {
    EXPECT_EQ(store_->CollectGarbage(eligibilities, now).error().Message(), error);
  }
  // The entry is valid here; the unset current time alone causes the refusal.
  EXPECT_EQ(store_->CollectGarbage({E{TestID(2), "settings", now}}, WallTime{}).error().Message(),
            "portable Vault garbage collection rejected");
  // None of the refused calls may have committed anything.
  EXPECT_EQ(store_->Manifest().TransactionGeneration, generation);

  // A deadline equal to now drops the tombstone; an id without one only raises the generation.
  ASSERT_TRUE(
      store_->CollectGarbage({E{TestID(2), "settings", now}, E{TestID(7), "settings", now}}, now));
  ManifestPlaintext manifest = store_->Manifest();
  // Both entries are handled in one commit, so the generation rises by one, not two. The commit
  // time is the now passed in.
  EXPECT_EQ(manifest.TransactionGeneration, generation + 1);
  EXPECT_EQ(manifest.CommittedAtMS, 1700000000000u);
  // Tombstone 3 was not named and stays.
  ASSERT_EQ(manifest.Tombstones.size(), 1u);
  EXPECT_EQ(manifest.Tombstones[0].RecordID, cspwire::ByteString(TestID(3)));
  EXPECT_EQ(manifest.Entries.size(), 1u);
  // Collection also clears files that are no longer referenced, the old version of record 1 and
  // earlier manifests, though no entry named them.
  EXPECT_FALSE(fs::exists(root_ + "/records/" + superseded));
  EXPECT_EQ(Names(root_ + "/manifests").size(), 1u);

  ASSERT_TRUE(store_->CollectGarbage({E{TestID(9), "settings", now}}, now));
  EXPECT_EQ(store_->Manifest().TransactionGeneration, generation + 2);

  // A collected id starts over at record generation 1.
  ASSERT_TRUE(store_->Commit({{TestPut(2, "two again")}, {}, {}, {}}));
  EXPECT_EQ(store_->Get(TestID(2))->AAD.RecordGeneration, 1u);
  manifest = store_->Manifest();
  ASSERT_TRUE(store_->Close());
  store_ = MustOpen();
  // The reopened store must read back the same manifest from disk, with the collection and the
  // reused id in it.
  EXPECT_EQ(store_->Manifest(), manifest);
}

// Readers run beside commits and see the state before or after each one, never a mixture.
TEST_F(StoreReadTest, ReadersNeverSeeAHalfCommittedState) {
  // Both records must exist and match before the readers start, because a missing record counts as
  // mixed too.
  ASSERT_TRUE(store_->Commit({{TestPut(1, "0"), TestPut(2, "0")}, {}, {}, {}}));
  std::atomic<bool> done{false};
  std::atomic<int> mixed{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      // Readers go on until the commits are over and at least three reads were made in total.
      // Without the second condition the test could pass with no read at all if the commits
      // finished first.
      while (!done.load() || reads.load() < 3) {
        auto snapshot = store_->GetMany({TestID(1), TestID(2)});
        if (!snapshot || snapshot->size() != 2 ||
            snapshot->at(TestID(1)).Plaintext != snapshot->at(TestID(2)).Plaintext) {
          ++mixed;
        }
        ++reads;
      }
    });
  }
  for (int i = 1; i <= 20; ++i) {
    const std::string text = std::to_string(i);
    // Both records get the same text in one commit, so two different texts in a snapshot could
    // only come from two different commits.
    ASSERT_TRUE(store_->Commit({{TestPut(1, text), TestPut(2, text)}, {}, {}, {}}));
  }
  // Has to be set before the joins, or the readers would loop forever.
  done = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_EQ(Text(store_->Get(TestID(2))->Plaintext), "20");
}

TEST_F(StoreReadTest, ClosedStoreServesNothing) {
  ASSERT_TRUE(store_->Commit({{TestPut(1, "one")}, {}, {}, {}}));
  ASSERT_TRUE(store_->Close());
  EXPECT_TRUE(store_->Close());
  EXPECT_FALSE(store_->Get(TestID(1)));
  // Header and Manifest return default values after closing, where the calls below return an
  // error.
  EXPECT_EQ(store_->Header(), Header{});
  EXPECT_EQ(store_->Manifest(), ManifestPlaintext{});
  EXPECT_EQ(store_->GetMany({TestID(1)}).error().Message(), "portable vault is closed");
  EXPECT_EQ(store_->Commit({{TestPut(1, "x")}, {}, {}, {}}).error().Message(),
            "portable vault is closed");
  EXPECT_EQ(
      store_->CollectGarbage({{TestID(2), "settings", TestTime(1)}}, TestTime(1)).error().Message(),
      "portable vault is closed");
  // The lock is free again.
  EXPECT_TRUE(MustOpen());
}

}  // namespace
}  // namespace cspvault
