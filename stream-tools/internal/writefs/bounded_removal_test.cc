/*
 * Removes files and trees through a Local root over a real temporary directory, and checks when a
 * removal is refused before anything is lost and what is reported when it stops midway. Entries
 * are built and inspected through tree_, apart from the root under test, so a wrong result cannot
 * hide behind the root's own view. A removal carries the version token of its target, read just
 * before the call unless a test wants a stale one. Races are staged by a hook that runs inside the
 * removal and changes the tree between two steps.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/readonlyfs/race_point.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/readonlyfs/test_support.h"
#include "stream-tools/internal/readonlyfs/version_token.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/local.h"
#include "stream-tools/internal/writefs/partial_remove_error.h"
#include "stream-tools/internal/writefs/removal_cursor.h"
#include "testing/sharefs/matchers.h"
#include "testing/sharefs/scratch_mount.h"
#include "testing/sharefs/temp_tree.h"

namespace writefs {
namespace {

using readonlyfs::IsErrno;
using readonlyfs::kBackground;
using sharefs::FailsWith;
using sharefs::Succeeds;

class WriteRemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = OpenLocal(tree_.root());
    ASSERT_TRUE(root) << root.error().Message();
    root_ = std::move(*root);
  }
  // The hook is set by a free function, not on root_, so it would outlive the test and later run
  // with references to objects that are gone.
  void TearDown() override { readonlyfs::SetRacePointHookForTesting(nullptr); }

  // Lstat does not follow links, so the token of a link describes the link itself, not its target.
  std::string Token(std::string_view rel) { return readonlyfs::VersionToken(tree_.Lstat(rel)); }
  // Reads a fresh token at the moment of the call, so the version check passes and another rule
  // decides the result. Tests of stale versions call root_->Remove directly.
  base::Status Remove(std::string_view rel) { return root_->Remove(kBackground, rel, Token(rel)); }

  sharefs::TempTree tree_;
  std::shared_ptr<Local> root_;
};

TEST_F(WriteRemovalTest, RemovesAFileOnlyAtItsCurrentVersion) {
  tree_.Write("f", "one");
  const std::string old = Token("f");
  // The token comes from stat data, so a new timestamp outdates it even though the text is still
  // "one".
  tree_.Touch("f", 5, 0);
  EXPECT_THAT(root_->Remove(kBackground, "f", old), FailsWith(ErrConflict));
  EXPECT_THAT(root_->Remove(kBackground, "f", ""), FailsWith(ErrConflict));
  EXPECT_TRUE(tree_.Exists("f"));
  EXPECT_THAT(Remove("f"), Succeeds());
  EXPECT_FALSE(tree_.Exists("f"));
  // With the file gone, its old token still yields a conflict, not a not-found error.
  EXPECT_THAT(root_->Remove(kBackground, "f", old), FailsWith(ErrConflict));
}

// A directory can be removed only when empty, so success needs deep to go before t/a/b, that
// before t/a, and t last. t/empty covers a directory without children.
TEST_F(WriteRemovalTest, RemovesATreeChildrenFirst) {
  tree_.MkdirAll("t/a/b");
  tree_.Write("t/a/b/deep", "x");
  tree_.Write("t/a/file", "x");
  tree_.Write("t/top", "x");
  tree_.Mkdir("t/empty");
  EXPECT_THAT(Remove("t"), Succeeds());
  EXPECT_FALSE(tree_.Exists("t"));
}

TEST_F(WriteRemovalTest, EntryBound) {
  tree_.Mkdir("many");
  // These 9,999 files, the one below and the directory make 10,001 entries, one over the limit.
  for (int i = 0; i < 9999; ++i) tree_.Write("many/" + std::to_string(i), "");
  tree_.Write("many/9999", "");
  EXPECT_THAT(Remove("many"), FailsWith(ErrLimit));
  EXPECT_TRUE(tree_.Exists("many/0"));
  unlink(tree_.Path("many/9999").c_str());
  // Exactly 10,000 entries, the directory itself included.
  EXPECT_THAT(Remove("many"), Succeeds());
  EXPECT_FALSE(tree_.Exists("many"));
}

TEST_F(WriteRemovalTest, DepthAndDirectoryBounds) {
  std::string chain = "deep";
  // "deep" plus 63 times "/d" is 64 nested directories. The further "/d" below puts the leaf at
  // level 65 but makes just 65 directories, well under the 128 allowed, so that refusal comes from
  // the depth bound.
  for (int i = 0; i < 63; ++i) chain += "/d";
  tree_.MkdirAll(chain);
  tree_.Write(chain + "/leaf", "");  // 64 levels below "deep"
  EXPECT_THAT(Remove("deep"), Succeeds());

  tree_.MkdirAll(chain + "/d");
  tree_.Write(chain + "/d/leaf", "");  // 65 levels below
  EXPECT_THAT(Remove("deep"), FailsWith(ErrLimit));
  EXPECT_TRUE(tree_.Exists(chain + "/d/leaf"));

  tree_.Mkdir("wide");
  // 127 children and "wide" itself make 128 directories; the file in wide/0 does not count as one.
  // With 128 children the sum is 129 and the call is refused.
  for (int i = 0; i < 127; ++i) tree_.Mkdir("wide/" + std::to_string(i));
  tree_.Write("wide/0/f", "");
  EXPECT_THAT(Remove("wide"), Succeeds());  // 128 directories
  tree_.Mkdir("wide");
  for (int i = 0; i < 128; ++i) tree_.Mkdir("wide/" + std::to_string(i));
  EXPECT_THAT(Remove("wide"), FailsWith(ErrLimit));
  EXPECT_TRUE(tree_.Exists("wide/127"));
}

TEST_F(WriteRemovalTest, SpecialEntriesAnywhereStopTheWholeRemoval) {
  sharefs::TempTree outside;
  outside.Write("precious", "keep");
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"link", [&](const std::string& p) { tree_.Symlink(outside.root(), p); }},
      {"fifo", [&](const std::string& p) { tree_.Fifo(p); }},
      {"socket", [&](const std::string& p) { tree_.Socket(p); }},
  };
  for (const auto& c : cases) {
    tree_.MkdirAll("t/sub");
    tree_.Write("t/a", "x");
    tree_.Write("t/sub/z", "x");
    c.make("t/sub/special");
    EXPECT_THAT(Remove("t"), FailsWith(ErrUnsupported)) << c.name;
    // t/a lies outside the directory of the special entry and t/sub/z beside it. Both must
    // survive: the refusal has to come before either is deleted.
    EXPECT_TRUE(tree_.Exists("t/a")) << c.name;
    EXPECT_TRUE(tree_.Exists("t/sub/z")) << c.name;
    tree_.RemoveAll("t");
  }
  EXPECT_EQ(outside.Read("precious"), "keep");
  tree_.Symlink(outside.root(), "bare-link");
  EXPECT_THAT(Remove("bare-link"), FailsWith(ErrUnsupported));
}

TEST_F(WriteRemovalTest, AnotherVolumeInsideTheTreeStopsIt) {
  tree_.MkdirAll("t/mnt");
  tree_.Write("t/a", "x");
  std::string why_not;
  auto mount = sharefs::ScratchMount::Tmpfs(tree_.Path("t/mnt"), "", &why_not);
  if (!mount) GTEST_SKIP() << why_not;
  // Written after mounting, so the file lives on the tmpfs and not in the directory beneath it.
  tree_.Write("t/mnt/on-other-volume", "x");
  EXPECT_THAT(Remove("t"), FailsWith(ErrUnsupported));
  EXPECT_TRUE(tree_.Exists("t/a"));
  EXPECT_TRUE(tree_.Exists("t/mnt/on-other-volume"));
}

TEST_F(WriteRemovalTest, NamesThatAreNotUtf8StopIt) {
  tree_.Mkdir("t");
  tree_.Write("t/ok", "x");
  // The byte 0xff occurs in no valid UTF-8 text. One such name stops the whole removal, so its
  // valid neighbour stays too.
  tree_.Write("t/bad\xff", "x");
  EXPECT_THAT(Remove("t"), FailsWith(ErrUnsafePath));
  EXPECT_TRUE(tree_.Exists("t/ok"));
}

TEST_F(WriteRemovalTest, FileCreatedMeanwhileGivesAPartialRemovalThatParsesBack) {
  tree_.MkdirAll("t/d");
  tree_.Write("t/d/a", "x");
  tree_.Write("t/d/b", "x");
  tree_.Write("t/z", "x");
  readonlyfs::SetRacePointHookForTesting([&](std::string_view point, std::string_view subject) {
    // Runs when t/d is about to go, after its collected children; the new file makes that step
    // fail with ENOTEMPTY.
    if (point == "remove-unlink" && subject == "t/d") tree_.Write("t/d/intruder", "x");
  });
  auto removed = Remove("t");
  ASSERT_FALSE(removed);
  const auto* partial = base::As<PartialRemoveError>(removed.error());
  ASSERT_NE(partial, nullptr) << removed.error().Message();
  EXPECT_EQ(partial->Removed, 3);  // z, d/b, d/a
  // Relative counts from the removed tree, so t/d is reported as "d".
  EXPECT_EQ(partial->Relative, "d");
  ASSERT_TRUE(partial->Cause.has_value());
  EXPECT_TRUE(IsErrno(*partial->Cause, ENOTEMPTY));
  EXPECT_TRUE(ClassifyError(removed.error()).SameAs(removed.error()));
  auto parsed = ParsePartialRemove(removed.error().Message());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Removed, 3);
  EXPECT_EQ(parsed->Relative, "d");
  EXPECT_EQ(tree_.Read("t/d/intruder"), "x");
}

TEST_F(WriteRemovalTest, EntrySwappedForALinkBeforeItsRemovalIsRefused) {
  sharefs::TempTree outside;
  outside.Mkdir("victim");
  outside.Write("victim/precious", "keep");
  tree_.MkdirAll("t/a");
  tree_.Write("t/a/f", "x");
  tree_.Write("t/b", "x");
  // b is removed before a/f, so at this point a has been collected but not yet touched. The hook
  // then puts a link where that directory was.
  readonlyfs::SetRacePointHookForTesting([&](std::string_view point, std::string_view subject) {
    if (point != "remove-unlink" || subject != "t/b") return;
    tree_.RemoveAll("t/a");
    tree_.Symlink(outside.Path("victim"), "t/a");
  });
  auto removed = Remove("t");
  ASSERT_FALSE(removed);
  const auto* partial = base::As<PartialRemoveError>(removed.error());
  ASSERT_NE(partial, nullptr) << removed.error().Message();
  EXPECT_EQ(partial->Removed, 1);  // b
  EXPECT_EQ(partial->Relative, "a/f");
  EXPECT_EQ(outside.Read("victim/precious"), "keep");
  EXPECT_TRUE(S_ISLNK(tree_.Lstat("t/a").st_mode));
}

TEST_F(WriteRemovalTest, ChangedSinceCollectionIsAConflict) {
  tree_.Mkdir("t");
  tree_.Write("t/a", "x");
  tree_.Write("t/b", "x");
  auto cursor = root_->NewRemovalCursor(kBackground, "t", Token("t"));
  ASSERT_THAT(cursor, Succeeds());
  auto children = (*cursor)->Children(kBackground, 10);
  ASSERT_THAT(children, Succeeds());
  EXPECT_EQ(children->size(), 2u);
  // Two children against a bound of 1 is an error, not a shortened list.
  EXPECT_THAT((*cursor)->Children(kBackground, 1), FailsWith(ErrLimit));
  auto child = (*cursor)->Child(kBackground, "a");
  ASSERT_THAT(child, Succeeds());
  EXPECT_THAT((*child)->Validate(kBackground, false), Succeeds());
  tree_.Write("t/a", "changed");
  EXPECT_THAT((*child)->Validate(kBackground, false), FailsWith(ErrConflict));
  // Child takes a single name: ".." would lead out of the directory and "a/b" would skip a level.
  EXPECT_THAT((*cursor)->Child(kBackground, ".."), FailsWith(ErrUnsafePath));
  EXPECT_THAT((*cursor)->Child(kBackground, "a/b"), FailsWith(ErrUnsafePath));

  // A directory that gained an entry since its version was read.
  const std::string seen = Token("t");
  // Adding an entry changes the directory's own timestamps, and with them its token.
  tree_.Write("t/c", "x");
  EXPECT_THAT(root_->Remove(kBackground, "t", seen), FailsWith(ErrConflict));
  EXPECT_TRUE(tree_.Exists("t/a"));
}

}  // namespace
}  // namespace writefs
