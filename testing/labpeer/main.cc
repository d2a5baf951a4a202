// tw-lab-fake-peer: stands in for the stream receiver or the file explorer in tests of the stream
// control program.
//
// Everything lives in the directory named by TW_FAKE_PEER_DIR. Start number k (1, 2, ... in the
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
//   exit N             ends with status N
//   hang               waits until killed, whatever happens to standard input
// After the last command it waits for the end of standard input and ends with status 0.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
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

}  // namespace

int main(int argc, char** argv) {
  const char* dir_env = std::getenv("TW_FAKE_PEER_DIR");
  if (dir_env == nullptr) return 97;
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
  return 0;
}
