#include "companion-e2ee/cspcontinuous/limit.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "base/job_runner.h"

namespace cspcontinuous {
namespace {

constexpr std::chrono::nanoseconds kMaxWatchInterval = std::chrono::milliseconds(100);

// The watchers of every limit's contexts. Each ends with its context, and the runner joins it;
// the runner lives as long as the process and is never destroyed, so a limit used while static
// objects are destroyed still finds it.
base::JobRunner& Watchers() {
  static base::JobRunner* watchers = new base::JobRunner(base::Context::Background());
  return *watchers;
}

// Cancels `child` once the budget is gone; ends as soon as the child ends for any reason.
void RunWatcher(const std::shared_ptr<Limit>& limit, const base::Context& child,
                const base::CancelFunc& cancel) {
  while (true) {
    const std::chrono::nanoseconds r = limit->Remaining();
    if (r.count() <= 0) break;
    if (child.WaitFor(std::min(r, kMaxWatchInterval))) break;
  }
  cancel();
}

}  // namespace

base::Result<std::shared_ptr<Limit>> NewLimit(std::chrono::nanoseconds duration) {
  TW_ASSIGN_OR_RETURN(auto clock, continuous::NewSystemClock());
  return newLimit(std::move(clock), duration);
}

base::Result<std::shared_ptr<Limit>> newLimit(std::shared_ptr<continuous::Clock> clock,
                                              std::chrono::nanoseconds duration) {
  const auto fail = [] { return base::Fail("continuous lifetime unavailable"); };
  if (!clock || duration.count() <= 0) return fail();
  auto reading = clock->Now();
  if (!reading || *reading < 0) return fail();
  return std::shared_ptr<Limit>(new Limit(std::move(clock), *reading, duration));
}

Limit::Limit(std::shared_ptr<continuous::Clock> clock, int64_t anchor,
             std::chrono::nanoseconds duration)
    : clock_(std::move(clock)), anchor_(anchor), last_(anchor), duration_(duration) {}

base::Result<std::chrono::nanoseconds> Limit::RemainingChecked() {
  std::lock_guard lock(mu_);
  if (invalid_) return base::Fail(invalid_cause_.value_or(ErrContinuousClockUnavailable));
  auto c = clock_->Now();
  if (!c || *c < last_ || *c < anchor_) {
    invalid_ = true;
    invalid_cause_ = ErrContinuousClockUnavailable;
    return base::Fail(ErrContinuousClockUnavailable);
  }
  last_ = *c;
  // anchor + duration - c, ordered so that a budget near the largest duration cannot overflow:
  // c >= anchor >= 0 keeps the elapsed time non-negative.
  const std::chrono::nanoseconds r = duration_ - std::chrono::nanoseconds(*c - anchor_);
  if (r.count() > 0) return r;
  invalid_ = true;
  invalid_cause_ = ErrContinuousLifetimeExpired;
  return base::Fail(ErrContinuousLifetimeExpired);
}

std::chrono::nanoseconds Limit::Remaining() {
  return RemainingChecked().value_or(std::chrono::nanoseconds::zero());
}

base::Result<std::pair<base::Context, base::CancelFunc>> Limit::Context(
    const base::Context& parent) {
  if (parent.Done() || Remaining().count() <= 0) {
    return base::Fail("continuous lifetime expired or unavailable");
  }
  auto [child, cancel] = base::Context::WithCancel(parent);
  // The watcher owns what it touches (the limit, and through it the clock, and the child), so it
  // can never outlive them however the caller drops its references.
  base::Status started;
  try {
    started =
        Watchers().Start(child, [limit = shared_from_this(), cancel](const base::Context& ctx) {
          RunWatcher(limit, ctx, cancel);
        });
  } catch (const std::system_error&) {
    started = base::Fail(base::ErrStopping);
  }
  if (!started) {
    cancel();
    return base::Fail("continuous lifetime expired or unavailable");
  }
  return std::pair{std::move(child), std::move(cancel)};
}

}  // namespace cspcontinuous
