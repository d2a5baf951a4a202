/*
 * Checks the credential handling of one stream on three levels: acquisition against a scripted
 * source, anchor arithmetic on plain values, and the renewal loop against a child process playing
 * the worker. The loop runs in its own thread on a fake clock. The test thread steps that clock
 * over a wait and then blocks until the loop reports an event, so the long delays are not slept
 * out. Answers, guard budget and events are shared by the two threads under one mutex.
 */
#include "companion-e2ee/cspmediaworker/participant.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "streaming-worker/continuous/fake_clock.h"
#include "testing/nativestream/child_process.h"

namespace cspmediaworker {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using Anchor = continuous::OwnedTimeAnchor;

constexpr int64_t kS = 1'000'000'000;
// Registry and continuous time have separate origins; these two readings stand for the same
// moment, from which the cases count forward.
constexpr int64_t kRegistry0 = 1'700'000'000 * kS;
constexpr int64_t kContinuous0 = 10 * kS;

// SDP stays empty, as in a request whose offer has not been made yet; acquisition has to accept it
// that way.
cspapplication::MediaSignalRequest StartRequest() {
  cspapplication::MediaSignalRequest r;
  r.Action = "start";
  r.StreamID = "00112233445566778899aabbccddeeff";
  r.Kind = "video";
  r.Codec = "vp8";
  r.Capture = "native-pipewire";
  r.FPS = 30;
  r.BitrateMbps = 10;
  r.MediaNode = "media-1";
  r.ICE = "auto-udp";
  return r;
}

// `lifetime` is the delay until the next renewal, apart from the validity that `time` carries. The
// defaults fit StartRequest(), so a case changes just the part it is about.
cspapplication::MediaParticipantGrant Grant(Anchor time, nanoseconds lifetime = seconds(200),
                                            std::string mode = "auto-udp",
                                            std::string node = "media-1") {
  auto p = std::make_shared<icehandoff::Participant>(
      std::move(mode),
      R"({"node_id":")" + node + R"(","urls":["turn:t.example:3478"],"password":"pw"})", time,
      base::Bytes{});
  return {p, lifetime};
}

// Delays of 1 s and 600 s are still taken, 0 and 601 s are not. A refused grant must also have its
// credentials wiped, which is checked through the pointer kept in `given`.
TEST(MediaParticipant, AcquisitionTakesOnlyAParticipantThatFitsTheRequest) {
  const Anchor time{kRegistry0, kContinuous0, 600 * kS};
  struct Case {
    const char* what;
    std::function<base::Result<cspapplication::MediaParticipantGrant>()> answer;
    bool accepted;
  } cases[] = {
      {"fitting", [&] { return Grant(time); }, true},
      {"delay of 600 s", [&] { return Grant(time, seconds(600)); }, true},
      {"delay of 1 s", [&] { return Grant(time, seconds(1)); }, true},
      {"other mode", [&] { return Grant(time, seconds(200), "relay-udp"); }, false},
      {"other node", [&] { return Grant(time, seconds(200), "auto-udp", "media-2"); }, false},
      {"delay of 601 s", [&] { return Grant(time, seconds(601)); }, false},
      {"delay of 0", [&] { return Grant(time, seconds(0)); }, false},
      {"roots",
       [&] {
         auto g = Grant(time);
         g.Participant->RootsPEM = {'x'};
         return g;
       },
       false},
      {"no credentials",
       [&] {
         auto g = Grant(time);
         g.Participant->CredentialsJSON.clear();
         return g;
       },
       false},
      {"source failed",
       []() -> base::Result<cspapplication::MediaParticipantGrant> { return base::Fail("down"); },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::shared_ptr<icehandoff::Participant> given;
    auto source = [&](const base::Context& ctx, std::string_view node, std::string_view ice,
                      base::ByteSpan roots,
                      nanoseconds lifetime) -> base::Result<cspapplication::MediaParticipantGrant> {
      EXPECT_EQ(node, "media-1");
      EXPECT_EQ(ice, "auto-udp");
      EXPECT_TRUE(roots.empty());
      EXPECT_EQ(lifetime, seconds(600));
      // The caller's context has no deadline, so one seen here was set by acquireParticipant.
      EXPECT_TRUE(ctx.Deadline().has_value());
      auto answer = c.answer();
      if (answer) given = answer->Participant;
      return answer;
    };
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    auto acquired = acquireParticipant(ctx, *continuous::SystemClock(), source, StartRequest());
    ASSERT_EQ(acquired.has_value(), c.accepted);
    if (acquired) {
      EXPECT_EQ(acquired->participant, given);
    } else {
      EXPECT_TRUE(base::Is(acquired.error(), cspapplication::ErrMediaSignaling));
      // Wiped text may be empty or NUL bytes; for an empty string the search also gives npos,
      // which covers the case without credentials.
      if (given) EXPECT_EQ(given->CredentialsJSON.find_first_not_of('\0'), std::string::npos);
    }
  }
}

// The source only notes that it was called. Since the flag must still be false at the end, these
// requests are shown to be settled before any credentials are asked for.
TEST(MediaParticipant, RequestsWithoutNodeAndModeNeedNoneAndOthersMustBeValid) {
  bool called = false;
  cspapplication::MediaParticipantSource source =
      [&](const base::Context&, std::string_view, std::string_view, base::ByteSpan,
          nanoseconds) -> base::Result<cspapplication::MediaParticipantGrant> {
    called = true;
    return base::Fail("unused");
  };
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cspapplication::MediaSignalRequest plain = StartRequest();
  plain.MediaNode.clear();
  plain.ICE.clear();
  auto none = acquireParticipant(ctx, *continuous::SystemClock(), source, plain);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->participant, nullptr);
  // Each change breaks one rule of a valid request; the last node has 65 bytes where 64 is the
  // limit.
  for (auto change : std::vector<std::function<void(cspapplication::MediaSignalRequest&)>>{
           [](auto& r) { r.ICE = "relay-tcp"; },
           [](auto& r) { r.ICE.clear(); },
           [](auto& r) { r.MediaNode = "-media"; },
           [](auto& r) { r.MediaNode = "Media-1"; },
           [](auto& r) { r.MediaNode = std::string(65, 'm'); },
       }) {
    cspapplication::MediaSignalRequest r = StartRequest();
    change(r);
    EXPECT_FALSE(acquireParticipant(ctx, *continuous::SystemClock(), source, r).has_value());
  }
  EXPECT_FALSE(
      acquireParticipant(ctx, *continuous::SystemClock(), nullptr, StartRequest()).has_value());
  EXPECT_FALSE(called);
}

TEST(MediaParticipant, ConservativeAnchorNeverMovesBack) {
  const Anchor previous{kRegistry0, kContinuous0, 600 * kS};
  // The previous Registry time moved on by the 100 s between the two continuous readings. A next
  // value 2 s below it yields `carried`, one 3 s above it is kept. The limits of validity, 1 s and
  // 600 s, are both tried one nanosecond outside.
  const int64_t carried = kRegistry0 + 100 * kS;
  struct Case {
    const char* what;
    Anchor next;
    std::optional<Anchor> out;
  } cases[] = {
      {"Registry 2 s behind is carried forward",
       {carried - 2 * kS, kContinuous0 + 100 * kS, 600 * kS},
       Anchor{carried, kContinuous0 + 100 * kS, 600 * kS}},
      {"Registry ahead is taken",
       {carried + 3 * kS, kContinuous0 + 100 * kS, 300 * kS},
       Anchor{carried + 3 * kS, kContinuous0 + 100 * kS, 300 * kS}},
      {"same reading", {kRegistry0, kContinuous0, kS}, Anchor{kRegistry0, kContinuous0, kS}},
      {"continuous reading earlier", {carried, kContinuous0 - 1, 600 * kS}, std::nullopt},
      {"validity over 600 s", {carried, kContinuous0, 600 * kS + 1}, std::nullopt},
      {"validity under 1 s", {carried, kContinuous0, kS - 1}, std::nullopt},
      {"no Registry time", {0, kContinuous0, 600 * kS}, std::nullopt},
      {"end out of range", {INT64_MAX - 10, kContinuous0, 600 * kS}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(conservativeAnchor(c.next, previous), c.out);
  }
  EXPECT_EQ(conservativeAnchor({carried, kContinuous0, kS}, {0, kContinuous0, kS}), std::nullopt);
  // Here the carry itself overflows: INT64_MAX - 5 plus a continuous difference of INT64_MAX.
  EXPECT_EQ(conservativeAnchor({carried, INT64_MAX, kS}, {INT64_MAX - 5, 0, kS}), std::nullopt);
}

// A stream's renewal against a worker played by the fake peer, on a stepped clock.
class MediaRenewal : public ::testing::Test {
 protected:
  void SetUp() override {
    // The peer reports ready and then stays until its input closes, so it is there to take
    // commands for the length of a test.
    std::ofstream(dir_.path() + "/script") << "print {\"type\":\"ready\"}\nawait-eof\n";
    auto owner = worker::NewOwner(ctx_);
    ASSERT_TRUE(owner.has_value());
    owner_ = *owner;
    worker::Spec spec;
    spec.Executable = TW_FAKE_PEER_PATH;
    spec.Env = std::vector<std::string>{"TW_FAKE_PEER_DIR=" + dir_.path()};
    ASSERT_TRUE(owner_->Start(ctx_, "video", spec).has_value());
  }
  // The loop's thread uses the fixture's members, so it is cancelled and joined before the owner
  // is closed and the members go.
  void TearDown() override {
    cancel_();
    if (runner_.joinable()) runner_.join();
    owner_->Close();
  }

  // Starts the task; answers come from `answers` in order.
  void Run(uint64_t generation = 1) {
    renewal task;
    // A child of ctx_: cancel_ ends the renewal alone and leaves the worker, started under ctx_,
    // for Commands() to stop.
    std::tie(task.ctx, cancel_) = base::Context::WithCancel(ctx_);
    task.clock = clock_;
    task.source = [this](const base::Context&, std::string_view, std::string_view, base::ByteSpan,
                         nanoseconds) -> base::Result<cspapplication::MediaParticipantGrant> {
      std::lock_guard lock(mu_);
      ++asked_;
      if (answers_.empty()) return base::Fail("no answer");
      auto answer = answers_.front();
      answers_.pop_front();
      return answer;
    };
    task.owner = owner_;
    task.kind = "video";
    task.generation = generation;
    task.delay = seconds(100);
    task.previous = {kRegistry0, kContinuous0, 600 * kS};
    task.guard = [this]() -> base::Status {
      std::lock_guard lock(mu_);
      // A budget of 1 passes the check when the renewal is due and fails the one before sending.
      if (guard_calls_left_ == 0) return base::Fail("media channel gone");
      --guard_calls_left_;
      return base::Ok();
    };
    task.request = StartRequest();
    task.end = [this](std::string_view reason) { Note("end " + std::string(reason)); };
    task.record = [this](std::string_view reason) { Note(std::string(reason)); };
    runner_ = std::thread([task] { renewParticipants(task); });
  }
  void Note(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
    cv_.notify_all();
  }
  std::vector<std::string> AwaitEvents(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return events_.size() >= n; });
    return events_;
  }
  // Steps the clock over the one wait that the task is in.
  void Step(nanoseconds wait) {
    // The clock may move only once the task is waiting; moved earlier, the wait would start from
    // the later time and not be over. Asking for this exact length also checks the delay the task
    // chose.
    ASSERT_TRUE(clock_->WaitForPending({wait}));
    clock_->Advance(wait);
  }
  // The "ice" commands the worker received, once it has been stopped.
  std::vector<nlohmann::json> Commands() {
    // Stopping comes first, so that the peer's record of its input is complete before it is read
    // back.
    owner_->Stop("video");
    std::ifstream in(dir_.path() + "/1.input");
    std::vector<nlohmann::json> commands;
    for (std::string line; std::getline(in, line) && line != "<eof>";) {
      commands.push_back(nlohmann::json::parse(line));
    }
    return commands;
  }

  nativestream::TempDir dir_;
  std::pair<base::Context, base::CancelFunc> bound_ =
      base::Context::WithCancel(base::Context::Background());
  // A reference into bound_, which therefore has to be declared first.
  base::Context& ctx_ = bound_.first;
  base::CancelFunc cancel_ = [] {};
  std::shared_ptr<continuous::FakeClock> clock_ =
      std::make_shared<continuous::FakeClock>(kContinuous0);
  std::shared_ptr<worker::Owner> owner_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::Result<cspapplication::MediaParticipantGrant>> answers_;
  size_t guard_calls_left_ = 1000;
  size_t asked_ = 0;
  std::vector<std::string> events_;
  std::thread runner_;
};

TEST_F(MediaRenewal, AnchorsNeverMoveBackAndAFailedAcquisitionIsRetriedEveryFiveSeconds) {
  const int64_t carried = kRegistry0 + 100 * kS;
  answers_.push_back(Grant({carried - 2 * kS, kContinuous0 + 100 * kS, 600 * kS}, seconds(200)));
  answers_.push_back(base::Fail("Registry unreachable"));
  answers_.push_back(Grant({carried, kContinuous0 + 100 * kS, 600 * kS}, seconds(50),
                           "relay-udp"));  // refused: another mode
  // 310 s is the sum of the waits, 100 + 200 + 5 + 5. The last anchor sent was `carried` at 100 s,
  // so the carry gives carried + 210 s, and this answer's carried + 300 s is later.
  answers_.push_back(Grant({carried + 300 * kS, kContinuous0 + 310 * kS, 600 * kS}, seconds(50)));
  Run();
  Step(seconds(100));
  EXPECT_EQ(AwaitEvents(1).back(), kRenewalApplied);
  Step(seconds(200));
  EXPECT_EQ(AwaitEvents(2).back(), kRenewalAcquisitionRetry);
  Step(seconds(5));
  EXPECT_EQ(AwaitEvents(3).back(), kRenewalAcquisitionRetry);
  Step(seconds(5));
  EXPECT_EQ(AwaitEvents(4).back(), kRenewalApplied);
  // The new delay of 50 s is pending, so the cancel below reaches the loop in its sleep, from
  // which it returns without an event.
  ASSERT_TRUE(clock_->WaitForPending({seconds(50)}));
  cancel_();
  runner_.join();
  EXPECT_EQ(AwaitEvents(4).size(), 4u);  // ended quietly with the stream

  std::vector<nlohmann::json> commands = Commands();
  ASSERT_EQ(commands.size(), 2u);
  EXPECT_EQ(commands[0]["type"], "ice");
  EXPECT_EQ(commands[0]["payload"]["mode"], "auto-udp");
  EXPECT_EQ(commands[0]["payload"]["credentials"]["node_id"], "media-1");
  EXPECT_EQ(commands[0]["payload"]["time"]["registry_unix_ns"], carried);
  EXPECT_EQ(commands[0]["payload"]["time"]["continuous_ns"], kContinuous0 + 100 * kS);
  // The third answer's Registry time is ahead of the carried one: it is taken as it came.
  EXPECT_EQ(commands[1]["payload"]["time"]["registry_unix_ns"], carried + 300 * kS);
}

// The cases run in turn against one worker. `asked` tells how far the loop came: 0 when the guard
// fails at once, 1 when a grant was fetched before the end.
TEST_F(MediaRenewal, EachWayARenewalEndsTheStream) {
  struct Case {
    const char* what;
    size_t guard_calls;
    std::optional<Anchor> answer;
    uint64_t generation;
    std::string_view reason;
    size_t asked;
  } cases[] = {
      {"guard lost when due", 0, Anchor{kRegistry0, kContinuous0, 600 * kS}, 1,
       kRenewalGuardRejected, 0},
      {"anchor behind the previous", 1000, Anchor{kRegistry0, kContinuous0 - 1, 600 * kS}, 1,
       kRenewalAnchorRejected, 1},
      {"guard lost before sending", 1, Anchor{kRegistry0, kContinuous0, 600 * kS}, 1,
       kRenewalMessageFailed, 1},
      {"worker of another generation", 1000, Anchor{kRegistry0, kContinuous0, 600 * kS}, 2,
       kRenewalPipeFailed, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard lock(mu_);
      events_.clear();
      answers_.clear();
      answers_.push_back(Grant(*c.answer));
      guard_calls_left_ = c.guard_calls;
      asked_ = 0;
    }
    Run(c.generation);
    Step(seconds(100));
    runner_.join();
    EXPECT_EQ(events_, std::vector<std::string>{"end " + std::string(c.reason)});
    EXPECT_EQ(asked_, c.asked);
    // Puts the reading back by the 100 s just stepped, so the next case starts from the same
    // point.
    clock_->Set(kContinuous0);
  }
  // Also covers the case of generation 2: its command was encoded but did not reach the worker.
  EXPECT_TRUE(Commands().empty());
}

// The text is compared exactly: credentials appear as an object, not as a quoted string, and empty
// roots leave no member behind.
TEST(MediaParticipant, IceCommandWrapsTheParticipant) {
  icehandoff::Participant p("relay-udp", R"({"node_id":"n"})", {1, 2, kS}, {});
  EXPECT_EQ(iceCommand(p),
            R"({"type":"ice","payload":{"mode":"relay-udp","credentials":{"node_id":"n"},)"
            R"("time":{"registry_unix_ns":1,"continuous_ns":2,"valid_for_ns":1000000000}}})");
}

}  // namespace
}  // namespace cspmediaworker
