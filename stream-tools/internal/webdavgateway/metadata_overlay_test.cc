/*
 * Checks the overlay at two levels. The name rule and a bare overlay over a fake share are tested
 * by direct calls, then a whole gateway is driven by WebDAV requests. The direct tests share one
 * fixture whose clock moves only when a test advances it, so expiry can be hit to the second. The
 * gateway tests compare the share's tree before and after requests to prove that presentation
 * files stay out of it.
 */
#include "stream-tools/internal/webdavgateway/metadata_overlay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/test_support.h"
#include "stream-tools/internal/readonlyfs/version_token.h"
#include "stream-tools/internal/webdavgateway/fake_writer.h"
#include "stream-tools/internal/webdavgateway/write_test_support.h"
#include "streaming-worker/continuous/fake_wall_clock.h"

namespace webdavgateway {
namespace {

using readonlyfs::kBackground;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The last path element must match exactly, case included, and a path containing ".." is refused
// even when its last element matches.
TEST(MetadataName, OnlyTheFinderFilesBelowTheRoot) {
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {".DS_Store", true},       {"a/b/.DS_Store", true},
      {"._.DS_Store", true},     {"a/._.DS_Store", true},
      {"._report.txt", false},   {".ds_store", false},
      {"a/.DS_Store/b", false},  {".", false},
      {"a/../.DS_Store", false},
  };
  for (const Case& c : cases) EXPECT_EQ(metadataName(c.name), c.want) << c.name;
}

// The overlay holds pointers to the share and the clock, so it is declared after both: members are
// built in declaration order and destroyed in reverse.
class MetadataOverlayTest : public ::testing::Test {
 protected:
  MetadataOverlayTest() : overlay_(&share_, false, &clock_) {
    share_.AddDir("ordner");
    // Added before a.txt, so insertion order differs from the name order the listings expect.
    share_.AddFile("ordner/z.txt", "z");
    share_.AddFile("ordner/a.txt", "a");
  }
  base::Status Put(const std::string& name, const std::string& data) {
    StringBodyReader body(data);
    return overlay_.Put(kBackground, name, body);
  }
  // Expects rather than asserts, because gtest's ASSERT macros need a void function. A failed
  // listing is recorded and gives an empty list.
  std::vector<std::string> Names(const std::string& dir) {
    auto page = overlay_.List(kBackground, dir, "", 0, 100);
    EXPECT_TRUE(page.has_value());
    std::vector<std::string> out;
    if (page) {
      for (const auto& e : page->entries) out.push_back(e.name);
    }
    return out;
  }
  readonlyfs::FakeBackend share_;
  continuous::FakeWallClock clock_{continuous::WallTime(std::chrono::seconds(1800000000))};
  MetadataOverlay overlay_;
};

TEST_F(MetadataOverlayTest, StoredFileIsListedReadAndExpires) {
  share_.AddFile("ordner/.DS_Store", "vom Laufwerk");
  // Baseline version of the share's own listing. It must differ while an item is stored and come
  // back once the item has expired.
  auto plain = overlay_.List(kBackground, "ordner", "", 0, 100);
  ASSERT_TRUE(plain.has_value());
  ASSERT_TRUE(Put("ordner/.DS_Store", "Finder").has_value());
  EXPECT_EQ(share_.Content("ordner/.DS_Store"), "vom Laufwerk");

  auto e = overlay_.Stat(kBackground, "ordner/.DS_Store");
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->size, 6);
  // The version begins with the hash of the content; the prefix match leaves room for more after
  // it.
  EXPECT_THAT(e->version, StartsWith(readonlyfs::Sha256Hex("Finder")));
  auto data = overlay_.Read(kBackground, "ordner/.DS_Store", e->version, 0, 100);
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(std::string(data->begin(), data->end()), "Finder");
  // A version other than the current one is refused instead of being answered with the present
  // bytes.
  auto stale = overlay_.Read(kBackground, "ordner/.DS_Store", "alt", 0, 100);
  ASSERT_FALSE(stale.has_value());
  EXPECT_TRUE(base::Is(stale.error(), readonlyfs::ErrChanged));

  // The stored file replaces the share's entry of that name, in byte order of names.
  auto merged = overlay_.List(kBackground, "ordner", "", 0, 100);
  ASSERT_TRUE(merged.has_value());
  // The share already holds three files, one of them .DS_Store, so a count of 3 shows that the
  // stored file does not appear as a second entry.
  ASSERT_EQ(merged->entries.size(), 3u);
  EXPECT_EQ(merged->entries[0].name, ".DS_Store");
  EXPECT_EQ(merged->entries[0].size, 6);
  EXPECT_EQ(merged->entries[1].name, "a.txt");
  // The set of names is the same in both listings, so the version has to reflect the entries
  // behind the names too.
  EXPECT_NE(merged->version, plain->version);
  ASSERT_TRUE(Put("ordner/.DS_Store", "Finder 2").has_value());
  auto changed = overlay_.List(kBackground, "ordner", "", 0, 100);
  ASSERT_TRUE(changed.has_value());
  EXPECT_NE(changed->version, merged->version);
  // Asking with the version of an earlier listing fails, so a client fetching page after page
  // cannot mix two states of the folder.
  auto old = overlay_.List(kBackground, "ordner", merged->version, 0, 100);
  ASSERT_FALSE(old.has_value());
  EXPECT_TRUE(base::Is(old.error(), readonlyfs::ErrChanged));

  // The clock has not moved since the last Put, so this is second 1799 of 1800. The item still
  // counts here and is gone one second later, at exactly 30 minutes.
  clock_.Advance(std::chrono::seconds(30 * 60 - 1));
  EXPECT_TRUE(overlay_.Stat(kBackground, "ordner/.DS_Store").has_value());
  EXPECT_EQ(overlay_.Stat(kBackground, "ordner/.DS_Store")->size, 8);
  clock_.Advance(std::chrono::seconds(1));
  // Expired, the share's own file shows again.
  EXPECT_EQ(overlay_.Stat(kBackground, "ordner/.DS_Store")->size, 12);
  EXPECT_EQ(Names("ordner"), (std::vector<std::string>{".DS_Store", "a.txt", "z.txt"}));
  EXPECT_EQ(overlay_.List(kBackground, "ordner", "", 0, 100)->version, plain->version);
}

TEST_F(MetadataOverlayTest, KeepsItsBounds) {
  // One byte over kMaxFileBytes. The refused file must leave nothing behind, which the Stat below
  // confirms because the share has no .DS_Store in this test.
  auto refused = Put("ordner/.DS_Store", std::string(1048577, 'x'));
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(base::Is(refused.error(), ErrMetadataTooLarge));
  EXPECT_FALSE(overlay_.Stat(kBackground, "ordner/.DS_Store").has_value());
  auto normal = Put("ordner/._report.txt", "x");
  ASSERT_FALSE(normal.has_value());
  EXPECT_TRUE(base::Is(normal.error(), ErrNormalFile));
  auto no_parent = Put("fehlt/.DS_Store", "x");
  ASSERT_FALSE(no_parent.has_value());
  // The parent exists but is a file, which is a different case from the missing parent above.
  auto on_file = Put("ordner/a.txt/.DS_Store", "x");
  ASSERT_FALSE(on_file.has_value());
  EXPECT_TRUE(base::Is(on_file.error(), readonlyfs::ErrInvalidPath));

  // Fills kMaxFiles exactly. The refused Puts above must not have used up a slot, or the last of
  // these would fail.
  for (int i = 0; i < 64; ++i) {
    share_.AddDir("d" + std::to_string(i));
    ASSERT_TRUE(Put("d" + std::to_string(i) + "/.DS_Store", "klein").has_value()) << i;
  }
  // Replacing a stored name needs no new slot, so it works even when the overlay is full; the new
  // name after it is the 65th and is refused.
  EXPECT_TRUE(Put("d3/.DS_Store", "ersetzt").has_value());
  auto full = Put("ordner/._.DS_Store", "x");
  ASSERT_FALSE(full.has_value());
  EXPECT_TRUE(base::Is(full.error(), ErrOverlayFull));
  // The total is bounded too: eight full files fill it.
  overlay_.removedTree(".");
  // 8 * 1048576 is exactly kMaxBytes, so reaching the limit is allowed. The eighth Put also proves
  // that removedTree gave back the bytes of the 64 small files.
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(Put("d" + std::to_string(i) + "/.DS_Store", std::string(1048576, 'b')).has_value());
  }
  // Only eight files are stored, far below kMaxFiles, so it is the byte total that refuses this
  // single byte.
  auto bytes = Put("d8/.DS_Store", "x");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_TRUE(base::Is(bytes.error(), ErrOverlayFull));
}

TEST_F(MetadataOverlayTest, FollowsMovedAndRemovedFolders) {
  share_.AddDir("ordner/unter");
  ASSERT_TRUE(Put("ordner/.DS_Store", "1").has_value());
  ASSERT_TRUE(Put("ordner/unter/._.DS_Store", "2").has_value());
  share_.AddDir("neu");
  // An item already at the target of the move. It is 11 bytes long, so the size of 1 expected
  // below can only come from the moved item.
  ASSERT_TRUE(Put("neu/.DS_Store", "alt am Ziel").has_value());
  // Only the overlay is told of the move; the test adds the matching subfolder to the share
  // itself.
  overlay_.movedTree("ordner", "neu");
  share_.AddDir("neu/unter");
  EXPECT_FALSE(overlay_.Stat(kBackground, "ordner/.DS_Store").has_value());
  auto moved = overlay_.Stat(kBackground, "neu/.DS_Store");
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->size, 1);
  EXPECT_EQ(overlay_.Stat(kBackground, "neu/unter/._.DS_Store")->size, 1);
  overlay_.removedTree("neu");
  EXPECT_FALSE(overlay_.Stat(kBackground, "neu/.DS_Store").has_value());
  EXPECT_FALSE(overlay_.Stat(kBackground, "neu/unter/._.DS_Store").has_value());
  ASSERT_TRUE(Put("ordner/.DS_Store", "3").has_value());
  EXPECT_TRUE(overlay_.Delete("ordner/.DS_Store").has_value());
  // Deleting again succeeds although nothing is stored any more; a name that is not a presentation
  // file is refused.
  EXPECT_TRUE(overlay_.Delete("ordner/.DS_Store").has_value());
  EXPECT_FALSE(overlay_.Delete("ordner/a.txt").has_value());
  overlay_.Close();
  // After Close even a file that lies only on the share is refused with ErrClosed.
  auto closed = overlay_.Stat(kBackground, "ordner/a.txt");
  ASSERT_FALSE(closed.has_value());
  EXPECT_TRUE(base::Is(closed.error(), readonlyfs::ErrClosed));
  EXPECT_TRUE(base::Is(Put("ordner/.DS_Store", "4").error(), readonlyfs::ErrClosed));
}

// Through a writable gateway: the Finder's files never reach the share, moves and deletions of
// their folder carry them along.
class MetadataGatewayTest : public WritableShareTest {};

// Follows one file through storing, listing, moving and deleting by request, with the share's tree
// as the witness.
TEST_F(MetadataGatewayTest, FinderFilesStayInMemory) {
  tree_.Mkdir("share/ordner");
  Start({.MetadataOverlay = true});
  auto before = Tree();
  EXPECT_EQ(Send("PUT", "/ordner/.DS_Store", {}, "Finder-Daten").result_int(), 201);
  EXPECT_EQ(Tree(), before);
  std::string listing = Send("PROPFIND", "/ordner", {{"Depth", "1"}}).body();
  EXPECT_THAT(listing, HasSubstr("<D:href>/ordner/.DS_Store</D:href>"));
  EXPECT_THAT(listing, HasSubstr("<D:getcontentlength>12</D:getcontentlength>"));
  // The quotes of the ETag are escaped in the XML, and the pattern stops after the hash because
  // the version may continue.
  EXPECT_THAT(listing, HasSubstr("<D:getetag>&quot;" + readonlyfs::Sha256Hex("Finder-Daten")));
  EXPECT_EQ(Send("GET", "/ordner/.DS_Store").body(), "Finder-Daten");
  // Another AppleDouble file is an ordinary write.
  EXPECT_EQ(Send("PUT", "/ordner/._bericht.txt", {}, "x").result_int(), 201);
  EXPECT_EQ(tree_.Read("share/ordner/._bericht.txt"), "x");
  // A copy never reads from or writes into the overlay.
  EXPECT_EQ(Send("COPY", "/ordner/._bericht.txt", {{"Destination", "/.DS_Store"}}).result_int(),
            409);

  // The folder moves on the share while the file exists only in memory, so the new path works only
  // if the overlay follows the move.
  EXPECT_EQ(Send("MOVE", "/ordner", {{"Destination", "/verschoben"}}).result_int(), 201);
  EXPECT_EQ(Send("GET", "/verschoben/.DS_Store").body(), "Finder-Daten");
  EXPECT_EQ(Send("GET", "/ordner/.DS_Store").result_int(), 404);
  EXPECT_EQ(Send("DELETE", "/verschoben/.DS_Store").result_int(), 204);
  EXPECT_EQ(Send("GET", "/verschoben/.DS_Store").result_int(), 404);
  // Stored again so that deleting the folder has an item to drop. If it stayed, the folder created
  // anew under the same name would show the old file.
  EXPECT_EQ(Send("PUT", "/verschoben/.DS_Store", {}, "wieder").result_int(), 201);
  EXPECT_EQ(Send("DELETE", "/verschoben").result_int(), 204);
  EXPECT_EQ(Send("MKCOL", "/verschoben").result_int(), 201);
  EXPECT_EQ(Send("GET", "/verschoben/.DS_Store").result_int(), 404);
  EXPECT_FALSE(tree_.Exists("share/verschoben/.DS_Store"));
}

// Without a writer a presentation file is still accepted, here directly in the root, while an
// ordinary file gets 403.
TEST_F(MetadataGatewayTest, ReadOnlyGatewayKeepsFinderFilesToo) {
  Options options;
  options.MetadataOverlay = true;
  // A read-only gateway: no writer.
  StartOver(reader_.get(), options);
  auto before = Tree();
  EXPECT_EQ(Send("PUT", "/.DS_Store", {}, "x").result_int(), 201);
  EXPECT_EQ(Send("PUT", "/neu.txt", {}, "x").result_int(), 403);
  EXPECT_EQ(Send("GET", "/.DS_Store").body(), "x");
  EXPECT_EQ(Tree(), before);
}

}  // namespace
}  // namespace webdavgateway
