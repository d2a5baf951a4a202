/*
 * Searches a directory tree for names that contain a query, ignoring case, and hands out the hits
 * in pages. CheckSearchStart vets the input, Walk goes depth first through the tree on its
 * caller's thread, and Poll copies hits out while the walk may still be running. Both sides meet
 * in the state, the hits and the counters under mu_, which the walk takes only for single updates.
 * The state leaves "running" once, by Walk's end or by Cancel, whichever comes first.
 */
#include "stream-tools/internal/fileservice/search_job.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "stream-tools/internal/fileservice/paths.h"

namespace fileservice {
namespace {

// Names are read and sorted in groups of this size, so a directory with more entries is in order
// only within each group.
constexpr size_t kBatch = 256;
constexpr size_t kMaxPage = 100;
constexpr size_t kPageBudget = 262144;

}  // namespace

std::string LowerText(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

base::Result<SearchRequest> CheckSearchStart(std::string_view root, std::string_view query) {
  SearchRequest req;
  req.root = root.empty() ? "" : CleanPath(root);
  std::string_view q = TrimSpace(query);
  if (req.root.empty() || req.root.front() != '/' || q.empty() || q.size() > kMaxSearchQueryBytes) {
    return base::Fail("invalid search directory or query");
  }
  req.query = std::string(q);
  return req;
}

namespace {

uint64_t NextMade() {
  static std::atomic<uint64_t> made{0};
  return made.fetch_add(1);
}

}  // namespace

SearchJob::SearchJob(base::Context ctx, base::CancelFunc cancel, std::string root,
                     std::string query, bool include_hidden)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      root_(std::move(root)),
      query_(LowerText(query)),
      include_hidden_(include_hidden),
      made_(NextMade()) {}

void SearchJob::Count(int64_t SearchJob::*counter) {
  std::lock_guard lock(mu_);
  ++(this->*counter);
}

// The hit that fills the list is kept and still answers false: the 5000th is stored and ends the
// search as limited, even if no further match exists.
bool SearchJob::AddHit(DirectoryEntry hit) {
  std::lock_guard lock(mu_);
  results_.push_back(std::move(hit));
  return results_.size() < kMaxSearchHits;
}

void SearchJob::Walk() {
  std::string outcome = "completed";
  std::vector<std::string> stack = {root_};
  while (!stack.empty() && outcome == "completed") {
    if (ctx_.Done()) {
      outcome = "cancelled";
      break;
    }
    std::string dir_path = std::move(stack.back());
    stack.pop_back();
    Count(&SearchJob::directories_);
    // O_NOFOLLOW keeps out a directory that was replaced by a link after it was noted; the open
    // fails and is counted as unreadable.
    int fd = open(dir_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    DIR* dir = fd < 0 ? nullptr : fdopendir(fd);
    if (dir == nullptr) {
      // A failed fdopendir leaves the descriptor with the caller, while after a success closedir
      // closes it.
      if (fd >= 0) close(fd);
      Count(&SearchJob::unreadable_);
      continue;
    }
    std::vector<std::string> noted;
    for (;;) {
      if (ctx_.Done()) {
        outcome = "cancelled";
        break;
      }
      std::vector<std::string> batch;
      bool failed = false;
      while (batch.size() < kBatch) {
        // readdir returns null both at the end and on failure, and only errno tells them apart.
        errno = 0;
        struct dirent* d = readdir(dir);
        if (d == nullptr) {
          failed = errno != 0;
          break;
        }
        std::string_view name = d->d_name;
        if (name != "." && name != "..") batch.emplace_back(name);
      }
      std::sort(batch.begin(), batch.end());
      for (const std::string& name : batch) {
        if (ctx_.Done()) {
          outcome = "cancelled";
          break;
        }
        Count(&SearchJob::examined_);
        std::string full = JoinPath(dir_path, name);
        auto info = LstatAt(dirfd(dir), name, full);
        if (!info.has_value()) {
          Count(&SearchJob::unreadable_);
          continue;
        }
        if (info->link) continue;
        bool hidden = HiddenName(name);
        // Skipped before it can be noted, so nothing below a hidden directory is searched either.
        if (hidden && !include_hidden_) continue;
        if (LowerText(name).find(query_) != std::string::npos) {
          DirectoryEntry hit;
          hit.name = name;
          hit.path = full;
          hit.directory = info->directory;
          hit.size = info->size;
          SetTimes(*info, hit);
          hit.hidden = hidden;
          if (!AddHit(std::move(hit))) {
            outcome = "limited";
            break;
          }
        }
        if (info->directory) noted.push_back(full);
      }
      if (failed) Count(&SearchJob::unreadable_);
      if (failed || batch.empty() || outcome != "completed") break;
    }
    closedir(dir);
    // Pushed in reverse so that the first noted directory is popped next: a and b go in as b, a
    // and come out as a, b.
    for (auto it = noted.rbegin(); it != noted.rend(); ++it) stack.push_back(std::move(*it));
  }
  {
    std::lock_guard lock(mu_);
    // A Cancel that came first has set the state already, and the walk's outcome must not replace
    // it.
    if (state_ == "running") {
      state_ = outcome;
      error_ = outcome == "limited" ? "Treffergrenze erreicht" : "";
    }
  }
  cancel_();
}

void SearchJob::Cancel() {
  std::lock_guard lock(mu_);
  if (state_ == "running") {
    state_ = "cancelled";
    cancel_();
  }
}

bool SearchJob::Running() {
  std::lock_guard lock(mu_);
  return state_ == "running";
}

base::Result<Json> SearchJob::Poll(int64_t offset, int64_t limit) {
  if (limit <= 0 || limit > static_cast<int64_t>(kMaxPage)) limit = kMaxPage;
  std::lock_guard lock(mu_);
  // An offset equal to the count is allowed and gives an empty page, so a caller can go on polling
  // for new hits from nextOffset.
  if (static_cast<uint64_t>(offset) > results_.size()) {
    return base::Fail("search offset beyond results");
  }
  size_t start = static_cast<size_t>(offset);
  size_t end = start;
  size_t budget = 0;
  fileapi::SearchPage page{.state = state_, .error = error_};
  while (end < results_.size() && end - start < static_cast<size_t>(limit)) {
    const DirectoryEntry& hit = results_[end];
    size_t cost = hit.path.size() + hit.name.size() + 256;
    // The first hit is taken whatever its cost, so a page with hits left to give moves nextOffset
    // forward.
    if (end > start && budget + cost > kPageBudget) break;
    budget += cost;
    page.entries.push_back(hit);
    ++end;
  }
  page.next_offset = static_cast<int64_t>(end);
  page.total = static_cast<int64_t>(results_.size());
  page.examined = examined_;
  page.directories = directories_;
  page.unreadable = unreadable_;
  return ToJson(page);
}

}  // namespace fileservice
