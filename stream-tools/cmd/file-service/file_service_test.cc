// Runs TWFileService as its starter does (a parent pipe on standard input, the first line of
// standard output read for the connection file) and talks to it with curl.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stream-tools/internal/fileservice/json_record.h"
#include "testing/rawhttp/hostile_client.h"
#include "testing/scale/scale.h"
#include "testing/sharefs/temp_tree.h"

namespace {

using fileservice::DecodeFirstValue;
using fileservice::Json;

struct Reply {
  int status = 0;
  std::string body;
};

class Program {
 public:
  // Starts the program in `tmp` with the given arguments and extra environment.
  Program(const std::string& tmp, std::vector<std::string> args,
          std::vector<std::string> env = {}) {
    int in[2], out[2], err[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    std::vector<std::string> envs = {"TMPDIR=" + tmp, "HOME=" + tmp, "PATH=/usr/bin:/bin"};
    for (auto& e : env) envs.push_back(e);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> argv = {const_cast<char*>(TW_FILE_SERVICE_BINARY)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      std::vector<char*> envp;
      for (auto& e : envs) envp.push_back(e.data());
      envp.push_back(nullptr);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
  }
  ~Program() {
    CloseStdin();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stdout_);
    close(stderr_);
  }
  std::string ReadLine() {
    std::string line;
    char c;
    while (read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  std::string ReadAll(int fd) {
    std::string all;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) all.append(buffer, n);
    return all;
  }
  void CloseStdin() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void Interrupt() { Signal(SIGINT); }
  void Signal(int sig) { kill(pid_, sig); }
  // Waits for the exit and gives its status.
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::string Stderr() { return ReadAll(stderr_); }
  std::string Stdout() { return ReadAll(stdout_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
};

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The names in `dir`, one per line, hidden ones included.
std::string ListingOf(const std::string& dir) {
  std::string listing;
  FILE* ls = popen(("ls -A " + Quote(dir)).c_str(), "r");
  char buffer[1024];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, ls)) > 0) listing.append(buffer, n);
  pclose(ls);
  return listing;
}

// One request with curl; `auth` is the whole Authorization header value, or empty for none.
Reply Curl(const std::string& url, const std::string& auth, const std::string& body,
           const std::string& method = "POST", const std::string& path = "/api") {
  std::string cmd = "curl -s -o - -w '\\n%{http_code}' -X " + method;
  if (!auth.empty()) cmd += " -H " + Quote("Authorization: " + auth);
  if (!body.empty()) cmd += " --data-binary " + Quote(body);
  cmd += " " + Quote(url + path);
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  Reply r;
  size_t nl = out.rfind('\n');
  r.status = std::stoi(out.substr(nl + 1));
  r.body = out.substr(0, nl);
  return r;
}

class FileServiceTest : public ::testing::Test {
 protected:
  void Start(std::vector<std::string> env = {}) {
    program_ =
        std::make_unique<Program>(tree_.root(), std::vector<std::string>{"--parent-pipe"}, env);
    path_ = program_->ReadLine();
    ASSERT_THAT(path_, ::testing::StartsWith(tree_.root() + "/tw-file-api-"));
    auto file = DecodeFirstValue(ReadFile(path_));
    ASSERT_TRUE(file.has_value());
    url_ = (*file)["url"];
    token_ = (*file)["token"];
  }
  Json Api(const std::string& body) {
    Reply r = Curl(url_, "Bearer " + token_, body);
    EXPECT_EQ(r.status, 200) << body;
    auto v = DecodeFirstValue(r.body);
    EXPECT_TRUE(v.has_value()) << r.body;
    return v.value_or(Json());
  }
  void StopAndCheckClean() {
    program_->CloseStdin();
    EXPECT_EQ(program_->Wait(), 0);
    struct stat st;
    EXPECT_NE(lstat(ParentOf(path_).c_str(), &st), 0);
    EXPECT_EQ(Curl(url_, "Bearer " + token_, "{}").status, 0);  // refused connection
  }
  static std::string ParentOf(const std::string& p) { return p.substr(0, p.rfind('/')); }
  // The names in the temporary directory, one a line.
  std::string Listing() { return ListingOf(tree_.root()); }

  sharefs::TempTree tree_;
  std::unique_ptr<Program> program_;
  std::string path_, url_, token_;
};

TEST_F(FileServiceTest, ConnectionFileIsPrivateAndRefusalsHaveTheirStatus) {
  Start();
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(lstat(ParentOf(path_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::string file = ReadFile(path_);
  EXPECT_THAT(file, ::testing::MatchesRegex(
                        R"(\{"token":"[0-9a-f]{64}","url":"http://127\.0\.0\.1:[0-9]+"\})"));

  const std::string body = R"({"side":"local","method":"info"})";
  struct Case {
    std::string auth, method, path, body;
    int status;
    std::string text;
  } cases[] = {
      {"", "POST", "/api", body, 401, "unauthorized\n"},
      {"Bearer " + token_ + "0", "POST", "/api", body, 401, "unauthorized\n"},
      {"bearer " + token_, "POST", "/api", body, 401, "unauthorized\n"},
      {"Bearer " + token_, "GET", "/api", "", 405, "POST required\n"},
      {"Bearer " + token_, "POST", "/api/", body, 404, "404 page not found\n"},
      {"Bearer " + token_, "POST", "/", body, 404, "404 page not found\n"},
      {"Bearer " + token_, "POST", "/api", "{\"side\":", 400, "invalid request\n"},
      {"Bearer " + token_, "POST", "/api", "[1]", 400, "invalid request\n"},
      {"Bearer " + token_, "POST", "/api", R"({"after":-1})", 400, "invalid request\n"},
  };
  for (const Case& c : cases) {
    Reply r = Curl(url_, c.auth, c.body, c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.auth << c.method << c.path << c.body;
    EXPECT_EQ(r.body, c.text);
  }
  // The bare token is accepted too, and a query string leaves the path as it is.
  EXPECT_EQ(Curl(url_, token_, body).status, 200);
  EXPECT_EQ(Curl(url_, "Bearer " + token_, body, "POST", "/api?probe=1").status, 200);
  StopAndCheckClean();
}

TEST_F(FileServiceTest, BodyBound) {
  Start();
  std::string exact = R"({"side":"local","method":"info","pad":")";
  exact += std::string(fileservice::Json::size_type(1 << 20) - exact.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), 1u << 20);
  std::string file = tree_.Path("body");
  std::ofstream(file) << exact;
  auto curl_file = [&](const std::string& f) {
    std::string cmd = "curl -s -o /dev/null -w '%{http_code}' -H " +
                      Quote("Authorization: Bearer " + token_) + " --data-binary @" + f + " " +
                      Quote(url_ + "/api");
    FILE* p = popen(cmd.c_str(), "r");
    char code[8] = {};
    fread(code, 1, 3, p);
    pclose(p);
    return std::string(code);
  };
  EXPECT_EQ(curl_file(file), "200");
  std::ofstream(file, std::ios::app) << " ";
  EXPECT_EQ(curl_file(file), "400");
  StopAndCheckClean();
}

TEST_F(FileServiceTest, HostileClientsEndOnlyTheirOwnConnection) {
  Start();
  const auto port = static_cast<uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1)));
  const std::string head =
      "POST /api HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token_ + "\r\n";
  std::vector<rawhttp::HostileCase> cases = rawhttp::HostileCases(head, 400);
  cases.push_back({"oversized field without a token",
                   rawhttp::OversizedField("POST /api HTTP/1.1\r\n"), rawhttp::Then::kRead, 431});
  auto honest = [&] {
    return Curl(url_, "Bearer " + token_, R"({"method":"events"})").status == 200;
  };
  for (const rawhttp::HostileCase& c : cases) {
    EXPECT_EQ(rawhttp::Exchange(port, c.bytes, c.then), c.status) << c.name;
    EXPECT_TRUE(honest()) << "after " << c.name;
  }
  const int count = scale::Count(300);
  {
    auto crowd = rawhttp::Crowd(port, count, head.substr(0, 20));
    EXPECT_TRUE(honest()) << "beside " << count << " unfinished requests";
  }
  EXPECT_TRUE(honest()) << "after " << count << " unfinished requests";
  StopAndCheckClean();
  EXPECT_EQ(Listing(), "");
}

TEST_F(FileServiceTest, MethodsOverTheApi) {
  tree_.Mkdir("docs");
  tree_.Write("docs/report.txt", "hello");
  tree_.Write("b.txt", "x");
  Start();

  Json info = Api(R"({"side":"local","method":"info"})");
  EXPECT_EQ(info["result"]["os"], "linux");
  EXPECT_EQ(info["result"]["home"], tree_.root());
  // The build lays the mount controller beside the program.
  EXPECT_EQ(info["result"]["nativeMountSupported"], true);
  EXPECT_EQ(info["result"]["sourceSharesSupported"], false);
  EXPECT_FALSE(info.contains("error"));

  Json remote = Api(R"({"side":"remote","method":"info"})");
  EXPECT_EQ(fileservice::EncodeJson(remote), R"({"error":"remote file endpoint not connected"})");
  Json caps = Api(R"({"side":"LOCAL","method":"info"})");
  EXPECT_EQ(fileservice::EncodeJson(caps), R"({"result":null,"error":"invalid endpoint"})");
  Json unknown = Api(R"({"side":"local","method":"frobnicate"})");
  EXPECT_EQ(unknown["error"], "unknown file service method");

  Json list = Api(R"({"side":"local","method":"list","args":{"path":")" + tree_.root() + "\"}}");
  auto& entries = list["result"]["entries"];
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0]["name"], "docs");
  EXPECT_EQ(entries[0]["directory"], true);

  EXPECT_TRUE(Api(R"({"method":"events","after":0})")["result"].is_null());
  Json warned = Api(R"({"side":"local","method":"nativeWarning","args":{"message":" disk "}})");
  EXPECT_EQ(warned["result"]["accepted"], true);
  Json events = Api(R"({"method":"events","after":0})");
  ASSERT_EQ(events["result"].size(), 1u);
  EXPECT_EQ(fileservice::EncodeJson(events["result"][0]),
            R"({"sequence":1,"side":"","type":"nativeWarning","error":"disk"})");

  Json started = Api(R"({"side":"local","method":"searchStart","args":{"path":")" + tree_.root() +
                     R"(","query":"REPORT"}})");
  std::string job = started["result"]["job"];
  Json page;
  do {
    page = Api(R"({"side":"local","method":"searchPoll","args":{"job":")" + job + "\"}}");
  } while (page["result"]["state"] == "running");
  EXPECT_EQ(page["result"]["state"], "completed");
  ASSERT_EQ(page["result"]["entries"].size(), 1u);
  EXPECT_EQ(page["result"]["entries"][0]["path"], tree_.Path("docs/report.txt"));
  EXPECT_EQ(Api(R"({"side":"local","method":"searchCancel","args":{"job":")" + job +
                "\"}}")["result"]["accepted"],
            true);

  Json trashed = Api(R"({"side":"local","method":"trash","args":{"confirmed":true,"paths":[")" +
                     tree_.Path("b.txt") + "\"]}}");
  EXPECT_EQ(trashed["result"]["trashed"][0], tree_.Path("b.txt"));
  EXPECT_FALSE(tree_.Exists("b.txt"));
  EXPECT_TRUE(tree_.Exists(".local/share/Trash/files/b.txt"));
  EXPECT_TRUE(tree_.Exists(".local/share/Trash/info/b.txt.trashinfo"));

  struct Case {
    std::string body, error;
  } refusals[] = {
      {R"({"side":"local","method":"paste","args":{"item":5}})",
       "remote file endpoint not connected"},
      {R"({"side":"local","method":"webdavStop"})", "invalid WebDAV arguments"},
      {R"({"side":"local","method":"webdavStart","args":{"mode":"RW"}})",
       "ungültiger WebDAV-Zugriffsmodus"},
      {R"({"side":"local","method":"readOnlyAvailableDrives"})",
       "Zugriff verweigert: Links, Geräte oder virtuelle Systemdateien werden nicht geöffnet"},
      {R"({"side":"local","method":"readOnlyDiagnostics"})",
       "WebDAV-Entwicklungsdiagnose ist nicht aktiviert"},
      {R"({"side":"local","method":"nativeWarning","args":{"message":"  "}})",
       "invalid native file warning"},
      {R"({"side":"local","method":"list","args":{"path":"tw://windows-drives"}})",
       "Zugriff verweigert: Links, Geräte oder virtuelle Systemdateien werden nicht geöffnet"},
  };
  for (const Case& c : refusals) {
    Json answer = Api(c.body);
    EXPECT_EQ(answer["error"], c.error) << c.body;
    EXPECT_TRUE(answer["result"].is_null()) << c.body;
  }
  // A refused mount answers the empty mount record.
  Json mount = Api(R"({"side":"local","method":"webdavNativeMount","args":{"mode":"rw"}})");
  EXPECT_EQ(mount["error"], "Keine ausdrückliche Schreibfreigabe für diesen Remote-Bereich");
  EXPECT_EQ(mount["result"]["state"], "");
  // Without a wire the controller gets no gateway and ends before confirming the mount.
  EXPECT_EQ(
      Api(R"({"side":"local","method":"webdavNativeMount","args":{"share":"s","name":"n"}})")
          ["error"],
      "native Einbindung wurde nicht bestätigt; Freigabe und Betriebssystem-Komponenten prüfen");
  StopAndCheckClean();
}

TEST_F(FileServiceTest, DiscoveryCopyFollowsItsLease) {
  tree_.Write("discovery.json", "old");
  Start({"TW_FILE_API_CONFIG=" + tree_.Path("discovery.json")});
  EXPECT_EQ(ReadFile(tree_.Path("discovery.json")), ReadFile(path_));
  EXPECT_EQ(tree_.Lstat("discovery.json").st_mode & 0777, 0600u);
  StopAndCheckClean();
  EXPECT_FALSE(tree_.Exists("discovery.json"));
  // A copy rewritten by someone else stays.
  Start({"TW_FILE_API_CONFIG=" + tree_.Path("discovery.json")});
  {
    std::ofstream rewrite(tree_.Path("discovery.json"), std::ios::app);
    rewrite << " ";
  }
  StopAndCheckClean();
  EXPECT_TRUE(tree_.Exists("discovery.json"));
}

TEST_F(FileServiceTest, DiscoveryRefusesALinkAndARelativePath) {
  tree_.Write("target", "t");
  tree_.Symlink("target", "link");
  struct Case {
    std::string value, error;
  } cases[] = {
      {tree_.Path("link"), "file API discovery must not replace a link or special file\n"},
      {"relative.json", "file API discovery requires an absolute path\n"},
  };
  for (const Case& c : cases) {
    Program p(tree_.root(), {"--parent-pipe"}, {"TW_FILE_API_CONFIG=" + c.value});
    EXPECT_EQ(p.Wait(), 1);
    EXPECT_EQ(p.Stderr(), c.error);
    EXPECT_EQ(p.Stdout(), "");
  }
  EXPECT_EQ(tree_.Read("link"), "t");
  EXPECT_EQ(tree_.Lstat("link").st_mode & S_IFMT, static_cast<mode_t>(S_IFLNK));
  // Nothing but the fixture's own files is left in the temporary directory.
  EXPECT_FALSE(tree_.Exists("tw-file-api-"));
  EXPECT_EQ(Listing(), "link\ntarget\n");
}

TEST_F(FileServiceTest, ClosedStdinBeforeServingAndSecondArgument) {
  // Parent-pipe mode only from the first argument: closing standard input does nothing.
  Program ignored(tree_.root(), {"--other", "--parent-pipe"});
  std::string path = ignored.ReadLine();
  ASSERT_FALSE(path.empty());
  ignored.CloseStdin();
  {
    auto file = DecodeFirstValue(ReadFile(path));
    ASSERT_TRUE(file.has_value());
    Reply r = Curl((*file)["url"], (*file)["token"], R"({"method":"events"})");
    EXPECT_EQ(r.status, 200);
  }
  ignored.Interrupt();
  EXPECT_EQ(ignored.Wait(), 0);
  struct stat st;
  EXPECT_NE(lstat(path.c_str(), &st), 0);

  // Standard input already at its end: the program stops at once, whichever step it reached.
  Program closed(tree_.root(), {"--parent-pipe"});
  closed.CloseStdin();
  int status = closed.Wait();
  EXPECT_TRUE(status == 0 || status == 1);
  EXPECT_EQ(Listing(), "");
}

// Every stop signal ends the program with its whole clean-up: the connection file with its token,
// the discovery copy and their directory are gone by the time the program has exited.
TEST_F(FileServiceTest, StopSignalsLeaveNothingBehind) {
  for (int sig : {SIGTERM, SIGHUP, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    Start({"TW_FILE_API_CONFIG=" + tree_.Path("discovery.json")});
    ASSERT_TRUE(tree_.Exists("discovery.json"));
    EXPECT_EQ(Api(R"({"side":"local","method":"info"})")["result"]["os"], "linux");
    program_->Signal(sig);
    EXPECT_EQ(program_->Wait(), 0);
    EXPECT_EQ(Listing(), "");
  }
}

// Stops that come while requests are being answered leave nothing either; the directory's removal
// follows the connection file's, and the program must not exit between the two. A round starts
// the sanitized program and four curl processes, about a second of CPU; CI runs 12 rounds,
// TW_TEST_SCALE=2 the 24 this test once ran.
TEST_F(FileServiceTest, InterruptsDuringRequestsLeaveNothingBehind) {
  const int rounds = scale::Count(12);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    Start();
    std::thread client([url = url_, token = token_] {
      for (int i = 0; i < 3; ++i) Curl(url, "Bearer " + token, R"({"method":"events","after":0})");
    });
    Api(R"({"side":"local","method":"info"})");
    program_->Interrupt();
    EXPECT_EQ(program_->Wait(), 0) << program_->Stderr();
    client.join();
    ASSERT_EQ(Listing(), "");
  }
}

}  // namespace
