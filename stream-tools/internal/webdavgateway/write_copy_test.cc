/*
 * Exercises the copy methods of WriteHandler directly, without HTTP, against an in-memory share
 * and a writer that works on that same share. The tests pin the limits on entries, folders and
 * nesting at their exact edges, and use call hooks to change a source in the middle of a copy.
 * After a failed folder copy a shared check looks for leftovers both in the share's paths and in
 * the writer's counters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/webdavgateway/fake_writer.h"
#include "stream-tools/internal/webdavgateway/write_handler.h"
#include "stream-tools/internal/writefs/errors.h"

namespace webdavgateway {
namespace {

class WriteCopyTest : public ::testing::Test {
 protected:
  // The handler reads through share_ and writes through writer_, which is built on share_, so a
  // copy can be checked by looking at share_ alone. The order of the members matters: both must be
  // constructed before handler_.
  WriteCopyTest() : writer_(&share_), handler_(&share_, &writer_, nullptr, nullptr, nullptr, {}) {}
  // Takes the entry of "src" just before the copy, as the handler needs the version seen at the
  // start to notice a later change.
  base::Status CopyFolder(bool content = true) {
    base::Result<readonlyfs::Entry> e = share_.Stat(base::Context::Background(), "src");
    EXPECT_TRUE(e.has_value());
    return handler_.copyCollection(base::Context::Background(), "src", "dst", content, *e);
  }
  // Nothing of a failed copy is visible: no destination, no stage, no open transaction.
  void ExpectNothingLeft() {
    for (const std::string& p : share_.Paths()) {
      EXPECT_FALSE(p == "dst" || p.starts_with("dst/") || p.starts_with(".stage-")) << p;
    }
    EXPECT_EQ(writer_.open_transactions(), 0);
    // Holds only if no earlier copy in the same test was published, or if the counter was set back
    // before.
    EXPECT_EQ(writer_.published_stages, 0);
  }
  readonlyfs::FakeBackend share_;
  FakeWriter writer_;
  WriteHandler handler_;
};

// 9999 files use up the budget exactly; the file added afterwards is number 10000 and must fail
// the copy.
TEST_F(WriteCopyTest, FolderCopyKeepsItsEntryBound) {
  share_.AddDir("src");
  for (int i = 0; i < 9999; ++i) share_.AddFile("src/f" + std::to_string(i), "");
  ASSERT_TRUE(CopyFolder().has_value());
  EXPECT_TRUE(share_.Exists("dst/f9998"));
  EXPECT_EQ(writer_.published_stages, 1);

  readonlyfs::FakeBackend& s = share_;
  s.AddFile("src/f9999", "");
  writer_.published_stages = 0;
  // The first copy succeeded, so its tree and its counter must go before the second one, or
  // ExpectNothingLeft would report them.
  s.nodes.erase("dst");
  std::erase_if(s.nodes, [](const auto& kv) { return kv.first.starts_with("dst/"); });
  base::Status over = CopyFolder();
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(base::Is(over.error(), writefs::ErrLimit));
  ExpectNothingLeft();
}

TEST_F(WriteCopyTest, FolderCountAndNestingAreBounded) {
  share_.AddDir("src");
  // 128 subfolders and "src" itself make 129, one more than allowed.
  for (int i = 0; i < 128; ++i) share_.AddDir("src/d" + std::to_string(i));
  base::Status many = CopyFolder();
  ASSERT_FALSE(many.has_value());
  EXPECT_TRUE(base::Is(many.error(), writefs::ErrLimit));
  ExpectNothingLeft();
  share_.nodes.erase("src/d127");
  ASSERT_TRUE(CopyFolder().has_value()) << "127 folders below and the copied one make 128";

  // With 63 nested folders the deepest one is read at depth 63, which passes. With 64 it is read
  // at depth 64 and refused.
  for (int depth : {63, 64}) {
    readonlyfs::FakeBackend deep;
    FakeWriter writer(&deep);
    WriteHandler handler(&deep, &writer, nullptr, nullptr, nullptr, {});
    deep.AddDir("src");
    std::string path = "src";
    // The argument extends path before the call, so each pass adds a folder inside the previous
    // one: "src/n", "src/n/n" and so on.
    for (int i = 0; i < depth; ++i) deep.AddDir(path += "/n");
    auto e = deep.Stat(base::Context::Background(), "src");
    base::Status ok = handler.copyCollection(base::Context::Background(), "src", "dst", true, *e);
    EXPECT_EQ(ok.has_value(), depth == 63) << depth;
    if (!ok) {
      EXPECT_TRUE(base::Is(ok.error(), writefs::ErrLimit));
    }
  }
}

TEST_F(WriteCopyTest, SourceThatChangesEndsTheCopy) {
  share_.AddDir("src");
  // Starting at 1000 gives all names the same length. 150 entries do not fit on the first page, so
  // the listing goes on at offset 100, where the hook changes the folder.
  for (int i = 0; i < 150; ++i) share_.AddFile("src/f" + std::to_string(1000 + i), "x");
  share_.hook = [this](const readonlyfs::FakeBackend::Call& call) {
    if (call.op == "list" && call.path == "src" && call.offset == 100) share_.Touch("src");
    return base::Ok();
  };
  base::Status changed = CopyFolder();
  ASSERT_FALSE(changed.has_value());
  EXPECT_TRUE(base::Is(changed.error(), readonlyfs::ErrChanged));
  ExpectNothingLeft();

  // The hook is cleared first, so that the Stat for e below sees the file before any change.
  share_.hook = nullptr;
  share_.AddFile("datei", std::string(70000, 'd'));
  auto e = share_.Stat(base::Context::Background(), "datei");
  share_.hook = [this](const readonlyfs::FakeBackend::Call& call) {
    // The only Stat after this point is the one copyFileData makes once the data is read, so the
    // change comes after the last chunk and before the commit.
    if (call.op == "stat" && call.path == "datei") share_.Touch("datei");
    return base::Ok();
  };
  base::Status file = handler_.copyFileData(base::Context::Background(), "datei", "kopie",
                                            {.CreateOnly = true, .Version = ""}, *e);
  ASSERT_FALSE(file.has_value());
  EXPECT_TRUE(base::Is(file.error(), readonlyfs::ErrChanged));
  EXPECT_FALSE(share_.Exists("kopie"));
  EXPECT_EQ(writer_.open_transactions(), 0);
}

// A link is not skipped: it fails the folder as a whole, and the aborted stage shows that the
// cleanup ran.
TEST_F(WriteCopyTest, LinksAndUnsupportedEntriesAreNotCopied) {
  share_.AddDir("src");
  share_.AddFile("src/a", "a");
  share_.AddLink("src/link");
  base::Status ok = CopyFolder();
  ASSERT_FALSE(ok.has_value());
  EXPECT_TRUE(base::Is(ok.error(), writefs::ErrUnsupported));
  ExpectNothingLeft();
  EXPECT_EQ(writer_.aborted_stages, 1);
}

TEST_F(WriteCopyTest, ShallowCopyListsNothingAndEmptyFilesCarryTheEmptyDigest) {
  share_.AddDir("src");
  share_.AddFile("src/leer", "");
  int lists = share_.lists();
  ASSERT_TRUE(CopyFolder(false).has_value());
  // An unchanged count of listings shows that the contents were not even looked at, beyond not
  // being copied.
  EXPECT_EQ(share_.lists(), lists);
  EXPECT_TRUE(share_.Exists("dst"));
  EXPECT_FALSE(share_.Exists("dst/leer"));
  auto e = share_.Stat(base::Context::Background(), "src/leer");
  // The writer refuses any digest but that of the bytes it received.
  ASSERT_TRUE(handler_
                  .copyFileData(base::Context::Background(), "src/leer", "leer-kopie",
                                {.CreateOnly = true, .Version = ""}, *e)
                  .has_value());
  EXPECT_EQ(share_.Content("leer-kopie"), "");
}

}  // namespace
}  // namespace webdavgateway
