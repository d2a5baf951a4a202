/*
 * Publishes staged files in a temporary tree and checks which names exist afterwards, what they
 * contain and what the error says. The link step is passed in, so a test can replace it to force a
 * race or to play a file system without hard links. The last two tests mount vfat images and skip
 * themselves where that fails.
 */
#include "stream-tools/internal/filetransfer/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/filetransfer/names.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "testing/sharefs/temp_tree.h"

namespace filetransfer {
namespace {

using ::testing::StartsWith;

// Each test starts with the file "stage/f" holding "ours" and an empty "dest", both reached
// through root_.
class PublishTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.MkdirAll("stage");
    tree_.MkdirAll("dest");
    tree_.Write("stage/f", "ours");
    auto root = RootedDir::Open(tree_.root());
    ASSERT_TRUE(root);
    root_ = std::move(*root);
  }
  sharefs::TempTree tree_;
  RootedDir root_;
};

TEST_F(PublishTest, HardLinkPublishesAndKeepsTheStagedName) {
  ASSERT_TRUE(publishNoReplaceWithLink(root_, "stage/f", "dest/f", RootedLink(root_)));
  EXPECT_EQ(tree_.Read("dest/f"), "ours");
  EXPECT_TRUE(tree_.Exists("stage/f"));
  // The same inode proves a link; a copy would have the right content but another number.
  EXPECT_EQ(tree_.Lstat("dest/f").st_ino, tree_.Lstat("stage/f").st_ino);
}

TEST_F(PublishTest, ACompetitorThatCreatedTheNameKeepsItsFile) {
  const std::string competitor = tree_.Path("dest/f");
  // Another process creates the name between the engine's conflict test and the link.
  LinkOperation racing = [&](const std::string& source, const std::string& destination) {
    const pid_t child = ::fork();
    if (child == 0) {
      const int fd = ::open(competitor.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      const bool ok = fd >= 0 && ::write(fd, "theirs", 6) == 6 && ::close(fd) == 0;
      ::_exit(ok ? 0 : 1);
    }
    // Waiting for the child turns the race into a fixed order: the name exists before the link is
    // tried.
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return root_.Link(source, destination);
  };
  base::Status status = publishNoReplaceWithLink(root_, "stage/f", "dest/f", racing);
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), StartsWith("hardlink publication failed (File exists)"));
  // The link fails with EEXIST, the rename is tried all the same, and RENAME_NOREPLACE makes it
  // fail with EEXIST too, so the message names both.
  EXPECT_EQ(status.error().Message(),
            "hardlink publication failed (File exists); atomic no-replace rename failed: File "
            "exists");
  EXPECT_TRUE(readonlyfs::IsErrno(status.error(), EEXIST));
  // EEXIST means that the name was taken, not that the file system lacks the operation, so the
  // fixed error must not appear.
  EXPECT_FALSE(base::Is(status.error(), ErrUnsupportedTargetFilesystem));
  EXPECT_EQ(tree_.Read("dest/f"), "theirs");
  EXPECT_EQ(tree_.Read("stage/f"), "ours");
}

TEST_F(PublishTest, WithoutHardLinksTheExclusiveRenamePublishes) {
  // Answers EPERM without touching the disk, so only the rename can have made dest/f.
  LinkOperation no_links = [](const std::string&, const std::string&) -> base::Status {
    return base::Fail(readonlyfs::SystemFailure(EPERM));
  };
  ASSERT_TRUE(publishNoReplaceWithLink(root_, "stage/f", "dest/f", no_links));
  EXPECT_EQ(tree_.Read("dest/f"), "ours");
  EXPECT_FALSE(tree_.Exists("stage/f"));
}

TEST_F(PublishTest, NeitherLinkNorExclusiveRenameGivesTheFixedError) {
  // A folder can be neither hard-linked nor renamed below itself: EPERM, then EINVAL, the
  // answers of a file system without either.
  tree_.MkdirAll("stage/d");
  base::Status status = publishNoReplaceWithLink(root_, "stage/d", "stage/d/x", RootedLink(root_));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(),
            "das Zieldateisystem unterstützt keine sichere atomare Veröffentlichung ohne "
            "Überschreiben: Hardlink fehlgeschlagen (Operation not permitted); exklusives "
            "Umbenennen fehlgeschlagen: Invalid argument");
  EXPECT_TRUE(base::Is(status.error(), ErrUnsupportedTargetFilesystem));
  // The rename's EINVAL stays attached to the error; the link's EPERM appears only in the text.
  EXPECT_TRUE(readonlyfs::IsErrno(status.error(), EINVAL));
  EXPECT_EQ(failureKindForOS(status.error(), "linux"), "unsupported_target_filesystem");
  EXPECT_TRUE(tree_.Exists("stage/d"));
}

TEST_F(PublishTest, DotLeavesAreRefusedBeforeAnythingOpens) {
  // The folder "missing" does not exist, so opening it first would give ENOENT instead of the leaf
  // error. The third case shows that a trailing slash does not hide the "..": "missing/../" is cut
  // to "missing/.." before its leaf is taken.
  for (const auto& [source, destination] : std::vector<std::pair<std::string, std::string>>{
           {"stage/f", "missing/.."}, {"missing/.", "dest/f"}, {"stage/f", "missing/../"}}) {
    base::Status status = atomicRenameNoReplace(root_, source, destination);
    ASSERT_FALSE(status);
    EXPECT_TRUE(base::Is(status.error(), ErrInvalidPublicationLeaf)) << status.error().Message();
  }
  EXPECT_TRUE(tree_.Exists("stage/f"));
}

TEST_F(PublishTest, UnsupportedErrorNumbers) {
  for (int code : {EINVAL, EOPNOTSUPP, ENOSYS}) {
    EXPECT_TRUE(exclusiveRenameUnsupported(readonlyfs::SystemFailure(code))) << code;
  }
  // These say that something else went wrong, such as a taken name or a missing file, so they must
  // not lead to the fixed error.
  for (int code : {EEXIST, EPERM, EXDEV, ENOENT}) {
    EXPECT_FALSE(exclusiveRenameUnsupported(readonlyfs::SystemFailure(code))) << code;
  }
  // The text alone does not count: this error carries no error number.
  EXPECT_FALSE(exclusiveRenameUnsupported(base::Error("Invalid argument")));
}

// A real file system without hard links: a loop-mounted vfat image, where this machine can
// mount one (it skips itself elsewhere).
TEST_F(PublishTest, VfatPublishesByExclusiveRename) {
  tree_.MkdirAll("mnt");
  const std::string image = tree_.Path("vfat.img");
  const std::string mnt = tree_.Path("mnt");
  // One && chain, so a missing tool or a refused mount ends it with a non-zero status and the test
  // skips.
  if (std::system(("truncate -s 8M " + image + " && /sbin/mkfs.vfat " + image +
                   " >/dev/null 2>&1 && mount -o loop " + image + " " + mnt + " 2>/dev/null")
                      .c_str()) != 0) {
    GTEST_SKIP() << "no vfat file system can be mounted on this machine";
  }
  // Unmounts on each way out of the test, a failed ASSERT included. `root` is declared later and
  // so destroyed first, which keeps its handle from holding the mount busy.
  struct Unmount {
    std::string dir;
    ~Unmount() { (void)std::system(("umount " + dir).c_str()); }
  } unmount{mnt};
  tree_.MkdirAll("mnt/stage");
  tree_.Write("mnt/stage/f", "ours");
  auto root = RootedDir::Open(mnt);
  ASSERT_TRUE(root);
  ASSERT_TRUE(publishNoReplaceWithLink(*root, "stage/f", "f", RootedLink(*root)));
  EXPECT_EQ(tree_.Read("mnt/f"), "ours");
  EXPECT_FALSE(tree_.Exists("mnt/stage/f"));
}

// A real file system with neither: vfat through FUSE (fusefat), whose rename takes no flags.
TEST_F(PublishTest, FuseVfatSupportsNeither) {
  tree_.MkdirAll("mnt");
  const std::string image = tree_.Path("vfat.img");
  const std::string mnt = tree_.Path("mnt");
  if (::access("/dev/fuse", R_OK | W_OK) != 0 ||
      std::system(("truncate -s 8M " + image + " && /sbin/mkfs.vfat " + image +
                   " >/dev/null 2>&1 && /usr/bin/fusefat -o rw+ " + image + " " + mnt +
                   " >/dev/null 2>&1")
                      .c_str()) != 0) {
    GTEST_SKIP() << "no FUSE vfat file system can be mounted on this machine";
  }
  struct Unmount {
    std::string dir;
    ~Unmount() { (void)std::system(("umount " + dir).c_str()); }
  } unmount{mnt};
  tree_.MkdirAll("mnt/stage");
  // This file system sets no modes, so the file is written plainly.
  std::ofstream(tree_.Path("mnt/stage/f")) << "ours";
  auto root = RootedDir::Open(mnt);
  ASSERT_TRUE(root);
  base::Status status = publishNoReplaceWithLink(*root, "stage/f", "f", RootedLink(*root));
  ASSERT_FALSE(status);
  // Only the start is compared: the link's error text that follows depends on the FUSE driver.
  EXPECT_THAT(status.error().Message(),
              StartsWith("das Zieldateisystem unterstützt keine sichere atomare "
                         "Veröffentlichung ohne Überschreiben: Hardlink fehlgeschlagen ("));
  EXPECT_EQ(failureKindForOS(status.error(), "linux"), "unsupported_target_filesystem");
  // Failing both ways must leave no destination and the staged file whole.
  EXPECT_FALSE(tree_.Exists("mnt/f"));
  EXPECT_EQ(tree_.Read("mnt/stage/f"), "ours");
}

}  // namespace
}  // namespace filetransfer
