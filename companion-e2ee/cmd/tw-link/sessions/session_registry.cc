#include "companion-e2ee/cmd/tw-link/sessions/session_registry.h"

#include <algorithm>
#include <utility>

#include "streaming-worker/continuous/io_deadline.h"

namespace twlink {

namespace {

std::string defaultFailureCode(const base::Error& err) {
  if (base::Is(err, base::ErrCanceled)) return "local_cancelled";
  if (base::Is(err, base::ErrDeadlineExceeded)) return "timeout";
  return "unknown";
}

// Blocks until `wanted` ends or `ctx` does; whether `wanted` did.
bool waitFor(const base::Context& wanted, const base::Context& ctx) {
  auto [either, stop] = base::Context::WithCancel(wanted);
  base::Subscription ended = ctx.OnDone(stop);
  either.Wait();
  stop();
  return wanted.Done();
}

}  // namespace

void sessionEnd::Deliver(base::Status cause) {
  {
    std::lock_guard lock(mu_);
    if (cause_) return;
    cause_ = std::move(cause);
  }
  delivered_.notify_all();
}

std::optional<base::Status> sessionEnd::Wait(const base::Context& ctx) {
  base::Subscription ended = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    delivered_.notify_all();
  });
  std::unique_lock lock(mu_);
  delivered_.wait(lock, [&] { return cause_.has_value() || ctx.Done(); });
  return cause_;
}

guiSession::guiSession(guiSessionStart start)
    : id_(start.fields.ID),
      grant_(std::move(start.Grant)),
      comparison_code_(std::move(start.ComparisonCode)),
      started_at_(start.StartedAt),
      application_(std::move(start.application)),
      done_(std::move(start.done)),
      force_stop_(std::move(start.forceStop)),
      fields_(std::move(start.fields)) {
  std::tie(lifetime_, cancel_) = base::Context::WithCancel(base::Context::Background());
  std::tie(terminated_, close_terminated_) = base::Context::WithCancel(base::Context::Background());
}

guiSessionFields guiSession::Fields() const {
  std::lock_guard lock(fields_mu_);
  guiSessionFields fields = fields_;
  fields.StartedAt = started_at_;
  return fields;
}

base::Context guiSession::Lifetime() const {
  std::lock_guard lock(fields_mu_);
  return lifetime_;
}

void guiSession::Cancel() const {
  base::CancelFunc cancel;
  {
    std::lock_guard lock(fields_mu_);
    cancel = cancel_;
  }
  cancel();
}

void endLinkRuntimeSession(const std::shared_ptr<guiSession>& session,
                           const std::shared_ptr<continuous::Clock>& clock,
                           const base::Context& parent) {
  if (!session) return;
  if (const std::shared_ptr<linkApplicationSession>& application = session->application()) {
    // An agent request may hold the lock for ever (a read-only call without a deadline), so the
    // wait is bounded; without the lock the polite end is skipped and the lifetime still ends,
    // which fails the stuck call with its link.
    auto [bound, release_bound] =
        continuous::WithTimeout(*clock, parent, kSessionEndBound);
    if (session->agentExecution().lockUntil(bound)) {
      std::lock_guard held(session->agentExecution(), std::adopt_lock);
      linkapi::Call end{.request_id = "disconnect-" + session->ID(),
                        .operation = "session_end",
                        .idempotency_key = "disconnect-" + session->ID()};
      end.arguments.text = "{}";
      // The call's own budget of the same length bounds it on the continuous clock.
      linkapi::Result result = application->CallWithTimeout(parent, end, kSessionEndBound);
      application->completeTerminal(end.operation, result);
    }
    release_bound();
  }
  session->Cancel();
}

linkRuntime::linkRuntime(Settings settings) : settings_(std::move(settings)) {}

linkRuntime::~linkRuntime() { (void)runner_.Stop(base::JobRunner::kStopBound); }

base::Status linkRuntime::nativeActivate() { return base::Fail("desktop window unavailable"); }

void linkRuntime::notifyLocked() {
  ++revision_;
  changed_.notify_all();
}

bool linkRuntime::registeredLocked(const std::shared_ptr<guiSession>& session) const {
  auto it = active_.find(session->ID());
  return it != active_.end() && it->second == session;
}

void linkRuntime::notifyIfRegistered(const std::shared_ptr<guiSession>& session) {
  std::lock_guard lock(mu_);
  if (registeredLocked(session)) notifyLocked();
}

base::Status linkRuntime::failStart(const base::CancelFunc& cancel, base::Error err) {
  cancel();
  {
    std::lock_guard lock(mu_);
    starting_ = false;
    notifyLocked();
  }
  return base::Fail(std::move(err));
}

base::Result<std::shared_ptr<guiSession>> linkRuntime::StartContext(
    const base::Context& ctx, const guiLaunchRequest& request) {
  if (ctx.Done()) return base::Fail(*ctx.Err());
  {
    std::lock_guard lock(mu_);
    if (starting_) return base::Fail(ErrAlreadyStarting);
    starting_ = true;
    notifyLocked();
  }
  auto [lifetime, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Result<std::shared_ptr<guiSession>> launched = base::Fail(ErrInvalidLaunch);
  {
    base::Subscription coupled = ctx.OnDone(cancel);
    launched = settings_.launcher ? settings_.launcher(lifetime, request)
                                  : base::Fail(ErrInvalidLaunch);
    coupled.Stop();
  }
  std::optional<base::Error> err;
  if (!launched) err = launched.error();
  else if (ctx.Done()) err = *ctx.Err();
  else if (lifetime.Done()) err = *lifetime.Err();
  std::shared_ptr<guiSession> session = launched ? *launched : nullptr;
  if (session) {
    std::lock_guard lock(session->fields_mu_);
    session->lifetime_ = lifetime;
    session->cancel_ = cancel;
  }
  if (err) {
    if (session) endLinkRuntimeSession(session, settings_.clock);
    return base::Fail(failStart(cancel, *err).error());
  }
  if (!session || session->ID().empty() || !session->done_) {
    return base::Fail(failStart(cancel, ErrInvalidLaunch).error());
  }
  wire(session);
  {
    std::lock_guard lock(mu_);
    active_[session->ID()] = session;
    const std::string attachment = "owner:" + session->ID();
    attachments_[attachment] = {.ID = attachment, .SessionID = session->ID(), .Kind = "operator"};
    notifyLocked();
  }
  if (settings_.onConnected) settings_.onConnected(session, request);
  {
    std::lock_guard lock(mu_);
    starting_ = false;
    notifyLocked();
  }
  base::Status reaping = runner_.Start([this, session](const base::Context& job) { reap(session, job); });
  if (!reaping) session->Cancel();
  return session;
}

void linkRuntime::wire(const std::shared_ptr<guiSession>& session) {
  const std::shared_ptr<linkApplicationSession>& application = session->application();
  if (!application) return;
  std::weak_ptr<guiSession> weak = session;
  application->setLiveHandover([this, weak](const base::Context& ctx) {
    std::shared_ptr<guiSession> held = weak.lock();
    if (!held) return linkapi::Failed("", "SESSION_UNAVAILABLE",
                                      "Selected Link session is no longer available", false,
                                      linkapi::kEffectNotExecuted);
    return handoverFromCall(ctx, held);
  });
  auto listener = [this, weak] {
    if (std::shared_ptr<guiSession> held = weak.lock()) notifyIfRegistered(held);
  };
  application->setActivityListener(listener);
  if (auto hybrid = std::dynamic_pointer_cast<hybridCompanionService>(application->currentService())) {
    hybrid->setRouteChange(listener);
  }
}

void linkRuntime::reap(const std::shared_ptr<guiSession>& session, const base::Context& ctx) {
  std::optional<base::Status> cause = session->done_->Wait(ctx);
  if (!cause) return;
  const std::string reason =
      *cause ? "session_ended"
             : (settings_.failureCode ? settings_.failureCode : defaultFailureCode)(cause->error());
  {
    std::lock_guard lock(mu_);
    if (registeredLocked(session)) {
      active_.erase(session->ID());
      std::erase_if(attachments_,
                    [&](const auto& entry) { return entry.second.SessionID == session->ID(); });
      const guiSessionFields fields = session->Fields();
      recent_.insert(recent_.begin(),
                     {.Endpoint = fields.Endpoint,
                      .Transport = fields.Transport,
                      .Ended = linkapi::FormatTimeSeconds(settings_.wall->Now()),
                      .Reason = reason});
      if (recent_.size() > kRecentSessions) recent_.resize(kRecentSessions);
      notifyLocked();
    }
  }
  if (settings_.closeMedia) settings_.closeMedia(*session);
  if (settings_.onEnded) settings_.onEnded(session);
  if (settings_.onReaped) settings_.onReaped(session, reason);
  session->close_terminated_();
}

std::shared_ptr<guiSession> linkRuntime::Session(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = active_.find(std::string(id));
  return it == active_.end() ? nullptr : it->second;
}

linkRuntimeSnapshot linkRuntime::Snapshot() {
  std::lock_guard lock(mu_);
  linkRuntimeSnapshot snapshot{.Revision = revision_, .Starting = starting_, .Recent = recent_};
  for (const auto& [id, session] : active_) {
    guiSessionView view{.fields = session->Fields(),
                        .Grant = session->grant_,
                        .ComparisonCode = session->comparison_code_,
                        .StartedAt = session->started_at_};
    if (const auto& application = session->application()) {
      if (settings_.selectedMediaCompanion) {
        view.MediaAvailable = settings_.selectedMediaCompanion(*session);
      }
      std::tie(view.AgentCallsInFlight, view.HandoverInProgress) = application->handoverActivity();
      if (auto hybrid =
              std::dynamic_pointer_cast<hybridCompanionService>(application->currentService())) {
        std::tie(view.CompanionRouteState, view.CompanionRouteError) = hybrid->routeStatus();
      }
    }
    snapshot.Active.push_back(std::move(view));
  }
  for (const auto& [id, attachment] : attachments_) snapshot.Attachments.push_back(attachment);
  return snapshot;
}

linkRuntimeSnapshot linkRuntime::WaitForChange(const base::Context& ctx, uint64_t revision) {
  {
    base::Subscription ended = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return revision_ != revision || ctx.Done(); });
  }
  return Snapshot();
}

bool linkRuntime::Disconnect(std::string_view id) {
  std::shared_ptr<guiSession> session = Session(id);
  if (!session) return false;
  base::Status started = runner_.Start(
      [session, clock = settings_.clock](const base::Context& job) {
        endLinkRuntimeSession(session, clock, job);
      });
  if (!started) session->Cancel();
  return true;
}

base::Status linkRuntime::Close(const base::Context& ctx) {
  std::vector<std::shared_ptr<guiSession>> sessions;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, session] : active_) sessions.push_back(session);
  }
  for (const auto& session : sessions) session->Cancel();
  for (const auto& session : sessions) {
    if (waitFor(session->Terminated(), ctx)) continue;
    for (const auto& stopping : sessions) {
      if (stopping->force_stop_) stopping->force_stop_();
    }
    return base::Fail(*ctx.Err());
  }
  return base::Ok();
}

}  // namespace twlink
