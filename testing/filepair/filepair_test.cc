#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/fileservice/json_record.h"
#include "testing/sharefs/temp_tree.h"

namespace {

using fileservice::Json;

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// One side of the pair as a client reaches it: curl with the connection file's URL and token.
struct Client {
  std::string url, token;
  explicit Client(const std::string& connection_file) {
    Json file = *fileservice::DecodeFirstValue(ReadFile(connection_file));
    url = file["url"];
    token = file["token"];
  }
  Json Call(const std::string& method, const std::string& args) const {
    return CallSide("local", method, args);
  }
  Json CallSide(const std::string& side, const std::string& method,
                const std::string& args) const {
    const std::string body =
        R"({"side":")" + side + R"(","method":")" + method + R"(","args":)" + args + "}";
    const std::string out = Shell("curl -s -H " + Quote("Authorization: Bearer " + token) +
                                " --data-binary " + Quote(body) + " " + Quote(url + "/api"));
    auto answer = fileservice::DecodeFirstValue(out);
    EXPECT_TRUE(answer) << out;
    return answer ? *answer : Json(nullptr);
  }
};

TEST(FilePairTest, SelectOnAPasteOnBThenStopLeavingNothing) {
  sharefs::TempTree tmp;
  tmp.MkdirAll("src/tree/sub");
  tmp.Mkdir("src/tree/empty");
  tmp.Write("src/tree/.hidden", "h", 0600);
  tmp.Write("src/tree/sub/Grüße.txt", "gruss");
  tmp.Mkdir("dst");
  int in[2], out[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    const std::string env_tmp = "TMPDIR=" + tmp.root(), env_home = "HOME=" + tmp.root();
    char* envp[] = {const_cast<char*>(env_tmp.c_str()), const_cast<char*>(env_home.c_str()),
                    const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    char* argv[] = {const_cast<char*>(TW_FILE_PAIR_BINARY), nullptr};
    execve(argv[0], argv, envp);
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  FILE* lines = fdopen(out[0], "r");
  char line[4096];
  ASSERT_NE(fgets(line, sizeof line, lines), nullptr);
  const std::string a_path = std::string(line, strcspn(line, "\n"));
  ASSERT_NE(fgets(line, sizeof line, lines), nullptr);
  const std::string b_path = std::string(line, strcspn(line, "\n"));
  EXPECT_NE(a_path, b_path);
  const Client a(a_path), b(b_path);

  Json selected = a.Call("select", R"({"paths":[")" + tmp.Path("src/tree") + R"("]})");
  ASSERT_TRUE(selected["result"].is_object()) << selected.dump();
  // The offer reaches B asynchronously; a client polls offers until it shows.
  Json offers;
  for (int i = 0; i < 1000; ++i) {
    offers = b.Call("offers", "null");
    if (offers["result"]["remoteAvailable"] == true) break;
  }
  ASSERT_EQ(offers["result"]["remote"]["id"], selected["result"]["id"]);
  // Side "remote" reaches the peer's whole dispatcher.
  const Client b_remote = b;
  Json listed = b_remote.CallSide("remote", "list", R"({"path":")" + tmp.Path("src") + R"("})");
  EXPECT_NE(listed.dump().find("tree"), std::string::npos) << listed.dump();
  Json started = b.Call("paste", R"({"directory":")" + tmp.Path("dst") + R"("})");
  ASSERT_TRUE(started["result"]["job"].is_string()) << started.dump();
  bool finished = false;
  for (int i = 0; i < 1000 && !finished; ++i) {
    Json events = b.Call("events", "null")["result"];
    if (!events.is_array()) continue;
    for (const Json& e : events) finished = finished || e["type"] == "finished";
  }
  ASSERT_TRUE(finished);
  EXPECT_EQ(ReadFile(tmp.Path("dst/tree/sub/Grüße.txt")), "gruss");
  struct stat info;
  ASSERT_EQ(lstat(tmp.Path("dst/tree/.hidden").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  close(in[1]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  fclose(lines);
  EXPECT_EQ(Shell("ls -A " + Quote(tmp.root())), "dst\nsrc\n");
}

}  // namespace
