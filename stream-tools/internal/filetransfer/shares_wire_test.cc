/*
 * Connects two ends, A and B, through a Pair: A grants a folder of a temporary tree, and B works
 * on it through RemoteReadOnly and RemoteWritable. Results are checked both in B's replies and in
 * the tree on A's side. Errors are compared with SameAs against the local error values, so the
 * tests also hold the translation of failures across the wire.
 */
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "stream-tools/internal/fileservice/remote_shares.h"
#include "stream-tools/internal/filetransfer/wire_pair_test.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/race_point.h"
#include "stream-tools/internal/readonlyfs/test_support.h"
#include "stream-tools/internal/writefs/errors.h"
#include "stream-tools/internal/writefs/partial_remove_error.h"
#include "testing/sharefs/temp_tree.h"

namespace filetransfer {
namespace {

using fileservice::RemoteReadOnly;
using fileservice::RemoteWritable;
using readonlyfs::kBackground;

std::string Text(const base::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The parameter says whether A offers raw-byte reads. The same body runs for both values, so the
// two kinds of read reply must give the same results and errors.
class SharesWireTest : public ::testing::TestWithParam<bool> {};

// B reads A's share as a gateway would, with raw-byte reads or, when A does not offer them, the
// JSON read.
TEST_P(SharesWireTest, BReadsAsShareThroughTheWire) {
  sharefs::TempTree tree;
  tree.MkdirAll("share/sub");
  tree.Write("share/a.txt", "alpha");
  tree.Touch("share/a.txt", 1700000000, 123456789);
  Pair p(WireCapabilities{.binary_rpc_read = GetParam()});
  p.Settle();  // A's announcement has reached B
  auto share = p.a->GrantReadOnly(tree.Path("share"));
  ASSERT_TRUE(share);
  RemoteReadOnly remote(p.b->Peer(), share->id);
  // Makes sure that the run really takes the intended way; otherwise both runs could use the same
  // kind of read and still pass.
  EXPECT_EQ(p.b->Peer()->BinaryReadSupported(), GetParam());

  auto page = remote.List(kBackground, ".", "", 0, 100);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->entries.size(), 2u);
  EXPECT_EQ(page->entries[0].name, "a.txt");
  EXPECT_EQ(page->entries[1].name, "sub");
  EXPECT_TRUE(page->entries[1].directory);
  // Both entries fit into the requested 100, and -1 says that no further page follows.
  EXPECT_EQ(page->next, -1);
  auto entry = remote.Stat(kBackground, "a.txt");
  ASSERT_TRUE(entry);
  // The whole entries must match, so a version taken from a listing is as good as one from Stat.
  EXPECT_EQ(*entry, page->entries[0]);
  EXPECT_EQ(entry->modified->seconds, 1700000000);
  EXPECT_EQ(entry->modified->nanoseconds, 123456789);
  // Three bytes from offset 1 of "alpha" are "lph". The version ties the read to the state that
  // Stat saw; a different one is refused with ErrChanged further down.
  auto bytes = remote.Read(kBackground, "a.txt", entry->version, 1, 3);
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(Text(*bytes), "lph");
  EXPECT_TRUE(remote.Check(kBackground, "a.txt"));

  // The peer's failures come back as the very local values.
  EXPECT_TRUE(remote.Stat(kBackground, "gone").error().SameAs(readonlyfs::ErrNotFound));
  EXPECT_TRUE(remote.Check(kBackground, "gone").error().SameAs(readonlyfs::ErrNotFound));
  EXPECT_TRUE(
      remote.Read(kBackground, "a.txt", "stale", 0, 1).error().SameAs(readonlyfs::ErrChanged));
  // Zero and 32769 both lie outside the accepted read sizes. The refusal is ErrInvalidPath,
  // although the path itself is fine.
  for (int64_t limit : {0, 32769}) {
    EXPECT_TRUE(remote.Read(kBackground, "a.txt", entry->version, 0, limit)
                    .error()
                    .SameAs(readonlyfs::ErrInvalidPath));
  }
  ASSERT_TRUE(p.a->RevokeReadOnly(share->id));
  // After the revocation even the share's root is refused, with the same value as an invalid path
  // and not as a missing file.
  EXPECT_TRUE(remote.Stat(kBackground, ".").error().SameAs(readonlyfs::ErrInvalidPath));
  // Without a peer the call fails with ErrClosed.
  EXPECT_TRUE(
      RemoteReadOnly(nullptr, "x").Stat(kBackground, ".").error().SameAs(readonlyfs::ErrClosed));
}

INSTANTIATE_TEST_SUITE_P(ReadReplies, SharesWireTest, ::testing::Bool());

TEST(SharesWireWriteTest, BWritesIntoAsShare) {
  sharefs::TempTree tree;
  tree.MkdirAll("share");
  Pair p;
  auto share = p.a->GrantReadWrite(tree.Path("share"), true);
  ASSERT_TRUE(share);
  EXPECT_TRUE(share->writable);
  RemoteReadOnly read(p.b->Peer(), share->id);
  RemoteWritable write(p.b->Peer(), share->id);

  const std::string content = "written over the wire";
  auto id = write.Begin(kBackground, "f.txt", static_cast<int64_t>(content.size()),
                        writefs::Conditions{.CreateOnly = true});
  ASSERT_TRUE(id) << id.error().Message();
  ASSERT_TRUE(write.Append(kBackground, *id, 0, base::AsBytes(std::string_view(content))));
  // All 21 bytes have arrived, so offset 0 no longer fits the state of the write, even for an
  // empty chunk.
  EXPECT_TRUE(write.Append(kBackground, *id, 0, {}).error().SameAs(writefs::ErrIncomplete));
  // A wrong checksum refuses the commit but does not end the write: the next commit uses the same
  // identifier and succeeds.
  EXPECT_TRUE(
      write.Commit(kBackground, *id, std::string(64, '0')).error().SameAs(writefs::ErrChecksum));
  ASSERT_TRUE(
      write.Commit(kBackground, *id,
                   base::HexEncode(primitives::Sha256(base::AsBytes(std::string_view(content))))));
  EXPECT_EQ(tree.Read("share/f.txt"), content);

  ASSERT_TRUE(write.Mkdir(kBackground, "d"));
  EXPECT_TRUE(write.Mkdir(kBackground, "d").error().SameAs(writefs::ErrConflict));
  auto f = read.Stat(kBackground, "f.txt");
  ASSERT_TRUE(f);
  // Move and Remove both take the version last seen by B. After the move it is read again under
  // the new path instead of reusing the old one.
  ASSERT_TRUE(write.Move(kBackground, "f.txt", "d/g.txt", f->version,
                         writefs::Conditions{.CreateOnly = true}));
  EXPECT_EQ(tree.Read("share/d/g.txt"), content);
  auto g = read.Stat(kBackground, "d/g.txt");
  ASSERT_TRUE(write.Remove(kBackground, "d/g.txt", g->version));
  EXPECT_FALSE(tree.Exists("share/d/g.txt"));

  // A stage is an ordinary folder of the share until it is published, so it is filled by normal
  // calls under its path. The version is read after "inner" was made, and publishing puts the
  // stage with its content at "copy".
  auto published = write.BeginCollectionStage(kBackground, ".");
  ASSERT_TRUE(published) << published.error().Message();
  ASSERT_TRUE(write.Mkdir(kBackground, published->path + "/inner"));
  auto stage_entry = read.Stat(kBackground, published->path);
  ASSERT_TRUE(stage_entry);
  ASSERT_TRUE(
      write.PublishCollectionStage(kBackground, published->id, "copy", stage_entry->version));
  EXPECT_TRUE(tree.Exists("share/copy/inner"));
  auto aborted = write.BeginCollectionStage(kBackground, "d");
  ASSERT_TRUE(aborted);
  // Aborting removes the staged folder and retires its identifier, which is why the second abort
  // finds an unknown write.
  ASSERT_TRUE(write.AbortCollectionStage(kBackground, aborted->id));
  EXPECT_FALSE(tree.Exists("share/" + aborted->path));
  EXPECT_TRUE(write.AbortCollectionStage(kBackground, aborted->id)
                  .error()
                  .SameAs(writefs::ErrUnknownWrite));

  // A removal that stops part-way on A reaches B with its count and path.
  tree.MkdirAll("share/t/d");
  tree.Write("share/t/d/a", "x");
  tree.Write("share/t/d/b", "x");
  tree.Write("share/t/z", "x");
  auto t = read.Stat(kBackground, "t");
  // Puts a new file into "t/d" just as that folder is to be unlinked, so it is no longer empty and
  // the removal stops part-way.
  readonlyfs::SetRacePointHookForTesting([&](std::string_view point, std::string_view subject) {
    if (point == "remove-unlink" && subject == "t/d") tree.Write("share/t/d/intruder", "x");
  });
  base::Status removed = write.Remove(kBackground, "t", t->version);
  // Cleared before the checks: the hook refers to the local tree, and a failing ASSERT would leave
  // the test with the hook still set.
  readonlyfs::SetRacePointHookForTesting(nullptr);
  ASSERT_FALSE(removed);
  const auto* partial = base::As<writefs::PartialRemoveError>(removed.error());
  ASSERT_NE(partial, nullptr) << removed.error().Message();
  // Three fits the files "d/a", "d/b" and "z". The path is relative to the removed folder, so it
  // reads "d" and not "t/d".
  EXPECT_EQ(partial->Removed, 3);
  EXPECT_EQ(partial->Relative, "d");

  // Once write access is revoked, the share answers writes with the refusal and stays readable.
  ASSERT_TRUE(p.a->RevokeWrite(share->id));
  EXPECT_TRUE(write.Mkdir(kBackground, "late").error().SameAs(fileservice::ErrNoWriteGrant));
  EXPECT_TRUE(read.Stat(kBackground, "copy"));
  EXPECT_TRUE(
      RemoteWritable(nullptr, "x").Mkdir(kBackground, "a").error().SameAs(writefs::ErrWriteClosed));
}

TEST(SharesWireWriteTest, SwitchingSharingOffRetiresWrites) {
  sharefs::TempTree tree;
  tree.MkdirAll("share");
  Pair p;
  auto share = p.a->GrantReadWrite(tree.Path("share"), true);
  ASSERT_TRUE(share);
  p.wa->SetEnabled(false);
  auto owned = p.a->OwnerShareSnapshot();
  ASSERT_TRUE(owned);
  // The share stays in the owner's list; only its write access is gone.
  ASSERT_EQ(owned->size(), 1u);
  EXPECT_FALSE((*owned)[0].writable);
}

}  // namespace
}  // namespace filetransfer
