#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_SHARES_TEST_SUPPORT_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_SHARES_TEST_SUPPORT_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "stream-tools/internal/fileservice/service.h"
#include "stream-tools/internal/readonlyfs/race_point.h"

namespace fileservice {

// Holds every read of a file named "hold" at the moment it opens, until released; tells how many
// are held. Only this test's calls reach it.
class ReadHold {
 public:
  ReadHold() {
    readonlyfs::SetRacePointHookForTesting(
        [this](std::string_view point, std::string_view subject) {
          if (point != "readonly-open" || subject != "hold") return;
          std::unique_lock lock(mu_);
          ++held_;
          cv_.notify_all();
          cv_.wait(lock, [&] { return released_; });
        });
  }
  ~ReadHold() {
    Release();
    readonlyfs::SetRacePointHookForTesting(nullptr);
  }
  void WaitHeld(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ >= n; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
};

// Hands out call deadlines that never pass, or that have passed already once `expire` is set,
// and records the limits asked for.
struct TestBounds {
  std::mutex mu;
  std::condition_variable cv;
  bool expire = false;
  std::vector<std::chrono::nanoseconds> asked;

  void WaitAsked(size_t n) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return asked.size() >= n; });
  }

  ServiceOptions Options(bool granted = false) {
    ServiceOptions options;
    options.granted_remote_only = granted;
    options.bound = [this](const base::Context& parent, std::chrono::nanoseconds timeout) {
      std::lock_guard lock(mu);
      asked.push_back(timeout);
      cv.notify_all();
      if (expire) return base::Context::WithDeadline(parent, std::chrono::steady_clock::now());
      return base::Context::WithCancel(parent);
    };
    return options;
  }
};

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_SHARES_TEST_SUPPORT_H_
