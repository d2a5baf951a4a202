/*
 * Runs a local read-only root against a real temporary tree and checks what each call returns or
 * which error it refuses with. The fixture builds a small tree and opens a root on it; the tests
 * then change the tree beside the open root, through the tree helper, and ask the root again.
 * Version tokens tie the calls together: one taken from an entry's metadata goes into a later read
 * or page request, which must fail once the entry has changed. The race tests also install a
 * process-wide hook that alters the tree in the middle of a call.
 */
#include "stream-tools/internal/readonlyfs/local.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/privatefs/registry.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/race_point.h"
#include "stream-tools/internal/readonlyfs/test_support.h"
#include "stream-tools/internal/readonlyfs/version_token.h"
#include "testing/sharefs/matchers.h"
#include "testing/sharefs/scratch_mount.h"
#include "testing/sharefs/temp_tree.h"
#include "testing/sharefs/unprivileged.h"

namespace readonlyfs {
namespace {

using sharefs::FailsWith;
using sharefs::Succeeds;
using ::testing::ElementsAre;

std::string Text(const base::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::vector<std::string> Names(const Page& page) {
  std::vector<std::string> names;
  for (const auto& entry : page.entries) names.push_back(entry.name);
  return names;
}

// Each test starts with a fresh tree holding "docs", "docs/a.txt" (5 bytes) and "top.txt" (10
// bytes), and a root opened on it with default options. Counts and sizes expected in the tests
// build on these entries.
class ReadonlyLocalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Mkdir("docs");
    tree_.Write("docs/a.txt", "hello");
    tree_.Write("top.txt", "0123456789");
    auto root = OpenLocal(tree_.root());
    ASSERT_TRUE(root) << root.error().Message();
    root_ = std::move(*root);
  }
  // The hook belongs to the process and the lambdas capture the test by reference, so one that
  // never fired must not survive into the next test.
  void TearDown() override { SetRacePointHookForTesting(nullptr); }

  // Computes the token from the tree's metadata instead of taking it from a root's answer, so a
  // test can check the version that a root reports.
  std::string Token(std::string_view rel) { return VersionToken(tree_.Lstat(rel)); }

  // Members are destroyed in reverse order, so the root lets go of its folder before the tree is
  // taken down.
  sharefs::TempTree tree_;
  std::unique_ptr<Local> root_;
};

TEST_F(ReadonlyLocalTest, RootIsStatedAsDotAndListed) {
  auto entry = root_->Stat(kBackground, ".");
  ASSERT_THAT(entry, Succeeds());
  EXPECT_EQ(entry->name, ".");
  EXPECT_TRUE(entry->directory);
  EXPECT_EQ(entry->version, Token("."));

  auto page = root_->List(kBackground, ".", "", 0, 100);
  ASSERT_THAT(page, Succeeds());
  // The match is by position, so this also fixes the order of a listing.
  EXPECT_THAT(Names(*page), ElementsAre("docs", "top.txt"));
  // A next offset of -1 marks the last page.
  EXPECT_EQ(page->next, -1);
  EXPECT_EQ(page->entries[1].size, 10);
  EXPECT_EQ(page->entries[1].version, Token("top.txt"));

  auto nested = root_->Stat(kBackground, "docs/a.txt");
  ASSERT_THAT(nested, Succeeds());
  EXPECT_EQ(nested->name, "a.txt");
  EXPECT_EQ(nested->size, 5);
}

// The system would take the name before a zero byte; every method refuses the longer one.
TEST_F(ReadonlyLocalTest, ZeroByteIsRefusedByEveryMethod) {
  // Built by count, because a "\0" literal converted to a string would come out empty.
  const std::string z(1, '\0');
  for (const std::string& path : {"docs" + z + "x", "docs/a.txt" + z, "top.txt" + z + ".bak"}) {
    // The part before the zero byte names an entry that exists ("docs", "docs/a.txt", "top.txt"),
    // so a path cut short there would be found and the test would notice.
    const std::string shorter = path.substr(0, path.find('\0'));
    EXPECT_THAT(root_->Check(kBackground, path), FailsWith(ErrInvalidPath)) << shorter;
    EXPECT_THAT(root_->Stat(kBackground, path), FailsWith(ErrInvalidPath)) << shorter;
    EXPECT_THAT(root_->List(kBackground, path, "", 0, 10), FailsWith(ErrInvalidPath)) << shorter;
    // The token is valid for the shortened name, which leaves the path as the reason for the
    // refusal.
    EXPECT_THAT(root_->Read(kBackground, path, Token(shorter), 0, 5), FailsWith(ErrInvalidPath))
        << shorter;
  }
  EXPECT_THAT(OpenLocal(tree_.Path("docs") + z + "x"), FailsWith(ErrInvalidPath));
  EXPECT_THAT(OpenLocal(tree_.root() + z), FailsWith(ErrInvalidPath));
}

TEST_F(ReadonlyLocalTest, PathRules) {
  const std::string long_name(256, 'n');
  // Most cases break one rule around names that exist. The 256-byte name is one byte over the
  // element limit; the 4097-byte one is over both the element and the path limit.
  const std::string bad[] = {"",
                             "/docs",
                             "docs/",
                             "docs//a.txt",
                             "./docs",
                             "docs/.",
                             "..",
                             "docs/../top.txt",
                             long_name,
                             std::string(4097, 'x'),
                             std::string("do\0cs", 5),
                             "back\\slash.txt",
                             "docs\\a.txt",
                             "docs/a.txt\\"};
  // A name with a backslash that exists, so that only the rule refuses it.
  tree_.Write("back\\slash.txt", "x");
  // A real token keeps the version argument from being the cause when the reads below are refused.
  const std::string version = Token("back\\slash.txt");
  for (const auto& path : bad) {
    EXPECT_THAT(root_->Stat(kBackground, path), FailsWith(ErrInvalidPath)) << path;
    EXPECT_THAT(root_->Check(kBackground, path), FailsWith(ErrInvalidPath)) << path;
    EXPECT_THAT(root_->List(kBackground, path, "", 0, 10), FailsWith(ErrInvalidPath)) << path;
    EXPECT_THAT(root_->Read(kBackground, path, version, 0, 5), FailsWith(ErrInvalidPath)) << path;
  }
  // The longest element and the longest path are accepted: missing, not invalid.
  std::string longest_path;
  // Fifteen elements of 255 bytes plus a slash give 3840 bytes; 254 more, then "/q", bring the
  // path to exactly 4096.
  for (int i = 0; i < 15; ++i) longest_path += std::string(255, 'p') + "/";
  longest_path += std::string(254, 'p') + "/q";
  ASSERT_EQ(longest_path.size(), 4096u);
  // ErrNotFound shows that the path passed the rules and was looked up in the tree.
  EXPECT_THAT(root_->Stat(kBackground, std::string(255, 'n')), FailsWith(ErrNotFound));
  EXPECT_THAT(root_->Stat(kBackground, longest_path), FailsWith(ErrNotFound));
}

TEST_F(ReadonlyLocalTest, LinksAreDescribedButNeverFollowed) {
  tree_.Symlink("docs", "to-docs");
  tree_.Symlink("top.txt", "to-top");
  tree_.Symlink("/etc", "outside");

  // Here the link is a leading element, so even a Stat is refused; one target lies inside the
  // share and the other outside, and both are treated alike.
  for (const char* below : {"to-docs/a.txt", "outside/passwd"}) {
    EXPECT_THAT(root_->Stat(kBackground, below), FailsWith(ErrLinkOrDevice)) << below;
    EXPECT_THAT(root_->Check(kBackground, below), FailsWith(ErrLinkOrDevice)) << below;
    // "v" is no token of any entry: the link is reported, not a version mismatch.
    EXPECT_THAT(root_->Read(kBackground, below, "v", 0, 10), FailsWith(ErrLinkOrDevice));
  }
  EXPECT_THAT(root_->List(kBackground, "to-docs", "", 0, 10), FailsWith(ErrLinkOrDevice));

  // As the last element, a link is described by its own metadata and not by its target's.
  auto link = root_->Stat(kBackground, "to-top");
  ASSERT_THAT(link, Succeeds());
  EXPECT_TRUE(link->link);
  EXPECT_EQ(link->unsupported, "Verknüpfung wird nicht verfolgt");
  EXPECT_THAT(root_->Check(kBackground, "to-top"), FailsWith(ErrLinkOrDevice));
  // The link's own current version is passed, so the refusal is about the kind of entry and not
  // about a stale token.
  EXPECT_THAT(root_->Read(kBackground, "to-top", link->version, 0, 10), FailsWith(ErrLinkOrDevice));
}

TEST_F(ReadonlyLocalTest, SpecialEntriesAreShownButNeverOpened) {
  tree_.Fifo("pipe");
  tree_.Socket("sock");
  // Creating a device node usually needs privileges, so that case is dropped where it can't be
  // made.
  const bool device = tree_.CharDevice("null");
  for (const char* name : {"pipe", "sock", "null"}) {
    if (std::string(name) == "null" && !device) continue;
    auto entry = root_->Stat(kBackground, name);
    ASSERT_THAT(entry, Succeeds()) << name;
    EXPECT_EQ(entry->unsupported, "Gerät oder spezieller Systemeintrag wird nicht geöffnet");
    EXPECT_EQ(entry->size, 0);
    // A FIFO opened for reading would block this call; refusing it is the proof it was not.
    EXPECT_THAT(root_->Check(kBackground, name), FailsWith(ErrLinkOrDevice)) << name;
    EXPECT_THAT(root_->Read(kBackground, name, entry->version, 0, 1), FailsWith(ErrLinkOrDevice));
  }
  auto page = root_->List(kBackground, ".", "", 0, 100);
  ASSERT_THAT(page, Succeeds());
  // "docs", "top.txt", "pipe" and "sock" make four, and the device, where it exists, makes five:
  // special entries are listed like others.
  EXPECT_EQ(page->entries.size(), device ? 5u : 4u);
}

TEST_F(ReadonlyLocalTest, PrivateDirectoriesAreInvisibleAndClosed) {
  tree_.Mkdir("docs/.tw-write-x");
  tree_.Write("docs/.tw-write-x/data", "secret");
  tree_.Mkdir("docs/.tw-write-x/inner");
  // Registration takes the directory's metadata, not its path, and holds until the returned
  // function is called.
  privatefs::ReleaseFunc release = privatefs::Register(tree_.Lstat("docs/.tw-write-x"));

  auto page = root_->List(kBackground, "docs", "", 0, 100);
  ASSERT_THAT(page, Succeeds());
  EXPECT_THAT(Names(*page), ElementsAre("a.txt"));
  // Offset 1 equals the number of visible names, so it gives an empty last page. Offset 2 is then
  // out of range, which shows that the hidden directory isn't counted either.
  auto second = root_->List(kBackground, "docs", page->version, 1, 100);
  ASSERT_THAT(second, Succeeds());
  EXPECT_TRUE(second->entries.empty());
  EXPECT_EQ(second->next, -1);
  EXPECT_THAT(root_->List(kBackground, "docs", page->version, 2, 100), FailsWith(ErrInvalidPath));

  EXPECT_THAT(root_->Stat(kBackground, "docs/.tw-write-x"), FailsWith(ErrReadDenied));
  EXPECT_THAT(root_->Stat(kBackground, "docs/.tw-write-x/data"), FailsWith(ErrReadDenied));
  EXPECT_THAT(root_->Check(kBackground, "docs/.tw-write-x/data"), FailsWith(ErrReadDenied));
  // "inner" was never registered itself; it is refused because the way to it leads through the
  // private directory.
  EXPECT_THAT(root_->List(kBackground, "docs/.tw-write-x/inner", "", 0, 1),
              FailsWith(ErrReadDenied));
  // The token matches the file as it is, so the private directory is what stops the read.
  EXPECT_THAT(
      root_->Read(kBackground, "docs/.tw-write-x/data", Token("docs/.tw-write-x/data"), 0, 6),
      FailsWith(ErrReadDenied));
  // Not as a share root either, by any path.
  EXPECT_THAT(OpenLocal(tree_.Path("docs/.tw-write-x")), FailsWith(ErrReadDenied));
  // A detour through ".." and a trailing slash must not hide which directory is meant.
  EXPECT_THAT(OpenLocal(tree_.Path("docs/../docs/.tw-write-x/")), FailsWith(ErrReadDenied));

  // Once released, the same path is readable again through the root that was already open.
  release();
  EXPECT_THAT(root_->Stat(kBackground, "docs/.tw-write-x/data"), Succeeds());
}

TEST_F(ReadonlyLocalTest, DirectoryOfTenThousandNamesListsOneMoreDoesNot) {
  tree_.Mkdir("big");
  for (int i = 0; i < 10000; ++i) tree_.Write("big/f" + std::to_string(i), "");
  auto first = root_->List(kBackground, "big", "", 0, 100);
  ASSERT_THAT(first, Succeeds());
  EXPECT_EQ(first->entries.size(), 100u);
  EXPECT_EQ(first->next, 100);
  // From offset 9950 only 50 of the 10000 names remain, so a limit of 100 gives a short page and
  // ends the listing.
  auto last = root_->List(kBackground, "big", first->version, 9950, 100);
  ASSERT_THAT(last, Succeeds());
  EXPECT_EQ(last->entries.size(), 50u);
  EXPECT_EQ(last->next, -1);

  tree_.Write("big/one-more", "");
  // One name over the limit fails the whole listing, even though the page asked for just 100
  // entries.
  auto over = root_->List(kBackground, "big", "", 0, 100);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "Remote-Ordner enthält mehr als 10000 Einträge");
}

TEST_F(ReadonlyLocalTest, PagingBoundsAndChangesBetweenPages) {
  // With "a.txt" from the fixture the folder now holds six names: a, a.txt, b, c, d, e.
  for (char c = 'a'; c <= 'e'; ++c) tree_.Write(std::string("docs/") + c, "");
  auto first = root_->List(kBackground, "docs", "", 0, 2);
  ASSERT_THAT(first, Succeeds());
  EXPECT_THAT(Names(*first), ElementsAre("a", "a.txt"));
  EXPECT_EQ(first->next, 2);
  // A following page passes back both the version and the next offset of the page before it.
  auto second = root_->List(kBackground, "docs", first->version, first->next, 2);
  ASSERT_THAT(second, Succeeds());
  EXPECT_THAT(Names(*second), ElementsAre("b", "c"));
  EXPECT_EQ(second->version, first->version);

  // An offset equal to the count, 6, is still valid and gives an empty page; 7 is refused below.
  auto at_end = root_->List(kBackground, "docs", "", 6, 5);
  ASSERT_THAT(at_end, Succeeds());
  EXPECT_TRUE(at_end->entries.empty());
  EXPECT_EQ(at_end->next, -1);
  // One past the end, a negative offset, and limits just outside 1 to 100.
  for (auto [offset, limit] : {std::pair{7, 5}, {-1, 5}, {0, 0}, {0, 101}}) {
    EXPECT_THAT(root_->List(kBackground, "docs", "", offset, limit), FailsWith(ErrInvalidPath))
        << offset << " " << limit;
  }
  EXPECT_THAT(root_->List(kBackground, "top.txt", "", 0, 5), FailsWith(ErrInvalidPath));

  tree_.Write("docs/added", "");
  // The folder's version moves when a name is added, so an offset from the older listing can't
  // skip or repeat entries unnoticed.
  EXPECT_THAT(root_->List(kBackground, "docs", first->version, 2, 2), FailsWith(ErrChanged));
  auto fresh = root_->List(kBackground, "docs", "", 0, 2);
  ASSERT_THAT(fresh, Succeeds());
  unlink(tree_.Path("docs/added").c_str());
  // Removing a name makes the version stale as well.
  EXPECT_THAT(root_->List(kBackground, "docs", fresh->version, 2, 2), FailsWith(ErrChanged));
}

TEST_F(ReadonlyLocalTest, PagesStopBeforeTheirJsonPassesTheBudget) {
  tree_.Mkdir("wide");
  // Each "<" is written as six bytes, so every entry's JSON is over 1.5 KiB.
  for (int i = 0; i < 60; ++i) {
    // 250 characters plus four digits is 254 bytes, just within the name limit. Numbers of equal
    // width sort in the order they were created.
    std::string name = std::string(250, '<') + std::to_string(1000 + i);
    tree_.Write("wide/" + name, "");
  }
  auto page = root_->List(kBackground, "wide", "", 0, 100);
  ASSERT_THAT(page, Succeeds());
  // All 60 entries were allowed by the limit of 100, so a smaller page was cut by its size.
  ASSERT_LT(page->entries.size(), 60u);
  ASSERT_GT(page->entries.size(), 0u);
  EXPECT_EQ(page->next, static_cast<int64_t>(page->entries.size()));
  // Repeats the size count from outside: a fixed 256 bytes, then each entry's JSON and one more
  // byte.
  int64_t budget = 256;
  for (const auto& entry : page->entries) budget += EntryJson(entry).size() + 1;
  EXPECT_LE(budget, 49152 + 1);
  // The names are equally long, so the first entry's size serves for the next one: adding it would
  // have passed the budget, so the page didn't stop early.
  EXPECT_GT(budget + EntryJson(page->entries[0]).size(), 49152u);
  auto rest = root_->List(kBackground, "wide", page->version, page->next, 100);
  ASSERT_THAT(rest, Succeeds());
  // The digits after the 250 characters give the entry's index: if the first page ended with next
  // at 30, this name would end in 1030.
  EXPECT_EQ(rest->entries.front().name.substr(250), std::to_string(1000 + page->next));
}

TEST_F(ReadonlyLocalTest, ReadsCheckVersionsAndBounds) {
  const std::string version = Token("top.txt");
  // Offset 3 and length 4 take the bytes at 3 to 6 of "0123456789".
  auto piece = root_->Read(kBackground, "top.txt", version, 3, 4);
  ASSERT_THAT(piece, Succeeds());
  EXPECT_EQ(Text(*piece), "3456");
  // 32768 is the largest length accepted; the result is cut at the end of the file, here to the
  // two bytes from offset 8.
  auto tail = root_->Read(kBackground, "top.txt", version, 8, 32768);
  ASSERT_THAT(tail, Succeeds());
  EXPECT_EQ(Text(*tail), "89");
  // Reading exactly at the size gives no bytes and no error, while offset 11 is refused.
  auto at_end = root_->Read(kBackground, "top.txt", version, 10, 1);
  ASSERT_THAT(at_end, Succeeds());
  EXPECT_TRUE(at_end->empty());

  EXPECT_THAT(root_->Read(kBackground, "top.txt", version, 11, 1), FailsWith(ErrInvalidPath));
  // Unlike List, which takes an empty version for a first page, Read insists on one.
  EXPECT_THAT(root_->Read(kBackground, "top.txt", "", 0, 1), FailsWith(ErrInvalidPath));
  EXPECT_THAT(root_->Read(kBackground, "top.txt", version, -1, 1), FailsWith(ErrInvalidPath));
  EXPECT_THAT(root_->Read(kBackground, "top.txt", version, 0, 0), FailsWith(ErrInvalidPath));
  EXPECT_THAT(root_->Read(kBackground, "top.txt", version, 0, 32769), FailsWith(ErrInvalidPath));
  EXPECT_THAT(root_->Read(kBackground, "docs", Token("docs"), 0, 1), FailsWith(ErrInvalidPath));
  EXPECT_THAT(root_->Read(kBackground, "missing", version, 0, 1), FailsWith(ErrNotFound));

  auto stat = root_->Stat(kBackground, "top.txt");
  ASSERT_THAT(stat, Succeeds());
  // The token is computed from metadata, so changed times are enough to make the earlier version
  // stale.
  tree_.Touch("top.txt", 1234, 5);
  EXPECT_THAT(root_->Read(kBackground, "top.txt", stat->version, 0, 1), FailsWith(ErrChanged));
}

TEST_F(ReadonlyLocalTest, EntrySwappedBetweenCheckAndOpenIsRefused) {
  tree_.Write("fifo-target", "x");
  // The hook removes itself before touching the tree, so it acts once. It can do so while running
  // because the race point calls a copy without holding the lock.
  SetRacePointHookForTesting([&](std::string_view point, std::string_view) {
    if (point != "readonly-open") return;
    SetRacePointHookForTesting(nullptr);
    tree_.RemoveAll("top.txt");
    tree_.Symlink("/etc/passwd", "top.txt");
  });
  EXPECT_THAT(root_->Check(kBackground, "top.txt"), FailsWith(ErrLinkOrDevice));

  // The same swap with a FIFO: the check saw a regular file, and the open must neither hang nor
  // accept what it finds.
  SetRacePointHookForTesting([&](std::string_view point, std::string_view) {
    if (point != "readonly-open") return;
    SetRacePointHookForTesting(nullptr);
    tree_.RemoveAll("fifo-target");
    tree_.Fifo("fifo-target");
  });
  EXPECT_THAT(root_->Check(kBackground, "fifo-target"), FailsWith(ErrLinkOrDevice));

  // Here a name vanishes in the middle of a listing, and the call reports a change instead of
  // returning a page without it.
  SetRacePointHookForTesting([&](std::string_view point, std::string_view) {
    if (point != "readonly-list") return;
    SetRacePointHookForTesting(nullptr);
    tree_.RemoveAll("docs/a.txt");
  });
  EXPECT_THAT(root_->List(kBackground, "docs", "", 0, 10), FailsWith(ErrChanged));
}

TEST_F(ReadonlyLocalTest, OpeningRoots) {
  tree_.Symlink(tree_.Path("docs"), "link-root");
  EXPECT_THAT(OpenLocal("relative/path"), FailsWith(ErrInvalidPath));
  EXPECT_THAT(OpenLocal(""), FailsWith(ErrInvalidPath));
  EXPECT_THAT(OpenLocal(tree_.Path("missing")), FailsWith(ErrNotFound));
  EXPECT_THAT(OpenLocal(tree_.Path("link-root")), FailsWith(ErrLinkOrDevice));
  EXPECT_THAT(OpenLocal(tree_.Path("top.txt")), FailsWith(ErrInvalidPath));
  // The path is cleaned lexically first; links in its leading part are followed, but the folder
  // itself must not be one.
  EXPECT_THAT(OpenLocal(tree_.Path("link-root/../docs/./")), Succeeds());
  // Cleaning drops the "/." and leaves the link itself as the last element; passed on as written,
  // the path would make the system follow the link.
  EXPECT_THAT(OpenLocal(tree_.Path("link-root/.")), FailsWith(ErrLinkOrDevice));
  tree_.Symlink(tree_.root(), "link-parent");
  EXPECT_THAT(OpenLocal(tree_.Path("link-parent/docs")), Succeeds());
}

TEST_F(ReadonlyLocalTest, ClosedRootsAndEndedContexts) {
  // Cancelled before the first call, while the root is still open, so the errors come from the
  // context alone.
  auto [ctx, cancel] = base::Context::WithCancel(kBackground);
  cancel();
  EXPECT_THAT(root_->Stat(ctx, "."), FailsWith(base::ErrCanceled));
  EXPECT_THAT(root_->List(ctx, ".", "", 0, 1), FailsWith(base::ErrCanceled));
  EXPECT_THAT(root_->Read(ctx, "top.txt", Token("top.txt"), 0, 1), FailsWith(base::ErrCanceled));
  EXPECT_THAT(root_->Check(ctx, "."), FailsWith(base::ErrCanceled));

  EXPECT_THAT(root_->Close(), Succeeds());
  // A second Close succeeds too.
  EXPECT_THAT(root_->Close(), Succeeds());
  EXPECT_THAT(root_->Stat(kBackground, "."), FailsWith(ErrClosed));
  EXPECT_THAT(root_->Check(kBackground, "top.txt"), FailsWith(ErrClosed));
  EXPECT_THAT(root_->List(kBackground, ".", "", 0, 1), FailsWith(ErrClosed));
  // The arguments would be valid on an open root, so the closed state decides.
  EXPECT_THAT(root_->Read(kBackground, "top.txt", Token("top.txt"), 0, 1), FailsWith(ErrClosed));
}

TEST_F(ReadonlyLocalTest, PermissionDeniedForAnUnprivilegedUser) {
  tree_.Mkdir("locked", 0700);
  tree_.Write("locked/inside", "x");
  tree_.Write("private.txt", "x", 0600);
  // The outcomes are gathered into one string and compared after the run. The root is opened
  // inside, so that step is done with the reduced rights too.
  const std::string result = sharefs::RunUnprivileged([&] {
    std::string out;
    auto root = OpenLocal(tree_.root());
    if (!root) return "open: " + root.error().Message();
    // Three ways to be denied: a parent that can't be searched, a file that can't be read, and a
    // folder that can't be read.
    for (const char* path : {"locked/inside", "private.txt", "locked"}) {
      auto checked = (*root)->Check(kBackground, path);
      out += std::string(path) + "=" + (checked ? "ok" : checked.error().Message()) + ";";
    }
    // Stat needs no right to read the file, but finding it means searching "locked", which mode
    // 0700 denies to other users.
    auto stat = (*root)->Stat(kBackground, "locked/inside");
    out += "stat=" + (stat ? "ok" : stat.error().Message());
    return out;
  });
  const std::string denied = ErrReadDenied.Message();
  EXPECT_EQ(result, "locked/inside=" + denied + ";private.txt=" + denied + ";locked=" + denied +
                        ";stat=" + denied);
}

TEST_F(ReadonlyLocalTest, StrictAccessTimeNeedsANoAtimeMount) {
  // Opening a strict root succeeds on any mount here; the demand is enforced by the calls that
  // read.
  auto strict = OpenLocalWithOptions(tree_.root(), Options{.StrictAtime = true});
  ASSERT_THAT(strict, Succeeds());
  struct statvfs vfs;
  ASSERT_EQ(statvfs(tree_.root().c_str(), &vfs), 0);
  // The refusals are expected only where the mount lacks the noatime flag, which depends on the
  // machine running the test.
  if ((vfs.f_flag & ST_NOATIME) == 0) {
    const std::string version = Token("top.txt");
    EXPECT_THAT((*strict)->Check(kBackground, "top.txt"), FailsWith(ErrAccessTimeUnsafe));
    EXPECT_THAT((*strict)->List(kBackground, "docs", "", 0, 5), FailsWith(ErrAccessTimeUnsafe));
    EXPECT_THAT((*strict)->Read(kBackground, "top.txt", version, 0, 1),
                FailsWith(ErrAccessTimeUnsafe));
    // Stat still works, since looking at metadata leaves the access time alone.
    EXPECT_THAT((*strict)->Stat(kBackground, "top.txt"), Succeeds());
  }

  tree_.Mkdir("noatime");
  std::string why_not;
  auto mount = sharefs::ScratchMount::Tmpfs(tree_.Path("noatime"), "noatime", &why_not);
  // Mounting may not be possible here; the checks above have already run by then.
  if (!mount) GTEST_SKIP() << why_not;
  // Written after mounting, so the file lands on the new file system and not in the folder beneath
  // it.
  tree_.Write("noatime/file", "abc");
  auto quiet = OpenLocalWithOptions(tree_.Path("noatime"), Options{.StrictAtime = true});
  ASSERT_THAT(quiet, Succeeds());
  EXPECT_THAT((*quiet)->Check(kBackground, "file"), Succeeds());
  // The token's path starts at the tree and the read's path at the mounted root; both name the
  // same file.
  auto data = (*quiet)->Read(kBackground, "file", Token("noatime/file"), 0, 3);
  ASSERT_THAT(data, Succeeds());
  EXPECT_EQ(Text(*data), "abc");
  EXPECT_THAT((*quiet)->List(kBackground, ".", "", 0, 5), Succeeds());
  // An open descriptor keeps a file system busy, so the root is closed before the mount goes out
  // of scope.
  EXPECT_THAT((*quiet)->Close(), Succeeds());
}

}  // namespace
}  // namespace readonlyfs
