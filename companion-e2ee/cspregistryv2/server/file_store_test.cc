/*
 * Runs the file store against a real directory, made and removed around each test. The generation
 * number inside the state serves as the probe: each successful Bump adds one, so the number found
 * later tells which commits took effect. The last test forks a child that commits until it is
 * killed, and compares what the child reported through a pipe with what the file holds.
 */
#include "companion-e2ee/cspregistryv2/server/file_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "companion-e2ee/cspregistryv2/test_records.h"
#include "testing/scale/scale.h"

namespace cspregistryv2 {
namespace {

using testing::kRealm;

class FileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp puts the chosen name in place of the X characters.
    char pattern[] = "/tmp/tw-registry-state-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/state.cbor";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static base::Result<State> Initial() { return NewState({std::string(kRealm)}, 1); }

  std::unique_ptr<FileStateStore> OpenStore() {
    auto store = FileStateStore::Open(path_, Initial);
    if (!store) ADD_FAILURE() << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }

  // One more write of the loaded state: its generation goes up by one.
  static base::Result<bool> Bump(FileStateStore& store, const RunGuard& guard) {
    // LoadState gives a copy, so the change below stays invisible to the store until the swap
    // succeeds.
    TW_ASSIGN_OR_RETURN(auto loaded, store.LoadState());
    loaded.second.Generation += 1;
    return store.CompareAndSwapState(loaded.first, loaded.second, guard);
  }

  std::string dir_;
  std::string path_;
};

const RunGuard kOpen = [] { return true; };

TEST_F(FileStoreTest, MissingFileStartsFreshAndIsLockedAgainstASecondOpener) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_TRUE(std::filesystem::exists(path_));
  // flock ties the lock to the opened file and not to the process, so a second open conflicts even
  // from within this one.
  auto second = FileStateStore::Open(path_, Initial);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "Registry state file is in use by another process");
  auto bumped = Bump(*store, kOpen);
  ASSERT_TRUE(bumped) << bumped.error().Message();
  ASSERT_TRUE(*bumped);
  // Destroying the store closes the lock's descriptor, without which the reopening would be
  // refused. The generation then has to come from the file: 1 at creation plus one bump gives 2.
  store.reset();
  auto reopened = OpenStore();
  EXPECT_EQ(reopened->LoadState()->second.Generation, 2u);
}

TEST_F(FileStoreTest, StaleVersionGuardAndFailedFlush) {
  auto store = OpenStore();
  auto loaded = *store->LoadState();
  ASSERT_TRUE(*Bump(*store, kOpen));
  // The version read before that write is no longer current.
  EXPECT_FALSE(*store->CompareAndSwapState(loaded.first, loaded.second, kOpen));

  // A guard that has closed leaves the file as it was.
  auto refused = Bump(*store, [] { return false; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrCommitGuardRefused));
  EXPECT_EQ(store->LoadState()->second.Generation, 2u);
  EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));

  // After a failed directory flush nobody knows what survives: the file is read again, and what
  // was loaded before no longer commits.
  auto before = *store->LoadState();
  store->set_sync_directory([](int) { return -1; });
  auto unknown = Bump(*store, kOpen);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Registry state directory flush failed");
  store->set_sync_directory([](int fd) { return ::fsync(fd); });
  // The store is still stale here, so the swap is turned away before versions are compared. The
  // load after it rereads the file and finds 3, since the rename had gone through before the flush
  // failed.
  EXPECT_FALSE(*store->CompareAndSwapState(before.first, before.second, kOpen));
  EXPECT_EQ(store->LoadState()->second.Generation, 3u);
}

TEST_F(FileStoreTest, ByteStoreRefusesAnInvalidState) {
  auto store = OpenStore();
  auto loaded = *store->Load();
  // The missing star matters: this expects an error from decoding, not a false result. The version
  // is untouched by it, so the next swap can use the same one.
  EXPECT_FALSE(store->CompareAndSwap(loaded.version, base::Bytes{0xA0}));
  ASSERT_TRUE(*store->CompareAndSwap(loaded.version, loaded.encoded));
}

// A child commits in a loop and reports each acknowledged generation; it is killed at a random
// moment, and the reopened file must hold every acknowledged commit.
TEST_F(FileStoreTest, KilledWhileCommittingKeepsEveryAcknowledgedCommit) {
  // The fixed seed repeats the number of reports awaited per round, while the exact moment of the
  // kill still varies with scheduling.
  std::mt19937 random(20261215);
  uint64_t acknowledged = 1;
  const int rounds = scale::Count(100);
  for (int round = 0; round < rounds; ++round) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      // The child leaves only through _exit or the kill, so it never runs the fixture's teardown,
      // which would delete the directory under the parent. The differing exit codes tell which
      // step ended it.
      auto store = FileStateStore::Open(path_, Initial);
      if (!store) ::_exit(2);
      for (;;) {
        auto loaded = (*store)->LoadState();
        if (!loaded) ::_exit(3);
        loaded->second.Generation += 1;
        auto swapped = (*store)->CompareAndSwapState(loaded->first, loaded->second, kOpen);
        if (!swapped || !*swapped) ::_exit(4);
        const uint64_t generation = loaded->second.Generation;
        // Sent only after the swap returned true, so each number in the pipe stands for a finished
        // commit.
        if (::write(pipe_fds[1], &generation, sizeof generation) != sizeof generation) ::_exit(5);
      }
    }
    ::close(pipe_fds[1]);
    // With 0 the child may die before it has even created the file. OpenStore below then creates
    // it at generation 1, which matches the starting value of acknowledged.
    const int wanted = std::uniform_int_distribution<int>(0, 6)(random);
    for (int i = 0; i < wanted; ++i) {
      uint64_t generation = 0;
      ASSERT_EQ(::read(pipe_fds[0], &generation, sizeof generation),
                static_cast<ssize_t>(sizeof generation));
      ASSERT_GT(generation, acknowledged);
      acknowledged = generation;
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << WEXITSTATUS(status);
    // Acknowledgements already in the pipe when the child died count too.
    uint64_t generation = 0;
    // This ends when read returns 0, which needs every write end closed: the child's went with its
    // death and the parent closed its own after the fork.
    while (::read(pipe_fds[0], &generation, sizeof generation) ==
           static_cast<ssize_t>(sizeof generation)) {
      acknowledged = generation;
    }
    ::close(pipe_fds[0]);

    // The child's death released its lock, so this open succeeds. The store goes out of scope at
    // the end of the round, which frees the lock for the next child.
    auto store = OpenStore();
    ASSERT_TRUE(store) << "round " << round;
    const uint64_t found = store->LoadState()->second.Generation;
    ASSERT_GE(found, acknowledged) << "round " << round;
    // The child can die after its commit but before its report. If 7 was the last number received,
    // the file may hold 7 or 8, but not 9, because 8 would have been reported first.
    ASSERT_LE(found, acknowledged + 1) << "round " << round;
    // The next child continues from what the file holds, so its first report is found plus one and
    // passes the check for growth above.
    acknowledged = found;
  }
}

}  // namespace
}  // namespace cspregistryv2
