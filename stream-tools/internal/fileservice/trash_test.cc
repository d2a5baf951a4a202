/*
 * Runs the trash code against real files in a temporary tree that also serves as the home
 * directory. Most cases go through the fixture's helper with NativeTrash, so they cover both the
 * selection checks and the actual renames; one wraps NativeTrash to change the tree between the
 * passes. The drive listing is tested without the fixture.
 */
#include "stream-tools/internal/fileservice/trash.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "testing/sharefs/temp_tree.h"

namespace fileservice {
namespace {

class TrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.Mkdir("home");
    // HOME points into the tree and XDG_DATA_HOME is cleared, so the trash ends up in
    // home/.local/share/Trash there and not in the real user's directory.
    setenv("HOME", tree_.Path("home").c_str(), 1);
    setenv("TMPDIR", tree_.root().c_str(), 1);
    unsetenv("XDG_DATA_HOME");
  }
  TrashReport Trash(std::vector<std::string> paths, bool confirmed = true) {
    return TrashPaths(base::Context::Background(), paths, confirmed, NativeTrash);
  }
  sharefs::TempTree tree_;
};

TEST_F(TrashTest, WholeRequestRefusals) {
  tree_.Write("home/a", "a");
  tree_.Write("real", "r");
  tree_.Symlink("real", "home/link");
  tree_.Symlink(tree_.Path("home"), "alias");
  tree_.Symlink(tree_.Path("home"), "linkdir");
  const std::string a = tree_.Path("home/a");
  // The cases are chosen to stop at different checks. The 1001 equal paths show that the limit
  // applies before duplicates are dropped, and where "home/a" precedes a bad path, it must stay
  // put too.
  struct Case {
    std::vector<std::string> paths;
    bool confirmed;
    std::string error;
  } cases[] = {
      {{a}, false, "Papierkorb-Aktion benötigt eine bestätigte, begrenzte Auswahl"},
      {{}, true, "Papierkorb-Aktion benötigt eine bestätigte, begrenzte Auswahl"},
      {std::vector<std::string>(1001, a), true,
       "Papierkorb-Aktion benötigt eine bestätigte, begrenzte Auswahl"},
      {{"relative"}, true, "Ungültiger Papierkorb-Pfad"},
      {{a, "/"}, true, "Benutzerordner und Dateisystemwurzel werden nicht gelöscht"},
      {{tree_.Path("home") + "/./"},
       true,
       "Benutzerordner und Dateisystemwurzel werden nicht gelöscht"},
      {{a, tree_.Path("home/link")},
       true,
       "Links und Spezialdateien werden nicht gelöscht: " + tree_.Path("home/link")},
      {{tree_.Path("linkdir/a")},
       true,
       "linked or non-directory source ancestor is not followed: linkdir"},
  };
  for (const Case& c : cases) {
    TrashReport r = Trash(c.paths, c.confirmed);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->Message(), c.error);
    EXPECT_TRUE(r.trashed.empty() && r.failed.empty());
    EXPECT_TRUE(tree_.Exists("home/a"));
  }
  // The error is set on the report but not part of its JSON.
  EXPECT_EQ(EncodeJson(ToJson(Trash({}))), R"({"trashed":[],"failed":[]})");
}

TEST_F(TrashTest, HomeUnderAnotherName) {
  tree_.Symlink(tree_.root(), "up");
  // "up" links back to the tree's root, so HOME and the selected path differ as text but share
  // device and inode. Only the identity check can refuse this.
  setenv("HOME", tree_.Path("up/home").c_str(), 1);
  TrashReport r = Trash({tree_.Path("home")});
  ASSERT_TRUE(r.error.has_value());
  EXPECT_EQ(r.error->Message(), "Benutzerordner wird nicht gelöscht (auch nicht über einen Alias)");
  EXPECT_TRUE(tree_.Exists("home"));
}

TEST_F(TrashTest, MovesEachItemOnceWithItsInfo) {
  tree_.MkdirAll("home/dir/sub");
  tree_.Write("home/dir/sub/f", "f");
  tree_.Write("home/x y", "x");
  // The file comes before the directory that contains it, and "x y" is given twice; two moves are
  // expected from four paths.
  TrashReport r = Trash({tree_.Path("home/dir/sub/f"), tree_.Path("home/dir"),
                         tree_.Path("home/x y"), tree_.Path("home/x y")});
  ASSERT_FALSE(r.error.has_value()) << r.error->Message();
  EXPECT_EQ(r.trashed, (std::vector<std::string>{tree_.Path("home/dir"), tree_.Path("home/x y")}));
  EXPECT_TRUE(r.failed.empty());
  EXPECT_TRUE(tree_.Exists("home/.local/share/Trash/files/dir/sub/f"));
  std::string info = tree_.Read("home/.local/share/Trash/info/x y.trashinfo");
  // Position 0 makes this a prefix check, as the date after it varies.
  EXPECT_EQ(info.find("[Trash Info]\nPath=" + tree_.Path("home/x") + "%20y\nDeletionDate="), 0u);
  // A second item of the same name gets its own name in the trash.
  tree_.Write("home/x y", "again");
  // "x y.trashinfo" is still there from the first move, so the second attempt's name is used.
  r = Trash({tree_.Path("home/x y")});
  EXPECT_EQ(r.trashed.size(), 1u);
  EXPECT_EQ(tree_.Read("home/.local/share/Trash/files/x y.2"), "again");
}

TEST_F(TrashTest, ItemReplacedBetweenThePassesFails) {
  tree_.Write("g", "3");
  tree_.Write("home/h", "4");
  tree_.Write("home/i", "5");
  int calls = 0;
  TrashReport r =
      TrashPaths(base::Context::Background(), {tree_.Path("home/h"), tree_.Path("home/i")}, true,
                 [&](const base::Context& ctx, const std::string& path) {
                   // The first move, that of "h", swaps "g" in for "i" after both were checked.
                   // "g" and "i" exist side by side beforehand, so their inodes are sure to
                   // differ.
                   if (calls++ == 0) tree_.Rename("g", "home/i");
                   return NativeTrash(ctx, path);
                 });
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed[0].path, tree_.Path("home/i"));
  EXPECT_EQ(r.failed[0].error, "Eintrag wurde seit der Auswahl ersetzt");
  // The replacement must be left in place, with its own content.
  EXPECT_EQ(tree_.Read("home/i"), "3");
}

TEST(VolumeListingTest, DriveNames) {
  EXPECT_EQ(BrowserVolumes().error().Message(), kAccessRefused);
  // Lower case, a wrong length and a repeated name are each refused.
  for (auto drives : std::vector<std::vector<std::string>>{{"c:"}, {"CD:"}, {"C:", "C:"}}) {
    EXPECT_EQ(VolumeListing(drives).error().Message(), "ungültige Laufwerksliste");
  }
  // D before C shows that the given order is kept and not sorted.
  auto listing = VolumeListing({"D:", "C:"});
  ASSERT_TRUE(listing.has_value());
  EXPECT_EQ(EncodeJson((*listing)["entries"][0]),
            R"({"name":"D:","path":"D:\\","directory":true,"volume":true,"link":false,"size":0,)"
            R"("modified":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ((*listing)["entries"][1]["path"], "C:\\");
}

}  // namespace
}  // namespace fileservice
