/*
 * Runs the explorer's file client against three kinds of counterpart: the real private service,
 * shell scripts that stand in for it, and a scripted server whose answers a test sets. Coroutines
 * are driven to their end on the fixture's io_context from the test body, so a test reads as a
 * sequence of calls and checks. Where timing matters, a call is started without waiting, and the
 * loop is run until a condition holds. The later tests switch the connection file to granted
 * shares and check both what reaches the server and what the caller gets back.
 */
#include "tw_file_explorer/file_api.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "stream-tools/internal/fileapi/calls.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "testing/nativestream/child_process.h"
#include "tw_file_explorer/scripted_api_server.h"
#include "tw_file_explorer/test_loop.h"

namespace tw_file_explorer {
namespace {

namespace fs = std::filesystem;
using Reply = ScriptedApiServer::Reply;

// Writes `content` to the file `name` in `dir`, executable when asked; the file's path.
std::string WriteIn(const nativestream::TempDir& dir, const std::string& name,
                    const std::string& content, bool exec = false) {
  std::string file = dir.path() + "/" + name;
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before its mode is changed or its path is handed on. An existing file of that name is
  // replaced, which lets one test write c.json again and again.
  std::ofstream(file) << content;
  if (exec) chmod(file.c_str(), 0700);
  return file;
}

// Holds the event loop and the timers that a client needs, with helpers that turn the coroutine
// calls into plain blocking ones.
class FileApiTest : public ::testing::Test {
 protected:
  // With no path the client starts a private service from `serviceDir`; with a path it reads that
  // connection file and `serviceDir` stays empty. The timers are set in both cases because the
  // options require them.
  base::Result<std::shared_ptr<HttpFileApi>> make(std::optional<std::string> path,
                                                  std::string serviceDir = "") {
    FileApiOptions options;
    options.serviceDirectory = std::move(serviceDir);
    options.timers = &timers;
    return runToEnd(io, HttpFileApi::fromConfig(std::move(path), options));
  }
  // The text of a call that must fail.
  std::string failure(HttpFileApi& api, std::string side, std::string method, Json args) {
    auto result = call(api, std::move(side), std::move(method), std::move(args));
    // A marker instead of a failed assertion: the caller compares the text with the message it
    // expects, so an unexpected success shows up as a mismatch there.
    if (result) return "(succeeded)";
    return result.error().Message();
  }
  base::Result<Json> call(HttpFileApi& api, std::string side, std::string method,
                          Json args = Json::object()) {
    // Arguments and results cross the client as raw JSON text. The tree is turned into text on the
    // way in and parsed again on the way out, so tests can compare members. The default argument
    // is an empty object, not an empty text.
    auto result = runToEnd(io, api.call(std::move(side), std::move(method), rawOf(args)));
    if (!result) return base::Fail(result.error());
    return treeOf(*result);
  }
  boost::asio::io_context io;
  // Declared after `io` because it is built from its executor; members are destroyed in reverse
  // order, so the timers go first. It uses the system clock, so waits in clients made by `make`
  // take real time.
  Timers timers{io.get_executor(), *continuous::SystemClock()};
};

// Waits for a process to be gone; bounded so that a test that fails ends.
bool Gone(pid_t pid) {
  // 12000 rounds of 5 ms bound the wait at about one minute. Signal 0 delivers nothing and just
  // asks whether the process exists. An exited child that nobody has reaped still exists for this
  // call, so for a child of this process the answer also depends on the reaping.
  for (int i = 0; i < 12000; ++i) {
    if (kill(pid, 0) != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

TEST_F(FileApiTest, ItsOwnServiceStartsAnswersAndStopsWhenClosed) {
  auto api = make(std::nullopt, TW_FILE_SERVICE_DIR);
  ASSERT_TRUE(api) << api.error().Message();
  const pid_t pid = (*api)->servicePid();
  ASSERT_GT(pid, 0);
  auto info = call(**api, "local", "info");
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ((*info)["os"], "linux");
  auto listing = call(**api, "local", "list", {{"path", "/"}});
  ASSERT_TRUE(listing) << listing.error().Message();
  EXPECT_EQ((*listing)["path"], "/");
  auto events = runToEnd(io, (*api)->events(0));
  EXPECT_TRUE(events) << events.error().Message();
  auto unknown = call(**api, "local", "noSuchMethod");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(base::Is(unknown.error(), ErrFileServiceException));
  (*api)->close();
  // The client object is still held here, so this shows that close() alone ends the service,
  // without the destructor's help.
  EXPECT_TRUE(Gone(pid));
  // A closed client stays usable as an object: a later call gives an error of the kind that means
  // the service is gone.
  auto after = call(**api, "local", "info");
  ASSERT_FALSE(after);
  EXPECT_TRUE(isServiceLost(after.error()));
}

// Its reaper is joined with the client: once the client is gone, so is the service, reaped.
TEST_F(FileApiTest, DroppingTheClientEndsItsServiceAndReapsIt) {
  auto api = make(std::nullopt, TW_FILE_SERVICE_DIR);
  ASSERT_TRUE(api) << api.error().Message();
  const pid_t pid = (*api)->servicePid();
  ASSERT_GT(pid, 0);
  // Resets the shared pointer inside the result, which destroys the client. Unlike the test above,
  // nothing polls afterwards: the single kill below must already fail, so the service has to be
  // reaped before this line returns.
  api->reset();
  errno = 0;
  EXPECT_EQ(kill(pid, 0), -1);
  // ESRCH means that no such process exists. A zombie would have let kill succeed, and a missing
  // permission would have given EPERM.
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(FileApiTest, AMissingServiceIsAFormatError) {
  // The folder is empty, so there is no TWFileService to start. The failure has its own text and
  // kind, distinct from a service that starts but does not report.
  nativestream::TempDir dir;
  auto api = make(std::nullopt, dir.path());
  ASSERT_FALSE(api);
  EXPECT_EQ(api.error().Message(), kServiceMissing);
  EXPECT_TRUE(base::Is(api.error(), ErrFormat));
}

TEST_F(FileApiTest, AServiceWithoutAFirstLineIsStoppedAfterTenSeconds) {
  nativestream::TempDir dir;
  // Reads its input to the end, so that closing it ends the stand-in, and prints nothing. Its
  // pid file appears whole (renamed into place), so that it is never read half written.
  WriteIn(dir, "TWFileService",
          "#!/bin/sh\nd=$(dirname \"$0\")\necho $$ > \"$d/pid.new\"\nmv \"$d/pid.new\" \"$d/pid\"\n"
          "exec cat\n",
          true);
  // The clock moves by hand, so the ten seconds pass without waiting and the moment just before
  // the deadline can be checked. The timers on this clock replace the fixture's.
  continuous::FakeClock fakeClock;
  Timers fake{io.get_executor(), fakeClock};
  FileApiOptions options;
  options.serviceDirectory = dir.path();
  options.timers = &fake;
  auto result = spawnInto(io, HttpFileApi::fromConfig(std::nullopt, options));
  // The timer must be armed before the clock moves. Otherwise the advance would be spent before
  // the deadline is set, and the 9 + 1 seconds below would fall short of it.
  ASSERT_TRUE(runUntil(io, [&] { return !fakeClock.Pending().empty(); }));
  EXPECT_EQ(fakeClock.Pending(), std::vector<std::chrono::nanoseconds>{std::chrono::seconds(10)});
  // The script has to have written its pid before the timeout stops it, or there would be no
  // process to look for at the end.
  ASSERT_TRUE(runUntil(io, [&] { return fs::exists(dir.path() + "/pid"); }));
  fakeClock.Advance(std::chrono::seconds(9));
  drain(io);
  // `result` points to an optional that is filled when the coroutine ends. After 9 of the 10
  // seconds it must still be empty, even with the loop's ready work run.
  EXPECT_FALSE(result->has_value());
  fakeClock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(runUntil(io, [&] { return result->has_value(); }));
  ASSERT_FALSE(**result);
  EXPECT_EQ((**result).error().Message(), kServiceStartFailed);
  EXPECT_TRUE(base::Is((**result).error(), ErrFileServiceException));
  // The number names the right process to the end because the script replaces itself with cat by
  // exec, which keeps the shell's pid. A failed read leaves 0, which the assertion below catches.
  pid_t pid = 0;
  std::ifstream(dir.path() + "/pid") >> pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(Gone(pid));
}

TEST_F(FileApiTest, AServiceWhoseOutputEndsFirstOrWhoseFileIsBad) {
  {
    // The output ends without a first line, and the caller sees the same text as after a timeout.
    nativestream::TempDir dir;
    WriteIn(dir, "TWFileService", "#!/bin/sh\nexit 0\n", true);
    auto api = make(std::nullopt, dir.path());
    ASSERT_FALSE(api);
    EXPECT_EQ(api.error().Message(), kServiceStartFailed);
  }
  {
    // Here a first line does arrive, but the connection file it names does not exist. That counts
    // as a format error rather than a failed start.
    nativestream::TempDir dir;
    WriteIn(dir, "TWFileService", "#!/bin/sh\necho /nonexistent/connection.json\nexec cat\n", true);
    auto api = make(std::nullopt, dir.path());
    ASSERT_FALSE(api);
    EXPECT_TRUE(base::Is(api.error(), ErrFormat));
  }
}

TEST_F(FileApiTest, ConnectionFiles) {
  nativestream::TempDir dir;
  struct Case {
    std::string content;
    const base::Error* kind;
    std::string text;
  } cases[] = {
      {R"({"url":"https://127.0.0.1:1","token":"t"})", &ErrFormat, std::string(kBadServiceAddress)},
      {R"({"url":"http://localhost:1","token":"t"})", &ErrFormat, std::string(kBadServiceAddress)},
      {R"({"url":"http://127.0.0.2:1","token":"t"})", &ErrFormat, std::string(kBadServiceAddress)},
      {R"({"url":"not a url","token":"t"})", &ErrFormat, std::string(kBadServiceAddress)},
      {R"({"url":5,"token":"t"})", &ErrType, ""},
      {R"({"url":"http://127.0.0.1:1"})", &ErrType, ""},
      {R"([1])", &ErrType, ""},
      {"{", &ErrFormat, ""},
      {"\xff", &ErrFormat, ""},
  };
  for (const auto& c : cases) {
    auto path = WriteIn(dir, "c.json", c.content);
    auto api = make(path);
    ASSERT_FALSE(api) << c.content;
    EXPECT_TRUE(base::Is(api.error(), *c.kind)) << c.content << ": " << api.error().Message();
    if (!c.text.empty()) EXPECT_EQ(api.error().Message(), c.text);
  }
  // No server is started in this test, so the client is made from the content of the file alone. A
  // path after the port does not make the address invalid.
  auto ok = make(WriteIn(dir, "c.json", R"({"url":"http://127.0.0.1:9/ignored","token":"t"})"));
  ASSERT_TRUE(ok);
  // A null cast shows the plain client. Without `remoteMode` the remote side is not limited to
  // granted shares; the file below names that mode and gets the subclass.
  EXPECT_EQ(dynamic_cast<GrantedShareFileApi*>(ok->get()), nullptr);
  auto granted = make(WriteIn(
      dir, "c.json", R"({"url":"http://127.0.0.1:9","token":"t","remoteMode":"granted-shares"})"));
  ASSERT_TRUE(granted);
  EXPECT_NE(dynamic_cast<GrantedShareFileApi*>(granted->get()), nullptr);
}

TEST_F(FileApiTest, AnswersFromAScriptedService) {
  // The server's handler refers to this variable, so each answer is set before the call that is to
  // receive it. It is declared before the server and therefore outlives it.
  Reply next;
  auto server = ScriptedApiServer::start([&next](const Json&) { return next; });
  auto api = make(server->connectionPath());
  ASSERT_TRUE(api);

  next = ScriptedApiServer::result({{"os", "linux"}});
  auto info = call(**api, "remote", "info", {{"x", 1}});
  ASSERT_TRUE(info);
  auto sent = server->requests().back();
  EXPECT_EQ(sent["_authorization"], "Bearer scripted-token");
  EXPECT_EQ(sent["side"], "remote");
  EXPECT_EQ(sent["method"], "info");
  EXPECT_EQ(sent["args"], (Json{{"x", 1}}));

  // The rows fix which check wins. A 500 whose body holds an error text still reports the status,
  // but a 500 whose body is not valid UTF-8 is a format error, so the encoding counts before the
  // status. The bytes ed a0 80 encode a surrogate, which UTF-8 forbids. An error text wins over a
  // result that is present, and an error that is no string is a type error.
  struct Case {
    Reply reply;
    const base::Error* kind;
    std::string text;
  } cases[] = {
      {{500, R"({"error":"x"})"}, &ErrHttp, "Dateidienst antwortet mit 500"},
      {{404, ""}, &ErrHttp, "Dateidienst antwortet mit 404"},
      {{500, "\xc3\x28"}, &ErrFormat, ""},
      {{200, "{\"result\":\"\xed\xa0\x80\"}"}, &ErrFormat, ""},
      {{200, R"({"result":null})"}, &ErrType, ""},
      {{200, R"({"result":[1]})"}, &ErrType, ""},
      {{200, R"({})"}, &ErrType, ""},
      {{200, R"([])"}, &ErrType, ""},
      {{200, R"(nonsense)"}, &ErrFormat, ""},
      {{200, R"({"result":{},"error":"Ordner fehlt."})"},
       &ErrFileServiceException,
       "Ordner fehlt."},
      {{200, R"({"result":{},"error":7})"}, &ErrType, ""},
  };
  for (const auto& c : cases) {
    next = c.reply;
    auto result = call(**api, "local", "list");
    ASSERT_FALSE(result) << c.reply.body;
    EXPECT_TRUE(base::Is(result.error(), *c.kind))
        << c.reply.body << ": " << result.error().Message();
    // Of the kinds in this table, just the HTTP failures mean that the service is gone; a
    // malformed answer or an error text from the service does not.
    EXPECT_EQ(isServiceLost(result.error()), c.kind == &ErrHttp);
    if (!c.text.empty()) EXPECT_EQ(result.error().Message(), c.text);
  }

  // A null result is an empty list for events, while the same result fails in `call`, which needs
  // an object.
  next = {200, R"({"result":null,"error":null})"};
  auto none = runToEnd(io, (*api)->events(7));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The cursor travels as the top-level member `after`, and the request names no side.
  EXPECT_EQ(server->requests().back()["after"], 7);
  EXPECT_FALSE(server->requests().back().contains("side"));
  next = ScriptedApiServer::result(Json::array({{{"sequence", 1}}, {{"sequence", 2}}}));
  auto two = runToEnd(io, (*api)->events(0));
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // One element that is no object fails the whole answer; it is not skipped.
  next = ScriptedApiServer::result(Json::array({1}));
  EXPECT_FALSE(runToEnd(io, (*api)->events(0)));

  // The client has already read its connection file, so it still knows the endpoint when the
  // server goes. The next call then fails at the connection, not in the decoding of an answer.
  server.reset();
  auto refused = call(**api, "local", "info");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrSocket));
}

// The bytes of each request: every object's members by name, whatever order a record declares
// them in, compact, text as UTF-8 with control characters escaped.
TEST_F(FileApiTest, RequestsAreSentInTheirOwnBytes) {
  auto server = ScriptedApiServer::start(
      [](const Json&) { return ScriptedApiServer::result(Json::object()); });
  auto api = make(server->connectionPath());
  ASSERT_TRUE(api);
  // Empty arguments become an empty object. SearchPollArgs declares `offset` before `limit`, yet
  // the bytes have `limit` first, and the sorting also reaches objects nested in arrays. The
  // umlaut stays as UTF-8, while the byte 0x01 becomes the six characters of its escape.
  struct Case {
    std::string method;
    jsonrecord::Raw args;
    std::string body;
  } cases[] = {
      {"info", {}, R"({"args":{},"method":"info","side":"local"})"},
      {"searchPoll", jsonOf(fileapi::SearchPollArgs{.job = "s1", .offset = 0, .limit = 100}),
       R"({"args":{"job":"s1","limit":100,"offset":0},"method":"searchPoll","side":"local"})"},
      {"trash", jsonOf(fileapi::TrashArgs{.paths = {"/ä\x01"}, .confirmed = true}),
       R"({"args":{"confirmed":true,"paths":["/ä\u0001"]},"method":"trash","side":"local"})"},
      {"x", rawOf({{"z", {{"b", 1}, {"a", {{{"d", 2}, {"c", 3}}}}}}}),
       R"({"args":{"z":{"a":[{"c":3,"d":2}],"b":1}},"method":"x","side":"local"})"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(runToEnd(io, (*api)->call("local", c.method, c.args))) << c.method;
    // Compares the body as received, not a parsed tree, since a tree would hide differences in
    // member order, spacing and escapes.
    EXPECT_EQ(server->bodies().back(), c.body);
  }
  (void)runToEnd(io, (*api)->events(7));
  EXPECT_EQ(server->bodies().back(), R"({"after":7,"method":"events"})");
}

TEST_F(FileApiTest, CloseAbortsACallInFlight) {
  // These three are declared before the server because its handler refers to them and must not
  // outlive them.
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  auto server = ScriptedApiServer::start([&](const Json&) {
    std::unique_lock lock(mu);
    // Holds the answer back until the test releases it, so the call can end only through close().
    cv.wait(lock, [&] { return release; });
    return ScriptedApiServer::result(Json::object());
  });
  auto api = make(server->connectionPath());
  ASSERT_TRUE(api);
  auto pending = spawnInto(io, (*api)->call("local", "info", {}));
  // Waits until the request has reached the server. Closing earlier would test a call that was
  // never sent.
  ASSERT_TRUE(runUntil(io, [&] { return server->requests().size() == 1; }));
  (*api)->close();
  ASSERT_TRUE(runUntil(io, [&] { return pending->has_value(); }));
  ASSERT_FALSE(**pending);
  EXPECT_TRUE(isServiceLost((**pending).error()));
  {
    // The flag changes under the lock, so the waiting handler cannot miss it between its check and
    // its sleep. Without the release the handler would stay blocked.
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
}

// The granted-shares adapter: what reaches the service and what the explorer gets back.
class GrantedTest : public FileApiTest {
 protected:
  void SetUp() override {
    // The handler looks up `script` at each request, so a test can replace the function after the
    // server has started. The extra member goes into the connection and makes the client the
    // granted-share one.
    server = ScriptedApiServer::start([this](const Json& r) { return script(r); },
                                      {{"remoteMode", "granted-shares"}});
    auto made = make(server->connectionPath());
    ASSERT_TRUE(made);
    api = *made;
  }
  // Declared before the server so that it is destroyed after it, since the handler reads it. By
  // default each request gets an empty object.
  std::function<Reply(const Json&)> script = [](const Json&) {
    return ScriptedApiServer::result(Json::object());
  };
  std::unique_ptr<ScriptedApiServer> server;
  std::shared_ptr<HttpFileApi> api;
};

// A share id has 32 lowercase hexadecimal digits; the path cases below include one with capitals
// that is refused. Two ids are needed to test requests that mix shares.
const std::string kShare = "0123456789abcdef0123456789abcdef";
const std::string kOther = "fedcba9876543210fedcba9876543210";

TEST_F(GrantedTest, GrantedPaths) {
  // The share itself has the relative path ".", but a slash after the id with nothing behind it is
  // refused. The last two rows test the length limit: "/shares/" is 8 characters, the id 32 and
  // the next slash 1, together 41, so 4096 - 41 more make exactly 4096 and pass, while one more
  // makes 4097 and fails.
  struct Case {
    std::string path;
    bool ok;
    std::string share, relative;
  } cases[] = {
      {"/shares/" + kShare, true, kShare, "."},
      {"/shares/" + kShare + "/a/b.txt", true, kShare, "a/b.txt"},
      {"/shares/" + kShare + "/", false, "", ""},
      {"/shares", false, "", ""},
      {"/shares/", false, "", ""},
      {"shares/" + kShare, false, "", ""},
      {"/Shares/" + kShare, false, "", ""},
      {"/shares/0123456789ABCDEF0123456789abcdef", false, "", ""},
      {"/shares/" + kShare + "/a/../b", false, "", ""},
      {"/shares/" + kShare + "/./b", false, "", ""},
      {"/shares/" + kShare + "/a\\b", false, "", ""},
      {"/shares/" + kShare + "/a" + std::string(1, '\0') + "b", false, "", ""},
      {"/shares/" + kShare + "//b", false, "", ""},
      {"/shares/" + kShare + "/" + std::string(4096 - 41, 'x'), true, kShare,
       std::string(4096 - 41, 'x')},
      {"/shares/" + kShare + "/" + std::string(4096 - 40, 'x'), false, "", ""},
  };
  for (const auto& c : cases) {
    auto granted = GrantedShareFileApi::_grantedPath(c.path);
    // Some paths are thousands of characters long, so a failure prints the length and the first
    // 60.
    ASSERT_EQ(granted.has_value(), c.ok) << c.path.size() << " " << c.path.substr(0, 60);
    if (!granted) {
      EXPECT_EQ(granted.error().Message(), "Pfad außerhalb der freigegebenen Ordner.");
      continue;
    }
    EXPECT_EQ(granted->share, c.share);
    EXPECT_EQ(granted->relative, c.relative);
  }
}

TEST_F(GrantedTest, InfoSharesAndRefusedMethods) {
  // The second share leaves out `writable`, to show that a share without it is listed as not
  // writable.
  script = [](const Json& r) {
    if (r["method"] == "readOnlyShares") {
      return ScriptedApiServer::result(
          Json::array({{{"id", kShare}, {"name", "Fotos"}, {"writable", true}},
                       {{"id", kOther}, {"name", "Docs"}}}));
    }
    return ScriptedApiServer::result(Json::object());
  };
  auto info = call(*api, "remote", "info");
  ASSERT_TRUE(info);
  // The script answers anything but the share list with an empty object, so these values come from
  // the client itself.
  EXPECT_EQ(*info, (Json{{"os", "shared"},
                         {"home", "/shares"},
                         {"browserRoot", "/shares"},
                         {"trashAvailable", false},
                         {"wormholeAvailable", false},
                         {"grantedShares", true}}));
  auto shares = call(*api, "remote", "list", {{"path", "/shares"}});
  ASSERT_TRUE(shares);
  // The list of shares is the top of the tree and therefore its own parent. A listing without a
  // path, further down, leads to the same place.
  EXPECT_EQ((*shares)["parent"], "/shares");
  ASSERT_EQ((*shares)["entries"].size(), 2u);
  EXPECT_EQ((*shares)["entries"][0]["path"], "/shares/" + kShare);
  EXPECT_EQ((*shares)["entries"][0]["writable"], true);
  EXPECT_EQ((*shares)["entries"][1]["writable"], false);
  EXPECT_EQ((*shares)["entries"][1]["volume"], true);
  auto absent = call(*api, "remote", "list", Json::object());
  ASSERT_TRUE(absent);
  EXPECT_EQ((*absent)["path"], "/shares");

  // The count is taken before the refused calls and compared after them, which shows that they are
  // turned down in the client and never reach the service.
  const size_t before = server->requests().size();
  for (const char* method : {"trash", "searchStart", "wormholeSend", "select", "paste"}) {
    Json args = Json::object();
    auto result = call(*api, "remote", method, args);
    ASSERT_FALSE(result) << method;
  }
  // Valid paths make no difference: the action as such is unavailable here, so the refusal above
  // was not caused by the empty arguments.
  auto trash = call(*api, "remote", "trash", {{"paths", {"/shares/" + kShare + "/a"}}});
  EXPECT_EQ(trash.error().Message(),
            "Diese Aktion ist in der freigegebenen Ordneransicht noch nicht verfügbar.");
  EXPECT_EQ(server->requests().size(), before);

  // These methods do not deal with the share tree and pass through with name, side and arguments
  // unchanged.
  for (const char* method : {"offers", "cancel", "decision", "questionPending"}) {
    ASSERT_TRUE(call(*api, "remote", method, {{"k", method}})) << method;
    EXPECT_EQ(server->requests().back()["method"], method);
    EXPECT_EQ(server->requests().back()["side"], "remote");
    EXPECT_EQ(server->requests().back()["args"], (Json{{"k", method}}));
  }
  // The restriction covers the remote side; the same method is sent on unchanged for the local
  // one.
  ASSERT_TRUE(call(*api, "local", "trash", {{"paths", {"/x"}}}));
  EXPECT_EQ(server->requests().back()["method"], "trash");
  EXPECT_EQ(server->requests().back()["side"], "local");

  // An id that lacks the required form fails the whole list instead of being left out.
  script = [](const Json&) { return ScriptedApiServer::result(Json::array({{{"id", "short"}}})); };
  auto bad = call(*api, "remote", "list", {{"path", "/shares"}});
  EXPECT_EQ(bad.error().Message(), "Ungültige Ordnerfreigabe.");
}

TEST_F(GrantedTest, ListingsArePagedAndBounded) {
  // Pages of 100 up to `total` entries, each page reporting the next offset.
  int64_t total = 10000;
  // No offset is ever -2, so the value switches the stuck page off.
  int64_t stuckAt = -2;
  std::optional<std::string> badName;
  // The variables are captured by reference, so changing them between calls changes the following
  // answers.
  script = [&](const Json& r) {
    const int64_t offset = r["args"]["offset"];
    Json entries = Json::array();
    for (int64_t i = offset; i < std::min(total, offset + 100); ++i) {
      entries.push_back({{"name", "f" + std::to_string(i)}, {"size", i}});
    }
    if (badName) entries.push_back({{"name", *badName}});
    // -1 marks the last page. With a total of 10000, offset 9900 gives 9900 + 100 >= 10000 and
    // ends the listing; with 10001 the same page points on to offset 10000.
    int64_t next = offset + 100 >= total ? -1 : offset + 100;
    if (offset == stuckAt) next = offset;
    return ScriptedApiServer::result(
        {{"version", "v" + std::to_string(offset)}, {"entries", entries}, {"next", next}});
  };
  const std::string top = "/shares/" + kShare;
  auto full = call(*api, "remote", "list", {{"path", top}});
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ((*full)["entries"].size(), 10000u);
  EXPECT_EQ((*full)["parent"], "/shares");
  EXPECT_EQ((*full)["entries"][9999]["path"], top + "/f9999");
  EXPECT_EQ((*full)["entries"][5]["size"], 5);
  auto pages = server->requests("readOnlyList");
  // 10000 entries in pages of 100 take exactly 100 requests, so no further one follows the page
  // that reports -1.
  ASSERT_EQ(pages.size(), 100u);
  EXPECT_EQ(
      pages[0]["args"],
      (Json{{"share", kShare}, {"path", "."}, {"version", ""}, {"offset", 0}, {"limit", 100}}));
  // The second request carries the version and the next offset that the first page reported; the
  // first request has an empty version because none is known yet.
  EXPECT_EQ(pages[1]["args"]["version"], "v0");
  EXPECT_EQ(pages[1]["args"]["offset"], 100);

  auto sub = call(*api, "remote", "list", {{"path", top + "/a/b"}});
  ASSERT_TRUE(sub);
  // The parent of a folder inside a share keeps the share's prefix, while the service is asked for
  // the path relative to the share.
  EXPECT_EQ((*sub)["parent"], top + "/a");
  EXPECT_EQ(server->requests("readOnlyList").back()["args"]["path"], "a/b");

  const std::string limit = "Ordneransicht überschreitet das Limit.";
  // One entry above the 10000 that were just accepted. The listing fails as a whole; it is not cut
  // off at the limit.
  total = 10001;
  EXPECT_EQ(failure(*api, "remote", "list", {{"path", top}}), limit);
  total = 500;
  // The page at offset 200 names itself as the next one. Following it would repeat forever, so an
  // offset that does not advance ends in the same error, although 500 entries are well within the
  // limit.
  stuckAt = 200;
  EXPECT_EQ(failure(*api, "remote", "list", {{"path", top}}), limit);
  stuckAt = -2;
  // Names that would change the path they are joined to, or that are empty, fail the listing even
  // though valid entries come before them on the page.
  for (std::string name : {"a/b", "a\\b", ".", "..", ""}) {
    badName = name;
    EXPECT_EQ(failure(*api, "remote", "list", {{"path", top}}),
              "Ungültiger Dateiname in der Freigabe.")
        << name;
  }
  badName.reset();
  EXPECT_EQ(failure(*api, "remote", "list", {{"path", "/shares/"}}),
            "Pfad außerhalb der freigegebenen Ordner.");
}

TEST_F(GrantedTest, SelectAndPaste) {
  const std::string select = "Bitte Dateien in einem freigegebenen Ordner auswählen.";
  Json tooMany = Json::array();
  // 101 paths are one too many. Dropping the last one leaves f0 to f99, exactly the 100 that are
  // accepted further down.
  for (int i = 0; i < 101; ++i) tooMany.push_back("/shares/" + kShare + "/f" + std::to_string(i));
  Json hundred = tooMany;
  hundred.erase(hundred.size() - 1);
  const size_t before = server->requests().size();
  // Besides the count, each path must be a string within a granted share, and all must belong to
  // the same one, since the request names a single share.
  struct Case {
    Json args;
    std::string error;
  } cases[] = {
      {{{"paths", tooMany}}, select},
      {{{"paths", Json::array()}}, select},
      {{{"paths", Json::array({"/shares/" + kShare + "/a", 3})}}, select},
      {Json::object(), select},
      {{{"paths", Json::array({"/shares/" + kShare + "/a", "/shares/" + kOther + "/b"})}},
       "Bitte jeweils aus einer Ordnerfreigabe übertragen."},
      {{{"paths", Json::array({"/etc/passwd"})}}, "Pfad außerhalb der freigegebenen Ordner."},
  };
  for (const auto& c : cases) {
    auto result = call(*api, "remote", "select", c.args);
    ASSERT_FALSE(result) << c.args.dump();
    EXPECT_EQ(result.error().Message(), c.error);
  }
  // All the refusals above came from the client, before anything was sent.
  EXPECT_EQ(server->requests().size(), before);

  ASSERT_TRUE(call(*api, "remote", "select", {{"paths", hundred}}));
  auto sent = server->requests().back();
  EXPECT_EQ(sent["method"], "readOnlySelect");
  EXPECT_EQ(sent["args"]["share"], kShare);
  EXPECT_EQ(sent["args"]["paths"].size(), 100u);
  // The share is sent once, and the paths are made relative to it.
  EXPECT_EQ(sent["args"]["paths"][0], "f0");
  ASSERT_TRUE(call(*api, "remote", "select", {{"paths", {"/shares/" + kShare}}}));
  // Selecting the share itself sends "." as its path.
  EXPECT_EQ(server->requests().back()["args"]["paths"], Json::array({"."}));

  EXPECT_EQ(failure(*api, "remote", "paste", {{"directory", 1}}),
            "Bitte einen freigegebenen Zielordner auswählen.");
  ASSERT_TRUE(call(*api, "remote", "paste",
                   {{"directory", "/shares/" + kShare + "/in"}, {"names", {"x"}}}));
  sent = server->requests().back();
  EXPECT_EQ(sent["method"], "writePaste");
  // The directory is split into share and relative path, and the caller's `names` are not passed
  // on.
  EXPECT_EQ(sent["args"], (Json{{"share", kShare}, {"path", "in"}}));
}

}  // namespace
}  // namespace tw_file_explorer
