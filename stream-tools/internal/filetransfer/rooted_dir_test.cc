#include "stream-tools/internal/filetransfer/rooted_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "gtest/gtest.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "testing/sharefs/temp_tree.h"

namespace filetransfer {
namespace {

TEST(FolderCacheTest, HoldsABoundedSetAndNeverFollowsALink) {
  sharefs::TempTree t;
  t.MkdirAll("a/b/c");
  t.Mkdir("d");
  t.Symlink("../../d", "a/b/link");
  base::Result<RootedDir> root = RootedDir::Open(t.root());
  ASSERT_TRUE(root);
  FolderCache cache(*root, 2);
  // More folders than it holds, each asked again after it was let go: every descriptor is the
  // folder it names.
  for (const std::string rel : {"a/b/c", "d", "a/b", "a/b/c", ".", "d", "a"}) {
    base::Result<int> fd = cache.Get(rel);
    ASSERT_TRUE(fd) << rel;
    struct stat got;
    ASSERT_EQ(fstat(*fd, &got), 0);
    EXPECT_EQ(got.st_ino, t.Lstat(rel).st_ino) << rel;
  }
  EXPECT_TRUE(cache.Holds("a"));
  EXPECT_FALSE(cache.Holds("a/b/c"));
  // A link is refused as the folder itself and on the way, also below a held folder.
  ASSERT_TRUE(cache.Get("a/b"));
  EXPECT_FALSE(cache.Get("a/b/link"));
  EXPECT_FALSE(cache.Get("a/b/link/x"));
  EXPECT_FALSE(cache.Get("a/../d"));
  EXPECT_FALSE(cache.Get("a//b"));
  cache.Forget("a");
  EXPECT_FALSE(cache.Holds("a/b"));
  EXPECT_FALSE(cache.Holds("a"));
}

TEST(RootedDirTest, SyncFilesystemReportsAFailedBarrier) {
  sharefs::TempTree t;
  base::Result<RootedDir> root = RootedDir::Open(t.root());
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->SyncFilesystem());
  root->Close();
  base::Status closed = root->SyncFilesystem();
  ASSERT_FALSE(closed);
  EXPECT_EQ(readonlyfs::ErrnoOf(closed.error()), EBADF);
}

}  // namespace
}  // namespace filetransfer
