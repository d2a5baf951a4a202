/*
 * Tests file transfers between two connected services, where B answers remote calls only for
 * shares it has granted and A is an ordinary service. Each test grants a share on B directly, then
 * sends calls from A over the wire and checks the answers, B's job events and the files on disk.
 * Pastes run as jobs after the call has returned, so a test waits for the service to become idle
 * before it looks at results. The paste tests also check that no staged files stay behind.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "stream-tools/internal/filetransfer/granted_selection.h"
#include "stream-tools/internal/filetransfer/tar.h"
#include "stream-tools/internal/filetransfer/wire_pair_test.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/test_support.h"
#include "stream-tools/internal/writefs/errors.h"
#include "testing/sharefs/temp_tree.h"

namespace filetransfer {
namespace {

using fileservice::Json;
using readonlyfs::kBackground;

// Points TMPDIR at a folder of the test while it lives, where granted pastes stage.
class TempDirScope {
 public:
  // Declare this before the service pair: TMPDIR then changes only while no service of the test
  // exists. The old value is copied first, because setenv may invalidate the pointer getenv
  // returned.
  explicit TempDirScope(const std::string& dir) {
    if (const char* old = getenv("TMPDIR")) saved_ = old;
    setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TempDirScope() {
    // A variable that was not set before is removed again, not left behind as an empty string.
    if (saved_) {
      setenv("TMPDIR", saved_->c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> saved_;
};

// Side B in granted-shares mode; A is an ordinary service.
struct GrantedPair : Pair {
  GrantedPair() : Pair({}, fileservice::ServiceOptions{.granted_remote_only = true}) {}

  // A's call of B, as A's local API would forward it.
  base::Result<std::string> AtoB(const std::string& method, const Json& args) {
    return wa->Call(kBackground, method, fileservice::EncodeJson(args));
  }
  // The "finished" event of B's job `job`, once B has no job left. Every event of the job is
  // B's own, with an empty side.
  Json Finished(const std::string& job) {
    // The event list is read only after the wait, so it already holds the job's end.
    EXPECT_TRUE(b->WaitIdle(kBackground));
    Json events = b->Events(0);
    for (const Json& e : events) {
      if (e.value("job", "") == job) EXPECT_EQ(e.value("side", ""), "") << e.dump();
    }
    // A second pass, so that the side check above covers every event of the job, including those
    // after its end.
    for (const Json& e : events) {
      if (e.value("job", "") == job && e.value("type", "") == "finished") return e;
    }
    // This does not stop the test. The null returned below is why callers assert is_object()
    // before they index the result.
    ADD_FAILURE() << "no end of job " << job << " in " << events.dump();
    return nullptr;
  }
};

// Lists one level only, sorted because directory_iterator gives no fixed order. Hidden names are
// included, so a leftover temporary entry would show up in the comparisons.
std::vector<std::string> DirectoryNames(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Gives an empty string for a failed call or an answer that is no object, so assert that the call
// succeeded first.
std::string JobOf(const base::Result<std::string>& answer) {
  Json tree = answer ? fileservice::DecodeFirstValue(*answer).value_or(nullptr) : Json(nullptr);
  return tree.is_object() ? tree.value("job", "") : std::string();
}

std::string Error(const base::Result<std::string>& r) {
  return r ? std::string("no error") : r.error().Message();
}

// Calls the service directly, without the wire, so errors come without the "remote file service: "
// prefix.
fileservice::CallAnswer CallJson(fileservice::Service& s, std::string_view method,
                                 const Json& args) {
  return s.Call(kBackground, method, &args);
}

TEST(GrantedWireTest, TheGateLetsThroughShareCallsOnly) {
  sharefs::TempTree tree;
  tree.MkdirAll("s");
  GrantedPair p;
  auto share = p.b->GrantReadOnly(tree.Path("s"));
  ASSERT_TRUE(share);
  Json path = Json::object();
  path["path"] = tree.root();
  for (const char* method : {"list", "select", "paste", "trash", "info"}) {
    EXPECT_EQ(Error(p.AtoB(method, path)),
              "remote file service: remote operation outside granted file shares")
        << method;
  }
  // These two calls name no path and pass the gate even before anything is selected.
  EXPECT_TRUE(p.AtoB("readOnlyShares", Json::object()));
  EXPECT_TRUE(p.AtoB("offers", Json::object()));
  Json mkdir = Json::object();
  // The identifier belongs to a read-only grant, so it is a real share but gives no right to
  // write.
  mkdir["share"] = share->id;
  mkdir["path"] = "d";
  // Write calls reach the write handler, which knows no write grant for this share.
  EXPECT_EQ(Error(p.AtoB("writeMkdir", mkdir)),
            "remote file service: " + fileservice::ErrNoWriteGrant.Message());
  // In normal mode the same calls reach the whole dispatcher.
  Pair normal;
  // The same folder can be listed here, which shows that the refusal above came from B's mode and
  // not from the path.
  EXPECT_TRUE(normal.wa->Call(kBackground, "list", fileservice::EncodeJson(path)));
}

TEST(GrantedWireTest, ASelectionInsideAShareIsPastedOnTheOtherSide) {
  sharefs::TempTree tree;
  tree.MkdirAll("s/dir/sub");
  tree.Write("s/dir/sub/x.txt", "xx");
  tree.Write("s/dir/y.txt", "yyy");
  tree.Write("s/top.txt", "top");
  tree.Mkdir("dst");
  GrantedPair p;
  auto share = p.b->GrantReadOnly(tree.Path("s"));
  ASSERT_TRUE(share);
  Json select = Json::object();
  select["share"] = share->id;
  select["paths"] = Json::array({"dir", "top.txt", "dir/y.txt"});
  base::Result<std::string> offered = p.AtoB("readOnlySelect", select);
  ASSERT_TRUE(offered) << offered.error().Message();
  Json offer = *fileservice::DecodeFirstValue(*offered);
  EXPECT_EQ(offer["name"], "Auswahl");
  ASSERT_EQ(offer["items"].size(), 2u);  // "dir/y.txt" lies inside "dir"
  // x.txt has 2 bytes, y.txt 3 and top.txt 3, which makes 8. Counting "dir/y.txt" a second time
  // would give 11.
  EXPECT_EQ(offer["size"], 8);
  p.Settle();
  Json paste = Json::object();
  paste["directory"] = tree.Path("dst");
  // The paste runs on A itself, into a plain folder instead of a share.
  fileservice::CallAnswer started = CallJson(*p.a, "paste", paste);
  ASSERT_FALSE(started.error) << started.error->Message();
  ASSERT_TRUE(p.a->WaitIdle(kBackground));
  EXPECT_EQ(tree.Read("dst/dir/sub/x.txt"), "xx");
  EXPECT_EQ(tree.Read("dst/dir/y.txt"), "yyy");
  EXPECT_EQ(tree.Read("dst/top.txt"), "top");

  select["paths"] = Json::array({"."});
  offered = p.AtoB("readOnlySelect", select);
  ASSERT_TRUE(offered);
  // The share's root is offered under a fixed name; the folder's own name "s" is not shown to the
  // peer.
  EXPECT_EQ((*fileservice::DecodeFirstValue(*offered))["items"][0]["name"], "Freigabe");
  // This path would lead back to the share itself, yet it is refused for leaving the root on the
  // way.
  select["paths"] = Json::array({"../s"});
  EXPECT_EQ(Error(p.AtoB("readOnlySelect", select)),
            "remote file service: " + readonlyfs::ErrInvalidPath.Message());
  ASSERT_TRUE(p.b->RevokeReadOnly(share->id));
  select["paths"] = Json::array({"."});
  EXPECT_EQ(Error(p.AtoB("readOnlySelect", select)),
            "remote file service: granted selection unavailable");
}

TEST(GrantedWireTest, APasteIntoAWritableShare) {
  // Stages live in a tree of their own, so leftovers there can be told apart from files published
  // in the share.
  sharefs::TempTree tree, stages;
  TempDirScope tmp(stages.root());
  tree.MkdirAll("src/dir/sub");
  tree.Write("src/dir/sub/x.txt", "xx");
  tree.Write("src/dir/y.txt", "yyy");
  tree.Write("src/a.txt", "aaa");
  tree.MkdirAll("w/dir");
  tree.Write("w/dir/keep", "old");
  GrantedPair p;
  auto share = p.b->GrantReadWrite(tree.Path("w"), true);
  ASSERT_TRUE(share);
  Json paste = Json::object();
  paste["share"] = share->id;
  paste["path"] = ".";
  // A has selected nothing yet, so there is nothing to paste although the grant is valid.
  EXPECT_EQ(Error(p.AtoB("writePaste", paste)), "remote file service: no remote file selection");

  Json select = Json::object();
  // The order matters: a.txt comes before the folder that conflicts, so it is the one item
  // completed.
  select["paths"] = Json::array({tree.Path("src/a.txt"), tree.Path("src/dir")});
  ASSERT_FALSE(CallJson(*p.a, "select", select).error);
  p.Settle();
  // "dir" exists in the share: the file before it is published, nothing of the folder is.
  base::Result<std::string> started = p.AtoB("writePaste", paste);
  ASSERT_TRUE(started) << started.error().Message();
  Json finished = p.Finished(JobOf(started));
  ASSERT_TRUE(finished.is_object());
  EXPECT_EQ(finished["error"], writefs::ErrConflict.Message());
  EXPECT_EQ(finished["report"]["completed"], Json::array({"a.txt"}));
  EXPECT_EQ(tree.Read("w/a.txt"), "aaa");
  EXPECT_EQ(tree.Read("w/dir/keep"), "old");
  EXPECT_FALSE(tree.Exists("w/dir/y.txt"));
  EXPECT_THAT(DirectoryNames(tree.Path("w")), testing::ElementsAre("a.txt", "dir"));

  // Into a fresh folder the whole selection arrives.
  ASSERT_TRUE(tree.Exists("w/dir"));
  tree.Mkdir("w/into");
  paste["path"] = "into";
  started = p.AtoB("writePaste", paste);
  ASSERT_TRUE(started);
  finished = p.Finished(JobOf(started));
  EXPECT_FALSE(finished.contains("error")) << finished.dump();
  // The report names the top-level items of the selection, not the files inside "dir".
  EXPECT_EQ(finished["report"]["completed"], Json::array({"a.txt", "dir"}));
  EXPECT_EQ(tree.Read("w/into/dir/sub/x.txt"), "xx");
  EXPECT_THAT(DirectoryNames(tree.Path("w/into")), testing::ElementsAre("a.txt", "dir"));
  // Covers both pastes above, the one that ended in a conflict as well as the complete one.
  EXPECT_THAT(DirectoryNames(stages.root()), testing::IsEmpty());

  paste["path"] = "../x";
  EXPECT_EQ(Error(p.AtoB("writePaste", paste)),
            "remote file service: " + writefs::ErrUnsafePath.Message());
  // With every job slot taken, a paste is refused.
  std::vector<std::string> jobs;
  for (int i = 0; i < 8; ++i) {
    // Takes a job slot without starting a transfer, so the slots stay occupied until LeaveJob.
    auto entered = p.b->EnterGrantedPaste(share->id);
    ASSERT_TRUE(entered);
    jobs.push_back(entered->job);
  }
  paste["path"] = ".";
  // The grant still stands here; a full job table is answered with the same error as a missing
  // grant.
  EXPECT_EQ(Error(p.AtoB("writePaste", paste)),
            "remote file service: " + fileservice::ErrNoWriteGrant.Message());
  for (const std::string& job : jobs) p.b->LeaveJob(job);
}

// An offer whose one file stream stops half-way until its fetch is cancelled.
class StalledSource final : public OfferSource {
 public:
  StalledSource() {
    offer_.id = std::string(32, 'a');
    offer_.name = "big";
    offer_.size = 1 << 20;
    // Copied before the item is added, so the item shares name and size with the offer but has no
    // items of its own.
    item_ = offer_;
    item_.id = std::string(32, 'b');
    offer_.items.push_back(item_);
  }
  const ClipboardOffer& Offer() const override { return offer_; }
  base::Result<ManifestPage> Manifest(const std::string& id, int64_t offset,
                                      int64_t limit) const override {
    return BuildManifestPage(id, {ManifestEntry{.path = ".", .size = 1 << 20}}, offset, limit);
  }
  base::Result<int64_t> WritePayload(const base::Context& ctx, const std::string&,
                                     const std::vector<std::string>&,
                                     const PayloadSink& sink) const override {
    // Sends 4,096 of the announced 1,048,576 bytes, so the receiver has begun the file but cannot
    // complete it.
    TW_RETURN_IF_ERROR(sink(base::Bytes(4096, 0)));
    {
      std::lock_guard lock(mu_);
      started_ = true;
      cv_.notify_all();
    }
    // Blocks until the fetch is cancelled, then reports the cancellation as the stream's error.
    ctx.Wait();
    return base::Fail(*ctx.Err());
  }
  void WaitStarted() const {
    std::unique_lock lock(mu_);
    // The flag makes this work in either order: if the stream has already started, the wait
    // returns at once.
    cv_.wait(lock, [&] { return started_; });
  }

 private:
  ClipboardOffer offer_, item_;
  // Mutable because WritePayload is const but has to record that it has started.
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable bool started_ = false;
};

TEST(GrantedWireTest, RevokingTheShareEndsARunningPaste) {
  sharefs::TempTree tree, stages;
  TempDirScope tmp(stages.root());
  tree.MkdirAll("w");
  GrantedPair p;
  auto share = p.b->GrantReadWrite(tree.Path("w"), true);
  ASSERT_TRUE(share);
  auto source = std::make_shared<StalledSource>();
  ASSERT_TRUE(p.wa->Offer(source));
  p.Settle();
  Json paste = Json::object();
  paste["share"] = share->id;
  paste["path"] = ".";
  base::Result<std::string> started = p.AtoB("writePaste", paste);
  ASSERT_TRUE(started) << started.error().Message();
  // Without this wait the revocation could come before the transfer, and the test would not
  // exercise a running paste.
  source->WaitStarted();
  ASSERT_TRUE(p.b->RevokeWrite(share->id));
  Json finished = p.Finished(JobOf(started));
  ASSERT_TRUE(finished.is_object());
  EXPECT_EQ(finished["error"], base::ErrCanceled.Message());
  // The bytes already received must be gone from the staging folder, and nothing may have reached
  // the share.
  EXPECT_THAT(DirectoryNames(stages.root()), testing::IsEmpty());
  EXPECT_THAT(DirectoryNames(tree.Path("w")), testing::IsEmpty());
}

}  // namespace
}  // namespace filetransfer
