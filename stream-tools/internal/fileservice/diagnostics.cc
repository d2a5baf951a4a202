/*
 * Tracks a fixed set of read-only calls from start to finish, with the stage each is in and the
 * time spent per stage. begin registers a call and returns a context whose observer leads to
 * EnterStage, plus a function that moves the call from the active map to the recent list. snapshot
 * copies both with ages worked out at that moment. The callbacks hold a raw pointer to the
 * recorder, so it must outlive them and the contexts that carry them.
 */
#include "stream-tools/internal/fileservice/diagnostics.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>

#include "stream-tools/internal/readonlyfs/errors.h"
#include "stream-tools/internal/readonlyfs/stage_observer.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace fileservice {
namespace {

// Calls to methods outside this list run unrecorded and do not count as dropped.
constexpr std::array<std::string_view, 6> kMethods = {"readOnlyShares", "readOnlyList",
                                                      "readOnlyRead",   "readOnlyReadBinary",
                                                      "readOnlyStat",   "readOnlyCheck"};
constexpr std::array<std::string_view, 6> kStages = {
    "file-read",        "filesystem-lock",     "filesystem-open",
    "filesystem-close", "filesystem-metadata", "directory-enumeration"};

// Division truncates, so 1999999 ns counts as 1 ms and a stage shorter than a millisecond adds 0.
int64_t Millis(int64_t ns) { return ns / 1000000; }

bool Expired(const base::Context& ctx) {
  std::optional<base::Context::TimePoint> deadline = ctx.Deadline();
  return deadline.has_value() &&
         continuous::SteadyTimeLeft(*deadline) <= std::chrono::nanoseconds::zero();
}

}  // namespace

// The first matching test decides, so an error that matches both a timeout and a cancellation is
// reported as "timeout".
std::string diagnosticOutcome(const std::optional<base::Error>& err) {
  if (!err) return "ok";
  const base::Error& e = *err;
  if (base::Is(e, base::ErrDeadlineExceeded) || base::Is(e, readonlyfs::ErrTimeout)) {
    return "timeout";
  }
  if (base::Is(e, base::ErrCanceled) || base::Is(e, readonlyfs::ErrClosed)) {
    return "closed-or-cancelled";
  }
  if (base::Is(e, readonlyfs::ErrReadDenied)) return "permission";
  if (base::Is(e, readonlyfs::ErrNotFound)) return "not-found";
  if (base::Is(e, readonlyfs::ErrLinkOrDevice)) return "unsupported";
  if (base::Is(e, readonlyfs::ErrChanged)) return "changed";
  if (base::Is(e, readonlyfs::ErrLocked)) return "busy";
  return "error";
}

int64_t ReadOnlyDiagnostics::Now() {
  base::Result<int64_t> now = clock_->Now();
  // A failed clock reading becomes 0, so the ages and durations computed from it carry no meaning,
  // but the call itself goes on.
  return now ? *now : 0;
}

// The caller must hold mu_, since active lives in the guarded map. It fills in a copy, so the
// stored record keeps no stale ages.
ReadOnlyDiagnosticRecord ReadOnlyDiagnostics::AgedLocked(const Active& active, int64_t now) const {
  ReadOnlyDiagnosticRecord out = active.record;
  out.age_ms = Millis(now - active.started);
  out.stage_age_ms = Millis(now - active.stage_started);
  out.deadline_expired = Expired(active.ctx);
  return out;
}

std::pair<base::Context, ReadOnlyDiagnostics::Finish> ReadOnlyDiagnostics::begin(
    const base::Context& ctx, std::string_view method) {
  const Finish nothing = [](const std::optional<base::Error>&) {};
  if (std::find(kMethods.begin(), kMethods.end(), method) == kMethods.end()) {
    return {ctx, nothing};
  }
  const int64_t now = Now();
  uint64_t id;
  {
    std::lock_guard lock(mu_);
    // When 64 calls are already active the new one still runs, with its context unchanged, but is
    // only counted as dropped and uses up no id.
    if (active_.size() >= kDiagnosticRecords) {
      ++dropped_;
      return {ctx, nothing};
    }
    id = ++sequence_;
    Active active;
    active.record.id = id;
    active.record.method = std::string(method);
    active.record.stage = "dispatch-or-admission";
    active.started = now;
    active.stage_started = now;
    active.ctx = ctx;
    active_.emplace(id, std::move(active));
  }
  auto observer = std::make_shared<const readonlyfs::StageObserver>(
      [this, id](const readonlyfs::Stage& name) { return EnterStage(id, name); });
  base::Context observed = base::Context::WithValue(ctx, readonlyfs::kStageObserverKey, observer);
  // The flag is shared because copies of a std::function must agree on whether one of them has
  // already run.
  auto once = std::make_shared<std::atomic<bool>>(false);
  Finish finish = [this, id, once](const std::optional<base::Error>& err) {
    if (once->exchange(true)) return;
    const std::string outcome = diagnosticOutcome(err);
    const int64_t at = Now();
    std::lock_guard lock(mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return;
    ReadOnlyDiagnosticRecord done = AgedLocked(it->second, at);
    done.outcome = outcome;
    active_.erase(it);
    ++completed_;
    // The oldest finished call makes room, so recent_ never holds more than 64 records.
    if (recent_.size() >= kDiagnosticRecords) recent_.pop_front();
    recent_.push_back(std::move(done));
  };
  return {observed, finish};
}

std::function<void()> ReadOnlyDiagnostics::EnterStage(uint64_t id, const std::string& name) {
  // An unknown stage name gets a closer that does nothing, which also keeps the maps per stage
  // limited to the names in kStages.
  if (std::find(kStages.begin(), kStages.end(), name) == kStages.end()) return [] {};
  const int64_t now = Now();
  std::string previous;
  int64_t previous_started;
  {
    std::lock_guard lock(mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return [] {};
    // The stage being left is saved with its start time so that nested stages can be unwound; this
    // relies on inner stages being closed before outer ones.
    previous = it->second.record.stage;
    previous_started = it->second.stage_started;
    it->second.record.stage = name;
    it->second.stage_started = now;
    // Calls are counted on entry but time is added on exit, so a stage that hangs on its first
    // entry shows a call without any time.
    ++it->second.record.stage_calls[name];
  }
  auto once = std::make_shared<std::atomic<bool>>(false);
  return [this, id, name, now, previous, previous_started, once] {
    if (once->exchange(true)) return;
    const int64_t at = Now();
    std::lock_guard lock(mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return;
    // An outer stage's time includes its inner ones: if A runs from 0 to 40 ms and B inside it
    // from 10 to 25 ms, A gets 40 and B 15.
    it->second.record.stage_ms[name] += Millis(at - now);
    it->second.record.stage = previous;
    // Restoring the old start lets the outer stage's age go on from its own beginning and not from
    // the end of the inner stage.
    it->second.stage_started = previous_started;
  };
}

ReadOnlyDiagnosticSnapshot ReadOnlyDiagnostics::snapshot() {
  const int64_t now = Now();
  ReadOnlyDiagnosticSnapshot out;
  std::lock_guard lock(mu_);
  // The map is ordered by id, so active calls come out in the order they were admitted, while
  // recent runs from the earliest finished to the latest.
  for (const auto& [id, active] : active_) out.active.push_back(AgedLocked(active, now));
  out.recent.assign(recent_.begin(), recent_.end());
  out.completed = completed_;
  out.dropped = dropped_;
  return out;
}

}  // namespace fileservice
