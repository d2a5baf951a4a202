/*
 * Checks the read-only diagnostics at three levels: the environment switches that turn them on,
 * the recorder alone on a fake clock, and a real service under concurrent reads. The recorder test
 * drives the hooks by hand: `begin` hands out a context and a finish function, and the context
 * carries the observer that opens and ends stages. The service test holds 65 reads in flight to
 * fill the recorder, then lets them go and examines what it kept. It goes on to compare the
 * standard error output of two write calls with the unchanged read-only count.
 */
#include "stream-tools/internal/fileservice/diagnostics.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <thread>

#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/fileservice/shares_test_support.h"
#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/stage_observer.h"
#include "stream-tools/internal/readonlyfs/test_support.h"
#include "stream-tools/internal/readonlyfs/version_token.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/sharefs/temp_tree.h"

namespace fileservice {
namespace {

using readonlyfs::kBackground;

// Sets the two development switches for one scope and puts them back after.
class Switches {
 public:
  // A null argument means the variable is to be unset, not set to an empty text.
  Switches(const char* lab, const char* diagnostics) {
    Set("TW_FILE_LAB_ONLY", lab);
    Set("TW_WEBDAV_DIAGNOSTICS", diagnostics);
  }
  ~Switches() {
    // A variable that was unset before is unset again, so code that runs later can't mistake it
    // for one that is set but empty.
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void Set(const char* name, const char* value) {
    const char* old = getenv(name);
    // The old value is copied into a string before the change, since setenv or unsetenv may
    // invalidate the pointer getenv returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(DiagnosticsTest, OnlyBothSwitchesExactlyOneTurnItOn) {
  struct Case {
    const char* lab;
    const char* diagnostics;
    bool on;
  };
  // Only the exact text "1" counts: "true" in either variable leaves the snapshot an error. Both
  // switches are set before the service is built, and each round puts them back before the next
  // one starts.
  for (const Case& c : {Case{"1", "1", true}, Case{nullptr, "1", false}, Case{"true", "1", false},
                        Case{"1", "true", false}}) {
    Switches switches(c.lab, c.diagnostics);
    auto service = Service::NewServiceWithPrivateGuards(kBackground, {});
    base::Result<Json> snapshot = service->ReadOnlyDiagnosticsSnapshot();
    // The lab value may be null, and streaming a null char pointer is undefined, hence the "unset"
    // text.
    EXPECT_EQ(snapshot.has_value(), c.on) << (c.lab ? c.lab : "unset") << c.diagnostics;
    if (!c.on) {
      EXPECT_EQ(snapshot.error().Message(), "WebDAV-Entwicklungsdiagnose ist nicht aktiviert");
    }
  }
}

TEST(DiagnosticsTest, RecordsStagesNestAndAgesOnTheClock) {
  auto clock = std::make_shared<continuous::FakeClock>();
  ReadOnlyDiagnostics recorder(clock);
  // The timeline in milliseconds: the call begins at 0, filesystem-open starts at 5, file-read at
  // 12, and the first snapshot is taken at 15.
  auto [ctx, finish] = recorder.begin(kBackground, "readOnlyRead");
  auto observer = ctx.Value(readonlyfs::kStageObserverKey);
  ASSERT_TRUE(observer);
  clock->Advance(std::chrono::milliseconds(5));
  std::function<void()> open = (*observer)("filesystem-open");
  clock->Advance(std::chrono::milliseconds(7));
  std::function<void()> read = (*observer)("file-read");
  // An unknown stage name still yields a function that can be called, but it doesn't become the
  // current stage: the snapshot below still shows file-read.
  std::function<void()> ignored = (*observer)("something-else");
  clock->Advance(std::chrono::milliseconds(3));
  ReadOnlyDiagnosticSnapshot running = recorder.snapshot();
  ASSERT_EQ(running.active.size(), 1u);
  EXPECT_EQ(running.active[0].stage, "file-read");
  // The call's age is 5 + 7 + 3 = 15, while the stage's age counts only the 3 since file-read
  // opened.
  EXPECT_EQ(running.active[0].age_ms, 15);
  EXPECT_EQ(running.active[0].stage_age_ms, 3);
  read();
  read();  // only the first end counts
  ignored();
  // Ending the inner stage makes the one around it current again.
  EXPECT_EQ(recorder.snapshot().active[0].stage, "filesystem-open");
  open();
  finish(readonlyfs::ErrNotFound);
  // A second finish changes nothing: the outcome stays not-found and the completed count stays 1.
  finish(std::nullopt);
  ReadOnlyDiagnosticSnapshot done = recorder.snapshot();
  EXPECT_TRUE(done.active.empty());
  ASSERT_EQ(done.recent.size(), 1u);
  EXPECT_EQ(done.recent[0].outcome, "not-found");
  // An outer stage's time includes the stages nested in it: filesystem-open gets 7 + 3 = 10, of
  // which 3 are also counted for file-read. The clock stood still after the snapshot, so the later
  // ends add nothing.
  EXPECT_EQ(done.recent[0].stage_ms,
            (std::map<std::string, int64_t>{{"file-read", 3}, {"filesystem-open", 10}}));
  EXPECT_EQ(done.recent[0].stage_calls["file-read"], 1u);
  EXPECT_EQ(done.completed, 1u);

  // Calls of other methods are not recorded.
  auto [write_ctx, write_finish] = recorder.begin(kBackground, "writeMove");
  EXPECT_FALSE(write_ctx.Value(readonlyfs::kStageObserverKey));
  write_finish(std::nullopt);
  EXPECT_EQ(recorder.snapshot().completed, 1u);
}

TEST(DiagnosticsTest, OutcomeWords) {
  EXPECT_EQ(diagnosticOutcome(std::nullopt), "ok");
  EXPECT_EQ(diagnosticOutcome(base::ErrDeadlineExceeded), "timeout");
  EXPECT_EQ(diagnosticOutcome(readonlyfs::ErrTimeout), "timeout");
  // The cause is found through the wrapping, so added text doesn't turn a cancellation into a
  // plain "error".
  EXPECT_EQ(diagnosticOutcome(base::Wrap("x: %w", base::ErrCanceled)), "closed-or-cancelled");
  EXPECT_EQ(diagnosticOutcome(readonlyfs::ErrClosed), "closed-or-cancelled");
  EXPECT_EQ(diagnosticOutcome(readonlyfs::ErrReadDenied), "permission");
  EXPECT_EQ(diagnosticOutcome(readonlyfs::ErrLinkOrDevice), "unsupported");
  EXPECT_EQ(diagnosticOutcome(readonlyfs::ErrChanged), "changed");
  EXPECT_EQ(diagnosticOutcome(readonlyfs::ErrLocked), "busy");
  EXPECT_EQ(diagnosticOutcome(base::Error("other")), "error");
}

TEST(DiagnosticsTest, TheServiceRecordsItsReadOnlyCalls) {
  Switches switches("1", "1");
  sharefs::TempTree tree;
  tree.MkdirAll("s");
  tree.Write("s/hold", "x");
  TestBounds bounds;
  auto service = Service::NewServiceWithPrivateGuards(kBackground, {}, bounds.Options());
  auto share = service->GrantReadWrite(tree.Path("s"), true);
  ASSERT_TRUE(share);
  Json read = Json::object();
  read["share"] = share->id;
  read["path"] = "hold";
  read["version"] = readonlyfs::VersionToken(tree.Lstat("s/hold"));
  read["limit"] = 1;
  // Encoded once and only read afterwards, so all the threads can share it by reference.
  const std::string args = EncodeJson(read);
  {
    // 65 calls at once, 8 holding tokens and the rest waiting for one: 64 are recorded while
    // they run, the one left over only counted.
    ReadHold hold;
    std::vector<std::thread> calls;
    for (int i = 0; i < 65; ++i) {
      calls.emplace_back(
          [&] { EXPECT_FALSE(service->CallReadOnly(kBackground, "readOnlyRead", args).error); });
    }
    hold.WaitHeld(8);
    Json running;
    // Eight held calls don't show that the other threads have reached the recorder, so this polls
    // until active and dropped calls add up to 65. The sum can settle there because the hold keeps
    // recorded calls from finishing.
    for (;;) {
      running = *service->ReadOnlyDiagnosticsSnapshot();
      if (running["active"].size() + running["dropped"].get<size_t>() == 65) break;
      std::this_thread::yield();
    }
    EXPECT_EQ(running["active"].size(), 64u);
    EXPECT_EQ(running["dropped"], 1);
    // The active list is in id order, and the dropped call takes none of the ids 1 to 64.
    EXPECT_EQ(running["active"][0]["id"], 1);
    EXPECT_EQ(running["active"][63]["id"], 64);
    EXPECT_EQ(running["active"][0]["stage"], "dispatch-or-admission");
    // The release must come before the joins, or they would wait for reads that are still held.
    hold.Release();
    for (auto& t : calls) t.join();
  }
  {
    std::lock_guard lock(bounds.mu);
    bounds.expire = true;
  }
  EXPECT_TRUE(service->CallReadOnly(kBackground, "readOnlyStat", args)
                  .error->SameAs(readonlyfs::ErrTimeout));
  Json after = *service->ReadOnlyDiagnosticsSnapshot();
  // 64 recorded reads and this one stat make 65; the dropped read isn't counted as completed.
  EXPECT_EQ(after["completed"], 65);
  ASSERT_EQ(after["recent"].size(), 64u);
  // The first record to finish was pushed out by the 65th.
  int earlier = 0;
  // The recent list holds 64 records, here 63 of the reads with ids up to 64 and the stat as the
  // newest at index 63. Which read is gone depends on the order the threads finished in, so only
  // the number is checked.
  for (const Json& r : after["recent"]) earlier += r["id"].get<int>() <= 64 ? 1 : 0;
  EXPECT_EQ(earlier, 63);
  EXPECT_EQ(after["recent"][63]["outcome"], "timeout");
  EXPECT_EQ(after["recent"][63]["deadlineExpired"], true);
  {
    std::lock_guard lock(bounds.mu);
    bounds.expire = false;
  }

  // writeMove leaves its trace on standard error; other write calls leave nothing.
  tree.Write("s/from", "y");
  Json move = Json::object();
  move["share"] = share->id;
  move["path"] = "from";
  move["destination"] = "to";
  move["version"] = readonlyfs::VersionToken(tree.Lstat("s/from"));
  move["createOnly"] = true;
  // One capture spans both write calls, so exactly three line ends in it show that writeMkdir
  // printed nothing.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(service->CallWrite(kBackground, "writeMove", EncodeJson(move)).error);
  Json mkdir = Json::object();
  mkdir["share"] = share->id;
  mkdir["path"] = "made";
  EXPECT_FALSE(service->CallWrite(kBackground, "writeMkdir", EncodeJson(mkdir)).error);
  const std::string trace = testing::internal::GetCapturedStderr();
  EXPECT_NE(trace.find("WebDAV development writeMove: source RPC admitted\n"), std::string::npos);
  EXPECT_NE(trace.find("WebDAV development writeMove: backend begin\n"), std::string::npos);
  EXPECT_NE(trace.find("WebDAV development writeMove: backend end elapsedMs="), std::string::npos);
  EXPECT_NE(trace.find(" outcome=ok\n"), std::string::npos);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 3);
  // Still the 65 from before: neither write call went into the read-only record.
  EXPECT_EQ((*service->ReadOnlyDiagnosticsSnapshot())["completed"], 65);
}

}  // namespace
}  // namespace fileservice
