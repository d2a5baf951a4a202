/*
 * Keeps armed timers in a list and fires them from advance(), which steps the clock from deadline
 * to deadline. The clock stands at a timer's deadline while its callback runs, so a callback that
 * starts another timer counts from there.
 */
#include "tw_file_explorer/fake_ui_timers.h"

#include <algorithm>

namespace tw_file_explorer {

struct FakeTimers::Entry final : Timer {
  int64_t deadline = 0;
  uint64_t sequence = 0;
  std::function<void()> fn;
  bool cancelled = false;
  void cancel() override { cancelled = true; }
};

std::shared_ptr<Timer> FakeTimers::start(std::chrono::nanoseconds delay, std::function<void()> fn) {
  auto entry = std::make_shared<Entry>();
  entry->deadline = now_ + std::max<int64_t>(0, delay.count());
  entry->sequence = sequence_++;
  entry->fn = std::move(fn);
  entries_.push_back(entry);
  return entry;
}

void FakeTimers::advance(std::chrono::nanoseconds by) {
  const int64_t end = now_ + by.count();
  while (true) {
    entries_.remove_if([](const auto& e) { return e->cancelled; });
    auto next =
        std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
          // Timers due at the same instant fire in the order they were started.
          return a->deadline != b->deadline ? a->deadline < b->deadline : a->sequence < b->sequence;
        });
    if (next == entries_.end() || (*next)->deadline > end) break;
    // Taken off the list before the call, because the callback may start or cancel timers and so
    // change the list.
    auto entry = *next;
    entries_.erase(next);
    now_ = std::max(now_, entry->deadline);
    entry->cancelled = true;
    entry->fn();
  }
  now_ = end;
}

std::vector<std::chrono::nanoseconds> FakeTimers::pending() const {
  std::vector<std::chrono::nanoseconds> out;
  for (const auto& e : entries_) {
    if (!e->cancelled) out.emplace_back(e->deadline - now_);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tw_file_explorer
