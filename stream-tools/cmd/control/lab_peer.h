#ifndef STREAM_TOOLS_CMD_CONTROL_LAB_PEER_H_
#define STREAM_TOOLS_CMD_CONTROL_LAB_PEER_H_

// Test support: the directory of the stand-in receiver and explorer (testing/labpeer), where the
// tests put its scripts and read what it recorded, and a thread-safe collector of records.
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <optional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "stream-tools/cmd/control/message.h"
#include "streaming-worker/continuous/clock.h"
#include "testing/nativestream/child_process.h"

namespace control {

// How long a lab test waits on real time before it fails, and a lab token of the shortest length
// the controller takes.
inline constexpr auto kBound = std::chrono::seconds(60);
inline constexpr const char* kToken = "0123456789abcdef";

class LabPeer {
 public:
  const std::string& dir() const { return dir_.path(); }
  std::string EnvEntry() const { return "TW_FAKE_PEER_DIR=" + dir(); }

  // The script of start k, or of every start without one of its own (k = 0).
  void Script(int k, const std::string& text) const {
    std::ofstream(dir() + (k == 0 ? "/script" : "/script." + std::to_string(k))) << text;
  }
  int Starts() const {
    int k = 0;
    while (std::filesystem::exists(dir() + "/" + std::to_string(k + 1) + ".pid")) ++k;
    return k;
  }
  std::vector<std::string> Lines(int k, const std::string& what) const {
    std::ifstream in(dir() + "/" + std::to_string(k) + "." + what);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::vector<std::string> Args(int k) const { return Lines(k, "args"); }
  std::vector<std::string> Env(int k) const { return Lines(k, "env"); }
  std::vector<std::string> Input(int k) const { return Lines(k, "input"); }
  // 0 until start k is on record.
  pid_t Pid(int k) const {
    auto lines = Lines(k, "pid");
    return lines.empty() ? 0 : static_cast<pid_t>(std::stol(lines[0]));
  }
  // Waits until `done` holds, looking again whenever a file in the directory changes; false
  // after a minute.
  bool WaitUntil(const std::function<bool()>& done) const {
    int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return false;
    ::inotify_add_watch(fd, dir().c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO | IN_CLOSE_WRITE);
    continuous::Clock& clock = *continuous::SystemClock();
    const auto deadline = clock.After(std::chrono::seconds(60));
    bool held;
    while (!(held = done())) {
      const auto now = clock.Now();
      if (!deadline || !now) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::nanoseconds(*deadline - *now));
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
        char events[4096];
        while (::read(fd, events, sizeof events) > 0) {
        }
      }
    }
    ::close(fd);
    return held;
  }
  bool WaitForInput(int k, const std::string& line) const {
    return WaitUntil([&] {
      auto lines = Input(k);
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }

 private:
  nativestream::TempDir dir_;
};

// Every record the controller posts, in order.
class Records {
 public:
  void Add(message m) {
    {
      std::lock_guard lock(mu_);
      all_.push_back(std::move(m));
    }
    cv_.notify_all();
  }
  std::vector<message> All() const {
    std::lock_guard lock(mu_);
    return all_;
  }
  // Waits until `count` records satisfy `match`; the last of them.
  std::optional<message> WaitFor(const std::function<bool(const message&)>& match,
                                 size_t count = 1) const {
    std::unique_lock lock(mu_);
    std::optional<message> found;
    cv_.wait_for(lock, std::chrono::seconds(60), [&] {
      size_t n = 0;
      for (const auto& m : all_) {
        if (match(m) && ++n == count) found = m;
      }
      return found.has_value();
    });
    return found;
  }
  size_t Count(const std::function<bool(const message&)>& match) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(all_.begin(), all_.end(), match));
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<message> all_;
};

inline std::function<bool(const message&)> OfType(std::string type) {
  return [type](const message& m) { return m.type == type; };
}
inline std::function<bool(const message&)> Error(std::string text) {
  return [text](const message& m) { return m.type == "error" && m.error == text; };
}

}  // namespace control

#endif  // STREAM_TOOLS_CMD_CONTROL_LAB_PEER_H_
