/*
 * Checks the file-name search on temporary trees: start checks, links and hidden folders, the hit
 * limit, paging and cancellation. The walks run on the test's own thread, so each poll sees a
 * finished search.
 */
#include "stream-tools/internal/fileservice/search_job.h"

#include <gtest/gtest.h>

#include "testing/sharefs/temp_tree.h"

namespace fileservice {
namespace {

// The default limit of 0 makes Poll return up to 100 hits.
Json RunSearch(const std::string& root, const std::string& query, bool hidden, int64_t offset = 0,
               int64_t limit = 0) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  SearchJob job(ctx, cancel, root, query, hidden);
  job.Walk();
  return job.Poll(offset, limit).value();
}

TEST(SearchJobTest, StartChecks) {
  EXPECT_TRUE(CheckSearchStart("/x/../y", std::string(256, 'q')).has_value());
  for (auto [root, query] : std::vector<std::pair<std::string, std::string>>{
           {"/", std::string(257, 'q')}, {"/", "   "}, {"", "q"}, {"rel", "q"}}) {
    EXPECT_EQ(CheckSearchStart(root, query).error().Message(), "invalid search directory or query");
  }
  // The root is not trimmed as the query is, so a lone space counts as a relative path.
  EXPECT_EQ(CheckSearchStart(" ", "q").error().Message(), "invalid search directory or query");
  EXPECT_EQ(CheckSearchStart("/a//b/", " Q ")->root, "/a/b");
}

TEST(SearchJobTest, HiddenAndLinkedFoldersAreNotWalked) {
  sharefs::TempTree tree;
  tree.MkdirAll(".secret/inner");
  tree.Write(".secret/match-1", "");
  tree.MkdirAll("b/Match-dir");
  tree.Write("b/Match-dir/match-2", "");
  // The link's own name matches the query, so the totals below also show that links are no hits.
  tree.Symlink(tree.Path("b"), "match-link");
  Json page = RunSearch(tree.root(), "MATCH", false);
  EXPECT_EQ(page["state"], "completed");
  ASSERT_EQ(page["total"], 2);
  EXPECT_EQ(page["entries"][0]["path"], tree.Path("b/Match-dir"));
  EXPECT_EQ(page["entries"][1]["path"], tree.Path("b/Match-dir/match-2"));
  page = RunSearch(tree.root(), "match", true);
  // With hidden names the file in .secret joins the two earlier hits; it comes first because
  // .secret sorts before b.
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["entries"][0]["path"], tree.Path(".secret/match-1"));
}

TEST(SearchJobTest, HitLimitAndPaging) {
  sharefs::TempTree tree;
  // One file more than kMaxSearchHits, so the walk stops with one name left unexamined.
  for (int i = 0; i < 5001; ++i) tree.Write("hit" + std::to_string(i), "");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  SearchJob job(ctx, cancel, tree.root(), "HIT", false);
  job.Walk();
  Json page = job.Poll(0, 0).value();
  EXPECT_EQ(page["state"], "limited");
  EXPECT_EQ(page["error"], "Treffergrenze erreicht");
  EXPECT_EQ(page["total"], 5000);
  EXPECT_EQ(page["entries"].size(), 100u);
  Json end = job.Poll(5000, 10).value();
  EXPECT_TRUE(end["entries"].empty());
  EXPECT_EQ(end["nextOffset"], 5000);
  EXPECT_EQ(job.Poll(5001, 10).error().Message(), "search offset beyond results");
  job.Cancel();
  EXPECT_EQ(job.Poll(0, 1).value()["state"], "limited");
}

TEST(SearchJobTest, LongPathsEndAPageEarly) {
  sharefs::TempTree tree;
  std::string deep = "d";
  // Each step adds 121 bytes, so a file's path has at least 3637 bytes and costs at least 3898
  // with its name and the fixed 256; at most 67 such hits fit into 262144.
  for (int i = 0; i < 30; ++i) deep += "/" + std::string(120, 'a' + i % 26);
  tree.MkdirAll(deep);
  for (int i = 0; i < 100; ++i) tree.Write(deep + "/file" + std::to_string(i), "");
  Json page = RunSearch(tree.root(), "file", false, 0, 100);
  EXPECT_EQ(page["total"], 100);
  size_t n = page["entries"].size();
  EXPECT_GT(n, 0u);
  EXPECT_LT(n, 100u);
  EXPECT_EQ(page["nextOffset"], n);
}

TEST(SearchJobTest, CancelledBeforeTheWalk) {
  sharefs::TempTree tree;
  tree.Write("a", "");
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  SearchJob job(ctx, cancel, tree.root(), "a", false);
  // Walk still runs after this, finds its context done and leaves the state as Cancel set it.
  job.Cancel();
  job.Walk();
  EXPECT_EQ(job.Poll(0, 0).value()["state"], "cancelled");
}

}  // namespace
}  // namespace fileservice
