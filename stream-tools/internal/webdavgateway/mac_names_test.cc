/*
 * Tests the name translation in two settings: directly over a fake backend that counts listings
 * and can change folders midway, and through the gateway over a writable share. The direct tests
 * cover both spellings, refused folders, the retry limit and the cache bounds. The gateway test
 * shows that reads, writes and locks sent under either spelling reach one and the same file.
 */
#include "stream-tools/internal/webdavgateway/mac_names.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/fake_backend.h"
#include "stream-tools/internal/readonlyfs/test_support.h"
#include "stream-tools/internal/webdavgateway/write_test_support.h"

namespace webdavgateway {
namespace {

using readonlyfs::kBackground;
using ::testing::HasSubstr;
using ::testing::Not;

// Both constants spell the same visible name but differ in bytes, so a plain string comparison
// tells them apart.
const std::string kComposed = "caf\xc3\xa9.txt";     // U+00E9
const std::string kDecomposed = "cafe\xcc\x81.txt";  // e + U+0301

TEST(MacNames, ShowsNfdAndMapsBothSpellingsBack) {
  readonlyfs::FakeBackend share;
  share.AddDir("ordn\xc3\xa9r");
  share.AddFile("ordn\xc3\xa9r/" + kComposed, "Inhalt");
  MacNames names(&share);
  auto page = names.List(kBackground, ".", "", 0, 100);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->entries.size(), 1u);
  EXPECT_EQ(page->entries[0].name, "ordne\xcc\x81r");
  // The share stores both the folder and the file composed. The decomposed client path therefore
  // has to be translated at two levels, and the composed one must lead to the same entry.
  for (const std::string& client :
       {"ordne\xcc\x81r/" + kDecomposed, "ordn\xc3\xa9r/" + kComposed}) {
    auto e = names.Stat(kBackground, client);
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    EXPECT_EQ(e->name, kDecomposed);
    auto data = names.Read(kBackground, client, e->version, 0, 100);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(std::string(data->begin(), data->end()), "Inhalt");
  }
  // The last element contains a combining accent, so it is looked up in the folder's snapshot, and
  // the miss itself yields `ErrNotFound`.
  auto missing = names.Stat(kBackground, "ordne\xcc\x81r/cafe\xcc\x81s");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(base::Is(missing.error(), readonlyfs::ErrNotFound));
  EXPECT_FALSE(names.resolve(kBackground, "a/../b", true).has_value());
}

TEST(MacNames, RefusesFoldersItCannotShowFaithfully) {
  readonlyfs::FakeBackend share;
  share.AddDir("doppelt");
  share.AddFile("doppelt/" + kComposed, "1");
  share.AddFile("doppelt/" + kDecomposed, "2");
  share.AddDir("lang");
  std::string name;
  // Each composed letter takes 2 bytes and grows to 3 when decomposed. 56 * 2 + 88 is 200 bytes on
  // the share, while 56 * 3 + 88 is 256, one over the limit.
  for (int i = 0; i < 56; ++i) name += "\xc3\xa9";
  name += std::string(88, 'a');
  ASSERT_EQ(name.size(), 200u);  // 256 bytes in NFD
  share.AddFile("lang/" + name, "");
  share.AddDir("passt");
  // Dropping one trailing "a" gives 56 * 3 + 87 = 255 bytes, the longest name still accepted.
  share.AddFile("passt/" + name.substr(0, 199), "");  // 255 bytes in NFD
  MacNames names(&share);
  auto collide = names.List(kBackground, "doppelt", "", 0, 100);
  ASSERT_FALSE(collide.has_value());
  EXPECT_TRUE(base::Is(collide.error(), ErrMacNameCollision));
  EXPECT_EQ(collide.error().Message(),
            "Remote-Dateinamen sind in der Mac-Unicode-Darstellung nicht eindeutig");
  auto too_long = names.List(kBackground, "lang", "", 0, 100);
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(base::Is(too_long.error(), ErrMacNameTooLong));
  EXPECT_TRUE(names.List(kBackground, "passt", "", 0, 100).has_value());
  // 0 and 101 lie just outside the accepted page sizes; the folder itself was listed without error
  // above.
  for (int64_t limit : {0, 101}) {
    auto bad = names.List(kBackground, "passt", "", 0, limit);
    ASSERT_FALSE(bad.has_value());
    EXPECT_TRUE(base::Is(bad.error(), readonlyfs::ErrInvalidPath));
  }
}

TEST(MacNames, FolderThatKeepsChangingFailsAfterThreeAttempts) {
  readonlyfs::FakeBackend share;
  share.AddDir("unruhig");
  share.AddFile("unruhig/" + kComposed, "");
  int listings = 0;
  // Touching the folder while it is being listed makes its version differ between the Stat before
  // and the Stat after, so each attempt ends in `ErrChanged`. Only listings at offset 0 are
  // counted, which makes the count equal to the number of attempts.
  share.hook = [&](const readonlyfs::FakeBackend::Call& call) {
    if (call.op == "list" && call.path == "unruhig" && call.offset == 0) {
      ++listings;
      share.Touch("unruhig");
    }
    // The hook reports success so that the listing goes on and the failure comes from the version
    // check alone.
    return base::Ok();
  };
  MacNames names(&share);
  auto page = names.List(kBackground, "unruhig", "", 0, 100);
  ASSERT_FALSE(page.has_value());
  EXPECT_TRUE(base::Is(page.error(), readonlyfs::ErrChanged));
  // The first try and two repeats.
  EXPECT_EQ(listings, 3);
}

TEST(MacNames, LaterPagesComeFromTheSnapshotAndTheCacheIsBounded) {
  readonlyfs::FakeBackend share;
  share.AddDir("gross");
  for (int i = 0; i < 150; ++i) share.AddFile("gross/f" + std::to_string(1000 + i), "");
  MacNames names(&share);
  auto first = names.List(kBackground, "gross", "", 0, 100);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->next, 100);
  // Taken after the first page, so an unchanged count below proves that the second page needed no
  // backend listing.
  int lists = share.lists();
  auto second = names.List(kBackground, "gross", first->version, 100, 100);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->entries.size(), 50u);
  EXPECT_EQ(second->next, -1);
  EXPECT_EQ(share.lists(), lists);
  // The cached snapshot is found, but its version is not "anders", so the page is refused rather
  // than served from another state.
  auto stale = names.List(kBackground, "gross", "anders", 100, 100);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(base::Is(stale.error(), readonlyfs::ErrChanged));

  for (int i = 0; i < 64; ++i) share.AddDir("d" + std::to_string(i));
  // Starts at 1: "gross" is already cached, and 63 more folders bring the cache to exactly 64. The
  // entry limit plays no part, as only "gross" has entries.
  for (int i = 1; i < 64; ++i)
    ASSERT_TRUE(names.snapshot(kBackground, "d" + std::to_string(i), true));
  lists = share.lists();
  ASSERT_TRUE(names.snapshot(kBackground, "gross", false));
  EXPECT_EQ(share.lists(), lists) << "64 folders fit in the cache";
  // The cache is cleared before "d0" is stored, which leaves "d0" as its only folder.
  ASSERT_TRUE(names.snapshot(kBackground, "d0", true));  // the 65th empties it
  lists = share.lists();
  ASSERT_TRUE(names.snapshot(kBackground, "gross", false));
  // "gross" went with the rest, so asking for it without `fresh` still has to list it.
  EXPECT_GT(share.lists(), lists);
}

// Through the gateway: the macOS client sees and writes NFD names, the share keeps its own.
class MacNamesGatewayTest : public WritableShareTest {};

TEST_F(MacNamesGatewayTest, ClientNamesInNfdReachTheSharesOwnFile) {
  tree_.Write("share/" + kComposed, "alt");
  Start({.MacNames = true});
  std::string listing = Send("PROPFIND", "/", {{"Depth", "1"}}).body();
  EXPECT_THAT(listing, HasSubstr("<D:href>/cafe%CC%81.txt</D:href>"));
  EXPECT_THAT(listing, Not(HasSubstr("caf%C3%A9")));
  // A GET finds the file under either spelling, although the listing shows only the decomposed
  // one.
  EXPECT_EQ(Send("GET", "/cafe%CC%81.txt").body(), "alt");
  EXPECT_EQ(Send("GET", "/caf%C3%A9.txt").body(), "alt");
  // 204 rather than 201 shows that an existing file was replaced. The two checks below confirm
  // that no second file appeared beside it.
  EXPECT_EQ(Send("PUT", "/cafe%CC%81.txt", {}, "neu").result_int(), 204);
  EXPECT_EQ(tree_.Read("share/" + kComposed), "neu");
  EXPECT_FALSE(tree_.Exists("share/" + kDecomposed));
  // The lock is taken under the composed name and then tested under the decomposed one.
  std::string lock = H(Send("LOCK", "/caf%C3%A9.txt", {},
                            "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
                            "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
                            "</D:lockinfo>"),
                       "Lock-Token");
  ASSERT_FALSE(lock.empty());
  // Both spellings meet the same lease.
  EXPECT_EQ(Send("PUT", "/cafe%CC%81.txt", {}, "x").result_int(), 423);
  // The `Lock-Token` value already carries its angle brackets, so parentheses are all that is
  // needed to form the `If` list.
  EXPECT_EQ(Send("PUT", "/cafe%CC%81.txt", {{"If", "(" + lock + ")"}}, "x").result_int(), 204);
}

}  // namespace
}  // namespace webdavgateway
