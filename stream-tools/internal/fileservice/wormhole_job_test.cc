// The Wormhole jobs of the file service against Debian's magic-wormhole client, mailbox server
// and transit relay on loopback.
#include "stream-tools/internal/fileservice/wormhole_job.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "stream-tools/wormhole/net.h"
#include "testing/wormhole/peers.h"

namespace fileservice {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, so a test can name a nested path directly. The stream is
// flushed and closed when it goes out of scope, so a client process started afterwards sees the
// whole file.
void WriteFile(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << data;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry below `root`: its relative path, and the file's size and digest ("/" for a
// folder).
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = fs::relative(e.path(), root).string();
    if (e.is_directory()) {
      out[rel] = "/";
    } else {
      // Both trees of a comparison are built in one process, which matters because std::hash
      // promises equal results only within one run of a program.
      std::string data = ReadFile(e.path());
      out[rel] = std::to_string(data.size()) + ":" + std::to_string(std::hash<std::string>()(data));
    }
  }
  return out;
}

// A folder with a nested folder, an empty folder and names beyond ASCII.
void MakeSampleFolder(const fs::path& root) {
  WriteFile(root / "a.txt", "alpha\n");
  // 70000 bytes exceed the 64 KiB (65536 byte) buffer of CopyAtMost in the payload code, so
  // receiving this file takes more than one pass of its copy loop.
  WriteFile(root / "Unterordner" / "Grüße.txt", std::string(70000, 'g'));
  WriteFile(root / "Unterordner" / "tief" / "ß.bin", "\x01\x02\x03");
  fs::create_directories(root / "leer");
}

// Each test gets its own temporary folder, servers and service. The helpers share one event
// cursor, so a test starts a job, waits for its events in order and finally waits for `finished`.
class WormholeJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, which is why that method
    // checks `service_` and `dir_` before using them.
    if (!wormholepeers::Available()) GTEST_SKIP() << "magic-wormhole peers are not installed";
    char tmpl[] = "/tmp/tw-wormhole-job-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = fs::path(tmpl);
    auto servers = wormholepeers::Servers::Start(dir_);
    ASSERT_TRUE(servers) << servers.error().Message();
    servers_ = std::move(*servers);
    // The servers must be up before this, as their addresses are known only then. The last
    // argument 1 replaces values left in the environment by an earlier test's servers.
    setenv("TW_WORMHOLE_MAILBOX_URL", servers_->MailboxURL().c_str(), 1);
    setenv("TW_WORMHOLE_TRANSIT_RELAY", servers_->RelayAddress().c_str(), 1);
    UseDirectHint(true);
    service_ = Service::NewServiceWithPrivateGuards(ctx_, {});
    InstallWormhole(*service_);
  }
  void TearDown() override {
    // The service is closed and given up to 30 seconds to become idle before the servers stop and
    // the folder is deleted, because a running job may still use both.
    if (service_) {
      service_->Close();
      auto [budget, cancel] = base::Context::WithTimeout(ctx_, std::chrono::seconds(30));
      EXPECT_TRUE(service_->WaitIdle(budget));
      cancel();
    }
    servers_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
    // The platform is set by a free function and so outlives the fixture; a default-constructed
    // one takes the loopback settings back.
    wormhole::SetTransitPlatform(wormhole::TransitPlatform{});
  }
  // Chooses the path between the peers by what this side offers. It listens on loopback in both
  // cases, but with `direct` false it reports no local address, so the relay remains as the way to
  // meet.
  void UseDirectHint(bool direct) {
    wormhole::TransitPlatform platform;
    platform.listen_host = "127.0.0.1";
    platform.local_addresses = [direct] {
      return direct ? std::vector<std::string>{"127.0.0.1"} : std::vector<std::string>{};
    };
    wormhole::SetTransitPlatform(platform);
  }

  CallAnswer Call(std::string_view method, const std::string& json) {
    Json args = Json::parse(json);
    return service_->Call(ctx_, method, &args);
  }
  // Starts a job and returns its id, or "" after recording a failure. The answer is compared as
  // encoded text, so the set of members and their order are part of what is checked.
  std::string Start(std::string_view method, Json args) {
    CallAnswer answer = service_->Call(ctx_, method, &args);
    EXPECT_FALSE(answer.error) << answer.error->Message();
    if (answer.error) return "";
    const std::string job = answer.result["job"].get<std::string>();
    const std::string direction = method == "wormholeSend" ? "send" : "receive";
    EXPECT_EQ(EncodeJson(answer.result), R"({"transport":"wormhole","job":")" + job +
                                             R"(","direction":")" + direction + "\"}");
    return job;
  }

  // Waits for the first event of `job` that satisfies `match`, answering questions with
  // `answer` (kind → action) on the way; returns the event, or an empty object after a failure.
  // The bound only turns a hang into a message: Debian's peers start slowly on a loaded machine.
  Json WaitEvent(const std::string& job, const std::function<bool(const Json&)>& match,
                 std::map<std::string, std::string> answer = {}) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
    while (std::chrono::steady_clock::now() < deadline) {
      // Each poll passes the last sequence number handled. If a batch holds 5, 6 and 7 and 6
      // matches, `seen_` stays at 6 and 7 is not consumed, so a later wait can still find it.
      Json events = service_->Events(seen_);
      if (events.is_array()) {
        for (const Json& e : events) {
          uint64_t seq = e.value("sequence", uint64_t{0});
          if (e.value("job", "") != job) {
            // Events of another job are passed over for good and not logged, so a test has to
            // follow its jobs one after another.
            seen_ = std::max(seen_, seq);
            continue;
          }
          log_.push_back(e);
          if (e.value("type", "") == "question" && e.contains("question")) {
            std::string kind = e["question"].value("kind", "");
            // The kind is noted even when `answer` has nothing for it. Such a question stays open,
            // and unless the job goes on by itself the wait ends at the deadline.
            questions_.push_back(kind);
            if (answer.contains(kind) && !answered_.contains(e["question"].value("id", ""))) {
              answered_.insert(e["question"].value("id", ""));
              Json args = {{"question", e["question"]["id"]},
                           {"decision", {{"action", answer[kind]}}}};
              service_->Call(ctx_, "decision", &args);
            }
          }
          seen_ = std::max(seen_, seq);
          if (match(e)) return e;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The failure is recorded here because the empty object alone would look like success:
    // `value("error", "")` yields "" for it as well.
    ADD_FAILURE() << "no matching event for job " << job;
    return Json::object();
  }
  static bool IsType(const Json& e, const char* type) { return e.value("type", "") == type; }
  Json WaitFinished(const std::string& job, std::map<std::string, std::string> answer = {}) {
    return WaitEvent(
        job, [](const Json& e) { return IsType(e, "finished"); }, std::move(answer));
  }
  std::string WaitCode(const std::string& job) {
    Json e = WaitEvent(job, [](const Json& e) { return IsType(e, "wormholeCode"); });
    return e.value("code", "");
  }

  base::Context ctx_;
  fs::path dir_;
  std::unique_ptr<wormholepeers::Servers> servers_;
  std::unique_ptr<Service> service_;
  uint64_t seen_ = 0;
  // Events of the awaited jobs in order of arrival, kept over several waits so that a test can
  // look back at what happened before the end.
  std::vector<Json> log_;
  std::vector<std::string> questions_;
  std::set<std::string> answered_;
};

TEST_F(WormholeJobTest, SendFolderToDebianReceiver) {
  for (bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "direct" : "relay");
    UseDirectHint(direct);
    fs::path src = dir_ / (direct ? "direct" : "relay") / "Mappe";
    MakeSampleFolder(src);
    std::string job = Start("wormholeSend", Json{{"paths", {src.string()}}});
    std::string code = WaitCode(job);
    ASSERT_FALSE(code.empty());
    fs::path out = dir_ / (direct ? "out-direct" : "out-relay");
    fs::create_directories(out);
    // Debian's receiver chooses its own listening port by binding port 0, closing it and
    // listening again, which a test running beside it can take in between; without a listener it
    // connects out to the sender's hints or the relay.
    auto receiver = wormholepeers::StartClient(
        *servers_, out, {"receive", "--accept-file", "--hide-progress", "--no-listen", code});
    ASSERT_TRUE(receiver);
    Json finished = WaitFinished(job);
    EXPECT_EQ(finished.value("error", ""), "");
    EXPECT_EQ((*receiver)->Wait(std::chrono::seconds(30)), 0) << (*receiver)->Stderr();
    // The full tree is expected, including the empty `leer`, since this side writes an entry for
    // each folder into its archive.
    EXPECT_EQ(Tree(out / "Mappe"), Tree(src));
  }
}

TEST_F(WormholeJobTest, SendTwoItemsAsSelection) {
  MakeSampleFolder(dir_ / "src" / "Mappe");
  WriteFile(dir_ / "src" / "einzeln.txt", "single");
  std::string job =
      Start("wormholeSend",
            Json{{"paths",
                  {(dir_ / "src" / "Mappe").string(), (dir_ / "src" / "einzeln.txt").string()}}});
  std::string code = WaitCode(job);
  ASSERT_FALSE(code.empty());
  fs::path out = dir_ / "out";
  fs::create_directories(out);
  auto receiver = wormholepeers::StartClient(
      *servers_, out, {"receive", "--accept-file", "--hide-progress", "--no-listen", code});
  ASSERT_TRUE(receiver);
  EXPECT_EQ(WaitFinished(job).value("error", ""), "");
  EXPECT_EQ((*receiver)->Wait(std::chrono::seconds(30)), 0) << (*receiver)->Stderr();
  // Several items arrive below one folder named for the selection, each under its own name, so the
  // result mirrors `src`, which holds just these two.
  EXPECT_EQ(Tree(out / "Tarnwick-Auswahl"), Tree(dir_ / "src"));
}

// A lone file is sent as it is and not packed, so the receiver gets a file of that name and not a
// folder. The name brings in a space and a letter beyond ASCII.
TEST_F(WormholeJobTest, SendSingleFileKeepsItsBytes) {
  WriteFile(dir_ / "Bericht ä.pdf", std::string(200000, 'r'));
  std::string job = Start("wormholeSend", Json{{"paths", {(dir_ / "Bericht ä.pdf").string()}}});
  std::string code = WaitCode(job);
  fs::path out = dir_ / "out";
  fs::create_directories(out);
  auto receiver = wormholepeers::StartClient(
      *servers_, out, {"receive", "--accept-file", "--hide-progress", "--no-listen", code});
  EXPECT_EQ(WaitFinished(job).value("error", ""), "");
  EXPECT_EQ((*receiver)->Wait(std::chrono::seconds(30)), 0) << (*receiver)->Stderr();
  EXPECT_EQ(ReadFile(out / "Bericht ä.pdf"), std::string(200000, 'r'));
}

TEST_F(WormholeJobTest, ReceiveFolderFromDebianSender) {
  for (bool no_listen : {false, true}) {
    SCOPED_TRACE(no_listen ? "relay" : "direct");
    fs::path src_root = dir_ / (no_listen ? "s-relay" : "s-direct");
    MakeSampleFolder(src_root / "Mappe");
    std::vector<std::string> args = {"send", "--hide-progress"};
    if (no_listen) args.push_back("--no-listen");
    args.push_back("Mappe");
    auto sender = wormholepeers::StartClient(*servers_, src_root, args);
    ASSERT_TRUE(sender);
    std::string code = wormholepeers::WaitForCode(**sender);
    ASSERT_FALSE(code.empty()) << (*sender)->Stderr();
    fs::path dest = dir_ / (no_listen ? "d-relay" : "d-direct");
    fs::create_directories(dest);
    // The code is padded with blanks on both sides, so this also covers the trimming of what a
    // user pastes.
    std::string job =
        Start("wormholeReceive", Json{{"code", "  " + code + " "}, {"directory", dest.string()}});
    Json finished = WaitFinished(job);
    EXPECT_EQ(finished.value("error", ""), "");
    ASSERT_TRUE(finished.contains("report"));
    ASSERT_TRUE(finished["report"].contains("warnings"));
    EXPECT_EQ(finished["report"]["warnings"][0], kNoMetadataWarning);
    EXPECT_EQ((*sender)->Wait(std::chrono::seconds(30)), 0) << (*sender)->Stderr();
    // The standard sender packs files only, so the empty folder does not travel this way.
    auto want = Tree(src_root / "Mappe");
    want.erase("leer");
    EXPECT_EQ(Tree(dest / "Mappe"), want);
  }
}

// The standard sender chooses its listening port by binding a socket and closing it, and listens
// on the port a moment later; on a busy machine another process can take the port in between,
// and the sender exits. Where the path is not what a test is about, it offers the relay alone.
TEST_F(WormholeJobTest, ReceiveAsksAboutConflicts) {
  // Both files share a name but differ in content, so the checks below can tell which is which:
  // after `keepBoth` the old file keeps its name and the new one gets the "(2)".
  WriteFile(dir_ / "src" / "doppelt.txt", "new");
  WriteFile(dir_ / "dest" / "doppelt.txt", "old");
  auto sender = wormholepeers::StartClient(
      *servers_, dir_ / "src", {"send", "--no-listen", "--hide-progress", "doppelt.txt"});
  std::string code = wormholepeers::WaitForCode(**sender);
  std::string job =
      Start("wormholeReceive", Json{{"code", code}, {"directory", (dir_ / "dest").string()}});
  Json finished = WaitFinished(job, {{"conflict", "keepBoth"}});
  EXPECT_EQ(finished.value("error", ""), "");
  EXPECT_EQ(questions_, std::vector<std::string>{"conflict"});
  EXPECT_EQ(ReadFile(dir_ / "dest" / "doppelt.txt"), "old");
  EXPECT_EQ(ReadFile(dir_ / "dest" / "doppelt (2).txt"), "new");
  EXPECT_EQ((*sender)->Wait(std::chrono::seconds(30)), 0) << (*sender)->Stderr();
}

// A Wormhole receive names a file by the same rules as a paste over the wire: those that `info`
// announces, under which ":" stands.
TEST_F(WormholeJobTest, ReceiveNamesByTheRulesInfoAnnounces) {
  WriteFile(dir_ / "src" / "a:b.txt", "colon");
  fs::create_directories(dir_ / "dest");
  auto sender = wormholepeers::StartClient(*servers_, dir_ / "src",
                                           {"send", "--no-listen", "--hide-progress", "a:b.txt"});
  ASSERT_TRUE(sender);
  std::string code = wormholepeers::WaitForCode(**sender);
  std::string job =
      Start("wormholeReceive", Json{{"code", code}, {"directory", (dir_ / "dest").string()}});
  // No name question is expected. An answer is supplied all the same, so that an unexpected one
  // lets the job go on to the checks below instead of running into the deadline.
  Json finished = WaitFinished(job, {{"name", "rename"}});
  EXPECT_EQ(finished.value("error", ""), "");
  // The message is built only when the expectation fails, so `questions_[0]` is not read on an
  // empty list.
  EXPECT_TRUE(questions_.empty()) << questions_[0];
  EXPECT_EQ(ReadFile(dir_ / "dest" / "a:b.txt"), "colon");
  EXPECT_EQ((*sender)->Wait(std::chrono::seconds(30)), 0) << (*sender)->Stderr();
}

TEST_F(WormholeJobTest, VerifierComesFirstAndCancelMovesNothing) {
  WriteFile(dir_ / "src" / "geheim.txt", "secret");
  fs::create_directories(dir_ / "dest");
  auto sender = wormholepeers::StartClient(
      *servers_, dir_ / "src", {"send", "--no-listen", "--hide-progress", "geheim.txt"});
  std::string code = wormholepeers::WaitForCode(**sender);
  std::string job =
      Start("wormholeReceive",
            Json{{"code", code}, {"directory", (dir_ / "dest").string()}, {"verify", true}});
  Json finished = WaitFinished(job, {{"verifier", "cancel"}});
  EXPECT_EQ(finished.value("error", ""), "sender rejected verification check, abandoned transfer");
  EXPECT_EQ(questions_, std::vector<std::string>{"verifier"});
  bool verifier_seen = false;
  // The whole log is searched, since `finished` alone does not tell whether data moved before the
  // refusal. Progress events as such are allowed; only the state `receiving` is not.
  for (const Json& e : log_) {
    if (IsType(e, "wormholeVerifier")) verifier_seen = true;
    if (IsType(e, "progress")) {
      EXPECT_NE(e["progress"].value("state", ""), "receiving") << "data moved";
    }
  }
  EXPECT_TRUE(verifier_seen);
  EXPECT_TRUE(fs::is_empty(dir_ / "dest"));
  EXPECT_NE((*sender)->Wait(std::chrono::seconds(30)), 0);
}

TEST_F(WormholeJobTest, WrongCodeIsScaryOnBothSides) {
  WriteFile(dir_ / "src" / "x.txt", "x");
  fs::create_directories(dir_ / "dest");
  auto sender = wormholepeers::StartClient(
      *servers_, dir_ / "src", {"send", "--no-listen", "--code", "23-adroitness-absurd", "x.txt"});
  ASSERT_EQ(wormholepeers::WaitForCode(**sender), "23-adroitness-absurd");
  // Both codes start with 23, so the two sides meet at the same mailbox but derive different keys
  // from the differing words, and a message from the peer cannot be decrypted.
  std::string job = Start("wormholeReceive", Json{{"code", "23-adroitness-aftermath"},
                                                  {"directory", (dir_ / "dest").string()}});
  EXPECT_EQ(WaitFinished(job).value("error", ""), "decrypt message failed");
  EXPECT_NE((*sender)->Wait(std::chrono::seconds(30)), 0);
}

TEST_F(WormholeJobTest, ArgumentsAreCheckedBeforeAnyJob) {
  fs::create_directories(dir_ / "dest");
  WriteFile(dir_ / "file", "f");
  std::string dest = (dir_ / "dest").string();
  // The word count is tested just outside its limits: one word is refused, as are the eleven of
  // `a` to `k`, while the ten of `a` to `j` start a job below. The file given as a destination
  // exists, so that case fails on its type.
  struct Case {
    std::string method, args, error;
  } cases[] = {
      {"wormholeSend", R"({"paths":[]})", "select files or folders before sending"},
      {"wormholeSend", R"({"paths":"x"})", "invalid Wormhole arguments"},
      {"wormholeReceive", R"({"code":"7-one","directory":")" + dest + "\"}",
       "valid Wormhole code and absolute destination required"},
      {"wormholeReceive", R"({"code":"7-a-b-c-d-e-f-g-h-i-j-k","directory":")" + dest + "\"}",
       "valid Wormhole code and absolute destination required"},
      {"wormholeReceive", R"({"code":"7-a-b","directory":"rel"})",
       "valid Wormhole code and absolute destination required"},
      {"wormholeReceive", R"({"code":"7-a-b","directory":")" + (dir_ / "file").string() + "\"}",
       "Wormhole destination must be a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    CallAnswer answer = Call(c.method, c.args);
    ASSERT_TRUE(answer.error);
    EXPECT_EQ(answer.error->Message(), c.error);
  }
  // Trimmed and lower-cased, a code of ten words is taken.
  std::string job =
      Start("wormholeReceive", Json{{"code", " 7-A-b-c-d-e-f-g-h-i-J\n"}, {"directory", dest}});
  EXPECT_EQ(job.size(), 32u);
  // No sender uses this code, so the job is cancelled instead of being left to wait for one.
  CallAnswer cancel = Call("cancel", R"({"job":")" + job + "\"}");
  WaitFinished(job);
}

}  // namespace
}  // namespace fileservice
