/*
 * Drives a writable share root over a real temporary tree and checks both the error it answers and
 * what is left on disk. The fixture builds the same small tree for each test, opens a root on it
 * and reads version tokens straight from the file system, so a test can hand the root a current
 * token or one it has made stale. The hook for race points is shared beyond one test, so teardown
 * clears it. Some tests change a file's owner and so have to run with privileges.
 */
#include "stream-tools/internal/writefs/local.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/privatefs/registry.h"
#include "stream-tools/internal/readonlyfs/local.h"
#include "stream-tools/internal/readonlyfs/race_point.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/readonlyfs/test_support.h"
#include "stream-tools/internal/readonlyfs/version_token.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/test_support.h"
#include "testing/sharefs/matchers.h"
#include "testing/sharefs/temp_tree.h"
#include "testing/sharefs/unprivileged.h"

namespace writefs {
namespace {

using readonlyfs::IsErrno;
using readonlyfs::kBackground;
using sharefs::FailsWith;
using sharefs::Succeeds;

class WriteLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Mkdir("dir");
    tree_.Write("dir/a.txt", "alpha");
    tree_.Write("b.txt", "beta");
    auto root = OpenLocal(tree_.root());
    // A fatal failure here makes gtest skip the test body, so the tests use root_ without checking
    // it.
    ASSERT_TRUE(root) << root.error().Message();
    root_ = std::move(*root);
  }
  // The hook set below captures locals of its test by reference, so leaving it in place would let
  // a later test call it with dangling references.
  void TearDown() override { readonlyfs::SetRacePointHookForTesting(nullptr); }

  // Computed from the entry's own lstat, a link not followed, at the moment of the call; a token
  // kept in a variable goes stale once the entry changes.
  std::string Token(std::string_view rel) { return readonlyfs::VersionToken(tree_.Lstat(rel)); }

  sharefs::TempTree tree_;
  std::shared_ptr<Local> root_;
};

TEST_F(WriteLocalTest, VersionTokensAgreeWithTheReadOnlyRoot) {
  auto readonly = readonlyfs::OpenLocal(tree_.root());
  ASSERT_THAT(readonly, Succeeds());
  auto shared = (*readonly)->Stat(kBackground, ".");
  ASSERT_THAT(shared, Succeeds());
  auto root_version = root_->RootVersion(kBackground);
  ASSERT_THAT(root_version, Succeeds());
  // Equal tokens let a version read through the read-only root serve as the precondition of a
  // write here.
  EXPECT_EQ(*root_version, shared->version);

  auto file = (*readonly)->Stat(kBackground, "dir/a.txt");
  auto version = root_->Version(kBackground, "dir/a.txt");
  ASSERT_THAT(version, Succeeds());
  EXPECT_EQ(*version, file->version);

  EXPECT_THAT(root_->Version(kBackground, "."), FailsWith(ErrUnsafePath));
  auto missing = root_->Version(kBackground, "dir/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));
  tree_.Fifo("pipe");
  EXPECT_THAT(root_->Version(kBackground, "pipe"), FailsWith(ErrUnsupported));
}

TEST_F(WriteLocalTest, PathRulesOfWritableRoots) {
  // The zero-byte name is built with an explicit length of 3; from the bare literal the string
  // would end at the zero byte and be just "a", a valid name.
  for (std::string bad : std::vector<std::string>{".", "", "/dir", "dir/", "dir//a", "./dir",
                                                  "dir/..", "back\\slash", std::string(256, 'n'),
                                                  std::string(4097, 'x'), std::string("a\0b", 3)}) {
    EXPECT_THAT(root_->Mkdir(kBackground, bad), FailsWith(ErrUnsafePath)) << bad;
    EXPECT_THAT(root_->Version(kBackground, bad), FailsWith(ErrUnsafePath)) << bad;
  }
}

// The system would take the name before a zero byte; every method refuses the longer one and
// leaves the entries of the shorter names as they were.
TEST_F(WriteLocalTest, ZeroByteIsRefusedByEveryMethodWithNothingChanged) {
  const std::string z(1, '\0');
  const std::string b = Token("b.txt"), dir = Token("dir");
  // The first path cuts at its zero byte to b.txt and the other two to dir, both of which exist.
  // Their real tokens are passed along, so a method that looked up the shorter name would find its
  // version matching and go ahead instead of refusing.
  for (const std::string& path : {"b.txt" + z + "x", "dir" + z, "dir" + z + "/a.txt"}) {
    const std::string shorter = path.substr(0, path.find('\0'));
    const std::string version = shorter == "b.txt" ? b : dir;
    EXPECT_THAT(root_->Version(kBackground, path), FailsWith(ErrUnsafePath)) << shorter;
    EXPECT_THAT(root_->Mkdir(kBackground, path), FailsWith(ErrUnsafePath)) << shorter;
    EXPECT_THAT(root_->Remove(kBackground, path, version), FailsWith(ErrUnsafePath)) << shorter;
    EXPECT_THAT(root_->Move(kBackground, path, "moved", version, kCreate),
                FailsWith(ErrUnsafePath))
        << shorter;
    // Here the source is valid and current, so the refusal can only come from the destination.
    EXPECT_THAT(root_->Move(kBackground, "b.txt", "c.txt" + z + path, b, kCreate),
                FailsWith(ErrUnsafePath))
        << shorter;
    EXPECT_THAT(root_->Begin(kBackground, path, Replacing(version)), FailsWith(ErrUnsafePath))
        << shorter;
    EXPECT_THAT(root_->Begin(kBackground, path, kCreate), FailsWith(ErrUnsafePath)) << shorter;
  }
  EXPECT_EQ(tree_.Read("b.txt"), "beta");
  EXPECT_EQ(tree_.Read("dir/a.txt"), "alpha");
  EXPECT_EQ(Token("b.txt"), b);
  EXPECT_EQ(Token("dir"), dir);
  EXPECT_FALSE(tree_.Exists("moved"));
  EXPECT_FALSE(tree_.Exists("c.txt"));
  EXPECT_THAT(OpenLocal(tree_.Path("dir") + z + "x"), FailsWith(ErrUnsafePath));
}

TEST_F(WriteLocalTest, MkdirCreatesOnlyNewNamesAndNeverFollowsLinks) {
  EXPECT_THAT(root_->Mkdir(kBackground, "dir/new"), Succeeds());
  EXPECT_TRUE(S_ISDIR(tree_.Lstat("dir/new").st_mode));
  // The mask 07077 takes in the set-ID and sticky bits besides those of group and others; the
  // owner's bits are left out since the process's mask may clear some of them.
  EXPECT_EQ(tree_.Lstat("dir/new").st_mode & 07077, 0);  // 0700 less the process's mask
  EXPECT_THAT(root_->Mkdir(kBackground, "dir/new"), FailsWith(ErrConflict));
  EXPECT_THAT(root_->Mkdir(kBackground, "b.txt"), FailsWith(ErrConflict));

  sharefs::TempTree outside;
  tree_.Symlink(outside.root(), "escape");
  auto below_link = root_->Mkdir(kBackground, "escape/x");
  ASSERT_FALSE(below_link);
  // The link is met as a middle step of the path, and the no-follow walk reports ELOOP instead of
  // entering the outside tree.
  EXPECT_TRUE(IsErrno(below_link.error(), ELOOP)) << below_link.error().Message();
  EXPECT_TRUE(ClassifyError(below_link.error()).SameAs(below_link.error()));
  EXPECT_FALSE(outside.Exists("x"));
  auto missing = root_->Mkdir(kBackground, "none/x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));
}

TEST_F(WriteLocalTest, MoveCreatesOrReplacesUnderItsConditions) {
  EXPECT_THAT(root_->Move(kBackground, "b.txt", "dir/b.txt", Token("b.txt"), kCreate), Succeeds());
  EXPECT_EQ(tree_.Read("dir/b.txt"), "beta");
  EXPECT_FALSE(tree_.Exists("b.txt"));

  // Create-only onto an existing name leaves both in place.
  EXPECT_THAT(root_->Move(kBackground, "dir/b.txt", "dir/a.txt", Token("dir/b.txt"), kCreate),
              FailsWith(ErrConflict));
  EXPECT_EQ(tree_.Read("dir/a.txt"), "alpha");
  EXPECT_EQ(tree_.Read("dir/b.txt"), "beta");

  // Replacing needs the destination's current version.
  const std::string stale = Token("dir/a.txt");
  // The content stays "alpha" but the changed time gives the file a new token, so the one kept in
  // stale no longer matches.
  tree_.Touch("dir/a.txt", 77, 0);
  EXPECT_THAT(
      root_->Move(kBackground, "dir/b.txt", "dir/a.txt", Token("dir/b.txt"), Replacing(stale)),
      FailsWith(ErrConflict));
  // Both tokens are read afresh just before the call, so the replacement goes through and the name
  // dir/a.txt now belongs to the file that held "beta".
  EXPECT_THAT(root_->Move(kBackground, "dir/b.txt", "dir/a.txt", Token("dir/b.txt"),
                          Replacing(Token("dir/a.txt"))),
              Succeeds());
  EXPECT_EQ(tree_.Read("dir/a.txt"), "beta");

  // The source must carry the version the caller saw.
  EXPECT_THAT(root_->Move(kBackground, "dir/a.txt", "c.txt", stale, kCreate),
              FailsWith(ErrConflict));
  EXPECT_THAT(root_->Move(kBackground, "dir/a.txt", "c.txt", "", kCreate), FailsWith(ErrConflict));
  // A missing source is a conflict here, where Version would report ENOENT.
  EXPECT_THAT(root_->Move(kBackground, "none", "c.txt", stale, kCreate), FailsWith(ErrConflict));
  // Conditions must say one thing.
  EXPECT_THAT(root_->Move(kBackground, "dir/a.txt", "c.txt", Token("dir/a.txt"),
                          Conditions{.CreateOnly = true, .Version = "x"}),
              FailsWith(ErrConflict));
  // Conditions that ask for nothing are refused like contradictory ones; Manager::Begin answers
  // both with ErrLimit instead.
  EXPECT_THAT(root_->Move(kBackground, "dir/a.txt", "c.txt", Token("dir/a.txt"), Conditions{}),
              FailsWith(ErrConflict));
}

TEST_F(WriteLocalTest, MovesOfDirectories) {
  tree_.Mkdir("dir/sub");
  EXPECT_THAT(root_->Move(kBackground, "dir", "dir/sub/dir", Token("dir"), kCreate),
              FailsWith(ErrUnsafePath));
  EXPECT_THAT(root_->Move(kBackground, "dir", "dir", Token("dir"), kCreate),
              FailsWith(ErrUnsafePath));
  // Both tokens are current here, so it is the kind of the source, a directory, that rules out
  // replacing.
  EXPECT_THAT(root_->Move(kBackground, "dir", "b.txt", Token("dir"), Replacing(Token("b.txt"))),
              FailsWith(ErrUnsupported));
  // A sibling whose name merely begins with the source's is no subtree.
  EXPECT_THAT(root_->Move(kBackground, "dir", "dir2", Token("dir"), kCreate), Succeeds());
  EXPECT_EQ(tree_.Read("dir2/a.txt"), "alpha");
}

TEST_F(WriteLocalTest, ReplacingMoveOnlyOntoOwnPlainFiles) {
  tree_.Write("foreign.txt", "f");
  ASSERT_EQ(chown(tree_.Path("foreign.txt").c_str(), sharefs::kUnprivilegedUser,
                  sharefs::kUnprivilegedGroup),
            0);
  tree_.Write("setuid", "s", 04755);
  // Each target's current token is passed, so the refusal rests on the foreign owner or the set-ID
  // bit, not on a version mismatch.
  for (const char* target : {"foreign.txt", "setuid"}) {
    EXPECT_THAT(root_->Move(kBackground, "b.txt", target, Token("b.txt"), Replacing(Token(target))),
                FailsWith(ErrUnsupported))
        << target;
  }
  EXPECT_EQ(tree_.Read("b.txt"), "beta");
}

TEST_F(WriteLocalTest, MoveNeverReplacesANameThatAppearsBeforeTheRename) {
  // The hook runs inside Move at the point named move-rename and makes the destination appear
  // there, though the name was still free when the call began. A plain rename would overwrite the
  // new file; the create-only move has to notice it and report a conflict.
  readonlyfs::SetRacePointHookForTesting([&](std::string_view point, std::string_view) {
    if (point == "move-rename") tree_.Write("late.txt", "someone else's");
  });
  EXPECT_THAT(root_->Move(kBackground, "b.txt", "late.txt", Token("b.txt"), kCreate),
              FailsWith(ErrConflict));
  EXPECT_EQ(tree_.Read("late.txt"), "someone else's");
  EXPECT_EQ(tree_.Read("b.txt"), "beta");
}

TEST_F(WriteLocalTest, PrivateDirectoriesCannotBeReachedOrMoved) {
  tree_.Mkdir("dir/.tw-write-0");
  tree_.Write("dir/.tw-write-0/data", "staged");
  privatefs::ReleaseFunc release = privatefs::Register(tree_.Lstat("dir/.tw-write-0"));
  EXPECT_THAT(root_->Version(kBackground, "dir/.tw-write-0"), FailsWith(ErrUnsafePath));
  EXPECT_THAT(root_->Version(kBackground, "dir/.tw-write-0/data"), FailsWith(ErrUnsafePath));
  EXPECT_THAT(root_->Mkdir(kBackground, "dir/.tw-write-0/x"), FailsWith(ErrUnsafePath));
  EXPECT_THAT(
      root_->Move(kBackground, "dir/.tw-write-0", "moved", Token("dir/.tw-write-0"), kCreate),
      FailsWith(ErrUnsafePath));
  EXPECT_THAT(root_->Move(kBackground, "b.txt", "dir/.tw-write-0/b.txt", Token("b.txt"), kCreate),
              FailsWith(ErrUnsafePath));
  EXPECT_THAT(OpenLocal(tree_.Path("dir/.tw-write-0")), FailsWith(ErrUnsafePath));
  release();
}

TEST_F(WriteLocalTest, OpeningAndClosing) {
  EXPECT_THAT(OpenLocal("relative"), FailsWith(ErrUnsafePath));
  auto missing = OpenLocal(tree_.Path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsErrno(missing.error(), ENOENT));
  // Unlike a path inside a share, the absolute path of a root may contain a dot-dot step.
  EXPECT_THAT(OpenFilesystem(tree_.Path("dir/../dir")), Succeeds());

  EXPECT_THAT(root_->Close(), Succeeds());
  EXPECT_THAT(root_->RootVersion(kBackground), FailsWith(ErrWriteClosed));
  EXPECT_THAT(root_->Version(kBackground, "b.txt"), FailsWith(ErrWriteClosed));
  EXPECT_THAT(root_->Mkdir(kBackground, "x"), FailsWith(ErrWriteClosed));
  EXPECT_THAT(root_->Begin(kBackground, "x", kCreate), FailsWith(ErrWriteClosed));
  EXPECT_THAT(root_->Remove(kBackground, "b.txt", Token("b.txt")), FailsWith(ErrWriteClosed));
  EXPECT_THAT(root_->Close(), Succeeds());

  auto [ctx, cancel] = base::Context::WithCancel(kBackground);
  // Canceled before the calls begin, so they must fail without touching the tree; the last check
  // shows that no x was made.
  cancel();
  auto other = OpenLocal(tree_.root());
  ASSERT_THAT(other, Succeeds());
  EXPECT_THAT((*other)->Mkdir(ctx, "x"), FailsWith(base::ErrCanceled));
  EXPECT_THAT((*other)->RootVersion(ctx), FailsWith(base::ErrCanceled));
  EXPECT_FALSE(tree_.Exists("x"));
}

TEST_F(WriteLocalTest, PermissionRefusalsForAnUnprivilegedUser) {
  tree_.Write("dir/theirs.txt", "t", 0444);
  ASSERT_EQ(chown(tree_.Path("dir/theirs.txt").c_str(), sharefs::kUnprivilegedUser,
                  sharefs::kUnprivilegedGroup),
            0);
  // Tokens are taken while the test still has its privileges, and they are current, so the
  // refusals below stem from permissions.
  const std::string theirs = Token("dir/theirs.txt");
  const std::string a_version = Token("dir/a.txt");
  const std::string result = sharefs::RunUnprivileged([&] {
    auto classify = [](const base::Status& status) {
      return status ? std::string("ok") : ClassifyError(status.error()).Message();
    };
    // The root was opened with privileges, but the held descriptor does not carry them over to the
    // changes made here.
    std::string out = classify(root_->Mkdir(kBackground, "dir/new")) + ";";
    out += classify(root_->Remove(kBackground, "dir/a.txt", a_version)) + ";";
    auto stage = root_->Begin(kBackground, "dir/theirs.txt", Replacing(theirs));
    out += stage ? "ok" : ClassifyError(stage.error()).Message();
    return out;
  });
  const std::string denied = ErrWriteDenied.Message();
  EXPECT_EQ(result, denied + ";" + denied + ";" + denied);
  EXPECT_FALSE(tree_.Exists("dir/new"));
  EXPECT_TRUE(tree_.Exists("dir/a.txt"));
}

}  // namespace
}  // namespace writefs
