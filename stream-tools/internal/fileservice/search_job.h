#ifndef STREAM_TOOLS_INTERNAL_FILESERVICE_SEARCH_JOB_H_
#define STREAM_TOOLS_INTERNAL_FILESERVICE_SEARCH_JOB_H_

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "stream-tools/internal/fileservice/directory_entry.h"
#include "stream-tools/internal/fileservice/json_record.h"

namespace fileservice {

inline constexpr size_t kMaxSearches = 4;
inline constexpr size_t kMaxSearchQueryBytes = 256;
inline constexpr size_t kMaxSearchHits = 5000;

// One background file-name search: the walk fills it, polls read pages of it. The walk never
// holds the lock while it reads the file system, so a poll always sees a consistent prefix.
class SearchJob {
 public:
  SearchJob(base::Context ctx, base::CancelFunc cancel, std::string root, std::string query,
            bool include_hidden);
  SearchJob(const SearchJob&) = delete;
  SearchJob& operator=(const SearchJob&) = delete;

  // Runs the whole walk on the calling thread.
  void Walk();
  // Marks a running search cancelled and ends its context.
  void Cancel();
  // One page from `offset` (not negative) with at most `limit` hits; 0 or above 100 means 100.
  base::Result<Json> Poll(int64_t offset, int64_t limit);

  bool Running();
  // The order the searches were made in, the oldest first.
  uint64_t made() const { return made_; }

 private:
  // Adds a hit unless the limit was reached; false once the search is limited.
  bool AddHit(DirectoryEntry hit);
  void Count(int64_t SearchJob::*counter);

  const base::Context ctx_;
  const base::CancelFunc cancel_;
  const std::string root_;
  const std::string query_;  // lower-cased
  const bool include_hidden_;
  const uint64_t made_;

  std::mutex mu_;
  std::string state_ = "running";
  std::string error_;
  std::vector<DirectoryEntry> results_;
  int64_t examined_ = 0;
  int64_t directories_ = 0;
  int64_t unreadable_ = 0;
};

// The start's checks: the trimmed query and the cleaned root, refused in the search's words.
struct SearchRequest {
  std::string root;
  std::string query;
};
base::Result<SearchRequest> CheckSearchStart(std::string_view root, std::string_view query);

// Lower-cases text by the Unicode case mapping (ICU), byte-for-byte for ASCII.
std::string LowerText(std::string_view text);

}  // namespace fileservice

#endif  // STREAM_TOOLS_INTERNAL_FILESERVICE_SEARCH_JOB_H_
