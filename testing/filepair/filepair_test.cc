/*
 * Starts the pair program as a child process in a temporary tree and drives its two sides through
 * their HTTP interface with curl. Running starts the child and reads the two connection-file paths
 * it prints; a Client made from such a file sends JSON calls to that side, or through it to its
 * peer. The tests change files and shares, compare the answers, and end the child by closing its
 * standard input. Two of them then list the tree to see that the program left nothing behind.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "stream-tools/internal/fileservice/json_record.h"
#include "testing/sharefs/temp_tree.h"

namespace {

using fileservice::Json;

// Makes one shell word of any text without NUL bytes. A single quote closes the quoting, adds an
// escaped quote and opens it again: it's becomes 'it'\''s'.
std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Returns standard output alone, byte for byte. The exit status is dropped, so a failed command
// shows up as missing or unexpected output.
std::string Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// A file that cannot be opened reads as an empty string.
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
  // `args` is JSON text and goes in unquoted: side local, method offers and args null give
  // {"side":"local","method":"offers","args":null}. Strings inside it must already be valid JSON.
  Json CallSide(const std::string& side, const std::string& method, const std::string& args) const {
    const std::string body =
        R"({"side":")" + side + R"(","method":")" + method + R"(","args":)" + args + "}";
    const std::string out = Shell("curl -s -H " + Quote("Authorization: Bearer " + token) +
                                  " --data-binary " + Quote(body) + " " + Quote(url + "/api"));
    auto answer = fileservice::DecodeFirstValue(out);
    // An answer that is not JSON marks the test as failed but does not stop it; the caller goes on
    // with a null value.
    EXPECT_TRUE(answer) << out;
    return answer ? *answer : Json(nullptr);
  }
};

// The pair program as a child with TMPDIR and HOME in `tmp`: its standard input, the two
// connection-file paths it printed, and a way to stop it.
struct Running {
  pid_t pid = -1;
  int in = -1;
  FILE* lines = nullptr;
  std::string a_path, b_path;

  Running(const sharefs::TempTree& tmp, std::vector<std::string> args) {
    int in_pipe[2], out[2];
    // Close-on-exec leaves the child just the copies that dup2 makes as descriptors 0 and 1. If it
    // inherited the write end of its own input pipe, it would never see the end of file that Stop
    // relies on.
    EXPECT_EQ(pipe2(in_pipe, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    pid = fork();
    if (pid == 0) {
      dup2(in_pipe[0], 0);
      dup2(out[1], 1);
      const std::string env_tmp = "TMPDIR=" + tmp.root(), env_home = "HOME=" + tmp.root();
      // The array points into the two strings above, which must stay alive until execve. The child
      // gets these three variables and nothing of the test's own environment.
      char* envp[] = {const_cast<char*>(env_tmp.c_str()), const_cast<char*>(env_home.c_str()),
                      const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      std::vector<char*> argv{const_cast<char*>(TW_FILE_PAIR_BINARY)};
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execve(argv[0], argv.data(), envp);
      // Reached when execve failed. _exit keeps the forked copy from running the test program's
      // exit handlers or flushing its buffers a second time.
      _exit(127);
    }
    close(in_pipe[0]);
    // While the parent held this write end open, a child that died early would leave the reads
    // below blocked instead of at end of file.
    close(out[1]);
    in = in_pipe[1];
    lines = fdopen(out[0], "r");
    char line[4096];
    // Blocks until the child has printed the line. If its output ends first, the path stays empty,
    // which the tests can check for.
    if (fgets(line, sizeof line, lines) != nullptr) a_path = std::string(line, strcspn(line, "\n"));
    if (fgets(line, sizeof line, lines) != nullptr) b_path = std::string(line, strcspn(line, "\n"));
  }
  // Ends its standard input and waits; true when it ended well.
  bool Stop() {
    close(in);
    int status = 0;
    const bool waited = waitpid(pid, &status, 0) == pid;
    // The read end stays open until the child is gone, so output written while it shuts down does
    // not meet a closed pipe.
    fclose(lines);
    // The exit status has a meaning just for a normal exit, so it is tested second; death by a
    // signal counts as a bad end.
    return waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
};

TEST(FilePairTest, SelectOnAPasteOnBThenStopLeavingNothing) {
  sharefs::TempTree tmp;
  tmp.MkdirAll("src/tree/sub");
  tmp.Mkdir("src/tree/empty");
  // Mode 0600 differs from what a plain file creation usually gives, so the check at the end shows
  // that the mode was carried over.
  tmp.Write("src/tree/.hidden", "h", 0600);
  tmp.Write("src/tree/sub/Grüße.txt", "gruss");
  tmp.Mkdir("dst");
  Running pair(tmp, {});
  const std::string a_path = pair.a_path, b_path = pair.b_path;
  // The path of B is the second line printed, so it being set means that both lines came.
  ASSERT_FALSE(b_path.empty());
  EXPECT_NE(a_path, b_path);
  const Client a(a_path), b(b_path);

  Json selected = a.Call("select", R"({"paths":[")" + tmp.Path("src/tree") + R"("]})");
  ASSERT_TRUE(selected["result"].is_object()) << selected.dump();
  // The offer reaches B asynchronously; a client polls offers until it shows.
  Json offers;
  for (int i = 0; i < 1000; ++i) {
    // There is no sleep between tries; each one starts a curl process, which slows the loop. If
    // the offer never shows, the comparison of the IDs below fails.
    offers = b.Call("offers", "null");
    if (offers["result"]["remoteAvailable"] == true) break;
  }
  ASSERT_EQ(offers["result"]["remote"]["id"], selected["result"]["id"]);
  // Side "remote" reaches the peer's whole dispatcher.
  const Client b_remote = b;
  Json listed = b_remote.CallSide("remote", "list", R"({"path":")" + tmp.Path("src") + R"("})");
  // Searches the whole answer as text, so the check does not depend on the shape of the listing.
  EXPECT_NE(listed.dump().find("tree"), std::string::npos) << listed.dump();
  Json started = b.Call("paste", R"({"directory":")" + tmp.Path("dst") + R"("})");
  ASSERT_TRUE(started["result"]["job"].is_string()) << started.dump();
  bool finished = false;
  for (int i = 0; i < 1000 && !finished; ++i) {
    Json events = b.Call("events", "null")["result"];
    // An answer without an event list uses up one of the 1000 tries. Once seen, the finish stays
    // recorded whatever later answers contain.
    if (!events.is_array()) continue;
    for (const Json& e : events) finished = finished || e["type"] == "finished";
  }
  // The job runs on after paste has answered, so the copied files may be read just after this
  // point.
  ASSERT_TRUE(finished);
  EXPECT_EQ(ReadFile(tmp.Path("dst/tree/sub/Grüße.txt")), "gruss");
  struct stat info;
  ASSERT_EQ(lstat(tmp.Path("dst/tree/.hidden").c_str(), &info), 0);
  // The mask drops the file type bits, which st_mode carries beside the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  EXPECT_TRUE(pair.Stop());
  // The child had this tree as its TMPDIR and HOME, and -A lists dot files too, so a leftover at
  // the top level would appear here.
  EXPECT_EQ(Shell("ls -A " + Quote(tmp.root())), "dst\nsrc\n");
}

TEST(FilePairTest, SharesOverTheWireWithBInGrantedMode) {
  sharefs::TempTree tmp;
  tmp.MkdirAll("a-share/sub");
  // The length is given because the data starts with a NUL byte, at which a plain literal would
  // end: three control bytes and six letters make 9.
  tmp.Write("a-share/blob.bin", std::string("\0\1\2binary", 9));
  for (int i = 0; i < 9; ++i) tmp.MkdirAll("many/" + std::to_string(i));
  tmp.MkdirAll("b-share");
  tmp.Write("b-share/note.txt", "from b");
  Running pair(tmp, {"--granted-shares"});
  ASSERT_FALSE(pair.b_path.empty());
  const Client a(pair.a_path), b(pair.b_path);
  EXPECT_FALSE(fileservice::DecodeFirstValue(ReadFile(pair.a_path))->contains("remoteMode"));
  // The flag changes the side B alone: its connection file names the mode, and the one of A has no
  // such entry.
  EXPECT_EQ((*fileservice::DecodeFirstValue(ReadFile(pair.b_path)))["remoteMode"],
            "granted-shares");

  // A grants a folder; B lists and reads it through side "remote".
  Json granted = a.Call("readOnlyGrant", R"({"path":")" + tmp.Path("a-share") + R"("})");
  ASSERT_TRUE(granted["result"]["id"].is_string()) << granted.dump();
  const std::string share = granted["result"]["id"];
  // An object left open after "path": so that each call below adds the path, its further arguments
  // and the closing brace.
  const std::string at = R"({"share":")" + share + R"(","path":)";
  Json listed = b.CallSide("remote", "readOnlyList", at + R"(".","limit":100})");
  // The two entries are the folder sub and the file blob.bin.
  ASSERT_EQ(listed["result"]["entries"].size(), 2u) << listed.dump();
  Json stat = b.CallSide("remote", "readOnlyStat", at + R"("blob.bin"})");
  // The reads below name the version that this stat returned.
  const std::string version = stat["result"]["version"];
  Json read = b.CallSide("remote", "readOnlyRead",
                         at + R"("blob.bin","version":")" + version + R"(","limit":100})");
  // The nine bytes in Base64: 00 01 02 gives AAEC, bin gives Ymlu and ary gives YXJ5.
  EXPECT_EQ(read["result"], "AAECYmluYXJ5") << read.dump();
  // The raw-byte read is the gateway's; a JSON caller gets the wire's refusal of its answer.
  Json binary = b.CallSide("remote", "readOnlyReadBinary",
                           at + R"("blob.bin","version":")" + version + R"(","limit":100})");
  EXPECT_EQ(binary["error"], "unexpected binary reply to JSON request") << binary.dump();

  // A share of A's temporary folder shows nothing of A's own private directory.
  Json tmp_share = a.Call("readOnlyGrant", R"({"path":")" + tmp.root() + R"("})");
  const std::string tmp_id = tmp_share["result"]["id"];
  Json tmp_list = b.CallSide("remote", "readOnlyList",
                             R"({"share":")" + tmp_id + R"(","path":".","limit":100})");
  EXPECT_EQ(tmp_list.dump().find("tw-file-api-"), std::string::npos) << tmp_list.dump();
  // Cuts the root and its slash off the front and the file name off the end: with the root /tmp/x,
  // the path /tmp/x/priv/connection.json gives priv.
  const std::string dir =
      pair.a_path.substr(tmp.root().size() + 1, pair.a_path.rfind('/') - tmp.root().size() - 1);
  // Asking for the exact path must fail too, so the directory is not merely left out of the
  // listing.
  Json secret =
      b.CallSide("remote", "readOnlyStat",
                 R"({"share":")" + tmp_id + R"(","path":")" + dir + R"(/connection.json"})");
  EXPECT_EQ(secret["error"],
            "remote file service: Zugriff verweigert: der angemeldete Remote-Benutzer hat keine "
            "Leseberechtigung")
      << secret.dump();

  // The ninth share of A is refused.
  for (int i = 0; i < 6; ++i) {
    // The grants of a-share and of the temporary folder were the first two, so these six bring A
    // to eight. The next one, many/8, is the ninth.
    Json more =
        a.Call("readOnlyGrant", R"({"path":")" + tmp.Path("many/" + std::to_string(i)) + R"("})");
    EXPECT_TRUE(more["result"]["id"].is_string()) << more.dump();
  }
  Json ninth = a.Call("readOnlyGrant", R"({"path":")" + tmp.Path("many/8") + R"("})");
  EXPECT_EQ(ninth["error"], "Remote-Freigabe geschlossen oder Freigabelimit erreicht");

  // Writable grants need the confirmation; revoking write access keeps the share readable.
  Json unconfirmed = b.Call("readWriteGrant", R"({"path":")" + tmp.Path("b-share") + R"("})");
  EXPECT_EQ(unconfirmed["error"], "Keine ausdrückliche Schreibfreigabe für diesen Remote-Bereich");
  Json writable =
      b.Call("readWriteGrant", R"({"path":")" + tmp.Path("b-share") + R"(","confirmed":true})");
  ASSERT_EQ(writable["result"]["writable"], true) << writable.dump();
  const std::string b_share = writable["result"]["id"];
  // Here the direction turns round: A writes into the share of B while write access still stands.
  Json mkdir =
      a.CallSide("remote", "writeMkdir", R"({"share":")" + b_share + R"(","path":"made"})");
  EXPECT_EQ(mkdir["result"]["ok"], true) << mkdir.dump();
  Json revoked = b.Call("readWriteRevoke", R"({"share":")" + b_share + R"("})");
  EXPECT_EQ(revoked["result"]["revoked"], true);
  Json owned = b.Call("webdavOwnerInfo", "null");
  // After the revocation the entry has no writable key at all, rather than one set to false.
  EXPECT_FALSE(owned["result"]["shares"][0].contains("writable")) << owned.dump();
  Json peer = a.Call("webdavNativeInfo", "null");
  // The share is still visible to A after the revocation, under the name of its folder.
  EXPECT_EQ(peer["result"]["shares"][0]["name"], "b-share") << peer.dump();

  // B's peer reaches nothing of B but its shares.
  Json outside = a.CallSide("remote", "list", R"({"path":")" + tmp.root() + R"("})");
  // The same method on side remote worked in the first test, where B ran without the flag.
  EXPECT_EQ(outside["error"], "remote file service: remote operation outside granted file shares");
  Json note =
      a.CallSide("remote", "readOnlyStat", R"({"share":")" + b_share + R"(","path":"note.txt"})");
  // The text "from b" has 6 bytes. The call comes after the revocation, so it also shows that
  // reading still works.
  EXPECT_EQ(note["result"]["size"], 6) << note.dump();

  EXPECT_TRUE(pair.Stop());
  EXPECT_EQ(Shell("ls -A " + Quote(tmp.root())), "a-share\nb-share\nmany\n");
}

}  // namespace

namespace {

// The pair process's listening sockets: those of its descriptors that /proc lists as listening.
size_t ListeningSockets(pid_t pid) {
  // The kernel's table covers the whole network namespace, not one process. The inodes of
  // listening sockets are collected first and then matched with the process's own descriptors. The
  // table read is the IPv4 one, so IPv6 listeners are not counted.
  std::set<std::string> listening;
  std::istringstream tcp(ReadFile("/proc/" + std::to_string(pid) + "/net/tcp"));
  std::string line;
  // The first line holds the column headings.
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    // Columns are split at white space. Queue sizes and timer values are pairs joined by a colon,
    // so each pair reads as one field and the inode is the tenth.
    fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
    // State 0A is the kernel's number for a listening socket. The inode is put in the form that
    // the descriptor links have, such as socket:[12345].
    if (state == "0A") listening.insert("socket:[" + inode + "]");
  }
  size_t n = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // A descriptor closed between the listing and this read gives an error and is passed over.
    if (!ec && listening.contains(target)) ++n;
  }
  return n;
}

// Returns the body, a newline and the HTTP status, so a file holding gruss gives "gruss\n200".
// `args` goes to the shell as it is, so callers quote the parts that need it.
std::string Curl(const Json& started, const std::string& args) {
  const Json& c = started["result"]["connection"];
  return Shell("curl -s -w '\\n%{http_code}' -u " +
               Quote(c["username"].get<std::string>() + ":" + c["password"].get<std::string>()) +
               " " + args);
}

}  // namespace

TEST(FilePairTest, GatewaysOnBShowTheSharesOfA) {
  sharefs::TempTree tmp;
  tmp.MkdirAll("ro/sub");
  tmp.Write("ro/sub/Grüße.txt", "gruss");
  tmp.MkdirAll("rw");
  tmp.Write("upload", "up");
  Running pair(tmp, {});
  const Client a(pair.a_path), b(pair.b_path);
  // Both shares belong to A, one read-only and one writable; the gateways below are started on B.
  const std::string ro =
      a.Call("readOnlyGrant", R"({"path":")" + tmp.Path("ro") + R"("})")["result"]["id"];
  const std::string rw = a.Call(
      "readWriteGrant", R"({"path":")" + tmp.Path("rw") + R"(","confirmed":true})")["result"]["id"];

  Json first = b.Call("webdavStart", R"({"share":")" + ro + R"("})");
  ASSERT_FALSE(first.contains("error")) << first;
  EXPECT_EQ(first["result"]["mode"], "ro");
  const std::string id = first["result"]["id"];
  EXPECT_EQ(id.size(), 32u);
  const std::string url = first["result"]["connection"]["url"];
  // The name is percent-encoded UTF-8: ü is C3 BC and ß is C3 9F.
  EXPECT_EQ(Curl(first, Quote(url + "sub/Gr%C3%BC%C3%9Fe.txt")), "gruss\n200");
  EXPECT_THAT(Curl(first, "-X PROPFIND -H 'Depth: 1' " + Quote(url + "sub/")),
              ::testing::HasSubstr("Gr%C3%BC%C3%9Fe.txt"));

  // Write mode needs the confirmation and the peer's write grant; the failure is the empty record.
  for (const std::string& args : {R"({"share":")" + rw + R"(","mode":"rw"})",
                                  R"({"share":")" + ro + R"(","mode":"rw","confirmed":true})"}) {
    // Each round lacks one condition: the first has the write grant but no confirmation, the
    // second is confirmed but its share was granted read-only.
    Json refused = b.Call("webdavStart", args);
    EXPECT_EQ(refused["error"], "Keine ausdrückliche Schreibfreigabe für diesen Remote-Bereich");
    EXPECT_EQ(refused["result"]["id"], "");
    EXPECT_EQ(refused["result"]["connection"]["password"], "");
  }
  // The mode is compared with its case, so RW is not taken for rw.
  EXPECT_EQ(b.Call("webdavStart", R"({"share":")" + ro + R"(","mode":"RW"})")["error"],
            "ungültiger WebDAV-Zugriffsmodus");
  Json writable =
      b.Call("webdavStart", R"({"share":")" + rw + R"(","mode":"rw","confirmed":true})");
  ASSERT_EQ(writable["result"]["mode"], "rw") << writable;
  // Just the end is compared, because a response body may stand before the status. 201 is the
  // answer for a newly created file.
  EXPECT_TRUE(Curl(writable, "-T " + Quote(tmp.Path("upload")) + " " +
                                 Quote(writable["result"]["connection"]["url"].get<std::string>() +
                                       "new.txt"))
                  .ends_with("201"));
  // Read straight from the folder of A, which shows that the upload through the gateway of B
  // reached the shared files.
  EXPECT_EQ(tmp.Read("rw/new.txt"), "up");

  // Two gateways are already running, `first` and `writable`, so these two bring the number to
  // four. The refused starts above took no place, and one share may have several gateways.
  for (int i = 0; i < 2; ++i)
    ASSERT_EQ(b.Call("webdavStart", R"({"share":")" + ro + R"("})")["result"]["mode"], "ro");
  // Two APIs and four gateways; the refused fifth leaves no listener behind.
  EXPECT_EQ(ListeningSockets(pair.pid), 6u);
  Json fifth = b.Call("webdavStart", R"({"share":")" + ro + R"("})");
  EXPECT_EQ(fifth["error"], "Laufwerkseinbindung geschlossen oder Limit erreicht");
  EXPECT_EQ(ListeningSockets(pair.pid), 6u);

  // Waiting on an ID that no gateway has answers closed instead of blocking.
  EXPECT_EQ(b.Call("webdavWait", R"({"id":")" + std::string(32, 'f') + R"("})")["result"]["closed"],
            true);
  Json stopped = b.Call("webdavStop", R"({"id":")" + id + R"("})");
  EXPECT_EQ(stopped["result"]["stopped"], true);
  EXPECT_FALSE(stopped.contains("error"));
  // A second stop of the same gateway does no harm but is reported as not found, as is a stop
  // without any ID.
  Json again = b.Call("webdavStop", R"({"id":")" + id + R"("})");
  EXPECT_EQ(again["result"]["stopped"], false);
  EXPECT_EQ(again["error"], "Laufwerkseinbindung nicht gefunden");
  EXPECT_EQ(b.Call("webdavStop", "null")["error"], "Laufwerkseinbindung nicht gefunden");
  EXPECT_EQ(b.Call("webdavWait", R"({"id":")" + id + R"("})")["result"]["closed"], true);
  // With the listener gone curl gets no HTTP answer: the body is empty and the status prints as
  // 000.
  EXPECT_EQ(Curl(first, Quote(url)), "\n000");
  // The two APIs and the three gateways still running.
  EXPECT_EQ(ListeningSockets(pair.pid), 5u);
  // Three gateways are still open here, and the child must nevertheless end with status 0.
  EXPECT_TRUE(pair.Stop());
}
