// The controller's bounds on a manual clock: the library runs in this process with the real
// stand-in helper and the real pair host.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <thread>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/cmd/webdav/controller.h"
#include "stream-tools/cmd/webdav/mount_test_support.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace webdav {
namespace {

// What one end of a pipe receives, collected by a thread.
class Collected {
 public:
  // The thread takes ownership of `fd` and reads until end of file or an error, so the
  // destructor's join returns only after the last copy of the writing end is closed.
  explicit Collected(int fd)
      : thread_([this, fd] {
          char buffer[4096];
          ssize_t n;
          while ((n = read(fd, buffer, sizeof buffer)) > 0) {
            std::lock_guard lock(mu_);
            text_.append(buffer, static_cast<size_t>(n));
            cv_.notify_all();
          }
          close(fd);
          // Set under the lock that `Text` waits with, so that the wake-up cannot fall between its
          // check and its sleep.
          std::lock_guard lock(mu_);
          ended_ = true;
          cv_.notify_all();
        }) {}
  ~Collected() { thread_.join(); }
  // Searches everything received so far, so text that arrived before the call counts too. False
  // after `kHandshake`; a writing end that closes early does not shorten the wait.
  bool WaitFor(const std::string& part) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHandshake, [&] { return text_.find(part) != std::string::npos; });
  }
  // Everything written, once the writing end has closed.
  std::string Text() {
    std::unique_lock lock(mu_);
    // No time limit here: a run that never closes its stream would hang the test instead of
    // failing it.
    cv_.wait(lock, [&] { return ended_; });
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  // Declared last: members are built in this order, and the thread uses the mutex, the condition
  // variable and the text as soon as it starts.
  std::thread thread_;
};

// One run of the controller on its own thread, with its owner channel and error stream as pipes.
class InProcess {
 public:
  InProcess(std::vector<std::string> args, ManualBounds& bounds,
            std::shared_ptr<continuous::Clock> clock = nullptr) {
    int in[2], out[2], err[2];
    // Close-on-exec on all three pipes: a copy of a writing end inherited by a started program
    // would hold back the end of file that `Collected` and the owner channel's reader depend on.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    owner_in_ = in[1];
    owner_read_ = in[0];
    out_ = std::make_unique<Collected>(out[0]);
    err_ = std::make_unique<Collected>(err[0]);
    std::tie(run_, end_) = base::Context::WithCancel(base::Context());
    seams_.bound = bounds.Func();
    seams_.clock = std::move(clock);
    seams_.browse = [](const std::string&) { return base::Ok(); };
    // Started last, because the thread uses `run_` and `seams_` at once. `args` is copied into it,
    // while `bounds` stays the caller's and has to outlive the run.
    runner_ = std::thread([this, args, in0 = in[0], out1 = out[1], err1 = err[1]] {
      status_ = Run(args, run_, seams_, Streams{in0, out1, err1});
      // The owner channel's read end stays open, so that the test can see what is left in it.
      (void)in0;
      // These closes deliver the end of file to the two collectors; without them `Text` would not
      // return.
      close(out1);
      close(err1);
    });
  }
  // Closing the owner's end comes before the join, since a test that left early may have a run
  // still waiting for its owner. The read end goes last, when the runner no longer uses it. The
  // collectors are joined afterwards, as members.
  ~InProcess() {
    if (owner_in_ >= 0) close(owner_in_);
    if (runner_.joinable()) runner_.join();
    close(owner_read_);
  }
  void Say(const std::string& line) {
    ASSERT_EQ(write(owner_in_, (line + "\n").data(), line.size() + 1),
              static_cast<ssize_t>(line.size() + 1));
  }
  void OwnerGone() {
    close(owner_in_);
    // Marks the end as closed, so that the destructor does not close a descriptor number that may
    // have been reused by then.
    owner_in_ = -1;
  }
  void End() { end_(); }
  // Bytes written to the owner channel that nobody has read.
  int OwnerUnread() {
    int n = -1;
    EXPECT_EQ(ioctl(owner_read_, FIONREAD, &n), 0);
    return n;
  }
  // The join also makes the runner's write to `status_` visible here. It can be called once per
  // run; the destructor skips a thread already joined.
  int Join() {
    runner_.join();
    return status_;
  }
  Collected& out() { return *out_; }
  Collected& err() { return *err_; }

 private:
  int owner_in_ = -1;
  int owner_read_ = -1;
  std::unique_ptr<Collected> out_, err_;
  base::Context run_;
  base::CancelFunc end_;
  Seams seams_;
  int status_ = -1;
  std::thread runner_;
};

class ControllerSeamsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip leaves `SetUp` before `pair_` exists, yet `TearDown` still runs, hence its null
    // check.
    if (!CanMount(tmp_)) GTEST_SKIP() << "this machine does not allow mounting";
    tmp_.MkdirAll("share");
    tmp_.Mkdir("status", 0700);
    pair_ = std::make_unique<Pair>(tmp_);
    share_ = pair_->a.Call("readOnlyGrant",
                           R"({"path":")" + tmp_.Path("share") + R"("})")["result"]["id"];
    // Puts temporary folders inside the test's tree, where `TearDown` looks for leftovers.
    setenv("TMPDIR", tmp_.root().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TW_WEBDAV_MOUNT_SCENARIO");
    if (pair_) EXPECT_EQ(pair_->Stop(), 0);
    EXPECT_TRUE(Named(tmp_.root(), "tw-webdav-mount-").empty());
  }
  std::vector<std::string> Args(const std::string& scenario) {
    // Passed through the environment, so it has to be set before the run starts; the tests do so
    // by calling `Args` while constructing `InProcess`.
    setenv("TW_WEBDAV_MOUNT_SCENARIO", scenario.c_str(), 1);
    return {"-api",           pair_->b_path,
            "-share",         share_,
            "-native-helper", TW_WEBDAV_MOUNT_BINARY,
            "-status-file",   tmp_.Path("status/status.json"),
            "-owner-control", "-browse"};
  }
  // Usable only while the status file exists: after "eingebunden" was printed and before the run
  // ends, which removes the file.
  std::string MountPath() {
    return (*fileservice::DecodeFirstValue(ReadAll(tmp_.Path("status/status.json"))))["mountPath"];
  }

  sharefs::TempTree tmp_;
  std::unique_ptr<Pair> pair_;
  std::string share_;
  ManualBounds bounds_;
};

TEST_F(ControllerSeamsTest, SilentHelperIsKilledAfter35Seconds) {
  InProcess run(Args("silent"), bounds_);
  // Expiring follows only once the controller has asked for this bound, so no test has to sleep
  // for real time.
  ASSERT_TRUE(bounds_.WaitAsked(35s));
  bounds_.Expire(35s);
  EXPECT_EQ(run.Join(), 1);
  EXPECT_EQ(run.err().Text(), "native Einbindung hat nicht rechtzeitig geantwortet\n");
}

TEST_F(ControllerSeamsTest, EndOfTheRunWhileWaitingForTheReply) {
  InProcess run(Args("silent"), bounds_);
  ASSERT_TRUE(bounds_.WaitAsked(35s));
  // No bound is expired here, so the cancellation alone ends the wait. Before the mount is up this
  // gives status 1; once it is up, the same call gives 0.
  run.End();
  EXPECT_EQ(run.Join(), 1);
  EXPECT_EQ(run.err().Text(), "context canceled\n");
}

TEST_F(ControllerSeamsTest, HelperThatIgnoresTheEndOfItsInputIsKilledAfter15Seconds) {
  InProcess run(Args("ignore-eof"), bounds_);
  ASSERT_TRUE(run.out().WaitFor("eingebunden"));
  // The file manager is asked for; its failure would only be noted.
  const std::string path = MountPath();
  // The end of the owner channel asks for the unmount just as the line "unmount" does.
  run.OwnerGone();
  ASSERT_TRUE(bounds_.WaitAsked(15s));
  bounds_.Expire(15s);
  // The killed helper left its drive: the folder stays busy until it is unmounted from outside.
  ASSERT_TRUE(bounds_.WaitAsked(2s));
  // The 2 s bound is never expired: the unmount frees the folder, and a retry can then remove it.
  // The status is still 1 because the helper had to be killed.
  ASSERT_EQ(umount2(path.c_str(), 0), 0);
  EXPECT_EQ(run.Join(), 1);
  EXPECT_EQ(run.err().Text(), "Aushängen hat nicht rechtzeitig geantwortet; Einbindung prüfen\n");
  EXPECT_FALSE(tmp_.Exists("status/status.json"));
}

TEST_F(ControllerSeamsTest, HelperThatExitsLeavingTheDriveIsReported) {
  InProcess run(Args("leave-mount"), bounds_);
  ASSERT_TRUE(run.out().WaitFor("eingebunden"));
  const std::string path = MountPath();
  run.Say("unmount");
  ASSERT_TRUE(bounds_.WaitAsked(2s));
  // Here the drive stays mounted until the bound has run out, so the folder cannot be removed and
  // the run reports it.
  bounds_.Expire(2s);
  EXPECT_EQ(run.Join(), 1);
  EXPECT_EQ(run.err().Text(),
            "privater Einbindungspfad konnte nicht entfernt werden; Laufwerk prüfen\n");
  EXPECT_EQ(run.out().Text().find("ausgehängt"), std::string::npos);
  // Cleared by hand from the inside out: the mount, its folder, then the parent, which is the path
  // cut at its last slash. `TearDown` would otherwise find the private folder.
  ASSERT_EQ(umount2(path.c_str(), 0), 0);
  ASSERT_EQ(rmdir(path.c_str()), 0);
  ASSERT_EQ(rmdir(path.substr(0, path.rfind('/')).c_str()), 0);
}

// The owner keeps its channel open and silent; the run ends all the same, and its reader of the
// channel has ended with it: what the owner writes afterwards stays unread.
TEST_F(ControllerSeamsTest, TheEndOfTheRunEndsTheOwnerReaderWithIt) {
  InProcess run(Args(""), bounds_);
  ASSERT_TRUE(run.out().WaitFor("eingebunden"));
  run.End();
  EXPECT_EQ(run.Join(), 0);
  // Writing after the run works because `InProcess` still holds the read end; with no reader left
  // the write would raise SIGPIPE.
  run.Say("unmount");
  // Seven letters of "unmount" plus the newline make 8; a reader still active could have taken
  // them.
  EXPECT_EQ(run.OwnerUnread(), 8);
  EXPECT_EQ(run.err().Text(), "");
}

TEST_F(ControllerSeamsTest, ExistingStatusFileIsNeverOverwritten) {
  tmp_.Write("status/status.json", "theirs", 0600);
  InProcess run(Args(""), bounds_);
  EXPECT_EQ(run.Join(), 1);
  EXPECT_EQ(run.err().Text(), "Statusdatei konnte nicht neu angelegt werden\n");
  EXPECT_EQ(tmp_.Read("status/status.json"), "theirs");
  // The refused status file must not leave a drive behind either, so no mount point may lie in the
  // test's tree.
  for (const MountEntry& e : ParseMountInfo(ReadAll("/proc/self/mountinfo"))) {
    EXPECT_EQ(e.mount_point.find(tmp_.root()), std::string::npos) << e.mount_point;
  }
}

// A drive taken away from outside is noticed by the presence query one period later on the
// controller's clock; nothing else watches for it.
TEST_F(ControllerSeamsTest, AnEjectedDriveIsNoticedAPeriodLaterOnTheClockHandedIn) {
  auto clock = std::make_shared<continuous::FakeClock>();
  InProcess run(Args(""), bounds_, clock);
  ASSERT_TRUE(run.out().WaitFor("eingebunden"));
  const std::string path = MountPath();
  // The presence timer has to be pending before the clock moves; a timer set after the advance
  // would wait for another second that never comes.
  ASSERT_TRUE(clock->WaitForPending({1s}));
  ASSERT_EQ(umount2(path.c_str(), 0), 0);
  clock->Advance(1s);
  EXPECT_EQ(run.Join(), 0);
  EXPECT_THAT(run.out().Text(), ::testing::HasSubstr("Remote-Laufwerk ausgehängt.\n"));
  EXPECT_EQ(run.err().Text(), "");
  EXPECT_FALSE(tmp_.Exists("status/status.json"));
}

// The name alone does not decide: `.DS_Store` goes when it is a file, but a folder of that name
// blocks the removal like any other content. On success the base folder goes along with the mount
// folder.
TEST(RetireDirectoriesTest, OnlyTheFindersFileIsRemovedFromTheMountFolder) {
  sharefs::TempTree tmp;
  struct Case {
    std::string name;
    std::function<void(const std::string& m)> fill;
    std::string err;  // empty: removed
  } cases[] = {
      {"empty", [](const std::string&) {}, ""},
      {"ds-store", [&](const std::string& m) { std::ofstream(m + "/.DS_Store") << "x"; }, ""},
      {"other", [&](const std::string& m) { std::ofstream(m + "/a.txt") << "x"; },
       "privater Einbindungspfad enthält nicht entfernbare Dateien; Laufwerk prüfen"},
      {"ds-store-folder", [&](const std::string& m) { mkdir((m + "/.DS_Store").c_str(), 0700); },
       "privater Einbindungspfad enthält nicht entfernbare Dateien; Laufwerk prüfen"},
  };
  for (const Case& c : cases) {
    const std::string base = tmp.Path("tw-webdav-mount-" + c.name);
    const std::string m = base + "/Remote-x";
    tmp.MkdirAll("tw-webdav-mount-" + c.name + "/Remote-x");
    c.fill(m);
    base::Status retired = retireOwnedMountDirectories(base, m, {});
    if (c.err.empty()) {
      EXPECT_TRUE(retired) << c.name << ": " << retired.error().Message();
      EXPECT_FALSE(tmp.Exists("tw-webdav-mount-" + c.name)) << c.name;
    } else {
      ASSERT_FALSE(retired) << c.name;
      EXPECT_EQ(retired.error().Message(), c.err) << c.name;
      EXPECT_TRUE(tmp.Exists("tw-webdav-mount-" + c.name + "/Remote-x")) << c.name;
    }
  }
  // Three refused pairs: a base without the `tw-webdav-mount-` prefix, a mount folder without
  // `Remote-`, and two good names where the mount folder does not lie in the base.
  tmp.MkdirAll("elsewhere/Remote-y");
  tmp.MkdirAll("tw-webdav-mount-z/Other-y");
  for (const auto& [b, m] : std::vector<std::pair<std::string, std::string>>{
           {tmp.Path("elsewhere"), tmp.Path("elsewhere/Remote-y")},
           {tmp.Path("tw-webdav-mount-z"), tmp.Path("tw-webdav-mount-z/Other-y")},
           {tmp.Path("tw-webdav-mount-z"), tmp.Path("elsewhere/Remote-y")}}) {
    base::Status retired = retireOwnedMountDirectories(b, m, {});
    ASSERT_FALSE(retired);
    EXPECT_EQ(retired.error().Message(), "privater Einbindungspfad ist ungültig");
  }
  // The folders are empty and could have been removed, so their survival shows that the path check
  // comes before any deletion.
  EXPECT_TRUE(tmp.Exists("elsewhere/Remote-y"));
  EXPECT_TRUE(tmp.Exists("tw-webdav-mount-z/Other-y"));
}

}  // namespace
}  // namespace webdav
