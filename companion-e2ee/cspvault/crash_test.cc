// Crash safety: a committed transaction is never lost and a half-written one never shown,
// whether the process dies at any step of a publication, the machine loses power there, or the
// process is killed at a random moment.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <random>

#include "companion-e2ee/cspvault/file_names.h"
#include "companion-e2ee/cspvault/store_fixture.h"
#include "testing/scale/scale.h"

namespace cspvault {
namespace {

namespace fs = std::filesystem;

// What a reopened vault shows: its generation and its live records by id.
struct shown {
  uint64_t generation = 0;
  std::map<Bytes32, std::string> records;
  bool operator==(const shown&) const = default;
};

shown Show(Store& store) {
  shown state;
  const ManifestPlaintext manifest = store.Manifest();
  state.generation = manifest.TransactionGeneration;
  for (const ManifestEntry& entry : manifest.Entries) {
    Bytes32 id{};
    std::copy(entry.RecordID.begin(), entry.RecordID.end(), id.begin());
    state.records[id] = Text(store.Get(id)->Plaintext);
  }
  return state;
}

// Only the header check, the live records and the current manifest are left, and no stage files
// outside "heads".
void ExpectNoLeftovers(const std::string& root, Store& store) {
  const ManifestPlaintext manifest = store.Manifest();
  EXPECT_EQ(Names(root + "/records").size(), manifest.Entries.size() + 1);
  EXPECT_EQ(Names(root + "/manifests").size(), 1u);
}

class CrashTest : public StoreFixture {
 protected:
  // The state before the transaction under test: records 1 and 2.
  void SetUp() override {
    StoreFixture::SetUp();
    auto store = MustOpen();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->Commit({{TestPut(1, "old"), TestPut(2, "doomed")}, {}, {}, {}}));
    old_ = Show(*store);
    ASSERT_TRUE(store->Close());
    CopyTree(root_, dir_ / "before");
  }

  static Transaction Change() {
    return {{TestPut(1, "new"), TestPut(3, "added")}, {TestID(2)}, {}, TestTime(5000)};
  }

  void Reset() {
    fs::remove_all(root_);
    CopyTree(dir_ / "before", root_);
  }

  shown old_;
};

// The process dies at each step of the commit in turn (every call from that step on fails), or
// the machine loses power there (only what was flushed survives). Every reopening shows exactly
// the old or the new state, and the new one whenever the commit reported success.
TEST_F(CrashTest, CommitInterruptedAtEveryStep) {
  size_t commit_steps = 0;
  shown new_state;
  {
    faultFileOps counter;
    auto store = OpenWith(counter);
    ASSERT_TRUE(store);
    const size_t before = counter.steps();
    ASSERT_TRUE((*store)->Commit(Change()));
    commit_steps = counter.steps() - before;
    new_state = Show(**store);
  }
  ASSERT_EQ(commit_steps, 4u * 5u);  // two records, the manifest and the head
  for (bool power_loss : {false, true}) {
    size_t saw_old = 0;
    size_t saw_new = 0;
    for (size_t k = 0; k <= commit_steps; ++k) {
      SCOPED_TRACE(testing::Message() << (power_loss ? "power loss" : "crash") << " at step " << k);
      Reset();
      faultFileOps ops;
      auto store = OpenWith(ops);
      ASSERT_TRUE(store) << store.error().Message();
      ASSERT_TRUE(
          ops.TrackDurability({root_, root_ + "/records", root_ + "/manifests", root_ + "/heads"}));
      ops.CrashAt(ops.steps() + k);
      const bool committed = (*store)->Commit(Change()).has_value();
      EXPECT_EQ(committed, k == commit_steps);
      (void)(*store)->Close();
      if (power_loss) {
        ASSERT_TRUE(ops.RestoreDurableState());
      }

      auto reopened = OpenVault();
      ASSERT_TRUE(reopened) << reopened.error().Message();
      const shown state = Show(**reopened);
      if (state == new_state) {
        ++saw_new;
      } else {
        EXPECT_EQ(state, old_);
        EXPECT_FALSE(committed);
        ++saw_old;
      }
      ExpectNoLeftovers(root_, **reopened);
    }
    // The process dies after the head's rename but before its flush: without a power loss the
    // new head is already visible, with one it is gone.
    EXPECT_EQ(saw_new, power_loss ? 1u : 2u);
    EXPECT_EQ(saw_old, commit_steps + 1 - saw_new);
  }
}

// Garbage collection is a transaction of its own and just as safe.
TEST_F(CrashTest, CollectionInterruptedAtEveryStep) {
  {
    auto store = MustOpen();
    ASSERT_TRUE(store->Commit({{}, {TestID(2)}, {}, {}}));
    old_ = Show(*store);
    ASSERT_TRUE(store->Close());
    fs::remove_all(dir_ / "before");
    CopyTree(root_, dir_ / "before");
  }
  const std::vector<TombstoneEligibility> eligible{{TestID(2), "settings", TestTime(1)}};
  for (size_t k = 0; k < 10; ++k) {  // the manifest's five steps and the head's five
    SCOPED_TRACE(testing::Message() << "power loss at step " << k);
    Reset();
    faultFileOps ops;
    auto store = OpenWith(ops);
    ASSERT_TRUE(store);
    ASSERT_TRUE(
        ops.TrackDurability({root_, root_ + "/records", root_ + "/manifests", root_ + "/heads"}));
    ops.CrashAt(ops.steps() + k);
    EXPECT_FALSE((*store)->CollectGarbage(eligible, TestTime(2)));
    (void)(*store)->Close();
    ASSERT_TRUE(ops.RestoreDurableState());
    auto reopened = OpenVault();
    ASSERT_TRUE(reopened) << reopened.error().Message();
    const ManifestPlaintext manifest = (*reopened)->Manifest();
    EXPECT_EQ(Show(**reopened).records, old_.records);
    if (manifest.TransactionGeneration == old_.generation) {
      EXPECT_EQ(manifest.Tombstones.size(), 1u);
    } else {
      EXPECT_EQ(manifest.TransactionGeneration, old_.generation + 1);
      EXPECT_TRUE(manifest.Tombstones.empty());
    }
  }
}

// Creation interrupted at each step leaves either a vault that opens, or a directory whose
// opening fails with one of the texts that name how far creation got; creating again succeeds
// exactly when no header was published.
TEST_F(CrashTest, CreationInterruptedAtEveryStep) {
  base::FakeRandom counting_random(7);
  size_t create_steps = 0;
  {
    faultFileOps counter;
    storeOptions options = Options();
    options.random = &counting_random;
    const std::string root = dir_ / "count";
    ASSERT_TRUE(createWithRootIO(root, std::make_shared<pathVaultRootIO>(root, counter),
                                 kPassphrase, TestTime(1), {}, options));
    create_steps = counter.steps();
  }
  size_t opened = 0;
  for (size_t k = 0; k <= create_steps; ++k) {
    SCOPED_TRACE(testing::Message() << "crash at step " << k);
    const std::string root = dir_ / ("create-" + std::to_string(k));
    base::FakeRandom random(7);  // the same package id and salt, so the stretch is remembered
    storeOptions options = Options();
    options.random = &random;
    faultFileOps ops;
    ops.CrashAt(k);
    auto created = createWithRootIO(root, std::make_shared<pathVaultRootIO>(root, ops), kPassphrase,
                                    TestTime(1), {}, options);
    EXPECT_EQ(created.has_value(), k == create_steps);
    if (created) (void)(*created)->Close();

    auto store =
        openWithRootIO(root, std::make_shared<pathVaultRootIO>(root), kPassphrase, {}, Options());
    const bool has_header = fs::exists(root + "/vault-header.cbor");
    if (store) {
      ++opened;
      EXPECT_EQ((*store)->Manifest().TransactionGeneration, 1u);
      continue;
    }
    const std::string& error = store.error().Message();
    EXPECT_TRUE(error.starts_with("validate portable vault root: ") ||
                error.starts_with("read portable vault header: ") ||
                error == "portable vault header check missing" ||
                error.starts_with("read portable vault head: "))
        << error;
    base::FakeRandom again_random(8);
    options.random = &again_random;
    auto again = createWithRootIO(root, std::make_shared<pathVaultRootIO>(root), kPassphrase,
                                  TestTime(1), {}, options);
    EXPECT_EQ(again.has_value(), !has_header) << (again ? "" : again.error().Message());
  }
  // Only a creation whose head reached the disk opens.
  EXPECT_GE(opened, 1u);
  EXPECT_LE(opened, 2u);
}

// A child process commits in a loop, each transaction writing the same counter into three
// records, and is killed with SIGKILL at random moments. Every reopening succeeds and shows a
// prefix of the committed transactions: all three records agree, and the counter is the last one
// the child reported or the one after it. Each round costs a fork and two openings of the vault
// under the sanitizers; CI runs 25 of them, TW_TEST_SCALE=2 the 50 this test once ran.
TEST_F(CrashTest, KilledAtRandomMoments) {
  const int kRounds = scale::Count(25);
  const Bytes32 ids[] = {TestID(11), TestID(12), TestID(13)};
  {
    auto store = MustOpen();  // the stretch is remembered before forking, so children share it
    ASSERT_TRUE(store);
    ASSERT_TRUE(
        store->Commit({{TestPut(11, "0"), TestPut(12, "0"), TestPut(13, "0")}, {}, {}, {}}));
  }
  ASSERT_TRUE(MustOpen());
  std::mt19937 random(20240613);
  uint64_t reported = 0;
  int mid_commit = 0;                                       // rounds killed inside a commit
  size_t clean_records = Names(root_ + "/records").size();  // right after an opening
  std::chrono::steady_clock::duration commit_time = std::chrono::milliseconds(2);
  int unreported = 0;  // rounds killed between a commit and its report
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      auto store = OpenVault();
      if (!store) ::_exit(2);
      uint64_t counter = std::stoull(Text((*store)->Get(ids[0])->Plaintext));
      for (;;) {
        const std::string text = std::to_string(++counter);
        Transaction transaction;
        for (const Bytes32& id : ids) {
          transaction.Puts.push_back(
              Put{id, "settings", 1, base::SecureBytes(text.begin(), text.end())});
        }
        if (!(*store)->Commit(transaction)) ::_exit(3);
        if (::write(pipe_fds[1], &counter, sizeof(counter)) != sizeof(counter)) ::_exit(4);
      }
    }
    ::close(pipe_fds[1]);
    // Let the child report a commit or two, then kill it at a random point of a later one: the
    // delay is drawn from the time the last commit took.
    const int wait_for = std::uniform_int_distribution<int>(1, 2)(random);
    auto last = std::chrono::steady_clock::now();
    for (int i = 0; i < wait_for; ++i) {
      uint64_t value = 0;
      if (::read(pipe_fds[0], &value, sizeof(value)) != sizeof(value)) break;
      const auto now = std::chrono::steady_clock::now();
      if (i > 0) commit_time = now - last;
      last = now;
      reported = value;
    }
    const auto kill_at =
        last +
        std::chrono::nanoseconds(std::uniform_int_distribution<int64_t>(
            0, std::chrono::duration_cast<std::chrono::nanoseconds>(commit_time).count())(random));
    while (std::chrono::steady_clock::now() < kill_at) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    uint64_t value = 0;
    while (::read(pipe_fds[0], &value, sizeof(value)) == sizeof(value)) reported = value;
    ::close(pipe_fds[0]);
    // Killed inside a commit: a stage file, or record files that no whole number of
    // transactions explains (each writes three records and a manifest).
    {
      size_t records = 0;
      size_t manifests = 0;
      bool stage = false;
      for (const std::string& name : Names(root_ + "/records")) {
        stage = stage || isStageFileName(name);
        records += isStageFileName(name) ? 0 : 1;
      }
      for (const std::string& name : Names(root_ + "/manifests")) {
        stage = stage || isStageFileName(name);
        manifests += isStageFileName(name) ? 0 : 1;
      }
      if (stage || records - clean_records != 3 * (manifests - 1)) ++mid_commit;
    }

    auto store = OpenVault();
    ASSERT_TRUE(store) << store.error().Message();
    const std::string first = Text((*store)->Get(ids[0])->Plaintext);
    for (const Bytes32& id : ids) ASSERT_EQ(Text((*store)->Get(id)->Plaintext), first);
    const uint64_t shown_counter = std::stoull(first);
    ASSERT_GE(shown_counter, reported);
    ASSERT_LE(shown_counter, reported + 1);
    if (shown_counter == reported + 1) ++unreported;
    reported = shown_counter;
    ExpectNoLeftovers(root_, **store);
    clean_records = Names(root_ + "/records").size();
  }
  EXPECT_GT(reported, static_cast<uint64_t>(kRounds) / 2);
  // The kills land inside publications, not only between transactions.
  EXPECT_GT(mid_commit, kRounds / 4);
  std::cout << "killed inside a commit " << mid_commit << " times, after an unreported commit "
            << unreported << " times\n";
}

}  // namespace
}  // namespace cspvault
