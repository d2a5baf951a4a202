// The handover of a session that reaches its Companion through a Mobile and holds a direct route
// to the same Companion in reserve: the monitor that follows the Companion's endpoint catalog
// over the direct route, and the promotion that makes the direct route the session's own.

#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_handover_monitor.h"
#include "companion-e2ee/csplinkruntime/product_session.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace csplinkruntime {
namespace {

// The session the direct route's discovery names, when it names one completely.
std::optional<ProductSessionInfo> directCandidate(const productDiscoveryProjection& p) {
  // All four parts are needed; a missing expiry or an endpoint of another type gives no candidate.
  if (p.session.id.empty() || p.endpoint.type != "companion" || p.endpoint.id.empty() ||
      p.session.expires_at.empty()) {
    return std::nullopt;
  }
  // An endpoint id of "x" becomes "companion:x", the same type:id form that the promotion writes
  // to info_, so PromoteDirectCompanion can compare the two.
  return ProductSessionInfo{.SessionID = p.session.id,
                            .Endpoint = "companion:" + p.endpoint.id,
                            .ExpiresAt = p.session.expires_at,
                            .Transport = std::string(kTransportFramedRelay)};
}

}  // namespace

void ProductSession::startProductHandoverMonitor() {
  std::unique_lock lock(mu_);
  // A set monitor_cancel_ means a monitor was already started, so a second call does nothing.
  if (closed_ || !connected_ || !connected_->handover || !connected_->direct || monitor_cancel_) {
    return;
  }
  // Not a caller's context: the monitor lives as long as the session.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // A second context serves as the end signal: mark_done cancels it when the run is over.
  auto [done, mark_done] = base::Context::WithCancel(base::Context::Background());
  monitor_cancel_ = cancel;
  monitor_done_ = done;
  // The task uses this session, which must therefore outlive it. monitor_cancel_ asks the task to
  // stop and monitor_done_ tells when it has.
  const base::Status started = runner_.Start(ctx, [this, mark_done](const base::Context& c) {
    runProductHandoverMonitor(c);
    mark_done();
  });
  // Without this, a task that failed to start would leave monitor_done_ open, and anyone waiting
  // on it would wait forever.
  if (!started) mark_done();
}

void ProductSession::runProductHandoverMonitor(const base::Context& ctx) {
  continuous::Ticker ticker(clock_, kHandoverTick);
  while (ticker.Wait(ctx)) {
    std::shared_ptr<productHandoverMonitor> monitor;
    {
      std::shared_lock lock(mu_);
      // The monitor pointer is copied under the lock and used outside it, so no exchange holds mu_
      // and a promotion may reset handover meanwhile.
      if (closed_ || !connected_ || !connected_->handover) return;
      monitor = connected_->handover;
    }
    base::Result<std::string> id = nextProductRequestID();
    // A failure here, as in the exchanges below, just waits for the next tick.
    if (!id) continue;
    base::Result<cspendpointclient::PollResult> polled = [&] {
      auto [bounded, cancel] = continuous::WithTimeout(*clock_, ctx, kProductExchangeBound);
      auto result = monitor->client->Poll(bounded, *id, kHandoverPollLimit);
      cancel();
      return result;
    }();
    if (!polled) continue;
    // A required snapshot takes the place of this poll's confirmation. A poll with neither goes
    // straight to the check of the catalog.
    if (polled->SnapshotRequired) {
      if (!refreshProductHandoverSnapshot(ctx, *monitor)) continue;
    } else if (polled->Confirmation) {
      if (!confirmProductHandoverPoll(ctx, *monitor, *polled->Confirmation)) continue;
    }
    if (productHandoverDetached(monitor.get())) {
      (void)promoteDirectProductApplication();
      // Ends the monitor whatever the promotion returned; if it took place, handover has been
      // reset and there is nothing left to follow.
      return;
    }
  }
}

std::optional<continuous::WallTime> ProductSession::handoverDeadline() {
  std::shared_lock lock(mu_);
  if (closed_ || !now_) return std::nullopt;
  const continuous::WallTime now = now_();
  // A default-constructed time counts as no reading, so no deadline is built on it.
  if (now == continuous::WallTime()) return std::nullopt;
  return now + kProductExchangeBound;
}

bool ProductSession::confirmProductHandoverPoll(
    const base::Context& ctx, productHandoverMonitor& monitor,
    const cspendpointclient::Confirmation& confirmation) {
  base::Result<std::string> id = nextProductRequestID();
  if (!id) return false;
  auto [bounded, cancel] = continuous::WithTimeout(*clock_, ctx, kProductExchangeBound);
  std::optional<continuous::WallTime> deadline = handoverDeadline();
  // Without a deadline the request is not sent. Success means just that Confirm returned a value;
  // its MobileDetachReady is not looked at here, unlike after a snapshot.
  const bool confirmed =
      deadline && monitor.client->Confirm(bounded, *id, *deadline, confirmation).has_value();
  cancel();
  return confirmed;
}

bool ProductSession::refreshProductHandoverSnapshot(const base::Context& ctx,
                                                    productHandoverMonitor& monitor) {
  base::Result<std::string> id = nextProductRequestID();
  if (!id) return false;
  // One time bound covers both the snapshot and its confirmation.
  auto [bounded, cancel] = continuous::WithTimeout(*clock_, ctx, kProductExchangeBound);
  // The lambda lets each early return still pass through cancel() below.
  const bool ready = [&] {
    base::Result<cspendpointclient::Confirmation> confirmation =
        monitor.client->Snapshot(bounded, *id);
    if (!confirmation) return false;
    base::Result<std::string> confirm_id = nextProductRequestID();
    if (!confirm_id) return false;
    std::optional<continuous::WallTime> deadline = handoverDeadline();
    if (!deadline) return false;
    base::Result<cspendpointclient::ConfirmResult> confirmed =
        monitor.client->Confirm(bounded, *confirm_id, *deadline, *confirmation);
    // A confirmation without MobileDetachReady gives false, so the monitor skips the catalog check
    // for this tick.
    return confirmed && confirmed->MobileDetachReady;
  }();
  cancel();
  return ready;
}

bool ProductSession::productHandoverDetached(productHandoverMonitor* monitor) {
  if (monitor == nullptr || !monitor->cursor) return false;
  base::Result<cspendpointcatalog::Snapshot> catalog = monitor->cursor->Snapshot();
  if (!catalog) return false;
  bool mobile = false;
  bool companion = false;
  // The last entry of each name counts.
  for (const cspendpointcatalog::Entry& entry : catalog->Entries) {
    if (entry.Endpoint == "mobile") {
      // Assigned rather than accumulated: a put-away entry followed by a mobile entry in another
      // state gives false. A detachment for some other reason doesn't count either.
      mobile = entry.State == "detached" && entry.Reason == "user_put_away";
    } else if (entry.Endpoint == "companion") {
      companion = entry.State == "available" || entry.State == "degraded";
    }
  }
  return mobile && companion;
}

bool ProductSession::promoteDirectProductApplication() {
  // The former route is held in locals, so it can be closed after the lock is released.
  productApplication former;
  productBulk former_bulk;
  productApplication promoted;
  productBulk promoted_bulk;
  {
    std::unique_lock lock(mu_);
    if (closed_ || !connected_ || !connected_->direct) return false;
    productConnectedSession& c = *connected_;
    former = c.application;
    former_bulk = c.applicationBulk;
    c.application = std::move(c.direct);
    c.applicationBulk = std::move(c.directBulk);
    // Clearing direct makes a later promotion return false, so one direct route is promoted at
    // most once.
    c.direct.reset();
    c.directBulk.reset();
    c.handover.reset();
    promoted = c.application;
    promoted_bulk = c.applicationBulk;
    const productDiscoveryProjection& p = c.directInfo;
    // With incomplete discovery data the routes are still swapped, but info_ keeps its earlier
    // value.
    if (!p.session.id.empty() && !p.endpoint.type.empty() && !p.endpoint.id.empty()) {
      info_ = ProductSessionInfo{.SessionID = p.session.id,
                                 .Endpoint = p.endpoint.type + ":" + p.endpoint.id,
                                 .ExpiresAt = p.session.expires_at,
                                 .Transport = std::string(kTransportFramedRelay)};
    }
    if (former_bulk && former_bulk != promoted_bulk) retired_bulk_.push_back(former_bulk);
  }
  // With no former route, or the same one on both sides, there is nothing to close; closing it
  // would end the route just promoted.
  if (!former || former == promoted) return true;
  if (former_bulk && former_bulk != promoted_bulk) (void)former_bulk->Close();
  // Requests still waiting on the former route end with this failure.
  former->Close();
  return true;
}

base::Result<ProductSessionInfo> ProductSession::DirectCompanionCandidate() {
  std::shared_lock lock(mu_);
  // A direct route that already serves as the application is not a candidate.
  if (closed_ || !connected_ || !connected_->direct ||
      connected_->direct == connected_->application) {
    return base::Fail(ErrDirectCandidate);
  }
  std::optional<ProductSessionInfo> candidate = directCandidate(connected_->directInfo);
  if (!candidate) return base::Fail(ErrDirectCandidate);
  return *candidate;
}

base::Result<base::Context> ProductSession::DirectCompanionDone() {
  // The candidate check takes and releases mu_ itself, so the state may change before the lock
  // below; that is why the conditions are tested again.
  TW_RETURN_IF_ERROR(DirectCompanionCandidate());
  std::shared_lock lock(mu_);
  if (closed_ || !connected_ || !connected_->direct) return base::Fail(ErrDirectCandidate);
  return connected_->direct->Done();
}

base::Result<ProductSessionInfo> ProductSession::PromoteDirectCompanion() {
  // Read before the promotion, which clears the direct route that this call depends on.
  TW_ASSIGN_OR_RETURN(ProductSessionInfo candidate, DirectCompanionCandidate());
  if (!promoteDirectProductApplication()) return base::Fail(ErrDirectPromotion);
  base::Result<ProductSessionInfo> info = Info();
  // Catches a session that changed between the candidate check and the swap, and an info_ that was
  // not updated. The swap has already happened by then, and the error does not undo it.
  if (!info || info->SessionID != candidate.SessionID || info->Endpoint != candidate.Endpoint) {
    return base::Fail(ErrDirectPromotionIdentity);
  }
  return info;
}

}  // namespace csplinkruntime
