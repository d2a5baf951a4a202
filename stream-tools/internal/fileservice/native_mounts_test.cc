/*
 * Drives a nativeMountOwner through whole mount lifetimes with the controller process and the time
 * bounds both played by the test. The fixture passes the owner seams that hand out a
 * FakeController instead of starting a program and a Bounds instead of a timer. A typical test
 * runs a request on its own thread, waits for the fake to appear, then writes the status file,
 * prints a line or lets the fake exit. The status file confirms a mount, the line "unmount" asks
 * for an eject, and the controller's exit together with the status file's presence decides the end
 * state. Since the owner reacts on other threads, tests wait on conditions or poll states() before
 * they check.
 */
#include "stream-tools/internal/fileservice/native_mounts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "testing/sharefs/temp_tree.h"

namespace fileservice {
namespace {

using namespace std::chrono_literals;
// Longest wait for the owner's next step. A wait returns as soon as its condition holds, so a
// passing run does not spend this time.
constexpr auto kHandshake = 60s;

// A mount controller played by the test: it records what the owner writes, and the test decides
// what it prints and when it exits.
class FakeController final : public MountController {
 public:
  base::Status WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    // A write after the close fails and is not recorded, so "<end>" stays the last entry of
    // received_.
    if (input_closed_) return base::Fail("closed");
    received_.emplace_back(line);
    cv_.notify_all();
    return base::Ok();
  }
  void CloseInput() override {
    std::lock_guard lock(mu_);
    // Only the first close adds the marker; a repeated one must not raise the count that
    // WaitReceived looks at.
    if (!input_closed_) received_.push_back("<end>");
    input_closed_ = true;
    cv_.notify_all();
  }
  std::optional<std::string> ReadLine() override {
    std::unique_lock lock(mu_);
    // Lines printed before Exit are still delivered: the end of output is reported only once the
    // queue is empty and the fake has exited.
    cv_.wait(lock, [&] { return !output_.empty() || exited_; });
    if (output_.empty()) return std::nullopt;
    std::string line = output_.front();
    output_.pop_front();
    return line;
  }
  base::Status Wait() override {
    std::unique_lock lock(mu_);
    // Has no time limit, so a waiter stays here until somebody calls Exit; TearDown does so for
    // every fake.
    cv_.wait(lock, [&] { return exited_; });
    return exit_;
  }

  void Print(const std::string& line) {
    std::lock_guard lock(mu_);
    output_.push_back(line);
    cv_.notify_all();
  }
  void Exit(base::Status status = base::Ok()) {
    std::lock_guard lock(mu_);
    // The status is stored under the same lock as the flag, so a waiter that sees the exit also
    // sees its status. A second Exit, as from TearDown, replaces the status for later waiters
    // only.
    exit_ = std::move(status);
    exited_ = true;
    cv_.notify_all();
  }
  // Blocks until the owner has written `n` lines (the end of input counting as "<end>").
  std::vector<std::string> WaitReceived(size_t n) {
    std::unique_lock lock(mu_);
    // The count runs from the fake's start, not from the last call: after one earlier "unmount"
    // the next one is awaited with n = 2. When the wait runs out, the lines so far are returned
    // and the caller's comparison fails.
    cv_.wait_for(lock, kHandshake, [&] { return received_.size() >= n; });
    return received_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  std::deque<std::string> output_;
  bool input_closed_ = false;
  bool exited_ = false;
  base::Status exit_ = base::Ok();
};

// What the owner holds: the test keeps the fake itself, which outlives the owner's records.
class SharedController final : public MountController {
 public:
  explicit SharedController(std::shared_ptr<FakeController> fake) : fake_(std::move(fake)) {}
  base::Status WriteLine(std::string_view line) override { return fake_->WriteLine(line); }
  void CloseInput() override { fake_->CloseInput(); }
  std::optional<std::string> ReadLine() override { return fake_->ReadLine(); }
  base::Status Wait() override { return fake_->Wait(); }

 private:
  std::shared_ptr<FakeController> fake_;
};

// Bounds that end only when the test says so.
class Bounds {
 public:
  BoundFunc Func() {
    return [this](const base::Context& parent, std::chrono::nanoseconds limit) {
      // No timer is set. The limit serves only as the key under which the cancel function is kept,
      // and the context ends through Expire, its own cancel or its parent.
      auto [ctx, cancel] = base::Context::WithCancel(parent);
      std::lock_guard lock(mu_);
      asked_.push_back({limit, cancel});
      cv_.notify_all();
      return std::pair<base::Context, base::CancelFunc>(ctx, cancel);
    };
  }
  bool WaitAsked(std::chrono::nanoseconds limit, size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHandshake, [&] {
      size_t k = 0;
      // Counts requests with exactly this limit since the test began, including those that have
      // ended since.
      for (auto& [l, c] : asked_) k += l == limit;
      return k >= n;
    });
  }
  void Expire(std::chrono::nanoseconds limit) {
    // The cancel functions are copied and then called without the lock, so that whatever a
    // cancellation sets off can ask for a new bound at once. Bounds asked for later are not ended,
    // even with the same limit.
    std::vector<base::CancelFunc> cancels;
    {
      std::lock_guard lock(mu_);
      for (auto& [l, c] : asked_) {
        if (l == limit) cancels.push_back(c);
      }
    }
    for (auto& c : cancels) c();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::chrono::nanoseconds, base::CancelFunc>> asked_;
};

class NativeMountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The owner makes its per-mount directories in here, so the tests can look for what it leaves
    // behind.
    tree_.Mkdir("private", 0700);
    NativeMountSeams seams;
    seams.controller = "/controller";
    seams.bound = bounds_.Func();
    seams.start = [this](const std::string& path, const std::vector<std::string>& args)
        -> base::Result<std::unique_ptr<MountController>> {
      std::lock_guard lock(mu_);
      // A refused start records nothing, so the indexes used by Controller count successful starts
      // only.
      if (refuse_start_) return base::Fail("no such program");
      started_.push_back(args);
      auto fake = std::make_shared<FakeController>();
      fakes_.push_back(fake);
      (void)path;
      cv_.notify_all();
      // The owner may destroy its controller whenever it likes: it gets a wrapper, while fakes_
      // keeps the fake that the test goes on using.
      return std::unique_ptr<MountController>(std::make_unique<SharedController>(fake));
    };
    owner_ =
        nativeMountOwner::newNativeMountOwner("/c/connection.json", tree_.Path("private"), seams);
  }
  void TearDown() override {
    std::lock_guard lock(mu_);
    // Releases owner tasks still blocked in ReadLine or Wait, also when a failed assertion ended
    // the test early.
    for (auto& fake : fakes_) fake->Exit();
  }
  // The n-th controller (from 0) and the status file it was given, once it has started.
  std::pair<FakeController*, std::string> Controller(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, kHandshake, [&] { return fakes_.size() > n; });
    const std::vector<std::string>& args = started_.at(n);
    // Position 7 follows from the argument order: -api 0, its value 1, -share 2 and 3, -name 4 and
    // 5, -status-file 6, the path 7. A change in that order must be followed here. If no n-th
    // start came in time, at() throws and the test fails.
    return {fakes_.at(n).get(), args.at(7)};
  }
  // A mount request on its own thread, answered by `confirm`.
  base::Result<nativeMountState> MountConfirmed(const std::string& share, size_t n) {
    // Written by the request thread and read only after the join. `n` must be the index that this
    // start will get, counting the controllers of mounts that have already ended.
    base::Result<nativeMountState> answer = base::Fail("not answered");
    std::thread request(
        [&] { answer = owner_->mountMode(base::Context(), share, "N", "", false); });
    auto [fake, status] = Controller(n);
    // The temporary stream is closed at the end of the statement, so the content is on file before
    // the join waits for the owner to find it.
    std::ofstream(status) << R"({"mounted":true,"mountPath":"/x"})"
                          << "\n";
    request.join();
    return answer;
  }
  // The end state comes right after the controller's exit, on the owner's waiter task.
  void WaitState(const std::string& id, const std::string& state) {
    while (State(id) != state) std::this_thread::yield();
  }
  std::string State(const std::string& id) {
    for (const nativeMountState& s : owner_->states()) {
      if (s.id == id) return s.state;
    }
    // An id without a record gives "", which equals none of the states the tests wait for.
    return "";
  }

  sharefs::TempTree tree_;
  Bounds bounds_;
  std::shared_ptr<nativeMountOwner> owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  // started_ and fakes_ grow together under mu_, so index n means the same start in both.
  std::vector<std::vector<std::string>> started_;
  std::vector<std::shared_ptr<FakeController>> fakes_;
  bool refuse_start_ = false;
};

TEST_F(NativeMountsTest, RequestsThatStartNothing) {
  struct Case {
    std::string share, name, mode;
    bool confirmed;
    const base::Error* err;
  } cases[] = {
      {"s", "N", "RO", false, &ErrMountMode},
      {"s", "N", "rw", false, &ErrMountMode},
      {"", "N", "ro", false, &ErrMountSelection},
      {std::string(65, 's'), "N", "", false, &ErrMountSelection},
      {"a/b", "N", "", false, &ErrMountSelection},
      {"s", std::string(181, 'n'), "", false, &ErrMountSelection},
      {"s", "a\rb", "", false, &ErrMountSelection},
      {"s", "a\\b", "", false, &ErrMountSelection},
  };
  // The modes are matched by exact case, and "rw" needs the confirmation flag. The lengths lie
  // just past what is accepted: a name of 181 characters is refused here, while the next test
  // mounts one of 180.
  for (const Case& c : cases) {
    auto answer = owner_->mountMode(base::Context(), c.share, c.name, c.mode, c.confirmed);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().SameAs(*c.err)) << c.share << " " << c.name << " " << c.mode;
  }
  EXPECT_TRUE(started_.empty());
  auto without = nativeMountOwner::newNativeMountOwner("/c", tree_.Path("private"),
                                                       NativeMountSeams{.controller = ""});
  EXPECT_FALSE(without->supported());
  EXPECT_TRUE(
      without->mountMode(base::Context(), "s", "N", "", false).error().SameAs(ErrNoController));
  // A failed start must also take back the directory prepared for the mount, which the check for
  // an empty folder below proves.
  refuse_start_ = true;
  auto refused = owner_->mountMode(base::Context(), "s", "N", "", false);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrControllerStart));
  EXPECT_TRUE(std::filesystem::is_empty(tree_.Path("private")));
}

TEST_F(NativeMountsTest, ControllerArgumentsAndTheMountedState) {
  // An ASSERT in this lambda leaves only the lambda, so the thread still ends and can be joined.
  std::thread request([&] {
    auto answer = owner_->mountMode(base::Context(), "share", std::string(180, 'n'), "rw", true);
    ASSERT_TRUE(answer) << answer.error().Message();
    EXPECT_EQ(answer->state, "mounted");
    EXPECT_EQ(answer->mode, "rw");
  });
  auto [fake, status] = Controller(0);
  const std::string dir = status.substr(0, status.rfind('/'));
  // The expected path is built from the directory that the owner passed, so this fixes the order
  // and the file name; the checks below cover the directory's mode and the start of its name.
  EXPECT_EQ(started_[0], (std::vector<std::string>{"-api", "/c/connection.json", "-share", "share",
                                                   "-name", std::string(180, 'n'), "-status-file",
                                                   dir + "/status.json", "-browse", "-mode", "rw",
                                                   "-owner-control", "-confirm-write"}));
  struct stat st;
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(dir.substr(dir.rfind('/') + 1, 6), "mount-");
  // A status file that does not say mounted is not taken as the confirmation.
  std::ofstream(status) << R"({"mounted":false})";
  // The bound of 45 seconds belongs to the wait for the confirmation.
  ASSERT_TRUE(bounds_.WaitAsked(45s));
  // The member name is matched in another letter case too, and neither a mountPath nor a final
  // line feed is needed.
  std::ofstream(status) << R"({"Mounted":true})";
  request.join();
  // A clean exit that removed the status file closes the mount and its directory.
  unlink(status.c_str());
  fake->Exit();
  const std::string id = owner_->states()[0].id;
  WaitState(id, "closed");
  // Unmounting a mount that has already closed succeeds, although no controller is left to ask.
  EXPECT_TRUE(owner_->unmount(base::Context(), id));
  EXPECT_NE(lstat(dir.c_str(), &st), 0);
}

TEST_F(NativeMountsTest, EndsBeforeConfirmingAndLeftStatusFiles) {
  // The controller ends before the mount is confirmed.
  std::thread first([&] {
    auto answer = owner_->mountMode(base::Context(), "a", "N", "", false);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().SameAs(ErrMountUnconfirmed));
  });
  // The request gets its answer from the exit itself, without the confirmation bound being
  // expired.
  Controller(0).first->Exit(base::Fail("exit status 1"));
  first.join();
  WaitState(owner_->states()[0].id, "failed");

  // A clean exit that leaves the status file ends badly too.
  auto mounted = MountConfirmed("b", 1);
  ASSERT_TRUE(mounted);
  // The status file is deliberately left in place, the one difference from the clean close in the
  // test above.
  Controller(1).first->Exit();
  WaitState(mounted->id, "failed");
  // Unlike a closed mount, a failed one keeps reporting its bad end to a later unmount.
  auto ended = owner_->unmount(base::Context(), mounted->id);
  ASSERT_FALSE(ended);
  EXPECT_TRUE(ended.error().SameAs(ErrMountEndedBadly));
  EXPECT_TRUE(owner_->unmount(base::Context(), "unknown").error().SameAs(ErrMountNotFound));
}

TEST_F(NativeMountsTest, UnconfirmedMountTimesOutAndIsEjected) {
  base::Result<nativeMountState> answer = base::Fail("not answered");
  std::thread request([&] { answer = owner_->mountMode(base::Context(), "a", "N", "", false); });
  auto [fake, status] = Controller(0);
  // Expire reaches only bounds already asked for, so the request has to arrive at its wait first.
  ASSERT_TRUE(bounds_.WaitAsked(45s));
  bounds_.Expire(45s);
  // The owner asks the controller to unmount with a fresh bound, and the mount goes stopping.
  EXPECT_EQ(fake->WaitReceived(1), std::vector<std::string>{"unmount"});
  EXPECT_EQ(owner_->states()[0].state, "stopping");
  fake->Exit();
  request.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().SameAs(ErrMountTimeout));
  // No status file was ever written, so the clean exit counts as closed, even though the caller
  // was told of a timeout.
  WaitState(owner_->states()[0].id, "closed");
}

TEST_F(NativeMountsTest, UnmountBusyRunningAndUnconfirmed) {
  auto mounted = MountConfirmed("a", 0);
  ASSERT_TRUE(mounted);
  FakeController* fake = Controller(0).first;
  // Busy: the drive stays, and the next eject is accepted.
  std::thread busy([&] {
    auto answer = owner_->unmount(base::Context(), mounted->id);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().SameAs(ErrDriveBusy));
  });
  // Once the line has arrived the first eject is known to be under way, so the second call must
  // meet ErrEjectRunning.
  fake->WaitReceived(1);
  EXPECT_TRUE(owner_->unmount(base::Context(), mounted->id).error().SameAs(ErrEjectRunning));
  fake->Print("unmount=busy");
  busy.join();
  EXPECT_EQ(State(mounted->id), "mounted");
  // The same share cannot be mounted twice while it is live, whatever the mode.
  EXPECT_TRUE(
      owner_->mountMode(base::Context(), "a", "M", "rw", true).error().SameAs(ErrShareMounted));

  // The caller's bound passes first: the eject goes on and settles the state later.
  auto [gone, cancel] = base::Context::WithCancel(base::Context());
  std::thread pending([&, gone = gone] {
    auto answer = owner_->unmount(gone, mounted->id);
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().SameAs(ErrEjectPending));
  });
  // The busy attempt left the first "unmount", so this eject's line is the second. Cancelling only
  // after it ensures that the eject has begun.
  fake->WaitReceived(2);
  cancel();
  pending.join();
  EXPECT_EQ(State(mounted->id), "stopping");
  // Removed before the exit, since a file left behind would turn the end state into "failed".
  unlink(Controller(0).second.c_str());
  fake->Exit();
  WaitState(mounted->id, "closed");
  EXPECT_TRUE(owner_->unmount(base::Context(), mounted->id));
}

TEST_F(NativeMountsTest, FourLiveMountsAndTheClose) {
  std::vector<std::string> ids;
  for (size_t i = 0; i < 4; ++i) {
    auto mounted = MountConfirmed("s" + std::to_string(i), i);
    ASSERT_TRUE(mounted);
    ids.push_back(mounted->id);
  }
  // All four are confirmed and live here, so the refusal comes from their number and not from the
  // share, which is new.
  EXPECT_TRUE(
      owner_->mountMode(base::Context(), "s4", "N", "", false).error().SameAs(ErrMountLimit));
  // One ends: it no longer counts.
  unlink(Controller(3).second.c_str());
  Controller(3).first->Exit();
  WaitState(ids[3], "closed");
  // The ended controller of "s3" still occupies index 3, so this start is number 4.
  auto fifth = MountConfirmed("s4", 4);
  ASSERT_TRUE(fifth);
  // Four live mounts and no fifth record: the closed "s3" is no longer listed once the new mount
  // exists.
  EXPECT_EQ(owner_->states().size(), 4u);

  // The close: to each mount in turn "unmount", and after its bound the end of its input.
  std::thread closing([&] { owner_->close(); });
  // One after the other, in the owner's order of ids.
  std::map<std::string, size_t> order{{ids[0], 0}, {ids[1], 1}, {ids[2], 2}, {fifth->id, 4}};
  for (const auto& [id, i] : order) {
    FakeController* fake = Controller(i).first;
    EXPECT_EQ(fake->WaitReceived(1), std::vector<std::string>{"unmount"}) << i;
    // The fake never answers the "unmount", so only the end of this bound moves the owner on to
    // closing the input.
    bounds_.Expire(15s);
    EXPECT_EQ(fake->WaitReceived(2), (std::vector<std::string>{"unmount", "<end>"})) << i;
    unlink(Controller(i).second.c_str());
    // Ends this controller before the loop turns to the next one, which has to receive its own
    // "unmount" by then.
    fake->Exit();
  }
  closing.join();
  for (const std::string& id : {ids[0], ids[1], ids[2], fifth->id}) WaitState(id, "closed");
  EXPECT_TRUE(
      owner_->mountMode(base::Context(), "s9", "N", "", false).error().SameAs(ErrMountOwnerClosed));
}

}  // namespace
}  // namespace fileservice
