#ifndef TW_FILE_EXPLORER_FAKE_UI_TIMERS_H_
#define TW_FILE_EXPLORER_FAKE_UI_TIMERS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <vector>

#include "tw_file_explorer/ui_timers.h"

namespace tw_file_explorer {

// Timers whose time moves only when the test moves it. They fire on the thread that advances
// them, which in the tests is the thread that runs the UI task.
class FakeTimers final : public Timers {
 public:
  std::shared_ptr<Timer> start(std::chrono::nanoseconds delay, std::function<void()> fn) override;

  // Moves the time on by `by`, firing every due timer in the order of its time.
  void advance(std::chrono::nanoseconds by);
  // The delays still ahead of the armed timers, soonest first.
  std::vector<std::chrono::nanoseconds> pending() const;
  std::chrono::nanoseconds now() const { return std::chrono::nanoseconds(now_); }

 private:
  struct Entry;
  int64_t now_ = 0;
  uint64_t sequence_ = 0;
  std::list<std::shared_ptr<Entry>> entries_;
};

}  // namespace tw_file_explorer

#endif  // TW_FILE_EXPLORER_FAKE_UI_TIMERS_H_
