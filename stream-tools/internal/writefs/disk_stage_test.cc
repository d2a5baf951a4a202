/*
 * Drives staged writes through Begin, Append, Commit and Abort on a real temporary directory, and
 * checks the destination, the stage directory and the root's warnings after each outcome. The
 * tests act as the other party as well: they change, move or create entries through tree_ between
 * two calls, or inside Commit through the race hook. A recurring rule is that a failed Commit
 * leaves the destination as it was and the stage open, so the tests abort it afterwards and look
 * for leftovers. Two need special conditions, a second user and a mountable ext4 image.
 */
#include "stream-tools/internal/writefs/disk_stage.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/privatefs/registry.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/local.h"
#include "stream-tools/internal/readonlyfs/race_point.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/readonlyfs/test_support.h"
#include "stream-tools/internal/readonlyfs/version_token.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/local.h"
#include "stream-tools/internal/writefs/test_support.h"
#include "testing/sharefs/matchers.h"
#include "testing/sharefs/scratch_mount.h"
#include "testing/sharefs/temp_tree.h"
#include "testing/sharefs/unprivileged.h"

namespace writefs {
namespace {

using readonlyfs::IsErrno;
using readonlyfs::kBackground;
using readonlyfs::Sha256Hex;
using sharefs::FailsWith;
using sharefs::Succeeds;

// The stage directories in `dir` of the tree.
std::vector<std::string> StageDirs(const sharefs::TempTree& tree, std::string_view dir) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(tree.Path(dir))) {
    const std::string name = entry.path().filename();
    // Matches by prefix alone, and the iterator gives no fixed order, so taking element 0 is
    // meaningful only while a single stage is open in the directory.
    if (name.starts_with(".tw-write-")) found.push_back(name);
  }
  return found;
}

class WriteStageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Mkdir("dir");
    // The replacement tests overwrite this file; its explicit mode lets them see whether the mode
    // is carried over.
    tree_.Write("dir/old.txt", "old content", 0640);
    auto root = OpenLocal(tree_.root());
    ASSERT_TRUE(root) << root.error().Message();
    root_ = std::move(*root);
  }
  // The hooks capture the fixture and locals by reference and must not stay set for the next test.
  void TearDown() override { readonlyfs::SetRacePointHookForTesting(nullptr); }

  std::string Token(std::string_view rel) { return readonlyfs::VersionToken(tree_.Lstat(rel)); }

  // Uses EXPECT because ASSERT cannot return from a function with a result. A failure therefore
  // comes back as nullptr, and callers assert on the pointer before using it.
  std::shared_ptr<Stage> Begin(std::string_view path, const Conditions& conditions) {
    auto stage = root_->Begin(kBackground, path, conditions);
    EXPECT_TRUE(stage) << stage.error().Message();
    return stage ? *stage : nullptr;
  }

  static base::Status Put(Stage& stage, std::string_view text) {
    return stage.Append(kBackground, base::AsBytes(text));
  }

  // Declared before root_, so it is destroyed after root_ has dropped its reference.
  sharefs::TempTree tree_;
  std::shared_ptr<Local> root_;
};

TEST_F(WriteStageTest, CreateOnlyPublishesVerifiedContentAndLeavesNothingBehind) {
  auto stage = Begin("dir/new.txt", kCreate);
  ASSERT_TRUE(stage);
  ASSERT_EQ(StageDirs(tree_, "dir").size(), 1u);
  const std::string stage_dir = "dir/" + StageDirs(tree_, "dir")[0];
  // "dir/" has 4 characters, ".tw-write-" has 10 and the digits are 64, together 78.
  EXPECT_EQ(stage_dir.size(), 4 + 10 + 64u);
  EXPECT_TRUE(std::all_of(stage_dir.end() - 64, stage_dir.end(),
                          [](char c) { return std::isxdigit(c) && !std::isupper(c); }));
  EXPECT_EQ(tree_.Lstat(stage_dir).st_mode & 07777, 0700);
  EXPECT_TRUE(privatefs::Contains(tree_.Lstat(stage_dir)));
  EXPECT_FALSE(tree_.Exists("dir/new.txt"));

  // Two appends of 6 and 5 bytes, so Commit must be given the total of 11 and the digest of the
  // joined text.
  ASSERT_THAT(Put(*stage, "hello "), Succeeds());
  ASSERT_THAT(Put(*stage, "world"), Succeeds());
  ASSERT_THAT(stage->Commit(kBackground, 11, Sha256Hex("hello world")), Succeeds());
  EXPECT_EQ(tree_.Read("dir/new.txt"), "hello world");
  EXPECT_TRUE(StageDirs(tree_, "dir").empty());
  EXPECT_TRUE(root_->CleanupWarnings().empty());
  // The successful commit also cleaned up and finished the stage: writing is over, while Abort has
  // nothing left to do and succeeds.
  EXPECT_THAT(Put(*stage, "more"), FailsWith(ErrWriteClosed));
  EXPECT_THAT(stage->Commit(kBackground, 11, Sha256Hex("hello world")), FailsWith(ErrWriteClosed));
  EXPECT_THAT(stage->Abort(kBackground), Succeeds());
}

TEST_F(WriteStageTest, StagesAreInvisibleToEveryListing) {
  auto stage = Begin("dir/new.txt", kCreate);
  ASSERT_TRUE(stage);
  auto readonly = readonlyfs::OpenLocal(tree_.root());
  ASSERT_THAT(readonly, Succeeds());
  auto page = (*readonly)->List(kBackground, "dir", "", 0, 100);
  ASSERT_THAT(page, Succeeds());
  // Two entries are on disk, old.txt and the stage directory, and the listing must show just the
  // first.
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].name, "old.txt");
  const std::string stage_dir = "dir/" + StageDirs(tree_, "dir")[0];
  // Knowing the exact path does not help either: the reading root denies it, and the writing root
  // refuses it below.
  EXPECT_THAT((*readonly)->Stat(kBackground, stage_dir + "/data"),
              FailsWith(readonlyfs::ErrReadDenied));
  EXPECT_THAT(root_->Version(kBackground, stage_dir), FailsWith(ErrUnsafePath));
  EXPECT_THAT(stage->Abort(kBackground), Succeeds());
}

TEST_F(WriteStageTest, CreateOnlyDestinationThatAppearsMeanwhileWins) {
  // A name that already exists is refused at Begin, before any data is sent.
  EXPECT_THAT(root_->Begin(kBackground, "dir/old.txt", kCreate), FailsWith(ErrConflict));
  auto stage = Begin("dir/new.txt", kCreate);
  ASSERT_TRUE(stage);
  ASSERT_THAT(Put(*stage, "mine"), Succeeds());
  // Appears before Commit, so the destination check in Publish finds it.
  tree_.Write("dir/new.txt", "theirs");
  EXPECT_THAT(stage->Commit(kBackground, 4, Sha256Hex("mine")), FailsWith(ErrConflict));
  EXPECT_EQ(tree_.Read("dir/new.txt"), "theirs");

  // Also when the name appears after every check, right before the rename.
  auto late = Begin("dir/late.txt", kCreate);
  ASSERT_TRUE(late);
  ASSERT_THAT(Put(*late, "mine"), Succeeds());
  // The race point lies between that check and the rename, so here it is the rename itself that
  // must refuse to overwrite.
  readonlyfs::SetRacePointHookForTesting([&](std::string_view point, std::string_view) {
    if (point == "stage-publish") tree_.Write("dir/late.txt", "theirs");
  });
  EXPECT_THAT(late->Commit(kBackground, 4, Sha256Hex("mine")), FailsWith(ErrConflict));
  EXPECT_EQ(tree_.Read("dir/late.txt"), "theirs");
  // The conflicts did not clean anything up; both stage directories exist until these aborts.
  EXPECT_THAT(stage->Abort(kBackground), Succeeds());
  EXPECT_THAT(late->Abort(kBackground), Succeeds());
  EXPECT_TRUE(StageDirs(tree_, "dir").empty());
}

TEST_F(WriteStageTest, ReplacementKeepsAttributesAndNeedsTheVersion) {
  ASSERT_TRUE(
      sharefs::GrantUserAcl(tree_.Path("dir/old.txt"), sharefs::kUnprivilegedUser, 6, false));
  ASSERT_EQ(lsetxattr(tree_.Path("dir/old.txt").c_str(), "user.tag", "kept", 4, 0), 0);
  // Taken after the list and the tag were set, so it describes the file exactly as the stage will
  // clone it.
  const struct stat before = tree_.Lstat("dir/old.txt");
  auto stage = Begin("dir/old.txt", Replacing(Token("dir/old.txt")));
  ASSERT_TRUE(stage);
  ASSERT_THAT(Put(*stage, "new"), Succeeds());
  ASSERT_THAT(stage->Commit(kBackground, 3, Sha256Hex("new")), Succeeds());

  EXPECT_EQ(tree_.Read("dir/old.txt"), "new");
  const struct stat after = tree_.Lstat("dir/old.txt");
  // A different inode shows that a new file took over the name and the old one was not rewritten
  // in place. That is why mode, owner, tag and list have to be carried over at all.
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, before.st_uid);
  char value[16];
  // The call returns the length of the value, and "kept" has 4 bytes.
  EXPECT_EQ(lgetxattr(tree_.Path("dir/old.txt").c_str(), "user.tag", value, sizeof value), 4);
  // With size 0 the call returns the length the value would need, so a positive result means the
  // list is there.
  EXPECT_GT(lgetxattr(tree_.Path("dir/old.txt").c_str(), "system.posix_acl_access", nullptr, 0), 0);
}

TEST_F(WriteStageTest, ReplacementWhoseDestinationChangesFails) {
  // Four ways to fail at Begin with the same error: a token that is not the file's, a destination
  // that does not exist, a directory even with its own token, and conditions that ask for neither
  // creation nor a version.
  EXPECT_THAT(root_->Begin(kBackground, "dir/old.txt", Replacing(std::string(64, '0'))),
              FailsWith(ErrConflict));
  EXPECT_THAT(root_->Begin(kBackground, "dir/none.txt", Replacing(std::string(64, '0'))),
              FailsWith(ErrConflict));
  EXPECT_THAT(root_->Begin(kBackground, "dir", Replacing(Token("dir"))), FailsWith(ErrConflict));
  EXPECT_THAT(root_->Begin(kBackground, "dir/x", Conditions{}), FailsWith(ErrConflict));

  auto stage = Begin("dir/old.txt", Replacing(Token("dir/old.txt")));
  ASSERT_TRUE(stage);
  ASSERT_THAT(Put(*stage, "new"), Succeeds());
  // The token matched at Begin; this write outdates it, and the check right before the rename must
  // notice.
  tree_.Write("dir/old.txt", "changed by someone", 0640);
  EXPECT_THAT(stage->Commit(kBackground, 3, Sha256Hex("new")), FailsWith(ErrConflict));
  EXPECT_EQ(tree_.Read("dir/old.txt"), "changed by someone");
  EXPECT_THAT(stage->Abort(kBackground), Succeeds());
}

TEST_F(WriteStageTest, CommitChecksSizeAndDigest) {
  auto stage = Begin("dir/new.txt", kCreate);
  ASSERT_TRUE(stage);
  ASSERT_THAT(Put(*stage, "abcdef"), Succeeds());
  std::string upper = Sha256Hex("abcdef");
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // The size is compared before anything is read: 5 is not the 6 bytes appended, though the digest
  // is right. The next two have the right size and fail on the digest, first by its letter case
  // and then by its value.
  EXPECT_THAT(stage->Commit(kBackground, 5, Sha256Hex("abcdef")), FailsWith(ErrChecksum));
  EXPECT_THAT(stage->Commit(kBackground, 6, upper), FailsWith(ErrChecksum));
  EXPECT_THAT(stage->Commit(kBackground, 6, Sha256Hex("abcdeg")), FailsWith(ErrChecksum));
  EXPECT_FALSE(tree_.Exists("dir/new.txt"));
  // The three refusals did not use up the stage; correct values still publish it.
  EXPECT_THAT(stage->Commit(kBackground, 6, Sha256Hex("abcdef")), Succeeds());
  EXPECT_EQ(tree_.Read("dir/new.txt"), "abcdef");
}

TEST_F(WriteStageTest, AppendBounds) {
  auto stage = Begin("dir/new.txt", kCreate);
  ASSERT_TRUE(stage);
  EXPECT_THAT(stage->Append(kBackground, {}), FailsWith(ErrLimit));
  // 32,768 bytes is the largest single append; one more byte is refused as a whole.
  const std::string biggest(32768, 'x');
  EXPECT_THAT(Put(*stage, biggest), Succeeds());
  EXPECT_THAT(Put(*stage, biggest + "y"), FailsWith(ErrLimit));
  auto [ctx, cancel] = base::Context::WithCancel(kBackground);
  cancel();
  // The context is checked before the write, so neither this call nor the refused ones added a
  // byte, and the commit below still finds 32,768.
  EXPECT_THAT(stage->Append(ctx, base::AsBytes("x")), FailsWith(base::ErrCanceled));
  EXPECT_THAT(stage->Commit(kBackground, 32768, Sha256Hex(biggest)), Succeeds());
}

TEST_F(WriteStageTest, AtMostEightStagesPerRoot) {
  std::vector<std::shared_ptr<Stage>> stages;
  for (int i = 0; i < 8; ++i) stages.push_back(Begin("dir/f" + std::to_string(i), kCreate));
  EXPECT_THAT(root_->Begin(kBackground, "dir/f8", kCreate), FailsWith(ErrLimit));
  // Aborting takes the stage off the root's books, which frees its place for a ninth name.
  EXPECT_THAT(stages[3]->Abort(kBackground), Succeeds());
  EXPECT_THAT(root_->Begin(kBackground, "dir/f8", kCreate), Succeeds());
}

TEST_F(WriteStageTest, ReplacedOrRemovedParentStopsTheStage) {
  auto stage = Begin("dir/new.txt", kCreate);
  ASSERT_TRUE(stage);
  ASSERT_THAT(Put(*stage, "one"), Succeeds());
  // The stage still holds the old directory, now called "moved", while its path leads to a new,
  // empty "dir". The two no longer match, so append and commit are both refused.
  tree_.Rename("dir", "moved");
  tree_.Mkdir("dir");
  EXPECT_THAT(Put(*stage, "two"), FailsWith(ErrUnsafePath));
  EXPECT_THAT(stage->Commit(kBackground, 3, Sha256Hex("one")), FailsWith(ErrUnsafePath));
  // The file must turn up under neither name: not in the new directory, and not in the old one
  // that the descriptor still reaches.
  EXPECT_FALSE(tree_.Exists("dir/new.txt"));
  EXPECT_FALSE(tree_.Exists("moved/new.txt"));

  tree_.RemoveAll("dir");
  auto gone = Put(*stage, "three");
  ASSERT_FALSE(gone);
  // With no "dir" at all the walk itself fails, and its system error comes through instead of
  // ErrUnsafePath.
  EXPECT_TRUE(IsErrno(gone.error(), ENOENT)) << gone.error().Message();
  // The stage still cleans up after itself where its directory now is.
  EXPECT_THAT(stage->Abort(kBackground), Succeeds());
  EXPECT_TRUE(StageDirs(tree_, "moved").empty());
}

TEST_F(WriteStageTest, AbortDiscardsAndIsRepeatable) {
  auto stage = Begin("dir/new.txt", kCreate);
  ASSERT_TRUE(stage);
  ASSERT_THAT(Put(*stage, "discard me"), Succeeds());
  EXPECT_THAT(stage->Abort(kBackground), Succeeds());
  EXPECT_TRUE(StageDirs(tree_, "dir").empty());
  EXPECT_FALSE(tree_.Exists("dir/new.txt"));
  // The first abort finished the stage, so this one returns success without looking at the disk.
  EXPECT_THAT(stage->Abort(kBackground), Succeeds());
  EXPECT_THAT(Put(*stage, "x"), FailsWith(ErrWriteClosed));
}

TEST_F(WriteStageTest, StageDirectoryDropsInheritedPermissions) {
  // A default list on the parent would give another user into every new directory.
  ASSERT_TRUE(sharefs::GrantUserAcl(tree_.Path("dir"), sharefs::kUnprivilegedUser, 7, true));
  auto stage = Begin("dir/new.txt", kCreate);
  ASSERT_TRUE(stage);
  const std::string stage_dir = tree_.Path("dir/" + StageDirs(tree_, "dir")[0]);
  // A negative result means that the attribute is absent. Both lists must be gone: the access list
  // would open this directory, and the default list would be passed on to files made in it.
  EXPECT_LT(lgetxattr(stage_dir.c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_LT(lgetxattr(stage_dir.c_str(), "system.posix_acl_default", nullptr, 0), 0);
  // Lstat takes a path relative to the tree, so the root and the slash after it are cut off.
  EXPECT_EQ(tree_.Lstat(stage_dir.substr(tree_.root().size() + 1)).st_mode & 07777, 0700);
  // Without search permission on the 0700 directory the other user cannot even learn that the data
  // file exists.
  const std::string reach = sharefs::RunUnprivileged(
      [&] { return access((stage_dir + "/data").c_str(), F_OK) == 0 ? "reached" : "refused"; });
  EXPECT_EQ(reach, "refused");
  EXPECT_THAT(stage->Abort(kBackground), Succeeds());
}

TEST_F(WriteStageTest, CleanupFailureAfterPublishingIsRecordedNotReported) {
  auto stage = Begin("dir/new.txt", kCreate);
  ASSERT_TRUE(stage);
  const std::string stage_dir = "dir/" + StageDirs(tree_, "dir")[0];
  ASSERT_THAT(Put(*stage, "content"), Succeeds());
  readonlyfs::SetRacePointHookForTesting([&](std::string_view point, std::string_view) {
    // Added after the checks and just before the rename: the data file moves out as planned, but
    // the directory is no longer empty and cannot be removed.
    if (point == "stage-publish") tree_.Write(stage_dir + "/left-over", "x");
  });
  EXPECT_THAT(stage->Commit(kBackground, 7, Sha256Hex("content")), Succeeds());
  EXPECT_EQ(tree_.Read("dir/new.txt"), "content");
  EXPECT_EQ(root_->CleanupWarnings().size(), 1u);
  // The stage keeps its privacy until a later abort has cleaned up.
  EXPECT_TRUE(privatefs::Contains(tree_.Lstat(stage_dir)));
  // The content is published, so this abort only retries removing the directory, and here it does
  // report the error to its caller.
  auto again = stage->Abort(kBackground);
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsErrno(again.error(), ENOTEMPTY)) << again.error().Message();
  tree_.RemoveAll(stage_dir + "/left-over");
  EXPECT_THAT(stage->Abort(kBackground), Succeeds());
  EXPECT_TRUE(StageDirs(tree_, "dir").empty());
  // The abort that succeeded also withdrew the recorded warning.
  EXPECT_TRUE(root_->CleanupWarnings().empty());
}

TEST_F(WriteStageTest, CloseAbortsOpenStages) {
  auto stage = Begin("dir/new.txt", kCreate);
  ASSERT_TRUE(stage);
  ASSERT_THAT(Put(*stage, "x"), Succeeds());
  // Closing the root aborts the stage that is still open, although the test keeps its own pointer
  // to it. That pointer stays usable: writing is refused and a further abort succeeds.
  EXPECT_THAT(root_->Close(), Succeeds());
  EXPECT_TRUE(StageDirs(tree_, "dir").empty());
  EXPECT_THAT(Put(*stage, "y"), FailsWith(ErrWriteClosed));
  EXPECT_THAT(stage->Abort(kBackground), Succeeds());
}

TEST_F(WriteStageTest, ImmutableOrAppendOnlyDestinationsAreNotReplaced) {
  tree_.Mkdir("ext4");
  std::string why_not;
  auto mount =
      sharefs::ScratchMount::LoopExt4(tree_.Path("ext4"), tree_.Path("ext4.img"), &why_not);
  // Loop mounts need rights that the test may not have, so it is skipped with the reason.
  if (!mount) GTEST_SKIP() << why_not;
  auto root = OpenLocal(tree_.Path("ext4"));
  ASSERT_THAT(root, Succeeds());
  for (int flag : {FS_IMMUTABLE_FL, FS_APPEND_FL}) {
    tree_.Write("ext4/flagged", "keep");
    int fd = open(tree_.Path("ext4/flagged").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Kept so that the same flags can be put back after the attempt.
    int original = 0;
    ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &original), 0) << strerror(errno);
    int flags = original | flag;
    ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &flags), 0) << strerror(errno);
    auto stage = (*root)->Begin(kBackground, "flagged", Replacing(Token("ext4/flagged")));
    // Linux refuses the write-only open that proves permission (EPERM) before the flags are
    // looked at, even for root.
    ASSERT_FALSE(stage);
    EXPECT_TRUE(ClassifyError(stage.error()).SameAs(ErrWriteDenied)) << stage.error().Message();
    // The flags must be reset first, because Linux does not let a file be deleted while it is
    // immutable or append-only.
    ASSERT_EQ(ioctl(fd, FS_IOC_SETFLAGS, &original), 0);
    close(fd);
    EXPECT_EQ(tree_.Read("ext4/flagged"), "keep");
    tree_.RemoveAll("ext4/flagged");
  }
  EXPECT_TRUE(StageDirs(tree_, "ext4").empty());
  // Closed explicitly while the volume is still mounted, since the root works on a directory
  // inside it.
  EXPECT_THAT((*root)->Close(), Succeeds());
}

}  // namespace
}  // namespace writefs
