#ifndef COMPANION_E2EE_INTERNETRELAY_RATE_TABLE_H_
#define COMPANION_E2EE_INTERNETRELAY_RATE_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace internetrelay {

// Connections per source host in 60-second windows, bounded to 16384 sources. Times are readings
// of the server's continuous clock in nanoseconds. The server's mutex guards it.
class RateTable {
 public:
  static constexpr size_t kMaxSources = 16384;
  static constexpr int64_t kWindow = 60'000'000'000;
  static constexpr int64_t kPruneInterval = 1'000'000'000;

  // Counts one connection of `host` at `now` when the window has room.
  bool Allow(std::string_view host, int64_t now, int64_t per_window);
  size_t size() const { return windows_.size(); }

 private:
  struct Window {
    int64_t start = 0;
    int64_t count = 0;
  };
  std::unordered_map<std::string, Window> windows_;
  int64_t pruned_at_ = 0;
};

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_RATE_TABLE_H_
