/*
 * Drives Owner against real child processes that follow small scripts. A test writes the script
 * for a numbered start, starts the worker, and then reads its status, its events or the files the
 * child left in the test's directory. The tests keep in step through the ready line, a first
 * command that releases a held script, and the closing of the event queue, so they need no sleeps.
 * Scripts that hang get a stop time-out of a few milliseconds, because there the grace has to run
 * out.
 */
#include "streaming-worker/worker/owner.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/fd_wait.h"
#include "base/unique_fd.h"
#include "testing/nativestream/child_process.h"

namespace worker {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::string_view kReady = R"({"type":"ready"})";
// Ready, then held until the test's first command: a worker that ended right after its ready line
// could be stopping before Start looks, which is then a start that failed.
const std::string kReadyThenHeld = "print {\"type\":\"ready\"}\nawait-input 1\n";

// A file that cannot be opened gives an empty text, on which std::stol in Pid throws, so a missing
// record fails the test.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Blocks until the process has gone (exited, whoever reaps it), bounded only against a hang.
bool Gone(pid_t pid) {
  // A pidfd becomes readable when its process exits, and it works for a grandchild too, which
  // waitpid could not watch from here.
  base::UniqueFd watched(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  // ESRCH means that the process was already reaped, which counts as gone; another error does not.
  if (!watched.valid()) return errno == ESRCH;
  auto [bound, cancel] = base::Context::WithTimeout(base::Context::Background(), seconds(60));
  return base::WaitReadable(bound, watched.get()).has_value();
}

// Children played by the lab's fake peer, start k following "script.k" in a private directory.
class WorkerSupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = NewOwner(ctx_);
    ASSERT_TRUE(made.has_value());
    owner_ = *made;
  }
  void TearDown() override {
    // There is no owner when SetUp failed.
    if (owner_) owner_->Close();
    cancel_();
  }

  void Script(int start, const std::string& text) {
    // The file has to be written before the start that it belongs to.
    std::ofstream(dir_.path() + "/script." + std::to_string(start)) << text;
  }
  std::string Record(int start, const std::string& what) {
    return ReadFile(dir_.path() + "/" + std::to_string(start) + "." + what);
  }
  pid_t Pid(int start, const std::string& what = "pid") {
    return static_cast<pid_t>(std::stol(Record(start, what)));
  }

  Spec Peer(std::vector<std::string> types = {}) {
    Spec spec;
    spec.Executable = TW_FAKE_PEER_PATH;
    // The environment is exactly this one entry, so nothing of the test's own environment reaches
    // the child.
    spec.Env = std::vector<std::string>{"TW_FAKE_PEER_DIR=" + dir_.path()};
    spec.EventTypes = std::move(types);
    // Long enough not to run out in a test that expects success; tests about time-outs set shorter
    // ones.
    spec.StartTimeout = seconds(30);
    spec.StopTimeout = seconds(5);
    return spec;
  }
  void Go(const std::string& name) {
    // Any valid command would do: it only has to be the input that a held script waits for.
    ASSERT_TRUE(owner_->Command(ctx_, name, R"({"type":"go"})").has_value());
  }
  // Takes everything until the queue closes.
  std::vector<Event> Drain(const std::string& name) {
    // The queue gives nothing more once it is closed and empty, so this also waits for the end of
    // the worker's output. The name must be known, as Events returns null otherwise.
    auto events = owner_->Events(name);
    std::vector<Event> all;
    while (auto event = events->Receive(ctx_)) all.push_back(*event);
    return all;
  }

  // Declared before owner_, so it is destroyed after the owner and its children are gone.
  nativestream::TempDir dir_;
  std::pair<base::Context, base::CancelFunc> bound_ =
      base::Context::WithCancel(base::Context::Background());
  // References into bound_, which therefore has to be declared first.
  base::Context& ctx_ = bound_.first;
  base::CancelFunc& cancel_ = bound_.second;
  std::shared_ptr<Owner> owner_;
};

TEST_F(WorkerSupervisor, GenerationsCountStartsAndANameStaysHeldUntilStop) {
  Script(1, kReadyThenHeld + "exit 0\n");
  Script(2, "print " + std::string(kReady) + "\n");
  Script(3, "print " + std::string(kReady) + "\n");
  // One counter serves the whole owner: "video" takes 1, the start refused for the held name takes
  // none, and the next two starts take 2 and 3.
  ASSERT_TRUE(owner_->Start(ctx_, "video", Peer()).has_value());
  EXPECT_EQ(owner_->Status("video")->Generation, 1u);
  Go("video");
  Drain("video");  // the output ends with the exit, which the waiter notes too
  // The exit alone does not free the name.
  EXPECT_TRUE(base::Is(owner_->Start(ctx_, "video", Peer()).error(), ErrWorkerExists));
  owner_->Stop("video");
  EXPECT_FALSE(owner_->Status("video").has_value());
  ASSERT_TRUE(owner_->Start(ctx_, "video", Peer()).has_value());
  ASSERT_TRUE(owner_->Start(ctx_, "files", Peer()).has_value());
  EXPECT_EQ(owner_->Status("video")->Generation, 2u);
  EXPECT_EQ(owner_->Status("files")->Generation, 3u);
  EXPECT_EQ(owner_->Status("files")->State, "ready");
}

TEST_F(WorkerSupervisor, SpecBounds) {
  // The longest type allowed; one more "t" gives the refused 65 bytes.
  const std::string type64(64, 't');
  struct Case {
    const char* what;
    std::function<void(Spec&)> change;
    bool starts;
  } cases[] = {
      {"relative executable", [](Spec& s) { s.Executable = "fake-peer"; }, false},
      {"17 event types", [](Spec& s) { s.EventTypes = std::vector<std::string>(17, "offer"); },
       false},
      {"empty event type", [](Spec& s) { s.EventTypes = {""}; }, false},
      {"event type of 65 bytes", [&](Spec& s) { s.EventTypes = {type64 + "t"}; }, false},
      {"ready event of 65 bytes", [&](Spec& s) { s.ReadyEvent = type64 + "t"; }, false},
      {"dropped telemetry undeclared",
       [](Spec& s) {
         s.EventTypes = {"offer"};
         s.DropTelemetry = true;
       },
       false},
      {"telemetry as the ready event",
       [](Spec& s) {
         s.EventTypes = {"telemetry"};
         s.ReadyEvent = "telemetry";
         s.DropTelemetry = true;
       },
       false},
      {"start time-out 60 s + 1 ns", [](Spec& s) { s.StartTimeout = seconds(60) + nanoseconds(1); },
       false},
      {"stop time-out 10 s + 1 ns", [](Spec& s) { s.StopTimeout = seconds(10) + nanoseconds(1); },
       false},
      {"negative start time-out", [](Spec& s) { s.StartTimeout = nanoseconds(-1); }, false},
      {"negative stop time-out", [](Spec& s) { s.StopTimeout = nanoseconds(-1); }, false},
      {"event type of 64 bytes", [&](Spec& s) { s.EventTypes = {type64}; }, true},
      {"start time-out 60 s, stop time-out 10 s",
       [](Spec& s) {
         s.StartTimeout = seconds(60);
         s.StopTimeout = seconds(10);
       },
       true},
      {"zero time-outs take the defaults",
       [](Spec& s) {
         // Replaced by 10 s for the start and 1 s for the stop.
         s.StartTimeout = nanoseconds(0);
         s.StopTimeout = nanoseconds(0);
       },
       true},
  };
  // One script without a number serves all the starts of this test.
  std::ofstream(dir_.path() + "/script") << "print " << kReady << "\n";
  int generation = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spec spec = Peer();
    c.change(spec);
    // The description doubles as the worker's name, so each case has a name of its own.
    base::Status started = owner_->Start(ctx_, c.what, spec);
    ASSERT_EQ(started.has_value(), c.starts);
    if (!c.starts) {
      EXPECT_TRUE(base::Is(started.error(), ErrCouldNotStart));
      // A refused spec leaves nothing under the name, unlike a start whose wait failed.
      EXPECT_FALSE(owner_->Status(c.what).has_value());
      continue;
    }
    // A refused spec used up no generation.
    EXPECT_EQ(owner_->Status(c.what)->Generation, static_cast<uint64_t>(++generation));
    owner_->Stop(c.what);
  }
  // Names have 1 to 128 bytes; these two lie just outside.
  EXPECT_TRUE(base::Is(owner_->Start(ctx_, "", Peer()).error(), ErrCouldNotStart));
  EXPECT_TRUE(
      base::Is(owner_->Start(ctx_, std::string(129, 'n'), Peer()).error(), ErrCouldNotStart));
  Spec missing = Peer();
  // The path is absolute and so passes the check of the spec; it is the start of the child that
  // fails.
  missing.Executable = dir_.path() + "/no-such-program";
  EXPECT_TRUE(base::Is(owner_->Start(ctx_, "missing", missing).error(), ErrCouldNotStart));
}

TEST_F(WorkerSupervisor, OnlyDeclaredTypesPassAsTheExactLines) {
  // The lines before the command include one that makes the worker ready and none of a declared
  // type. After it, broken JSON, a numeric type, an array and an undeclared type are skipped
  // without ending the worker, and the two spaces in the offer show that payloads are not
  // compacted.
  Script(1,
         "print {\"type\":\"hello\"}\n"
         "print {\"type\":\"ready\",\"n\":1}\n"
         "await-input 1\n"
         "print {\"type\":\"ready\",\"n\":2}\n"
         "print not json\n"
         "print {\"type\":7}\n"
         "print [\"offer\"]\n"
         "print {\"type\":\"offer\",  \"sdp\":\"v=0\"}\r\n"
         "json-line 65535 offer\n"
         "print {\"type\":\"connected\"}\n"
         "print {\"type\":\"undeclared\"}\n"
         "exit 0\n");
  ASSERT_TRUE(owner_->Start(ctx_, "video", Peer({"offer", "connected"})).has_value());
  Go("video");
  std::vector<Event> events = Drain("video");
  ASSERT_EQ(events.size(), 3u);
  // A "\r" before the line end is the line end's; the payload is the line as written.
  EXPECT_EQ(events[0].Payload, "{\"type\":\"offer\",  \"sdp\":\"v=0\"}");
  // This is LineReader::kMaxLine, the longest line that still passes.
  EXPECT_EQ(events[1].Payload.size(), 65535u);
  EXPECT_EQ(events[2].Payload, "{\"type\":\"connected\"}");
  for (const Event& event : events) EXPECT_EQ(event.Generation, 1u);
  owner_->Stop("video");
}

TEST_F(WorkerSupervisor, DeclaredReadyLineIsAnEventOnce) {
  Script(1,
         "print {\"type\":\"ready\",\"n\":1}\nawait-input 1\n"
         "print {\"type\":\"ready\",\"n\":2}\nexit 0\n");
  // "ready" is both the default ready event and a declared type here, and making the worker ready
  // does not use the line up.
  ASSERT_TRUE(owner_->Start(ctx_, "w", Peer({"ready"})).has_value());
  Go("w");
  std::vector<Event> events = Drain("w");
  ASSERT_EQ(events.size(), 2u);  // both lines pass, one made the worker ready
  EXPECT_EQ(events[0].Payload, "{\"type\":\"ready\",\"n\":1}");
}

TEST_F(WorkerSupervisor, LineOverTheBoundEndsTheWorker) {
  // One byte over LineReader::kMaxLine, which read reports as a failed read. The script hangs
  // afterwards, so the child has to be killed.
  Script(1, kReadyThenHeld + "json-line 65536 offer\nhang\n");
  Spec spec = Peer({"offer"});
  spec.StopTimeout = std::chrono::milliseconds(2);
  ASSERT_TRUE(owner_->Start(ctx_, "w", spec).has_value());
  Go("w");
  EXPECT_TRUE(Drain("w").empty());
  // Already set when Drain returns, because read notes the reason before it closes the queue.
  EXPECT_EQ(owner_->Status("w")->EndReason, kEndPipeReadFailed);
}

TEST_F(WorkerSupervisor, TelemetryIsDroppedAtTheReservedBoundAndNeverStopsTheWorker) {
  // Telemetry alone: nothing is reserved, and a full queue drops telemetry rather than the
  // worker. The ready line comes last, so Start returns after every telemetry line was read.
  Script(1, "flood 100 {\"type\":\"telemetry\"}\nprint " + std::string(kReady) + "\nawait-eof\n");
  Spec alone = Peer({"telemetry"});
  alone.DropTelemetry = true;
  ASSERT_TRUE(owner_->Start(ctx_, "alone", alone).has_value());
  // Of the 100 lines, eight filled the queue and 92 were dropped.
  EXPECT_EQ(owner_->Events("alone")->Size(), 8u);
  EXPECT_EQ(owner_->Status("alone")->State, "ready");
  EXPECT_EQ(owner_->Status("alone")->EndReason, "");
  owner_->Stop("alone");

  // Four types keep three places from telemetry; the others fill the queue to eight, and the
  // ninth event finds it full.
  Script(2, "flood 10 {\"type\":\"telemetry\"}\nflood 4 {\"type\":\"offer\"}\nprint " +
                std::string(kReady) + "\nawait-eof\n");
  Spec media = Peer({"offer", "connected", "file-api", "telemetry"});
  media.DropTelemetry = true;
  // Five telemetry and three offer lines make eight, so the fourth offer overflows the queue
  // before the ready line is read.
  EXPECT_TRUE(base::Is(owner_->Start(ctx_, "media", media).error(), ErrNotReady));
  // Closing the queue does not discard what it holds, so the eight events can still be received
  // from the ended worker.
  std::vector<Event> events = Drain("media");
  ASSERT_EQ(events.size(), 8u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].Payload, i < 5 ? R"({"type":"telemetry"})" : R"({"type":"offer"})");
  }
  auto status = owner_->Status("media");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->EndReason, kEndControlOverflow);
}

TEST_F(WorkerSupervisor, UndeclaredFloodDoesNotOverflow) {
  // The ready line follows the flood, so all 1000 lines have been read when Start returns.
  Script(1, "flood 1000 {\"type\":\"offer\"}\nprint " + std::string(kReady) + "\nawait-eof\n");
  ASSERT_TRUE(owner_->Start(ctx_, "w", Peer({"connected"})).has_value());
  EXPECT_EQ(owner_->Events("w")->Size(), 0u);
  EXPECT_EQ(owner_->Status("w")->EndReason, "");
}

TEST_F(WorkerSupervisor, IgnoringChildAndGrandchildAreKilledAfterTheGrace) {
  Script(1, "grandchild\nprint " + std::string(kReady) + "\nhang\n");
  Spec spec = Peer();
  spec.StopTimeout = std::chrono::milliseconds(5);
  ASSERT_TRUE(owner_->Start(ctx_, "w", spec).has_value());
  // Both IDs are on disk by now, because the script makes the grandchild before it prints the
  // ready line.
  const pid_t child = Pid(1), grandchild = Pid(1, "grandchild");
  // The child does not react to the end of its input, so the 5 ms pass and the whole group is
  // killed.
  owner_->Stop("w");
  EXPECT_TRUE(Gone(child));
  EXPECT_TRUE(Gone(grandchild));
}

TEST_F(WorkerSupervisor, AChildGetsOnlyItsStandardStreams) {
  // A socket this process holds without close-on-exec, as an accepted connection may be.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  base::UniqueFd kept(pair[0]), peer(pair[1]);
  constexpr int kHeld = 200;
  // dup2 leaves close-on-exec off on the new descriptor, so a plain exec would hand number 200 to
  // the child.
  base::UniqueFd held(::dup2(kept.get(), kHeld));
  ASSERT_EQ(held.get(), kHeld);
  // The held script keeps the child alive while its descriptors are looked up.
  Script(1, kReadyThenHeld);
  ASSERT_TRUE(owner_->Start(ctx_, "w", Peer()).has_value());
  const std::string fds = "/proc/" + std::to_string(Pid(1)) + "/fd/";
  // Shows that the path is right; without it the missing 200 would prove nothing.
  EXPECT_TRUE(std::filesystem::exists(fds + "0"));
  EXPECT_FALSE(std::filesystem::exists(fds + std::to_string(kHeld)));
  Go("w");
}

TEST_F(WorkerSupervisor, ExitEndsTheGroupAndRecordsTheStatus) {
  Script(1, "grandchild\n" + kReadyThenHeld + "exit 3\n");
  ASSERT_TRUE(owner_->Start(ctx_, "w", Peer()).has_value());
  const pid_t grandchild = Pid(1, "grandchild");
  Go("w");
  // The grandchild holds the output open; only the group's end closes it.
  Drain("w");
  EXPECT_TRUE(Gone(grandchild));
  // The output can close before the exit has been recorded. Close waits for that and, unlike Stop,
  // keeps the entry for the status read below.
  owner_->Close();
  auto status = owner_->Status("w");
  EXPECT_EQ(status->State, "exited");
  EXPECT_EQ(status->ExitCode, 3);
}

TEST_F(WorkerSupervisor, StartThatNeverBecomesReady) {
  Script(1, "exit 4\n");
  EXPECT_TRUE(base::Is(owner_->Start(ctx_, "quits", Peer()).error(), ErrNotReady));
  // Start returned because done had fired, so the exit code is already recorded.
  EXPECT_EQ(owner_->Status("quits")->ExitCode, 4);
  owner_->Stop("quits");
  EXPECT_FALSE(owner_->Status("quits").has_value());

  // Killed at the time-out, perhaps before it has read its script: the last start here.
  Script(2, "hang\n");
  Spec slow = Peer();
  slow.StartTimeout = std::chrono::milliseconds(3);
  slow.StopTimeout = std::chrono::milliseconds(3);
  EXPECT_TRUE(base::Is(owner_->Start(ctx_, "slow", slow).error(), ErrNotReady));
  EXPECT_EQ(owner_->Status("slow")->State, "exited");
  // SIGKILL ended the child, so there is no exit status to report.
  EXPECT_EQ(owner_->Status("slow")->ExitCode, -1);
  EXPECT_TRUE(base::Is(owner_->Start(ctx_, "slow", slow).error(), ErrWorkerExists));
  // The name is still known, but a child that is not ready gets no input.
  EXPECT_TRUE(base::Is(owner_->Command(ctx_, "slow", "{}").error(), ErrCommandFailed));

  // An ended context refuses the start before a child is made.
  auto [cancelled, cancel] = base::Context::WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(base::Is(owner_->Start(cancelled, "late", Peer()).error(), ErrCouldNotStart));
}

TEST_F(WorkerSupervisor, CommandsAreCompactedToOneLineWithinTheBound) {
  Script(1, "print " + std::string(kReady) + "\nawait-input 2\n");
  ASSERT_TRUE(owner_->Start(ctx_, "w", Peer()).has_value());
  const std::string head = R"({"type":"big","pad":")";
  // The head has 21 bytes and the closing quote and brace two, so 65535 takes 65512 times "x" and
  // the result has exactly n bytes.
  auto sized = [&](size_t n) { return head + std::string(n - head.size() - 2, 'x') + "\"}"; };
  // The space inside "a b" must survive, while the white space between the tokens goes.
  EXPECT_TRUE(owner_->Command(ctx_, "w", "{ \"type\" : \"a b\",\n\t\"list\" : [ 1 , 2 ] }\r\n")
                  .has_value());
  EXPECT_TRUE(owner_->CommandGeneration(ctx_, "w", 1, sized(65535)).has_value());
  // Nothing at all, a value cut short, and two values where one is allowed.
  for (std::string_view refused :
       {std::string_view(""), std::string_view("{\"type\":"), std::string_view("{} {}")}) {
    EXPECT_TRUE(base::Is(owner_->Command(ctx_, "w", refused).error(), ErrCommandFailed));
  }
  EXPECT_TRUE(base::Is(owner_->Command(ctx_, "w", sized(65536)).error(), ErrCommandFailed));
  EXPECT_TRUE(base::Is(owner_->CommandGeneration(ctx_, "w", 0, "{}").error(), ErrCommandFailed));
  // The worker is generation 1, so 2 names another one.
  EXPECT_TRUE(base::Is(owner_->CommandGeneration(ctx_, "w", 2, "{}").error(), ErrCommandFailed));
  EXPECT_TRUE(base::Is(owner_->Command(ctx_, "other", "{}").error(), ErrCommandFailed));
  // Stop returns after the process has ended, so the record is complete. It also shows that the
  // refused commands sent no byte.
  owner_->Stop("w");
  EXPECT_EQ(Record(1, "input"), "{\"type\":\"a b\",\"list\":[1,2]}\n" + sized(65535) + "\n<eof>\n");
}

TEST_F(WorkerSupervisor, CloseTwiceAndConcurrentlyEndsEveryWorker) {
  std::ofstream(dir_.path() + "/script") << "grandchild\nprint " << kReady << "\nhang\n";
  Spec spec = Peer();
  spec.StopTimeout = std::chrono::milliseconds(2);
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(owner_->Start(ctx_, name, spec).has_value());
  // Whichever call comes second waits for the first, so the states are final once this thread's
  // Close returns.
  std::thread other([&] { owner_->Close(); });
  owner_->Close();
  for (const char* name : {"a", "b", "c"}) EXPECT_EQ(owner_->Status(name)->State, "exited");
  other.join();
  // The grandchildren went with their groups.
  for (int start = 1; start <= 3; ++start) EXPECT_TRUE(Gone(Pid(start, "grandchild")));
  owner_->Close();
  EXPECT_TRUE(base::Is(owner_->Start(ctx_, "d", spec).error(), ErrOwnerEnded));
}

TEST_F(WorkerSupervisor, EndOfTheOwnersContextClosesIt) {
  Script(1, "print " + std::string(kReady) + "\nhang\n");
  // A child context of ctx_: ending it ends the owner but leaves ctx_ usable for the calls below.
  auto [bound, end] = base::Context::WithCancel(ctx_);
  auto owner = NewOwner(bound);
  ASSERT_TRUE(owner.has_value());
  Spec spec = Peer();
  spec.StopTimeout = std::chrono::milliseconds(2);
  ASSERT_TRUE((*owner)->Start(ctx_, "w", spec).has_value());
  end();
  (*owner)->Close();  // waits for the close that the context's end began
  EXPECT_EQ((*owner)->Status("w")->State, "exited");
  // ctx_ is still live, so the error tells of the owner's end; an ended caller context would give
  // ErrCommandFailed.
  EXPECT_TRUE(base::Is((*owner)->Command(ctx_, "w", "{}").error(), ErrOwnerEnded));
  EXPECT_TRUE(base::Is(NewOwner(bound).error(), ErrOwnerEnded));
}

}  // namespace
}  // namespace worker
