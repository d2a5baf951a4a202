/*
 * Checks the folder tree against listings that stay suspended until a test answers them, so that
 * the states before, during and after a listing can each be inspected. A test creates the tree,
 * drains the loop so the spawned listings reach the loader, and then answers folders one at a
 * time. The fixture supplies the inputs and counts opened folders and redraws. Scroll results
 * depend on calling rows() before frameDrawn(), as a window would.
 */
#include "tw_file_explorer/directory_tree.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tw_file_explorer/file_api.h"
#include "tw_file_explorer/scripted_api_server.h"
#include "tw_file_explorer/test_loop.h"

namespace tw_file_explorer {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// A listing service whose answers the test gives, folder by folder, when it wants.
class HeldListings {
 public:
  explicit HeldListings(asio::io_context& io) : io_(io) {}

  DirectoryTree::LoadFolders loader() {
    return [this](std::string folder) -> asio::awaitable<base::Result<std::vector<EntryRecord>>> {
      requested.push_back(folder);
      // The timer never expires by itself; answer() wakes the listing by cancelling it. The
      // coroutine shares ownership, so the timer survives its removal from waiting_.
      auto wake = std::make_shared<asio::steady_timer>(io_, asio::steady_timer::time_point::max());
      // A second request for the same folder replaces the first one's entry, so answer() wakes
      // only the latest.
      waiting_[folder] = wake;
      // as_tuple delivers the cancellation as a value; without it the wait would throw and the
      // listing would end there.
      co_await wake->async_wait(asio::as_tuple(asio::use_awaitable));
      auto it = answers_.find(folder);
      if (it == answers_.end()) co_return base::Fail(base::Error("Ordner nicht lesbar"));
      std::vector<EntryRecord> entries;
      for (const Json& e : it->second) entries.push_back(recordOf<EntryRecord>(rawOf(e)));
      co_return entries;
    };
  }
  // Answers the folder's listing with these subfolders (or fails it when `fail`).
  void answer(const std::string& folder, std::vector<Json> entries, bool fail = false) {
    // A failure is signalled by the absence of an entry in answers_, so it presumes the folder was
    // not answered successfully before.
    if (!fail) answers_[folder] = std::move(entries);
    auto it = waiting_.find(folder);
    ASSERT_NE(it, waiting_.end()) << folder;
    it->second->cancel();
    waiting_.erase(it);
    // Lets the woken listing run to its end, so a test can check the tree right after answer()
    // returns.
    drain(io_);
  }
  std::vector<std::string> requested;

 private:
  asio::io_context& io_;
  std::map<std::string, std::vector<Json>> answers_;
  std::map<std::string, std::shared_ptr<asio::steady_timer>> waiting_;
};

Json Dir(const std::string& path, const std::string& name, Json extra = Json::object()) {
  Json e = {{"path", path}, {"name", name}, {"directory", true}, {"link", false}};
  // Extra members overwrite the defaults, so {"link", true} turns the folder into a link.
  for (auto& [k, v] : extra.items()) e[k] = v;
  return e;
}

std::vector<std::string> Labels(const std::vector<TreeRow>& rows) {
  std::vector<std::string> out;
  // One leading space per level makes the nesting part of the comparison: "  b" is b at depth 2.
  for (const auto& r : rows) out.push_back(std::string(r.depth, ' ') + r.label);
  return out;
}

class DirectoryTreeTest : public ::testing::Test {
 protected:
  DirectoryTree::Inputs inputs(std::string root, std::string path, int64_t revision = 0) {
    DirectoryTree::Inputs in;
    in.root = std::move(root);
    in.home = "/home/u";
    in.path = std::move(path);
    in.revision = revision;
    // Each call makes a new loader object. update() compares only whether a loader is present, so
    // this does not reset the tree.
    in.loadFolders = listings.loader();
    in.onOpen = [this](std::string p) { opened.push_back(p); };
    return in;
  }
  asio::io_context io;
  // Declared after io, so it is destroyed first: its timers need the io_context to be alive.
  HeldListings listings{io};
  std::vector<std::string> opened;
  int redraws = 0;
};

TEST_F(DirectoryTreeTest, ThePathIsListedAtOnceExpandedAndRevealedOnceItsRowExists) {
  auto tree = DirectoryTree::create(io.get_executor(), inputs("/", "/a/b"), [this] { ++redraws; });
  drain(io);
  EXPECT_EQ(listings.requested, (std::vector<std::string>{"/", "/a", "/a/b"}));
  EXPECT_TRUE(tree->revealPending());
  tree->rows();
  // The current row is not drawn yet: the reveal waits for a later frame.
  EXPECT_FALSE(tree->frameDrawn(TreeScroll{320, 1000}));
  // .config is left out for its leading dot, while home is drawn but stays collapsed because it is
  // off the path.
  listings.answer("/", {Dir("/a", "a"), Dir("/.config", ".config"), Dir("/home", "home")});
  listings.answer("/a",
                  {Dir("/a/b", "b"), Json{{"path", "/a/f"}, {"name", "f"}, {"directory", false}},
                   Dir("/a/l", "l", {{"link", true}})});
  listings.answer("/a/b", {});
  auto rows = tree->rows();
  EXPECT_EQ(Labels(rows), (std::vector<std::string>{"Dateisystem", " a", "  b", " home"}));
  EXPECT_TRUE(rows[2].current);
  EXPECT_TRUE(rows[1].expanded);
  EXPECT_FALSE(rows[3].expanded);
  auto reveal = tree->frameDrawn(TreeScroll{100, 1000});
  ASSERT_TRUE(reveal);
  // Row 2 starts at 64, less a quarter of the view height of 100, which gives 39.
  EXPECT_EQ(reveal->offset, 2 * 32 - 0.25 * 100);
  EXPECT_EQ(reveal->durationMs, 180);
  EXPECT_FALSE(tree->revealPending());
  EXPECT_FALSE(tree->frameDrawn(TreeScroll{100, 1000}));  // once
  EXPECT_GT(redraws, 0);

  // Moving to a sibling keeps what is loaded and lists only the new folder.
  auto next = inputs("/", "/a/c");
  tree->update(next);
  drain(io);
  EXPECT_EQ(listings.requested.back(), "/a/c");
  EXPECT_EQ(listings.requested.size(), 4u);
  tree->update(inputs("/", "/a"));
  // Renumbers the rows first; otherwise the reveal would still use the row noted before the path
  // changed.
  tree->rows();
  auto clamped = tree->frameDrawn(TreeScroll{400, 1000});  // row 1 less a quarter: below 0
  ASSERT_TRUE(clamped);
  EXPECT_EQ(clamped->offset, 0);

  tree->clickRow("/home");
  EXPECT_EQ(opened, std::vector<std::string>{"/home"});
  tree->clickExpander("/home");
  drain(io);
  EXPECT_EQ(listings.requested.back(), "/home");
  tree->clickExpander("/a");
  // /home is expanded but its listing is unanswered, so it adds no children; collapsing /a hides
  // b.
  EXPECT_EQ(Labels(tree->rows()), (std::vector<std::string>{"Dateisystem", " a", " home"}));
}

TEST_F(DirectoryTreeTest, HiddenFoldersOnThePathAreDrawnAndHomeIsNamed) {
  auto tree = DirectoryTree::create(io.get_executor(), inputs("/", "/.config/x"), {});
  drain(io);
  // Each folder meets a different rule: .config is on the path, .cache has a dot name, sys is a
  // system folder, h is flagged hidden, and u is the home folder.
  listings.answer("/", {Dir("/.config", ".config"), Dir("/.cache", ".cache"),
                        Dir("/sys", "sys", {{"system", true}}), Dir("/h", "h", {{"hidden", true}}),
                        Dir("/home/u", "u")});
  EXPECT_EQ(Labels(tree->rows()),
            (std::vector<std::string>{"Dateisystem", " .config", " Benutzerordner"}));
  auto shown = inputs("/", "/.config/x");
  shown.includeHidden = true;
  shown.includeSystem = true;
  tree->update(shown);
  // The flags apply when rows are built, so the five listed folders and the root appear without a
  // new listing.
  EXPECT_EQ(tree->rows().size(), 6u);
}

TEST_F(DirectoryTreeTest, WindowsDriveOverview) {
  auto tree =
      DirectoryTree::create(io.get_executor(), inputs("tw://windows-drives", "C:\\Users"), {});
  drain(io);
  EXPECT_EQ(listings.requested,
            (std::vector<std::string>{"tw://windows-drives", "C:\\", "C:\\Users"}));
  listings.answer("tw://windows-drives", {Dir("C:\\", "C:")});
  auto rows = tree->rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].label, "Dieser PC");
  EXPECT_EQ(rows[0].icon, TreeIcon::computer);
  EXPECT_EQ(rows[1].icon, TreeIcon::drive);
}

TEST_F(DirectoryTreeTest, AFailedListingShowsUntilTheNextRefreshAndLateAnswersAreDropped) {
  auto tree = DirectoryTree::create(io.get_executor(), inputs("/", "/a"), {});
  drain(io);
  listings.answer("/", {Dir("/a", "a")});
  listings.answer("/a", {}, /*fail=*/true);
  EXPECT_EQ(tree->error(), "Ordner nicht lesbar");
  EXPECT_FALSE(tree->loaded("/a"));
  EXPECT_FALSE(tree->loading("/a"));
  // A new revision (the pane refreshed): the error goes, everything is listed again, and
  // expanded folders off the path stay expanded.
  tree->clickExpander("/b");
  tree->update(inputs("/", "/a", 1));
  drain(io);
  EXPECT_FALSE(tree->error());
  EXPECT_TRUE(tree->expanded("/b"));
  EXPECT_EQ(std::count(listings.requested.begin(), listings.requested.end(), "/a"), 2);
  // A listing started before a reset changes nothing when it ends.
  tree->update(inputs("/", "/a", 2));
  drain(io);
  // This listing began two revisions ago, so its generation no longer matches.
  listings.answer("/b", {Dir("/b/x", "x")});
  EXPECT_FALSE(tree->loaded("/b"));
  tree->dispose();
  // The listing belongs to the current generation, so only dispose() can be what discards it.
  listings.answer("/", {Dir("/a", "a")});
  EXPECT_FALSE(tree->loaded("/"));
}

TEST_F(DirectoryTreeTest, OnlySixtyFourLevelsBelowTheRootAndNoLoaderNoRows) {
  std::string deep;
  for (int i = 0; i < 70; ++i) deep += "/d" + std::to_string(i);
  auto tree = DirectoryTree::create(io.get_executor(), inputs("/", deep), {});
  drain(io);
  // The root plus 64 levels below it; the remaining six of the 70 are not listed.
  EXPECT_EQ(listings.requested.size(), 65u);
  auto none = inputs("", "/x");
  none.loadFolders = nullptr;
  auto empty = DirectoryTree::create(io.get_executor(), none, {});
  EXPECT_TRUE(empty->rows().empty());
}

}  // namespace
}  // namespace tw_file_explorer
