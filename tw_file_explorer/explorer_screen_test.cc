/*
 * Drives the screen's state object through its public commands and checks what it shows, what it
 * sends to the file service and what it asks of its host and dialogs. The service behind it is
 * either a pair of real services joined by a wire, one real local service, or a scripted server
 * whose answers the test chooses. The screen, its timers and its coroutines run on the test's own
 * thread, inside an io_context, and its timers follow a fake clock that moves when a test advances
 * it. Tests queue dialog answers and events first, issue a command, then wait for a visible
 * condition before checking. Scripted handlers run on the server's thread, so what they share with
 * the test is guarded by a mutex.
 */
#include "tw_file_explorer/explorer_screen.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "streaming-worker/continuous/fake_clock.h"
#include "testing/nativestream/child_process.h"
#include "tw_file_explorer/file_api.h"
#include "tw_file_explorer/scripted_api_server.h"
#include "tw_file_explorer/test_loop.h"

namespace tw_file_explorer {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Reply = ScriptedApiServer::Reply;

// Records what the screen asks of its host. The attention level is kept as a history, so tests
// look at its last element, while the lifecycle flag holds just the latest value.
class FakeHost final : public ExplorerHost {
 public:
  void redraw() override { ++redraws; }
  void setWarningAttention(bool warning) override { attention.push_back(warning); }
  void setLifecycleHandlerInstalled(bool installed) override { lifecycle = installed; }
  int redraws = 0;
  std::vector<bool> attention;
  bool lifecycle = false;
};

// Dialogs answered by the test: each kind answers from its queue, or as closed when it is empty.
class FakeDialogs final : public ExplorerDialogs {
 public:
  asio::awaitable<std::optional<jsonrecord::Raw>> decision(AskedQuestion question) override {
    // The question is recorded before it is answered, so the size of this list is the number of
    // decision dialogs shown, including those closed without an answer.
    decisions.push_back(question);
    auto answer = pop(decisionAnswers);
    if (!answer) co_return std::nullopt;
    co_return rawOf(*answer);
  }
  asio::awaitable<bool> confirmTrash(TrashConfirmation c) override {
    trash.push_back(c);
    // Unlike the queued answers this one stands until changed: trash dialogs are confirmed unless
    // a test sets the flag to false.
    co_return confirm;
  }
  asio::awaitable<std::optional<fileapi::wormholeRequest>> wormholeStart(std::string side,
                                                                         std::string folder,
                                                                         bool send,
                                                                         size_t selected) override {
    wormholes.push_back({{"side", side}, {"folder", folder}, {"send", send}, {"n", selected}});
    co_return popAs<fileapi::wormholeRequest>(wormholeAnswers);
  }
  asio::awaitable<void> sourceShares(std::shared_ptr<HttpFileApi>, std::string) override {
    co_return;
  }
  asio::awaitable<std::optional<fileapi::MountArgs>> nativeMount(std::vector<fileapi::Share> shares,
                                                                 std::string name,
                                                                 WebDAVMountMode mode) override {
    Json offered = Json::array();
    // Each share is written out and parsed again, so that tests can count and compare the offered
    // shares as plain JSON after the dialog has gone.
    for (const auto& s : shares) offered.push_back(Json::parse(jsonrecord::Write(s)));
    mounts.push_back(
        {{"shares", offered}, {"name", name}, {"rw", mode == WebDAVMountMode::readWrite}});
    co_return popAs<fileapi::MountArgs>(mountAnswers);
  }

  // Answers leave in the order they were queued. An empty queue gives nothing, which the dialogs
  // above pass on as a cancelled or closed dialog.
  static std::optional<Json> pop(std::deque<Json>& q) {
    if (q.empty()) return std::nullopt;
    Json v = q.front();
    q.pop_front();
    return v;
  }
  // A queued answer as the dialog's record.
  template <typename T>
  static std::optional<T> popAs(std::deque<Json>& q) {
    std::optional<Json> v = pop(q);
    if (!v) return std::nullopt;
    T out;
    // EXPECT and not ASSERT, because a fatal assertion can only stand in a function that returns
    // void. A queued answer that does not fit the record fails the test but still returns a value.
    EXPECT_TRUE(jsonrecord::ReadStrict(v->dump(), out)) << *v;
    return out;
  }
  std::vector<AskedQuestion> decisions;
  std::vector<Json> wormholes, mounts;
  std::vector<TrashConfirmation> trash;
  std::deque<Json> decisionAnswers, wormholeAnswers, mountAnswers;
  bool confirm = true;
};

// Holds the fake surroundings of a screen and the means to run it. It is also used directly, for
// the test that needs no peer and no scripted service.
class ScreenFixture : public ::testing::Test {
 protected:
  // Builds the screen without starting it, so a test can still prepare things before calling
  // start. With a config the screen joins the service described there; with none it uses the
  // service from the given directory.
  void make(std::optional<std::string> config, std::string serviceDir = "") {
    ExplorerScreenState::Dependencies deps;
    deps.executor = io.get_executor();
    deps.timers = &timers;
    deps.host = &host;
    deps.dialogs = &dialogs;
    deps.ownerPipe = &pipe;
    deps.fileApi.serviceDirectory = std::move(serviceDir);
    screen = ExplorerScreenState::create(std::move(config), deps);
  }
  void TearDown() override {
    // Some tests have already torn the screen down themselves, so the screen's tearDown has to
    // bear a second call. The drain then runs what the tear-down left ready on the loop.
    if (screen) screen->tearDown();
    drain(io);
  }
  // Steps the fake time in `step`s until `done` holds. Time moves only while the UI task has
  // nothing ready and no call to the service is waiting for its answer, so that no time-out
  // passes while the service is merely slow.
  bool stepUntil(const std::function<bool()>& done, std::chrono::milliseconds step = 100ms,
                 int steps = 400) {
    auto settled = [&] {
      // A poll that ran any handler counts as not settled, since that handler may have made more
      // work ready. Only a pass that found nothing to run goes on to look at the calls in flight.
      if (io.poll() != 0) return false;
      auto api = screen ? screen->api() : nullptr;
      return !api || api->callsInFlight() == 0;
    };
    // With the default arguments this covers 400 steps of 100 ms, that is 40 s of fake time, which
    // is longer than the 30 s limits of the screen. When runUntil gives up, the wait ends as
    // failed without moving the clock further.
    for (int i = 0; i < steps; ++i) {
      if (!runUntil(io, [&] { return done() || settled(); })) return false;
      if (done()) return true;
      clock.Advance(step);
    }
    return done();
  }
  // Runs a command to its end while fake time goes on, so commands that wait on timers finish too.
  // The fatal assertion leaves only this helper: after a failure the test body continues.
  void await(asio::awaitable<void> op) {
    // The operation is a parameter of the lambda and not a capture. Parameters are moved into the
    // coroutine's frame, whereas captures live in the lambda object, which is gone at the end of
    // this statement while the coroutine may still be suspended.
    auto finished = spawnInto(io, [](asio::awaitable<void> op) -> asio::awaitable<bool> {
      co_await std::move(op);
      co_return true;
    }(std::move(op)));
    ASSERT_TRUE(stepUntil([&] { return finished->has_value(); }));
  }

  // Members are destroyed in reverse order. The clock and the loop come first because the timers
  // refer to both, and the screen comes last so that the fixture lets go of it before the objects
  // its dependencies point to.
  continuous::FakeClock clock;
  asio::io_context io;
  // The fake clock's timers are no work of the io_context's; without this it would stop between
  // them.
  asio::executor_work_guard<asio::io_context::executor_type> busy = asio::make_work_guard(io);
  Timers timers{io.get_executor(), clock};
  FakeHost host;
  FakeDialogs dialogs;
  // All text sent to the owner, appended in order. Comparing the whole string therefore also shows
  // that a message was not sent twice.
  std::string written;
  int pipeEnds = 0;
  // The pipe's end is counted, its text is collected, and a request to show the window is reported
  // as done at once.
  ExplorerOwnerPipe pipe{[this] { ++pipeEnds; }, [this](std::string_view t) { written += t; },
                         [](ExplorerOwnerPipe::ShowDone done) { done(base::Ok()); }};
  std::shared_ptr<ExplorerScreenState> screen;
};

// The screen against the pair host: two real file services joined by a wire.
class PairScreenTest : public ScreenFixture {
 protected:
  void SetUp() override { startPair({}); }
  void startPair(std::vector<std::string> args) {
    // The services get a temporary home of their own, so their files stay out of the real one and
    // the tests know which path a pane opens at.
    fs::create_directories(home.path() + "/tmp");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v(*e);
      // HOME and TMPDIR are left out of the copied environment because new values follow below.
      // With two entries of one name, it would depend on the reader which of them counts.
      if (!v.starts_with("HOME=") && !v.starts_with("TMPDIR=")) env.emplace_back(v);
    }
    env.push_back("HOME=" + home.path());
    env.push_back("TMPDIR=" + home.path() + "/tmp");
    args.insert(args.begin(), TW_FILE_PAIR_BINARY);
    auto child = nativestream::ChildProcess::Start({args, env, {}, true});
    ASSERT_TRUE(child);
    pair = std::move(*child);
    // The host prints one config line for each of its two services. Waiting for two newlines
    // guarantees that both lines are complete before they are cut apart below.
    ASSERT_TRUE(pair->WaitForStdout(
        [](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 2; }, 30s));
    std::string out = pair->Stdout();
    // For the output "a\nb\n" the first line gives "a", the remainder is "b\n", and the resize
    // cuts it at its newline to "b".
    configA = out.substr(0, out.find('\n'));
    configB = out.substr(out.find('\n') + 1);
    configB.resize(configB.find('\n'));
  }
  void TearDown() override {
    // The screen goes while its service still runs. Only then is the host's stdin closed and the
    // host given up to 20 s to end.
    ScreenFixture::TearDown();
    // The pointer is still empty when starting the host failed, because TearDown runs after a
    // fatal failure in SetUp as well.
    if (pair) {
      pair->CloseStdin();
      pair->Wait(20s);
    }
  }
  nativestream::TempDir home;
  std::unique_ptr<nativestream::ChildProcess> pair;
  std::string configA, configB;
};

// B in granted-shares mode: B's remote side is the folders that A granted, below "/shares".
class GrantedPairScreenTest : public PairScreenTest {
 protected:
  // Replaces the base SetUp instead of extending it, so that only one host is started, with the
  // extra argument.
  void SetUp() override { startPair({"--granted-shares"}); }
};

TEST_F(GrantedPairScreenTest, TheRemoteSideIsTheSharesThePeerGranted) {
  fs::create_directories(home.path() + "/a-share/sub");
  std::ofstream(home.path() + "/a-share/note.txt") << "granted";
  FileApiOptions options;
  options.timers = &timers;
  // A second client, joined directly to A, plays the peer's user who grants a folder. The cast
  // below shows that A's side is served by the plain client; the same config route gives the
  // screen on B's side the granted-shares one.
  auto a = runToEnd(io, HttpFileApi::fromConfig(configA, options));
  ASSERT_TRUE(a);
  EXPECT_EQ(dynamic_cast<GrantedShareFileApi*>(a->get()), nullptr);
  // The folder is granted before the screen connects, so that the first listing of "/shares"
  // already has it.
  auto granted = runToEnd(
      io, (*a)->call("local", "readOnlyGrant", rawOf({{"path", home.path() + "/a-share"}})));
  ASSERT_TRUE(granted) << granted.error().Message();
  const std::string share = treeOf(*granted)["id"];

  make(configB);
  screen->start();
  ASSERT_TRUE(runUntil(io, [&] { return screen->connected(); }));
  ASSERT_NE(dynamic_cast<GrantedShareFileApi*>(screen->api().get()), nullptr);
  EXPECT_EQ(screen->statusText(), "Verbunden · Freigegebene Ordner ↔ Linux");
  auto& remote = screen->remoteModel();
  EXPECT_EQ(remote.path, "/shares");
  ASSERT_EQ(remote.entries.size(), 1u);
  EXPECT_EQ(remote.entries[0].name, "a-share");
  // The entry is shown under the folder's name, but its path is built from the grant's id.
  EXPECT_EQ(remote.entries[0].path, "/shares/" + share);
  EXPECT_FALSE(entrySelectable(remote.entries[0]));  // a share's top is a volume

  await(screen->navigate(remote, "/shares/" + share));
  ASSERT_FALSE(screen->errorText()) << *screen->errorText();
  EXPECT_EQ(remote.parent, "/shares");
  std::vector<std::string> names;
  for (const auto& e : remote.visibleEntries()) names.push_back(e.name);
  // The folder comes before the file although "note.txt" sorts before "sub" by name.
  EXPECT_EQ(names, (std::vector<std::string>{"sub", "note.txt"}));
  EXPECT_EQ(remote.visibleEntries()[1].path, "/shares/" + share + "/note.txt");

  // Selections and pastes in a share are served by a peer in granted-shares mode as well; the
  // pair host puts only B in it, so those are shown against the scripted service.
  auto outside =
      runToEnd(io, screen->api()->call("remote", "list", rawOf({{"path", home.path()}})));
  // The path asked for is the parent of the granted folder. Granting a folder opens that folder
  // and what lies below it, not the way up to it.
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().Message(), "Pfad außerhalb der freigegebenen Ordner.");
  (*a)->close();
}

TEST_F(PairScreenTest, ConnectsAndTransfersInEachDirection) {
  fs::create_directories(home.path() + "/a/out");
  fs::create_directories(home.path() + "/b/in");
  std::ofstream(home.path() + "/a/out/report.txt") << "from A";
  make(configA);
  screen->start();
  EXPECT_TRUE(host.lifecycle);
  ASSERT_TRUE(runUntil(io, [&] { return screen->connected(); }));
  EXPECT_EQ(screen->statusText(), "Verbunden · Linux ↔ Linux");
  // Connecting tells the owner that the screen is ready. The line ends with a newline, which
  // separates messages on the pipe.
  EXPECT_EQ(written, "{\"type\":\"ready\"}\n");
  EXPECT_EQ(screen->localModel().path, home.path());
  EXPECT_EQ(screen->remoteModel().path, home.path());

  auto& local = screen->localModel();
  auto& remote = screen->remoteModel();
  await(screen->navigate(local, home.path() + "/a/out"));
  await(screen->navigate(remote, home.path() + "/b/in"));
  ASSERT_EQ(local.entries.size(), 1u);
  local.toggleSelected(local.entries[0]);
  await(screen->transfer(local, remote));
  ASSERT_FALSE(screen->errorText()) << *screen->errorText();
  ASSERT_EQ(screen->transfers().size(), 1u);
  EXPECT_EQ(screen->transfers()[0].name, "1 Elemente");
  // The job belongs to the side that receives the files. The transfer back, further down, is filed
  // under "local" for the same reason.
  EXPECT_EQ(screen->transfers()[0].side, "remote");
  // Steps of 400 ms match the pause between event polls, so each step lets about one more poll
  // run. The job's state comes only through those events.
  ASSERT_TRUE(stepUntil([&] { return screen->transfers()[0].state == "completed"; }, 400ms));
  std::ifstream copied(home.path() + "/b/in/report.txt");
  std::string content((std::istreambuf_iterator<char>(copied)), {});
  EXPECT_EQ(content, "from A");
  // The finished job refreshed the remote pane.
  ASSERT_TRUE(stepUntil([&] { return remote.entries.size() == 1; }, 400ms));

  // And back: the remote side's file into a local folder.
  std::ofstream(home.path() + "/b/in/answer.txt") << "from B";
  // The file was written directly to the disk, so the pane does not know it yet. Without the
  // refresh there would be no entry to select.
  await(screen->refresh(remote));
  for (const auto& e : remote.entries) {
    // The entry is picked by name because the pane also lists report.txt from the first transfer.
    if (e.name == "answer.txt") remote.toggleSelected(e);
  }
  await(screen->navigate(local, home.path() + "/a"));
  await(screen->transfer(remote, local));
  ASSERT_FALSE(screen->errorText()) << *screen->errorText();
  ASSERT_EQ(screen->transfers().size(), 2u);
  EXPECT_EQ(screen->transfers()[1].side, "local");
  ASSERT_TRUE(stepUntil([&] { return screen->transfers()[1].state == "completed"; }, 400ms));
  EXPECT_TRUE(fs::exists(home.path() + "/a/answer.txt"));

  // A lost pair host: the next poll notices and a connection attempt follows 2 s later.
  kill(pair->pid(), SIGKILL);
  // Waits until the process has really ended, so that the next poll cannot still be answered by
  // it.
  pair->Wait(10s);
  ASSERT_TRUE(stepUntil([&] { return !screen->connected(); }, 400ms));
  EXPECT_EQ(screen->statusText(), kNotConnected);
  EXPECT_EQ(screen->errorText(), std::string(kConnectionLost));
  EXPECT_EQ(clock.Pending().front(), 2s);
}

TEST_F(ScreenFixture, ItsOwnServiceHasNoRemoteSide) {
  // No config means no peer: the screen starts the real service from this directory and has only
  // its local side.
  make(std::nullopt, TW_FILE_SERVICE_DIR);
  screen->start();
  ASSERT_TRUE(runUntil(io, [&] { return screen->connected(); }));
  EXPECT_EQ(screen->statusText(), "Lokal · Linux · keine Remote-Verbindung");
  EXPECT_FALSE(screen->remoteConnected());
  // Search, paged as the service gives it, over the real service.
  nativestream::TempDir dir;
  // Each unnamed stream creates an empty file and closes it at once, giving needle0, needle1 and
  // needle2.
  for (int i = 0; i < 3; ++i) std::ofstream(dir.path() + "/needle" + std::to_string(i));
  auto& local = screen->localModel();
  await(screen->navigate(local, dir.path()));
  screen->changeSearch(local, "needle");
  // Two waits, because the count of hits and the end of the search are separate facts: the status
  // may already read three hits while the search job is still being polled.
  ASSERT_TRUE(stepUntil([&] { return local.searchStatus.starts_with("3 Treffer"); }, 400ms));
  ASSERT_TRUE(stepUntil([&] { return !local.searchJob; }, 400ms));
  EXPECT_EQ(local.searchResults.size(), 3u);
}

// A scripted service: each method answers through its handler; "events" gives what the test
// queued. Handlers run on the server's thread.
class ScriptedScreenTest : public ScreenFixture {
 protected:
  void SetUp() override {
    // The default handlers are entered without the lock because the server, whose thread reads
    // them, starts only at the end of this function.
    handlers["info"] = [this](const Json& r) {
      Json info = {{"os", "linux"}, {"home", "/home/u"}, {"trashAvailable", true}};
      if (r["side"] == "local") {
        // Only the local side reports the event sequence and the mount and Wormhole abilities. The
        // remote side answers with the common part, or with an error when a test wants it missing.
        info["eventSequence"] = localSequence;
        info["nativeMountSupported"] = true;
        info["wormholeAvailable"] = true;
      } else if (remoteInfoFails) {
        return ScriptedApiServer::error("remote side unavailable");
      }
      return ScriptedApiServer::result(info);
    };
    handlers["list"] = [](const Json& r) {
      // A listing without a path answers with the home folder. That is how both panes come to
      // stand at /home/u after connecting.
      std::string path = r["args"].value("path", "/home/u");
      return ScriptedApiServer::result(
          {{"path", path},
           {"parent", "/home"},
           {"entries", Json::array({{{"name", "a.txt"}, {"path", path + "/a.txt"}},
                                    {{"name", "b.txt"}, {"path", path + "/b.txt"}}})}});
    };
    handlers["events"] = [this](const Json& r) {
      Json out = Json::array();
      for (const auto& e : events) {
        // Events are filtered by the caller's cursor and stay in the list. With events 3, 7 and 8,
        // a cursor of 5 gives 7 and 8, and a cursor of 0 gives all three again, as after a
        // reconnection.
        if (e["sequence"].get<int64_t>() > r["after"].get<int64_t>()) out.push_back(e);
      }
      return ScriptedApiServer::result(out);
    };
    handlers["questionPending"] = [this](const Json& r) {
      return ScriptedApiServer::result({{"pending", pending.contains(r["args"]["question"])}});
    };
    server = ScriptedApiServer::start([this](const Json& r) {
      std::function<Reply(const Json&)> handler;
      {
        std::lock_guard lock(mu);
        // Checked before the lookup, so while the flag is set every method gets the 503 answer,
        // whichever handlers are installed.
        if (down) return Reply{503, "{}"};
        auto it = handlers.find(r.value("method", ""));
        // Methods without a handler answer with an empty object, so a test need only script the
        // calls it cares about.
        if (it == handlers.end()) return ScriptedApiServer::result(Json::object());
        handler = it->second;
      }
      // Handlers run with the mutex held, which is why they may read the queued events and flags
      // directly but must not lock it themselves. A handler that blocks keeps the mutex: until it
      // is released, the test must not call handle or event, or it would wait as well.
      std::lock_guard lock(mu);
      return handler(r);
    });
  }
  // Starts the screen against the scripted server and returns when it is connected. What the first
  // connection should see, such as the sequence number or a missing remote side, has to be set
  // before this call.
  void connect() {
    make(server->connectionPath());
    screen->start();
    ASSERT_TRUE(runUntil(io, [&] { return screen->connected(); }));
  }
  // Installs or replaces the answer for a method; requests that look it up from now on get the new
  // one.
  void handle(const std::string& method, std::function<Reply(const Json&)> h) {
    std::lock_guard lock(mu);
    handlers[method] = std::move(h);
  }
  void event(Json e) {
    std::lock_guard lock(mu);
    events.push_back(std::move(e));
  }
  // Until a whole poll pass has run after this call: passes run one at a time and each begins
  // with its events request, so the second request from now means the first pass has ended.
  void pollOnce() {
    // If three requests have been made so far, the wait is for the fifth: the fourth begins a pass
    // that sees everything queued before this call, and the fifth shows that this pass is over.
    const size_t before = server->requests("events").size();
    ASSERT_TRUE(stepUntil([&] { return server->requests("events").size() >= before + 2; }, 400ms));
  }

  // Guards the fields below that the server's thread reads. It is not recursive.
  std::mutex mu;
  std::map<std::string, std::function<Reply(const Json&)>> handlers;
  std::vector<Json> events;
  std::set<std::string> pending;
  // The event sequence that the local side reports on connecting. The screen takes it as the
  // starting point for warnings, so that older ones are not shown.
  int64_t localSequence = 0;
  bool remoteInfoFails = false;
  bool down = false;
  std::unique_ptr<ScriptedApiServer> server;
};

TEST_F(ScriptedScreenTest, EventsMergeIntoJobsAndQuestionsQueueOnce) {
  connect();
  EXPECT_EQ(screen->statusText(), "Verbunden · Linux ↔ Linux");
  // The service still has to call the question pending, or the screen would skip it without a
  // dialog.
  pending = {"q1"};
  dialogs.decisionAnswers.push_back({{"action", "replace"}, {"name", "x"}, {"forAll", true}});
  const Json question = {
      {"id", "q1"}, {"kind", "conflict"}, {"name", "x"}, {"choices", {"replace"}}};
  event({{"sequence", 1},
         {"type", "progress"},
         {"job", "j1"},
         {"side", "remote"},
         {"progress", {{"state", "transferring"}, {"bytes", 10}, {"total", 20}}}});
  // The same question id is sent twice, as sequence 2 and 3, and must lead to one dialog only.
  event({{"sequence", 2}, {"type", "question"}, {"job", "j1"}, {"question", question}});
  event({{"sequence", 3}, {"type", "question"}, {"job", "j1"}, {"question", question}});
  event({{"sequence", 4},
         {"type", "wormholeCode"},
         {"job", "w1"},
         {"transport", "wormhole"},
         {"direction", "send"},
         {"code", "7-x-y"},
         {"verifier", nullptr}});
  event({{"sequence", 5}, {"type", "progress"}, {"progress", {{"state", "x"}}}});
  pollOnce();
  // The question is shown and answered apart from the poll pass, so the end of the pass alone does
  // not mean that the decision has been sent.
  ASSERT_TRUE(stepUntil([&] { return !server->requests("decision").empty(); }));
  auto transfers = screen->transfers();
  ASSERT_EQ(transfers.size(), 3u);
  EXPECT_EQ(transfers[0].job, "j1");
  EXPECT_EQ(transfers[0].side, "remote");
  EXPECT_EQ(transfers[0].bytes, 10u);
  EXPECT_EQ(transfers[1].code, "7-x-y");
  // A null in the event leaves the field unset instead of giving an empty text.
  EXPECT_FALSE(transfers[1].verifier);
  EXPECT_EQ(transfers[1].direction, "send");
  EXPECT_EQ(transfers[2].job, "");  // filed under the empty job id
  EXPECT_EQ(dialogs.decisions.size(), 1u);
  // The question's event names no side, so it counts as local, even though the row of the same job
  // was filed as remote by its progress event.
  EXPECT_EQ(dialogs.decisions[0].side, "local");
  EXPECT_EQ(dialogs.decisions[0].job, "j1");
  auto decision = server->requests("decision")[0];
  EXPECT_EQ(decision["args"]["question"], "q1");
  EXPECT_EQ(decision["args"]["decision"]["action"], "replace");

  // A question no longer pending is skipped without a dialog; "finished" removes waiting ones.
  pending.clear();
  event({{"sequence", 6}, {"type", "question"}, {"job", "j2"}, {"question", {{"id", "q2"}}}});
  pollOnce();
  ASSERT_TRUE(stepUntil([&] {
    return !server->requests("questionPending").empty() && screen->questions().empty() &&
           !screen->questionOpen();
  }));
  // The second question was dropped after asking the service, so the number of dialogs has not
  // changed.
  EXPECT_EQ(dialogs.decisions.size(), 1u);
  event({{"sequence", 7},
         {"type", "finished"},
         {"job", "j1"},
         {"side", "remote"},
         {"report", {{"completed", {"a.txt"}}}}});
  event({{"sequence", 8}, {"type", "finished"}, {"job", "w1"}, {"error", "Abgebrochen"}});
  pollOnce();
  transfers = screen->transfers();
  EXPECT_EQ(transfers[0].state, "completed");
  EXPECT_FALSE(transfers[0].error);
  ASSERT_TRUE(transfers[0].report);
  EXPECT_EQ(transfers[0].report->completed, std::vector<std::string>{"a.txt"});
  // Events are merged into the row: the finished event carries no byte count, and the one from the
  // progress event is kept.
  EXPECT_EQ(transfers[0].bytes, 10u);
  EXPECT_EQ(transfers[1].state, "failed");
  EXPECT_EQ(transfers[1].error, "Abgebrochen");
  EXPECT_EQ(screen->eventCursor(), 8);
}

TEST_F(ScriptedScreenTest, FinishedRemovesQueuedQuestionsOfItsJob) {
  connect();
  // Both questions count as pending, so if the second one gets no dialog, that is due to its job
  // finishing and not to the service's answer.
  pending = {"q1", "q2"};
  // The first dialog stays open, so the second question waits in the queue.
  event({{"sequence", 1}, {"type", "question"}, {"job", "j1"}, {"question", {{"id", "q1"}}}});
  event({{"sequence", 2}, {"type", "question"}, {"job", "j2"}, {"question", {{"id", "q2"}}}});
  // All three events are queued before the loop runs again and so arrive in one answer. The second
  // job is finished before its question has had its turn.
  event({{"sequence", 3}, {"type", "finished"}, {"job", "j2"}});
  pollOnce();
  ASSERT_TRUE(stepUntil([&] { return !screen->questionOpen() && screen->questions().empty(); }));
  EXPECT_EQ(dialogs.decisions.size(), 1u);
  EXPECT_EQ(dialogs.decisions[0].question.id, "q1");
  // Closed without a button: the service hears "cancel".
  EXPECT_EQ(server->requests("decision")[0]["args"]["decision"], (Json{{"action", "cancel"}}));
}

TEST_F(ScriptedScreenTest, NativeWarningsShowOnceAcrossReconnections) {
  // The service is already at sequence 5 when the screen connects, so the warning with sequence 3
  // is from before its time and is not shown.
  localSequence = 5;
  event({{"sequence", 3}, {"type", "nativeWarning"}, {"error", "alt"}});
  connect();
  EXPECT_EQ(screen->warningCursor(), 5);
  event({{"sequence", 7}, {"type", "nativeWarning"}, {"error", "Laufwerk getrennt"}});
  // A warning without text adds nothing to the banner, though its event moves the cursor on like
  // any other.
  event({{"sequence", 8}, {"type", "nativeWarning"}, {"error", nullptr}});
  // This job is still running when the service is lost, and gives the test a row that has to be
  // marked as failed.
  event({{"sequence", 9},
         {"type", "progress"},
         {"job", "j"},
         {"progress", {{"state", "transferring"}}}});
  pollOnce();
  EXPECT_EQ(screen->warnings(), std::vector<std::string>{"Laufwerk getrennt"});
  EXPECT_EQ(host.attention.back(), true);

  // The service answers 503: lost; the running job fails; 2 s later the screen reconnects and
  // reads the events from 0 again without showing the warning twice.
  {
    std::lock_guard lock(mu);
    down = true;
  }
  ASSERT_TRUE(stepUntil([&] { return !screen->connected(); }));
  EXPECT_EQ(screen->transfers()[0].state, "failed");
  EXPECT_EQ(screen->transfers()[0].error, kJobConnectionLost);
  EXPECT_EQ(screen->errorText(), std::string(kConnectionLost));
  // The event cursor goes back to 0 for the next connection, while the warning cursor keeps its
  // place. That difference is what lets the events be read again without repeating the warning.
  EXPECT_EQ(screen->eventCursor(), 0);
  {
    std::lock_guard lock(mu);
    down = false;
  }
  ASSERT_TRUE(stepUntil([&] { return screen->connected(); }));
  pollOnce();
  EXPECT_EQ(screen->eventCursor(), 9);
  EXPECT_EQ(screen->warnings().size(), 1u);
  // The ready message is tied to the first connection; the reconnection adds no second one.
  EXPECT_EQ(written, "{\"type\":\"ready\"}\n");
  // It was the only warning, so dismissing it also clears the attention level.
  screen->dismissWarning();
  EXPECT_EQ(host.attention.back(), false);
}

TEST_F(ScriptedScreenTest, AHungPollCountsAsALostService) {
  connect();
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  // Shared with the server's thread, which may wake after this test's body has returned.
  auto hold = std::make_shared<Hold>();
  // The handler holds a shared pointer by value, so the mutex and the condition variable live
  // until the last user is done with them.
  handle("events", [hold](const Json&) {
    std::unique_lock lock(hold->mu);
    hold->cv.wait(lock, [&] { return hold->release; });
    return ScriptedApiServer::result(Json::array());
  });
  // The first poll is due 400 ms after connecting. The clock is moved by hand here because
  // stepUntil does not advance it while a call is in flight, and this call hangs.
  clock.Advance(400ms);
  ASSERT_TRUE(runUntil(io, [&] { return server->requests("events").size() >= 1; }));
  drain(io);
  // 29 s are just inside the limit of 30 s for one poll and must change nothing. The further
  // second below reaches it.
  clock.Advance(29s);
  drain(io);
  EXPECT_TRUE(screen->connected());
  clock.Advance(1s);
  ASSERT_TRUE(runUntil(io, [&] { return !screen->connected(); }));
  EXPECT_EQ(screen->errorText(), std::string(kConnectionLost));
  {
    std::lock_guard lock(hold->mu);
    // Lets the server's thread leave the handler, which it would otherwise never do. The flag is
    // set under the lock so that the waiting thread cannot miss it.
    hold->release = true;
  }
  hold->cv.notify_all();
}

TEST_F(ScriptedScreenTest, TheRemoteSideIsRetriedEveryTwoSeconds) {
  remoteInfoFails = true;
  connect();
  EXPECT_EQ(screen->statusText(), "Lokal · Linux · keine Remote-Verbindung");
  const size_t before = server->requests("info").size();
  clock.Advance(2s);
  // Exactly one more request: after 2 s only the missing remote side is asked again, and the local
  // side stays connected as it is.
  ASSERT_TRUE(runUntil(io, [&] { return server->requests("info").size() == before + 1; }));
  drain(io);
  // The answer comes from another thread, so this gives it up to 20 ms of real time to arrive
  // before checking that nothing has changed.
  io.run_one_for(20ms);
  EXPECT_FALSE(screen->remoteConnected());
  {
    std::lock_guard lock(mu);
    remoteInfoFails = false;
  }
  // Steps as long as the retry pause, at most five of them, so the remote side must be back within
  // 10 s of fake time.
  ASSERT_TRUE(stepUntil([&] { return screen->remoteConnected(); }, 2s, 5));
  EXPECT_EQ(screen->statusText(), "Verbunden · Linux ↔ Linux");
}

TEST_F(ScriptedScreenTest, ThreeQuickKeystrokesStartOneSearchAndHitsArePaged) {
  handle("searchStart", [](const Json&) { return ScriptedApiServer::result({{"job", "s1"}}); });
  handle("searchPoll", [](const Json& r) {
    const int64_t offset = r["args"]["offset"];
    Json entries = Json::array();
    // There are 250 hits in pages of at most 100: offsets 0, 100 and 200 give 100, 100 and 50
    // entries. Every page already says "completed", so the screen has to go on by offset and total
    // and not stop at the state.
    for (int64_t i = offset; i < std::min<int64_t>(250, offset + 100); ++i) {
      entries.push_back({{"name", "hit" + std::to_string(i)}, {"path", "/h/" + std::to_string(i)}});
    }
    return ScriptedApiServer::result({{"entries", entries},
                                      {"nextOffset", offset + static_cast<int64_t>(entries.size())},
                                      {"state", "completed"},
                                      {"examined", 900},
                                      {"unreadable", 2},
                                      {"total", 250}});
  });
  connect();
  auto& local = screen->localModel();
  screen->changeSearch(local, "a");
  clock.Advance(100ms);
  screen->changeSearch(local, "ab");
  clock.Advance(100ms);
  screen->changeSearch(local, "abc");
  EXPECT_EQ(local.searchStatus, "Suche wird gestartet …");
  // The keystrokes came at 0, 100 and 200 ms, and each restarts the 400 ms pause. This brings the
  // time to 599 ms; a pause counted from the first keystroke would have ended at 400 ms and
  // started a search already.
  clock.Advance(399ms);
  drain(io);
  EXPECT_TRUE(server->requests("searchStart").empty());
  clock.Advance(1ms);
  ASSERT_TRUE(runUntil(io, [&] { return local.searchJob.has_value(); }));
  ASSERT_EQ(server->requests("searchStart").size(), 1u);
  EXPECT_EQ(server->requests("searchStart")[0]["args"]["query"], "abc");
  EXPECT_EQ(local.searchStatus, "Suche läuft …");
  ASSERT_TRUE(stepUntil([&] { return !local.searchJob; }, 400ms));
  EXPECT_EQ(local.searchResults.size(), 250u);
  EXPECT_EQ(local.searchOffset, 250);
  EXPECT_EQ(local.searchStatus, "250 Treffer · 900 geprüft · 2 nicht lesbar");
  // Three requests for 250 hits: the third page ends at offset 250, which equals the total, so no
  // further one is asked for.
  EXPECT_EQ(server->requests("searchPoll").size(), 3u);

  // Opening a file hit opens its folder with the file selected.
  await(screen->revealResult(local, {.path = "/h/dir/f.txt", .directory = false}));
  EXPECT_EQ(local.path, "/h/dir");
  // The scripted listing of that folder contains only a.txt and b.txt, so the selection is taken
  // from the hit's path and not looked up among the entries.
  EXPECT_EQ(local.selected.items(), std::vector<std::string>{"/h/dir/f.txt"});
  EXPECT_EQ(local.query, "");
}

TEST_F(ScriptedScreenTest, ATransferWhoseOfferNeverArrivesFailsAfterThirtyTries) {
  handle("select", [](const Json&) { return ScriptedApiServer::result({{"id", "sel"}}); });
  // The remote side keeps offering another selection than the one just made, so the screen never
  // finds its own id "sel" and has to try again.
  handle("offers", [](const Json&) {
    return ScriptedApiServer::result({{"remoteAvailable", true}, {"remote", {{"id", "other"}}}});
  });
  connect();
  auto& local = screen->localModel();
  local.toggleSelected(local.entries[0]);
  // Spawned and not awaited, because the test wants to look at the screen while the transfer is
  // still waiting.
  screen->spawn(screen->transfer(local, screen->remoteModel()));
  ASSERT_TRUE(runUntil(io, [&] { return server->requests("offers").size() == 1; }));
  EXPECT_TRUE(screen->transferBusy());
  screen->spawn(screen->transfer(local, screen->remoteModel()));  // refused while busy
  ASSERT_TRUE(stepUntil([&] { return !screen->transferBusy(); }));
  // One selection only: the second transfer was turned away before it reached the service.
  EXPECT_EQ(server->requests("select").size(), 1u);
  EXPECT_EQ(server->requests("offers").size(), 30u);
  EXPECT_TRUE(server->requests("paste").empty());
  EXPECT_EQ(screen->errorText(), "Die Dateiauswahl ist noch nicht an der Gegenstelle angekommen.");
  // The offer is asked of the side that is to receive the files, because that is where the
  // selection has to arrive.
  EXPECT_EQ(server->requests("offers")[0]["side"], "remote");
}

TEST_F(ScriptedScreenTest, TrashWithFailedItems) {
  handle("trash", [](const Json&) {
    return ScriptedApiServer::result(
        {{"failed",
          {{{"path", "/p/1"}, {"error", "gesperrt"}}, {{"path", "/p/2"}, {"error", "fehlt"}}}}});
  });
  connect();
  std::vector<std::string> paths;
  for (int i = 1; i <= 8; ++i) paths.push_back("/p/" + std::to_string(i));
  // Taken before the command, to show further down that exactly one listing follows: only the pane
  // whose items were trashed is read again, even though some of them failed.
  const size_t lists = server->requests("list").size();
  await(screen->trashSelection(screen->remoteModel(), paths));
  ASSERT_EQ(dialogs.trash.size(), 1u);
  EXPECT_EQ(dialogs.trash[0].line, "8 ausgewählte Einträge auf dem entfernten Computer:");
  // Eight paths are asked about, the dialog lists the first six, and the remaining 8 - 6 = 2
  // appear as a count. The call to the service still carries all eight.
  EXPECT_EQ(dialogs.trash[0].paths.size(), 6u);
  EXPECT_EQ(dialogs.trash[0].more, "… und 2 weitere");
  auto sent = server->requests("trash")[0];
  EXPECT_EQ(sent["args"]["confirmed"], true);
  EXPECT_EQ(sent["args"]["paths"].size(), 8u);
  EXPECT_EQ(screen->errorText(), "/p/1: gesperrt\n/p/2: fehlt");
  EXPECT_EQ(server->requests("list").size(), lists + 1);

  dialogs.confirm = false;
  await(screen->trashSelection(screen->localModel(), {"/x"}));
  EXPECT_EQ(dialogs.trash[1].line, "1 ausgewählte Einträge auf dem lokalen Computer:");
  // Still the one request from before: a refused confirmation sends nothing.
  EXPECT_EQ(server->requests("trash").size(), 1u);

  // Without a mount the window may close at once.
  EXPECT_TRUE(runToEnd(io, screen->prepareClose()));
  EXPECT_TRUE(screen->closeConfirmed());
  EXPECT_TRUE(server->requests("webdavNativeUnmount").empty());
}

TEST_F(ScriptedScreenTest, TheTearDownWaitsForTheMountChangeAndEjects) {
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto hold = std::make_shared<Hold>();
  handle("webdavNativeInfo", [](const Json&) {
    return ScriptedApiServer::result({{"shares", {{{"id", "s1"}}}}});
  });
  handle("webdavNativeMount", [hold](const Json&) {
    std::unique_lock lock(hold->mu);
    hold->cv.wait(lock, [&] { return hold->release; });
    return ScriptedApiServer::result({{"state", "mounted"}, {"id", "m1"}});
  });
  connect();
  dialogs.mountAnswers.push_back({{"share", "s1"}});
  screen->toggleNativeMount();
  // The tear-down must come while the mount call is on its way, so the test waits until the server
  // has received it and is holding back its answer.
  ASSERT_TRUE(runUntil(io, [&] { return !server->requests("webdavNativeMount").empty(); }));
  screen->tearDown();
  drain(io);
  // The eject needs the mount's id, which only the held answer carries, so nothing can have been
  // sent yet.
  EXPECT_TRUE(server->requests("webdavNativeUnmount").empty());
  {
    std::lock_guard lock(hold->mu);
    hold->release = true;
  }
  hold->cv.notify_all();
  // The mount that the change made is ejected before the client goes.
  ASSERT_TRUE(runUntil(io, [&] { return !server->requests("webdavNativeUnmount").empty(); }));
  EXPECT_EQ(server->requests("webdavNativeUnmount")[0]["args"]["id"], "m1");
  // Waits for the eject's own answer, so that the call does not outlast the test.
  ASSERT_TRUE(runUntil(io, [&] { return screen->api()->callsInFlight() == 0; }));
}

TEST_F(ScriptedScreenTest, AnEjectThatTakesMoreThanThirtySecondsKeepsTheWindowOpen) {
  handle("webdavNativeInfo", [](const Json&) {
    return ScriptedApiServer::result({{"shares", {{{"id", "s1"}}}}});
  });
  handle("webdavNativeMount", [](const Json&) {
    return ScriptedApiServer::result({{"state", "mounted"}, {"id", "m1"}, {"mode", "ro"}});
  });
  connect();
  dialogs.mountAnswers.push_back({{"share", "s1"}});
  screen->toggleNativeMount();
  // The id alone is not enough: the mount change must also be over, so that the close below begins
  // with no other change under way.
  ASSERT_TRUE(stepUntil([&] { return screen->mountId().has_value() && !screen->mountBusy(); }));
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
  };
  auto hold = std::make_shared<Hold>();
  handle("webdavNativeUnmount", [hold](const Json&) {
    std::unique_lock lock(hold->mu);
    hold->cv.wait(lock, [&] { return hold->release; });
    return ScriptedApiServer::result({{"unmounted", true}});
  });
  // The eject hangs: the window stays open after 30 s, and the eject's late answer is dropped.
  auto closed = spawnInto(io, screen->prepareClose());
  ASSERT_TRUE(runUntil(io, [&] { return !server->requests("webdavNativeUnmount").empty(); }));
  EXPECT_TRUE(screen->closing());
  EXPECT_FALSE(runToEnd(io, screen->prepareClose()));  // a preparation is under way
  // The limit for the eject is 30 s: after 29 s the close is still undecided, and one more second
  // ends it with false. The clock is moved by hand because the hanging call would keep stepUntil
  // from advancing it.
  clock.Advance(29s);
  drain(io);
  EXPECT_FALSE(closed->has_value());
  clock.Advance(1s);
  ASSERT_TRUE(runUntil(io, [&] { return closed->has_value(); }));
  EXPECT_FALSE(**closed);
  // The close has been given up and not just delayed, so a new attempt can be made.
  EXPECT_FALSE(screen->closing());
  EXPECT_EQ(screen->errorText(),
            "Auswerfen ist noch nicht bestätigt. Das Fenster bleibt offen; warte auf den Abschluss "
            "und versuche es erneut.");
  {
    std::lock_guard lock(hold->mu);
    hold->release = true;
  }
  hold->cv.notify_all();
}

TEST_F(ScriptedScreenTest, WormholeSendAndReceive) {
  handle("wormholeSend", [](const Json&) { return ScriptedApiServer::result({{"job", "ws"}}); });
  handle("wormholeReceive", [](const Json&) { return ScriptedApiServer::result({{"job", "wr"}}); });
  connect();
  auto& local = screen->localModel();
  // The second entry is selected so that the path sent below can only come from the selection and
  // not from the first row.
  local.toggleSelected(local.entries[1]);
  dialogs.wormholeAnswers.push_back({{"code", ""}});
  await(screen->wormhole(local, true));
  auto send = server->requests("wormholeSend");
  ASSERT_EQ(send.size(), 1u);
  EXPECT_EQ(send[0]["args"]["paths"], Json::array({"/home/u/b.txt"}));
  EXPECT_EQ(dialogs.wormholes[0]["n"], 1);
  dialogs.wormholeAnswers.push_back({{"code", "4-purple-sausages"}});
  await(screen->wormhole(screen->remoteModel(), false));
  auto receive = server->requests("wormholeReceive");
  ASSERT_EQ(receive.size(), 1u);
  EXPECT_EQ(receive[0]["side"], "remote");
  // Receiving takes no selection; the files go to the folder that the pane shows.
  EXPECT_EQ(receive[0]["args"]["directory"], "/home/u");
  EXPECT_EQ(receive[0]["args"]["code"], "4-purple-sausages");
  auto transfers = screen->transfers();
  ASSERT_EQ(transfers.size(), 2u);
  // The whole row is compared, not single fields, so that an unexpected extra field would fail
  // too. Fields without a value are not written.
  EXPECT_EQ(Json::parse(jsonrecord::Write(transfers[0])), (Json{{"job", "ws"},
                                                                {"side", "local"},
                                                                {"transport", "wormhole"},
                                                                {"direction", "send"},
                                                                {"name", "Wormhole"},
                                                                {"state", "preparing"}}));
  EXPECT_EQ(transfers[1].direction, "receive");
  // Cancelled dialog: no call.
  await(screen->wormhole(local, true));
  EXPECT_EQ(server->requests("wormholeSend").size(), 1u);
}

TEST_F(ScriptedScreenTest, MountsAndTheCloseHandshake) {
  // The service answers "rw" to both mounts below. It contradicts the first request, which is
  // read-only by default, and agrees with the second.
  std::string mode = "rw";
  handle("webdavNativeInfo", [](const Json&) {
    return ScriptedApiServer::result(
        {{"shares", {{{"id", "s1"}, {"writable", false}}, {{"id", "s2"}, {"writable", true}}}}});
  });
  handle("webdavNativeMount", [&mode](const Json&) {
    return ScriptedApiServer::result({{"state", "mounted"}, {"id", "m1"}, {"mode", mode}});
  });
  handle("webdavNativeUnmount", [](const Json&) {
    return ScriptedApiServer::result({{"unmounted", true}});
  });
  handle("webdavNativeStatus", [](const Json&) {
    return ScriptedApiServer::result({{"mounts", {{{"id", "m1"}, {"state", "mounted"}}}}});
  });
  connect();
  ASSERT_TRUE(screen->nativeMountAvailable());

  // Requested read-only, answered read-write: ejected at once.
  dialogs.mountAnswers.push_back({{"share", "s1"}});
  screen->toggleNativeMount();
  ASSERT_TRUE(stepUntil(
      [&] { return !server->requests("webdavNativeUnmount").empty() && !screen->mountBusy(); }));
  // A read-only mount may use any share, so both are offered. The read-write one further down
  // offers only s2, because s1 is not writable.
  EXPECT_EQ(dialogs.mounts[0]["shares"].size(), 2u);
  EXPECT_EQ(dialogs.mounts[0]["name"], "TW Linux");
  // The mount did exist for a moment at the service, but it is not taken over by the screen after
  // the mode was found to differ.
  EXPECT_FALSE(screen->mountId());
  EXPECT_EQ(screen->errorText(),
            "Der angeforderte Einbindungsmodus wurde nicht bestätigt. Es wird keine andere "
            "Zugriffsart stillschweigend verwendet.");

  // Read-write offers only the writable share and keeps the mount.
  screen->setMountMode(WebDAVMountMode::readWrite);
  dialogs.mountAnswers.push_back({{"share", "s2"}});
  screen->toggleNativeMount();
  ASSERT_TRUE(stepUntil([&] { return screen->mountId().has_value() && !screen->mountBusy(); }));
  EXPECT_EQ(dialogs.mounts[1]["shares"].size(), 1u);
  // The dialog's answer named only the share; the record's other fields go out with their empty
  // values. Index 1 is the second mount call, as the first was the rejected one.
  EXPECT_EQ(server->requests("webdavNativeMount")[1]["args"],
            (Json{{"confirmed", false}, {"mode", ""}, {"name", ""}, {"share", "s2"}}));
  // A poll pass compares the mount with the service's status list. The mount is still listed
  // there, so the id must survive the pass.
  pollOnce();
  EXPECT_EQ(screen->mountId(), "m1");  // still listed as mounted

  // Closing ejects first and then answers true, and true ever after.
  const size_t unmounts = server->requests("webdavNativeUnmount").size();
  auto closed = spawnInto(io, screen->prepareClose());
  ASSERT_TRUE(runUntil(io, [&] { return closed->has_value(); }));
  EXPECT_TRUE(**closed);
  EXPECT_EQ(server->requests("webdavNativeUnmount").size(), unmounts + 1);
  EXPECT_FALSE(screen->mountId());
  EXPECT_TRUE(runToEnd(io, screen->prepareClose()));
}

TEST_F(ScriptedScreenTest, CloseWithoutAMountAndAnUnconfirmedEject) {
  connect();
  {
    handle("webdavNativeInfo", [](const Json&) {
      return ScriptedApiServer::result({{"shares", {{{"id", "s1"}}}}});
    });
    handle("webdavNativeMount", [](const Json&) {
      return ScriptedApiServer::result({{"state", "mounted"}, {"id", "m1"}});
    });
    // The call itself succeeds but does not confirm the eject, which is a different case from an
    // error or a missing answer.
    handle("webdavNativeUnmount", [](const Json&) {
      return ScriptedApiServer::result({{"unmounted", false}});
    });
    dialogs.mountAnswers.push_back({{"share", "s1"}});
    screen->toggleNativeMount();
    ASSERT_TRUE(stepUntil([&] { return screen->mountId().has_value() && !screen->mountBusy(); }));
  }
  EXPECT_FALSE(runToEnd(io, screen->prepareClose()));
  EXPECT_EQ(screen->errorText(),
            "Auswerfen wurde nicht bestätigt. Das Fenster bleibt offen. Schließe Dateien auf dem "
            "Laufwerk und versuche es erneut.");
  EXPECT_FALSE(screen->closing());
  // The mount is kept after the failed eject, so the next attempt still knows what to eject.
  EXPECT_TRUE(screen->mountId().has_value());
  handle("webdavNativeUnmount", [](const Json&) {
    return ScriptedApiServer::result({{"unmounted", true}});
  });
  EXPECT_TRUE(runToEnd(io, screen->prepareClose()));
  screen->tearDown();
  // The tear-down takes the lifecycle handler back out and sets the attention level to clear,
  // although no warning was shown in this test.
  EXPECT_FALSE(host.lifecycle);
  EXPECT_EQ(host.attention.back(), false);
  // Once the screen is torn down, a close is answered with false, even though the attempt before
  // it had succeeded.
  EXPECT_FALSE(runToEnd(io, screen->prepareClose()));
}

}  // namespace
}  // namespace tw_file_explorer
