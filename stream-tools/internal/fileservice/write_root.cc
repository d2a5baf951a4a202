/*
 * Keeps one writable root's staged folder copies and tears the root down. A stage begins as a new,
 * randomly named folder recorded in `stages_` under its id, and ends either by being moved to its
 * destination or by being removed. Those three operations take `stage_mu_` and hold it across
 * their file system calls, so a folder and its record change together. An entry leaves the map
 * only once its folder is moved, removed or found gone, which lets a later abort or close try
 * again.
 */
#include "stream-tools/internal/fileservice/write_root.h"

#include <errno.h>

#include <chrono>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "stream-tools/internal/readonlyfs/system_error.h"
#include "stream-tools/internal/writefs/errors.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace fileservice {
namespace {

constexpr std::string_view kStagePrefix = ".tw-dav-copy-";

// The test for '/' keeps siblings apart: "a/bc" starts with "a/b" but does not lie inside it.
bool AtOrInside(std::string_view path, std::string_view folder) {
  return path == folder ||
         (path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/');
}

base::Error WithCause(const base::Error& first, const base::Status& second) {
  return second ? first : writefs::JoinErrors(first, second.error());
}

}  // namespace

bool ValidSharePath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty() || path.size() > 4000 || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  // `<=` lets a trailing slash yield one last, empty element: for "a/" the second round starts at
  // 2, the size, and refuses the path.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part.empty() || part.size() > 255 || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

WriteRoot::WriteRoot(const base::Context& parent, std::shared_ptr<writefs::Filesystem> target,
                     std::shared_ptr<continuous::Clock> clock)
    : target_(std::move(target)),
      clock_(clock ? std::move(clock) : continuous::SystemClock()),
      manager_(writefs::NewManager(clock_)) {
  std::tie(ctx_, cancel_) = base::Context::WithCancel(parent);
}

base::Result<webdavgateway::CollectionStage> WriteRoot::BeginCollectionStage(
    const base::Context& ctx, std::string_view parent) {
  if (!ValidSharePath(parent)) return base::Fail(writefs::ErrUnsafePath);
  uint8_t random[24];
  TW_RETURN_IF_ERROR(base::SystemRandom().Fill(random));
  const std::string id = base::HexEncode(random);
  const std::string name = std::string(kStagePrefix) + id;
  const std::string path = parent == "." ? name : std::string(parent) + "/" + name;
  {
    // Held from the count to the insertion, so that concurrent calls cannot pass the limit
    // together. The block ends before the abort below, which takes this mutex itself.
    std::lock_guard lock(stage_mu_);
    if (stages_.size() >= kMaxCollectionStages) return base::Fail(writefs::ErrLimit);
    TW_RETURN_IF_ERROR(target_->Mkdir(ctx, path));
    stages_.emplace(id, path);
  }
  if (ctx.Done()) {
    // `ctx` has already ended, so the removal runs under a fresh context with its own bound of 15
    // seconds.
    auto [abort_ctx, stop] =
        continuous::WithTimeout(*clock_, base::Context::Background(), std::chrono::seconds(15));
    base::Status aborted = AbortCollectionStage(abort_ctx, id);
    stop();
    return base::Fail(WithCause(*ctx.Err(), aborted));
  }
  return webdavgateway::CollectionStage{id, path};
}

base::Status WriteRoot::PublishCollectionStage(const base::Context& ctx, std::string_view id,
                                               std::string_view destination,
                                               std::string_view version) {
  std::lock_guard lock(stage_mu_);
  auto it = stages_.find(id);
  if (it == stages_.end()) return base::Fail(writefs::ErrUnknownWrite);
  // A folder cannot be moved onto or into itself.
  if (AtOrInside(destination, it->second) || version.empty()) {
    return base::Fail(writefs::ErrUnsafePath);
  }
  TW_RETURN_IF_ERROR(target_->Move(ctx, it->second, destination, version,
                                   writefs::Conditions{.CreateOnly = true}));
  stages_.erase(it);
  return base::Ok();
}

base::Status WriteRoot::AbortCollectionStage(const base::Context& ctx, std::string_view id) {
  std::lock_guard lock(stage_mu_);
  auto it = stages_.find(id);
  if (it == stages_.end()) return base::Fail(writefs::ErrUnknownWrite);
  base::Result<std::string> version = target_->Version(ctx, it->second);
  if (!version) {
    // The folder is already gone, so only its record is left to drop; other errors keep the
    // record.
    if (readonlyfs::IsErrno(version.error(), ENOENT)) {
      stages_.erase(it);
      return base::Ok();
    }
    return base::Fail(version.error());
  }
  TW_RETURN_IF_ERROR(target_->Remove(ctx, it->second, *version));
  stages_.erase(it);
  return base::Ok();
}

base::Status WriteRoot::Close() {
  // Comes before the lock: running calls hold `mu` shared, and waiting for them first would mean
  // waiting for work not yet told to stop.
  cancel_();
  std::unique_lock lock(mu);
  // Tests `target_closed_` rather than `closed_`, which is already set after a failed attempt and
  // would turn the next one away.
  if (target_closed_) return base::Ok();
  closed_ = true;
  std::vector<base::Error> errors;
  {
    auto [close_ctx, stop] =
        continuous::WithTimeout(*clock_, base::Context::Background(), std::chrono::seconds(15));
    if (base::Status s = manager_->Close(close_ctx); !s) errors.push_back(s.error());
    stop();
  }
  {
    auto [stage_ctx, stop] =
        continuous::WithTimeout(*clock_, base::Context::Background(), std::chrono::seconds(120));
    std::vector<std::string> ids;
    {
      // The ids are copied because each abort locks `stage_mu_` again and erases from the map.
      std::lock_guard stages(stage_mu_);
      for (const auto& [id, path] : stages_) ids.push_back(id);
    }
    for (const std::string& id : ids) {
      if (base::Status s = AbortCollectionStage(stage_ctx, id); !s) errors.push_back(s.error());
    }
    stop();
  }
  if (!errors.empty()) return writefs::JoinErrors(errors);
  TW_RETURN_IF_ERROR(target_->Close());
  target_closed_ = true;
  return base::Ok();
}

}  // namespace fileservice
