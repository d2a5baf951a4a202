/*
 * Limits one request attempt by two clocks at once, a deadline on the continuous clock and the
 * request's expiry on the wall clock. The checks build on each other: deadlineAlive reads both
 * clocks, timeCheck adds the prepared request's lifetime, check adds the trust bundle, and
 * finalCheck adds the response. boundContext swaps in a cancellable context and has a watchdog
 * repeat timeCheck until Bound::Stop ends it.
 */
#include "companion-e2ee/cspregistryv2/client/attempt_window.h"

#include <algorithm>
#include <limits>

#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

using continuous::WallTime;
using cspcarrier::Task;

base::Result<std::unique_ptr<ClientAttemptWindow>> ClientAttemptWindow::New(
    const Client& client, const base::Context& ctx, const PreparedRequest& prepared,
    RegistryTrustBundle bundle, int64_t c0, WallTime w0) {
  if (ctx.Done()) return base::Fail(ErrRequestCanceled);
  int64_t deadline = prepared.continuousDeadline();
  // Takes the earlier of the prepared deadline and c0 plus the attempt length. The first
  // comparison keeps that sum from overflowing; where it would, the prepared deadline stands.
  if (c0 <= std::numeric_limits<int64_t>::max() - kAttemptLength.count() &&
      c0 + kAttemptLength.count() <= deadline) {
    deadline = c0 + kAttemptLength.count();
  }
  std::optional<WallTime> expires = continuous::WallTimeOfMS(prepared.request().ExpiresAtMS);
  if (!expires) return base::Fail(ErrRequestDeadline);
  std::unique_ptr<ClientAttemptWindow> window(
      new ClientAttemptWindow(client, ctx, deadline, *expires, std::move(bundle)));
  // The expiry must lie strictly after w0, while deadlineAlive still accepts a wall time equal to
  // it. A cancellation noticed only at this point is reported as ErrRequestDeadline.
  if (!(*expires > w0) || !window->deadlineAlive()) return base::Fail(ErrRequestDeadline);
  return window;
}

base::Status ClientAttemptWindow::deadlineAlive() const {
  if (context_.Done()) return base::Fail(ErrRequestCanceled);
  if (!client_.continuousClock()) return base::Fail(ErrRequestDeadline);
  base::Result<int64_t> c = client_.continuousClock()->Now();
  if (!c || *c < 0 || *c > continuous_deadline_) return base::Fail(ErrRequestDeadline);
  const WallTime w = client_.wallNow();
  if (!continuous::UsableUnixMS(w) || w > request_expires_at_) {
    return base::Fail(ErrRequestDeadline);
  }
  return base::Ok();
}

base::Status ClientAttemptWindow::timeCheck(PreparedRequest& prepared) const {
  if (!deadlineAlive()) return base::Fail(ErrRequestDeadline);
  auto clocks = prepared.captureAndAdvanceClocks(client_);
  if (!clocks || !validatePreparedLifetime(prepared.preparedWall(), prepared.continuousDeadline(),
                                           clocks->first, clocks->second, prepared.request())) {
    return base::Fail(ErrRequestDeadline);
  }
  return base::Ok();
}

base::Status ClientAttemptWindow::check(PreparedRequest& prepared) const {
  // The time is checked again after the bundle, so a limit that passes while the bundle is being
  // checked still ends the attempt.
  if (!timeCheck(prepared) || !client_.requireCurrentBundle(bundle_, client_.wallNow()) ||
      !timeCheck(prepared)) {
    return base::Fail(ErrRequestDeadline);
  }
  return base::Ok();
}

base::Status ClientAttemptWindow::finalCheck(PreparedRequest& prepared, WallTime w0,
                                             const ServiceRequest& request,
                                             const ServiceResponseBody& body) const {
  const auto refused = [] { return base::Fail(ErrClientResponseDeadline); };
  if (!check(prepared)) return refused();
  // One pair of readings serves all the comparisons below, so the lifetime, the receipt window and
  // the response are judged at the same instant.
  auto clocks = prepared.captureAndAdvanceClocks(client_);
  if (!clocks) return refused();
  const auto [w, c] = *clocks;
  // The closing timeCheck reads the clocks afresh and so catches a limit that passed during the
  // comparisons before it.
  if (!validatePreparedLifetime(prepared.preparedWall(), prepared.continuousDeadline(), w, c,
                                request) ||
      c > continuous_deadline_ || !ValidateClientReceiptWindow(w0, w, request) ||
      !ValidClientResponseReceipt(w, body) || context_.Done() || !timeCheck(prepared)) {
    return refused();
  }
  return base::Ok();
}

std::chrono::nanoseconds ClientAttemptWindow::remaining() const {
  // Returned when a clock fails or no time is left, so the result is always positive and never
  // zero.
  constexpr std::chrono::nanoseconds kLeast(1);
  if (!client_.continuousClock()) return kLeast;
  base::Result<int64_t> c = client_.continuousClock()->Now();
  const WallTime w = client_.wallNow();
  if (!c || *c > continuous_deadline_ || w == WallTime() || w > request_expires_at_) {
    return kLeast;
  }
  // The tighter clock wins: with 5 s left to the expiry and 3 s to the continuous deadline, the
  // budget is 3 s. The checks above ensure that neither limit has passed.
  std::chrono::nanoseconds budget =
      std::min(request_expires_at_ - w, std::chrono::nanoseconds(continuous_deadline_ - *c));
  // The caller's deadline, taken on the steady clock or on this client's stepped one.
  if (std::optional<std::chrono::nanoseconds> left =
          continuous::TimeLeft(*client_.continuousClock(), context_)) {
    budget = std::min(budget, *left);
  }
  return budget > std::chrono::nanoseconds::zero() ? budget : kLeast;
}

Task<ClientAttemptWindow::Bound> ClientAttemptWindow::boundContext(
    const base::Context& ctx, const std::shared_ptr<PreparedRequest>& prepared) {
  auto [bound, cancel] = base::Context::WithCancel(ctx);
  // Set before the watchdog starts, because its timeCheck reads context_. From here on the
  // window's other checks also see a cancellation of the bound context. The watch holds a share of
  // `prepared` but only a plain pointer to the window, which must therefore outlive the watchdog.
  context_ = bound;
  // Named, not written in the co_await expression: g++ 12 destroys such temporaries twice.
  const std::function<bool()> watch = [this, prepared] { return timeCheck(*prepared).has_value(); };
  Watchdog watchdog = co_await Watchdog::Start(bound, watch, cancel);
  co_return Bound{bound, cancel, std::move(watchdog)};
}

Task<void> ClientAttemptWindow::Bound::Stop() {
  // Cancels first, then waits for the watchdog to end. While the window still holds this context,
  // its checks refuse after the cancellation, so finalCheck belongs before Stop.
  cancel();
  co_await watchdog.Stop();
}

}  // namespace cspregistryv2
