#ifndef STREAM_TOOLS_CMD_WEBDAV_MOUNT_TEST_SUPPORT_H_
#define STREAM_TOOLS_CMD_WEBDAV_MOUNT_TEST_SUPPORT_H_

#include <dirent.h>
#include <sys/mount.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "stream-tools/cmd/webdav/records.h"
#include "stream-tools/internal/fileservice/json_record.h"
#include "stream-tools/internal/fileservice/native_mounts.h"
#include "testing/nativestream/child_process.h"
#include "testing/sharefs/temp_tree.h"

namespace webdav {

using fileservice::Json;
using namespace std::chrono_literals;

// Generous bounds for what a handshake waits on: they only end a test that has gone wrong.
inline constexpr auto kHandshake = 60s;

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

inline std::string Shell(const std::string& cmd) {
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// One file service's API as curl reaches it.
struct Api {
  std::string url, token;
  Api() = default;
  explicit Api(const std::string& connection_file) {
    Json file = *fileservice::DecodeFirstValue(ReadAll(connection_file));
    url = file["url"];
    token = file["token"];
  }
  Json Call(const std::string& method, const std::string& args,
            const std::string& side = "local") const {
    const std::string body =
        R"({"side":")" + side + R"(","method":")" + method + R"(","args":)" + args + "}";
    const std::string out = Shell("curl -s -H " + Quote("Authorization: Bearer " + token) +
                                  " --data-binary " + Quote(body) + " " + Quote(url + "/api"));
    auto answer = fileservice::DecodeFirstValue(out);
    EXPECT_TRUE(answer) << out;
    return answer ? *answer : Json(nullptr);
  }
};

// tw-file-pair with its own TMPDIR; A's and B's APIs. Its environment carries `env` besides.
class Pair {
 public:
  explicit Pair(const sharefs::TempTree& tmp, std::vector<std::string> env = {}) {
    env.push_back("TMPDIR=" + tmp.root());
    env.push_back("HOME=" + tmp.root());
    auto child = nativestream::ChildProcess::Start(
        {.argv = {TW_FILE_PAIR_BINARY}, .env = nativestream::EnvironmentWith(env)});
    EXPECT_TRUE(child) << child.error().Message();
    child_ = std::move(*child);
    EXPECT_TRUE(child_->WaitForStdout(
        [](const std::string& out) { return std::count(out.begin(), out.end(), '\n') >= 2; },
        kHandshake));
    std::istringstream lines(child_->Stdout());
    std::getline(lines, a_path);
    std::getline(lines, b_path);
    a = Api(a_path);
    b = Api(b_path);
  }
  // Ends its input and waits: both APIs, then both services stop.
  int Stop() {
    child_->CloseStdin();
    return child_->Wait(std::chrono::duration_cast<std::chrono::milliseconds>(kHandshake));
  }
  pid_t pid() const { return child_->pid(); }
  std::string a_path, b_path;
  Api a, b;

 private:
  std::unique_ptr<nativestream::ChildProcess> child_;
};

// Names in `dir` that begin with `prefix`.
inline std::vector<std::string> Named(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d)) {
      if (std::string(e->d_name).starts_with(prefix)) out.push_back(e->d_name);
    }
    closedir(d);
  }
  return out;
}

inline bool InMountTable(const std::string& path) {
  for (const MountEntry& e : ParseMountInfo(ReadAll("/proc/self/mountinfo"))) {
    if (e.mount_point == path) return true;
  }
  return false;
}

// Whether this machine lets the stand-in mount; tests of the mount table skip where it does not.
inline bool CanMount(const sharefs::TempTree& tmp) {
  tmp.MkdirAll("probe");
  if (mount("probe", tmp.Path("probe").c_str(), "tmpfs", 0, "size=4k") != 0) return false;
  umount2(tmp.Path("probe").c_str(), 0);
  return true;
}

// Bounds that end only when a test says so, and record what was asked for.
class ManualBounds {
 public:
  fileservice::BoundFunc Func() {
    return [this](const base::Context& parent, std::chrono::nanoseconds limit) {
      auto [ctx, cancel] = base::Context::WithCancel(parent);
      std::lock_guard lock(mu_);
      asked_.push_back({limit, cancel});
      cv_.notify_all();
      return std::pair<base::Context, base::CancelFunc>(ctx, cancel);
    };
  }
  // Blocks until `n` bounds of `limit` were asked for.
  bool WaitAsked(std::chrono::nanoseconds limit, size_t n = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kHandshake, [&] { return Count(limit) >= n; });
  }
  // Ends every bound of `limit` asked for so far.
  void Expire(std::chrono::nanoseconds limit) {
    std::vector<base::CancelFunc> cancels;
    {
      std::lock_guard lock(mu_);
      for (auto& [l, c] : asked_) {
        if (l == limit) cancels.push_back(c);
      }
    }
    for (auto& c : cancels) c();
  }

 private:
  size_t Count(std::chrono::nanoseconds limit) {
    size_t n = 0;
    for (auto& [l, c] : asked_) n += l == limit ? 1 : 0;
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::chrono::nanoseconds, base::CancelFunc>> asked_;
};

}  // namespace webdav

#endif  // STREAM_TOOLS_CMD_WEBDAV_MOUNT_TEST_SUPPORT_H_
