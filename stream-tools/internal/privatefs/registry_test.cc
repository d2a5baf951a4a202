/*
 * Runs the registry against real directories in a temporary tree, taking stat records by name and
 * descriptors by open. The registry outlives a fixture, so every test that registers something
 * also releases it; a leftover count could match a later directory that receives the same inode
 * number.
 */
#include "stream-tools/internal/privatefs/registry.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testing/sharefs/temp_tree.h"

namespace privatefs {
namespace {

class PrivateRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override { tree_.Mkdir("stage"); }
  struct stat StageStat() const {
    return tree_.Lstat("stage");
  }
  sharefs::TempTree tree_;
};

TEST_F(PrivateRegistryTest, CountsRegistrationsAndReleasesOncePerFunction) {
  const struct stat st = StageStat();
  EXPECT_FALSE(Contains(st));
  ReleaseFunc first = Register(st);
  ReleaseFunc second = Register(st);
  EXPECT_TRUE(Contains(st));

  first();
  first();  // a repeated call must not take the second owner's registration away
  EXPECT_TRUE(Contains(st));
  second();
  EXPECT_FALSE(Contains(st));
  // The identity is already gone from the registry here, so this covers a repeat with nothing left
  // to release.
  second();
  EXPECT_FALSE(Contains(st));
}

TEST_F(PrivateRegistryTest, IdentityFollowsTheDirectoryWhereverItIsReached) {
  ReleaseFunc release = Register(StageStat());
  tree_.Mkdir("elsewhere");
  tree_.Rename("stage", "elsewhere/moved");
  EXPECT_TRUE(Contains(tree_.Lstat("elsewhere/moved")));

  int fd = open(tree_.Path("elsewhere/moved").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(ProtectedFD(fd));
  close(fd);

  // Another directory, even one with the same name later, is not protected.
  tree_.Mkdir("stage");
  // The moved directory still exists and keeps its inode, so the new "stage" must have a different
  // one.
  EXPECT_FALSE(Contains(tree_.Lstat("stage")));
  release();
  EXPECT_FALSE(Contains(tree_.Lstat("elsewhere/moved")));
}

TEST_F(PrivateRegistryTest, UnidentifiableDescriptorCountsAsProtected) {
  int fd = open(tree_.Path("stage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(ProtectedFD(fd));
  close(fd);
  // With the number closed, fstat fails and the answer flips to true. Nothing may open a
  // descriptor in between, as it could reuse the number.
  EXPECT_TRUE(ProtectedFD(fd));
  EXPECT_TRUE(ProtectedFD(-1));
}

TEST_F(PrivateRegistryTest, ConcurrentReleasesOfOneFunctionCountOnce) {
  const struct stat st = StageStat();
  ReleaseFunc keep = Register(st);
  // Two registrations make a double release visible: of the eight calls one lowers the count from
  // 2 to 1, and a second effective one would erase what `keep` holds.
  ReleaseFunc shared = Register(st);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { shared(); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(Contains(st));
  keep();
  EXPECT_FALSE(Contains(st));
}

}  // namespace
}  // namespace privatefs
