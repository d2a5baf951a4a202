/*
 * Admits or refuses a connection by its source host, counting in a window that opens at the host's
 * first counted connection.
 */
#include "companion-e2ee/internetrelay/rate_table.h"

namespace internetrelay {

bool RateTable::Allow(std::string_view host, int64_t now, int64_t per_window) {
  if (host.empty() || now <= 0) return false;
  auto it = windows_.find(std::string(host));
  Window window;
  if (it != windows_.end()) {
    // A clock that went back counts nothing.
    if (now < it->second.start) return false;
    window = it->second;
  }
  if (window.start == 0 || now - window.start >= kWindow) window = Window{now, 0};
  // A host already in the table skips this block, so a full table refuses only new hosts.
  if (it == windows_.end() && windows_.size() >= kMaxSources) {
    if (pruned_at_ == 0 || now - pruned_at_ >= kPruneInterval) {
      std::erase_if(windows_,
                    [now](const auto& entry) { return entry.second.start + kWindow <= now; });
      pruned_at_ = now;
    }
    if (windows_.size() >= kMaxSources) return false;
  }
  if (window.count >= per_window) return false;
  ++window.count;
  // Refusals return before this, so they store neither a count nor a new source.
  windows_[std::string(host)] = window;
  return true;
}

}  // namespace internetrelay
