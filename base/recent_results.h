#ifndef BASE_RECENT_RESULTS_H_
#define BASE_RECENT_RESULTS_H_

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

// A few results of a pure function of its arguments, for arguments that the callers hand over
// again and again (the same records checked several times in each step of an exchange), so that
// they are not encoded, hashed or decoded anew. Each entry carries what it was derived from, and
// `find` is given the test; a different argument is derived as before and takes the oldest place.
template <typename Entry, size_t kEntries = 8>
class RecentResults {
 public:
  template <typename Matches>
  std::shared_ptr<const Entry> find(const Matches& matches) {
    std::lock_guard lock(mu_);
    for (const std::shared_ptr<const Entry>& entry : entries_) {
      if (entry && matches(*entry)) return entry;
    }
    return nullptr;
  }

  void add(std::shared_ptr<const Entry> entry) {
    std::lock_guard lock(mu_);
    if (entries_.size() < kEntries) {
      entries_.push_back(std::move(entry));
    } else {
      entries_[next_] = std::move(entry);
      next_ = (next_ + 1) % kEntries;
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<const Entry>> entries_;
  size_t next_ = 0;
};

}  // namespace base

#endif  // BASE_RECENT_RESULTS_H_
