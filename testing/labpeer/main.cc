// tw-lab-fake-peer: stands in for the stream receiver or the file explorer in tests of the stream
// control program and of the link program's media.
//
// Everything lives in the directory named by TW_FAKE_PEER_DIR, or by FAKE_PEER_DIR when that is
// absent: the link program hands its children no TW_ variable. Start number k (1, 2, ... in the
// order of starts) writes k.args (one argument a line), k.env (one entry a line) and then k.pid,
// appends each line read on standard input to k.input as it arrives and "<eof>" at its end, and
// plays the script "script.k", or "script" when there is none, one command a line:
//   print TEXT         writes TEXT and a newline to standard output
//   long-line N        writes N bytes of "x" and a newline
//   json-line N TYPE   writes a JSON object of type TYPE padded to exactly N bytes, and a newline
//   flood N TEXT       writes TEXT and a newline N times
//   grandchild         starts a child of its own that waits until killed and writes its process
//                      ID to k.grandchild
//   await-input N      waits until N input lines have been read
//   await-eof          waits until standard input has ended
//   write-config MODE TEXT   writes TEXT to the file named by TW_FILE_API_CONFIG, mode MODE (octal)
//   viewer FILE        runs the viewer named after "-native-view" among the arguments, as the
//                      stream receiver does, with the bytes of FILE (a prepared viewer stream,
//                      relative to the directory) on its standard input and its standard output
//                      appended to k.viewer-output; writes its process ID to k.viewer
//   file-service PATH  starts the file service PATH with --parent-pipe and reports the connection
//                      file it announces as {"type":"file-api","payload":{"path":...}}; writes its
//                      process ID to k.file-service
//   exit N             ends with status N
//   hang               waits until killed, whatever happens to standard input
// After the last command it waits for the end of standard input and ends with status 0; the
// children of "viewer" and "file-service" then find their standard input closed and are waited
// for.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonrecord/record.h"

extern char** environ;

namespace {

std::mutex mu;
std::condition_variable cv;
int lines_read = 0;
bool input_ended = false;

void WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Whole or not at all, so that a test that sees the file sees all of it.
void WriteFile(const std::string& path, const std::string& text) {
  const std::string part = path + ".part";
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::exit(98);
  WriteAll(fd, text);
  ::close(fd);
  if (::rename(part.c_str(), path.c_str()) != 0) std::exit(98);
}

void ReadInput(const std::string& log) {
  int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  std::string pending;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(0, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    size_t at;
    while ((at = pending.find('\n')) != std::string::npos) {
      WriteAll(fd, pending.substr(0, at + 1));
      pending.erase(0, at + 1);
      std::lock_guard lock(mu);
      ++lines_read;
      cv.notify_all();
    }
  }
  WriteAll(fd, "<eof>\n");
  ::close(fd);
  std::lock_guard lock(mu);
  input_ended = true;
  cv.notify_all();
}

// A child of this program with its standard input on a pipe whose write end it keeps, so that
// the child sees its input end when this program closes it.
struct Child {
  pid_t pid = -1;
  int input = -1;
  std::thread feeder;  // writes the child's prepared input
};
std::vector<Child> children;

// Starts `argv` with this program's environment, standard input from a new pipe and standard
// output on `output`; _Exit(93) when that fails.
Child& Spawn(const std::vector<std::string>& argv, int output) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) std::_Exit(93);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  Child child;
  const int spawned = ::posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  if (spawned != 0) std::_Exit(93);
  child.input = in[1];
  children.push_back(std::move(child));
  return children.back();
}

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) std::_Exit(92);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The receiver's line that names the connection file of the file service it started.
struct fileAPIPayload {
  std::string path;
  static constexpr jsonrecord::Members kMembers{jsonrecord::Member("path", &fileAPIPayload::path)};
};
struct fileAPILine {
  std::string type = "file-api";
  fileAPIPayload payload;
  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("type", &fileAPILine::type),
      jsonrecord::Member("payload", &fileAPILine::payload),
  };
};

// The viewer path the receiver was started with: the argument after "-native-view".
std::string ViewerArgument(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "-native-view") == 0) return argv[i + 1];
  }
  std::_Exit(91);
}

void RunViewer(const std::string& viewer, const std::string& stream, const std::string& base) {
  const int output =
      ::open((base + ".viewer-output").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (output < 0) std::_Exit(98);
  Child& child = Spawn({viewer}, output);
  ::close(output);
  WriteFile(base + ".viewer", std::to_string(child.pid) + "\n");
  // A stream of frames fills the pipe many times over: written beside the script, which goes on.
  child.feeder =
      std::thread([fd = child.input, bytes = ReadWhole(stream)] { WriteAll(fd, bytes); });
}

void RunFileService(const std::string& path, const std::string& base) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::_Exit(93);
  Child& child = Spawn({path, "--parent-pipe"}, out[1]);
  ::close(out[1]);
  WriteFile(base + ".file-service", std::to_string(child.pid) + "\n");
  // Its one line names the connection file; it writes nothing after it.
  std::string announced;
  char c;
  for (;;) {
    const ssize_t n = ::read(out[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::_Exit(90);
    if (c == '\n') break;
    announced += c;
  }
  ::close(out[0]);
  WriteAll(1, jsonrecord::Write(fileAPILine{.payload = {.path = announced}}) + "\n");
}

// Closes every child's input and waits for each.
void EndChildren() {
  for (Child& child : children) {
    if (child.feeder.joinable()) child.feeder.join();
    ::close(child.input);
    int status;
    while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("TW_FAKE_PEER_DIR");
  if (dir_env == nullptr) dir_env = std::getenv("FAKE_PEER_DIR");
  if (dir_env == nullptr) return 97;
  // A child that ended early must not end this program when its input is written.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string dir = dir_env;
  int k = 1;
  for (;; ++k) {
    int fd = ::open((dir + "/" + std::to_string(k) + ".claim").c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::close(fd);
      break;
    }
    if (errno != EEXIST) return 98;
  }
  const std::string base = dir + "/" + std::to_string(k);
  std::string args, env;
  for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
  for (char** e = environ; *e != nullptr; ++e) env += std::string(*e) + "\n";
  WriteFile(base + ".args", args);
  WriteFile(base + ".env", env);
  // Last: a start counts once its arguments and environment are on record.
  WriteFile(base + ".pid", std::to_string(::getpid()) + "\n");
  // Joined once the input has ended; the ways out before that leave through _Exit.
  std::thread reader(ReadInput, base + ".input");

  std::ifstream script(dir + "/script." + std::to_string(k));
  if (!script) script = std::ifstream(dir + "/script");
  std::string line;
  while (std::getline(script, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    std::string rest;
    std::getline(words >> std::ws, rest);
    if (command == "print") {
      WriteAll(1, rest + "\n");
    } else if (command == "long-line") {
      WriteAll(1, std::string(std::strtoul(rest.c_str(), nullptr, 10), 'x') + "\n");
    } else if (command == "json-line") {
      std::istringstream parts(rest);
      size_t n = 0;
      std::string type;
      parts >> n >> type;
      const std::string head = "{\"type\":\"" + type + "\",\"pad\":\"";
      const std::string tail = "\"}";
      if (n < head.size() + tail.size()) std::_Exit(95);
      WriteAll(1, head + std::string(n - head.size() - tail.size(), 'x') + tail + "\n");
    } else if (command == "flood") {
      std::istringstream parts(rest);
      long n = 0;
      std::string text;
      parts >> n;
      std::getline(parts >> std::ws, text);
      for (long i = 0; i < n; ++i) WriteAll(1, text + "\n");
    } else if (command == "grandchild") {
      pid_t pid = ::fork();
      if (pid < 0) std::_Exit(94);
      if (pid == 0) {
        ::signal(SIGTERM, SIG_IGN);
        for (;;) ::pause();
      }
      WriteFile(base + ".grandchild", std::to_string(pid) + "\n");
    } else if (command == "await-input") {
      int n = std::atoi(rest.c_str());
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return lines_read >= n || input_ended; });
    } else if (command == "await-eof") {
      std::unique_lock lock(mu);
      cv.wait(lock, [] { return input_ended; });
    } else if (command == "write-config") {
      std::istringstream parts(rest);
      std::string mode, text;
      parts >> mode;
      std::getline(parts >> std::ws, text);
      const char* path = std::getenv("TW_FILE_API_CONFIG");
      if (path == nullptr) std::_Exit(96);
      WriteFile(path, text);
      ::chmod(path, static_cast<mode_t>(std::strtoul(mode.c_str(), nullptr, 8)));
    } else if (command == "viewer") {
      RunViewer(ViewerArgument(argc, argv), rest.starts_with("/") ? rest : dir + "/" + rest, base);
    } else if (command == "file-service") {
      RunFileService(rest, base);
    } else if (command == "exit") {
      std::_Exit(std::atoi(rest.c_str()));
    } else if (command == "hang") {
      for (;;) ::pause();
    }
  }
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [] { return input_ended; });
  }
  reader.join();
  EndChildren();
  return 0;
}
