/*
 * Moves one connection attempt through its stages, from the relay opening through the Join and the
 * Login to a single connected or failed outcome. A run without a retry passes 1, 2, 3, 4, 5, 6,
 * 13, 14; a retry puts 8, 9, 10, 11, 12 between 6 and 13. Streams, cancels and the continuation
 * sit in the shared terminal state, so finish() can take whatever the current stage holds and
 * close it. publishConnectedApplication() and reserveTerminal() compete to set `chosen`, and the
 * first to set it decides the outcome. The end of the operation context also leads to finish(),
 * through a watch that Create() sets up.
 */
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"

#include <vector>

#include "companion-e2ee/csplinkruntime/connection_attempt_runtime.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_connected_session.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csplinkruntime {
namespace {

// The package's operation mutex, then the terminal state's: the order every step keeps.
class bothLocks {
 public:
  bothLocks(LocalPackage& package, productConnectionTerminalState& state)
      : operation_(package.operationMutex()), terminal_(state.mu) {}

 private:
  // Members are initialised in declaration order, whatever the initialiser list says, so swapping
  // these two fields would invert the lock order and allow a deadlock with code that takes the
  // locks the usual way round.
  std::lock_guard<std::mutex> operation_;
  std::lock_guard<std::mutex> terminal_;
};

bool usableRegistryTime(continuous::WallTime t) { return continuous::UsableUnixMS(t).has_value(); }

void closeSignal(const std::shared_ptr<productSignal>& signal) {
  if (signal) signal->close();
}

}  // namespace

// The signal is a cancellable context: closing it is the cancel, and waiting for it is waiting for
// the context's end. Its parent is the background context, so the end of the operation does not
// close it.
std::shared_ptr<productSignal> productSignal::Make() {
  auto signal = std::make_shared<productSignal>();
  std::tie(signal->closed, signal->close) = base::Context::WithCancel(base::Context::Background());
  return signal;
}

base::Result<productAttempt> activeProductConnection::Create(productAttemptParts parts) {
  if (parts.owner == nullptr || !parts.release || !parts.registry) {
    return base::Fail(ErrProductConnectionUnavailable);
  }
  // The constructor is private, out of reach of std::make_shared, hence the plain new. The shared
  // pointer must exist before watchOperation() runs, because weak_from_this() is empty until then.
  productAttempt a(new activeProductConnection());
  static_cast<productAttemptParts&>(*a) = std::move(parts);
  // The recorder captures the package pointer and the handle by value, not the attempt. Capturing
  // the shared pointer would make the attempt own itself through record_ and keep its destructor
  // from running.
  LocalPackage* package = a->owner;
  const connectionIntakeHandle handle = a->handle;
  a->record_ = [package, handle](bool connected, continuous::WallTime at, int64_t c) {
    return finishConnectionAttempt(package, connected, at, c, handle);
  };
  a->terminalState = std::make_shared<productConnectionTerminalState>();
  a->terminalState->done = productSignal::Make();
  // Set up last, because the watch leads to finish(), which needs the terminal state, its `done`
  // signal and the recorder in place.
  a->finishWatch_ =
      a->watchOperation([](const productAttempt& attempt) { (void)attempt->finish(); });
  return a;
}

// By now the weak references in the watches can no longer be locked, so their work does nothing
// and the cleanup falls to this call. finish() is skipped when `done` is already closed, as the
// outcome is then settled.
activeProductConnection::~activeProductConnection() {
  finishWatch_.Reset();
  connectedWatch_.Reset();
  if (terminalState && terminalState->done && !terminalState->done->closed.Done()) (void)finish();
}

base::Subscription activeProductConnection::watchOperation(
    std::function<void(const productAttempt&)> work) {
  // Weak, so that a pending watch does not keep the attempt alive. The package's job runner is
  // also captured weakly, which spares the callback from going through the raw `owner` pointer
  // when the context ends.
  std::weak_ptr<activeProductConnection> weak = weak_from_this();
  std::weak_ptr<base::JobRunner> watchers;
  if (owner != nullptr) watchers = owner->operationWatchers();
  // The context may end under the package's operation lock; the work runs on a package thread.
  return operationContext.OnDone([weak, watchers, work = std::move(work)] {
    (void)LocalPackage::startOperationWatcher(watchers, [weak, work] {
      if (productAttempt attempt = weak.lock()) work(attempt);
    });
  });
}

bool activeProductConnection::undecidedOpenLocked(const base::Context& ctx) const {
  return !terminalState->chosen && owner->operationOpenLocked(ctx);
}

// Starts the attempt's one relay opening and keeps `cancel` for a finisher that has to interrupt
// it. A true result obliges the caller to end in a successful publishRelayOpening() or in
// abandonRelayOpening(), since finish() waits for one of them.
bool activeProductConnection::reserveRelayOpening(base::CancelFunc cancel) {
  if (!cancel || owner == nullptr || !terminalState) return false;
  productConnectionTerminalState& s = *terminalState;
  bothLocks locks(*owner, s);
  // `relayStarted` outlives an abandoned opening: the stage goes 1, 2 and back to 1, but the flag
  // stays true, so a second reservation is refused although the stage alone would allow it.
  if (s.relayStarted || s.stage != stagePrepared || !undecidedOpenLocked(operationContext)) {
    return false;
  }
  s.advance(stageRelayOpening);
  s.relayStarted = true;
  // Created under the same locks as the stage change, so that a finisher that sees
  // stageRelayOpening also finds the signal and the cancel.
  s.relayOpeningDone = productSignal::Make();
  s.relayOpeningCancel = std::move(cancel);
  return true;
}

// Does not ask whether the package still admits operations, because a finisher may be waiting for
// exactly this call after the operation has ended. At any stage other than stageRelayOpening it
// changes nothing, so calling it after a successful publish is harmless.
void activeProductConnection::abandonRelayOpening() {
  if (!terminalState) return;
  std::shared_ptr<productSignal> done;
  {
    std::lock_guard lock(terminalState->mu);
    if (terminalState->stage != stageRelayOpening) return;
    terminalState->advance(stagePrepared);
    terminalState->relayOpeningCancel = nullptr;
    done = std::move(terminalState->relayOpeningDone);
  }
  // Closed after the mutex is released, since a woken finisher takes that same mutex next.
  closeSignal(done);
}

// Stores the opened stream with everything needed to tear it down, then wakes a waiting finisher.
// A refusal at stageRelayOpening leaves the stage and the signal as they were, so the opening
// still has to be abandoned.
bool activeProductConnection::publishRelayOpening(const productRelayChannel& channel,
                                                  productStream stream,
                                                  base::CancelFunc relay_cancel,
                                                  std::function<bool()> parent_stop,
                                                  std::function<bool()> watcher_stop) {
  if (owner == nullptr || channel.active.get() != this || channel.state != terminalState ||
      !terminalState || !stream || !relay_cancel || !parent_stop || !watcher_stop) {
    return false;
  }
  productConnectionTerminalState& s = *terminalState;
  std::shared_ptr<productSignal> done;
  {
    bothLocks locks(*owner, s);
    // `terminalRequested` covers the gap in which a finisher waits for the opening but has not yet
    // set `chosen`. Without it a stream could still be published after the finisher asked the
    // opening to stop.
    if (s.stage != stageRelayOpening || s.terminalRequested || channel.context.Done() ||
        !undecidedOpenLocked(operationContext)) {
      return false;
    }
    s.relayConnection = std::move(stream);
    s.relayCancel = std::move(relay_cancel);
    s.relayParentStop = std::move(parent_stop);
    s.relayWatcherStop = std::move(watcher_stop);
    s.relayOpeningCancel = nullptr;
    s.advance(stageRelayOpened);
    done = std::move(s.relayOpeningDone);
  }
  closeSignal(done);
  return true;
}

// Stage 3 is split by two flags rather than further stages: published, then transferred, then
// taken. `relayTransferred` makes this step succeed once; the stream stays in the state, where
// finish() can still find it.
base::Result<productJoinChannel> productRelayChannel::transferToJoin() const {
  if (!active || !state || state != active->terminalState || active->owner == nullptr) {
    return base::Fail(ErrRelayChannelUnavailable);
  }
  bothLocks locks(*active->owner, *state);
  if (state->stage != stageRelayOpened || state->relayTransferred || !state->relayConnection ||
      context.Done() || !active->undecidedOpenLocked(active->operationContext)) {
    return base::Fail(ErrRelayChannelUnavailable);
  }
  state->relayTransferred = true;
  return productJoinChannel{active, state, context};
}

base::Result<productStream> productJoinChannel::connectionForJoin() const {
  if (!active || !state || state != active->terminalState || active->owner == nullptr) {
    return base::Fail(ErrJoinChannelUnavailable);
  }
  bothLocks locks(*active->owner, *state);
  if (state->stage != stageRelayOpened || !state->relayTransferred || state->relayConnectionTaken ||
      !state->relayConnection || context.Done() ||
      !active->undecidedOpenLocked(active->operationContext)) {
    return base::Fail(ErrJoinChannelUnavailable);
  }
  state->relayConnectionTaken = true;
  // Returns a second reference and keeps the first, so a finish() during the Join can close the
  // stream that the Join is using. completeJoinForLogin() takes the held one away later.
  return state->relayConnection;
}

// Ends the whole attempt, not just the relay, and returns once the attempt is over. A channel
// whose state is not the attempt's own is refused first.
base::Status productRelayChannel::abort() const {
  if (!active || !state || state != active->terminalState) {
    return base::Fail(ErrRelayChannelUnavailable);
  }
  return active->finish();
}

// Works in three parts: take the relay resources under the locks, tear them down without locks,
// then check under the locks again that the attempt is still undecided. The Login gets its handle
// only if all three succeed.
base::Result<productPendingLogin> activeProductConnection::completeJoinForLogin(
    const base::Context& ctx, productContinuation continuation) {
  if (owner == nullptr || !terminalState) return base::Fail(ErrPendingLoginUnavailable);
  productConnectionTerminalState& s = *terminalState;
  productStream stream;
  base::CancelFunc relay_cancel;
  std::function<bool()> parent_stop, watcher_stop;
  {
    bothLocks locks(*owner, s);
    if (s.stage != stageRelayOpened || !s.relayTransferred || !s.relayConnectionTaken ||
        !s.relayConnection || s.loginContinuation || !continuation || ctx.Done() ||
        !undecidedOpenLocked(operationContext)) {
      return base::Fail(ErrPendingLoginUnavailable);
    }
    // Moving the stream out leaves the held pointer null, so a finish() that runs during the
    // teardown does not close it as well; from here this call must close it.
    stream = std::move(s.relayConnection);
    relay_cancel = std::move(s.relayCancel);
    parent_stop = std::move(s.relayParentStop);
    watcher_stop = std::move(s.relayWatcherStop);
    s.loginContinuation = continuation;
    s.advance(stageJoinCompleted);
  }
  // The relay watcher is stopped only once the parent watcher is, so that the relay context's end
  // below cannot start an abort.
  const bool parent_stopped = parent_stop && parent_stop();
  // Judged before the relay context is cancelled below: the Join hands in that very context.
  const bool stopped = parent_stopped && watcher_stop && watcher_stop() && !ctx.Done();
  // Cancel and close come before the results are judged, because the state no longer holds the
  // stream and an early return would leave it open. The errors below keep the stage at
  // stageJoinCompleted with the continuation held, for finish() to close.
  if (relay_cancel) relay_cancel();
  const base::Status closed = stream->Close();
  if (!stopped) return base::Fail(ErrPendingLoginRace);
  if (!closed) return base::Fail(ErrJoinStreamClose);
  {
    // The locks were free during the teardown, so a finisher may have chosen the outcome and taken
    // the continuation meanwhile.
    bothLocks locks(*owner, s);
    if (s.stage != stageJoinCompleted || s.loginContinuation != continuation ||
        !undecidedOpenLocked(operationContext)) {
      return base::Fail(ErrPendingLoginSuperseded);
    }
  }
  return productPendingLogin{shared_from_this(), terminalState, operationContext};
}

base::Result<std::pair<productAttempt, productContinuation>> reserveProductPrimaryLogin(
    const productPendingLogin& pending) {
  const productAttempt& a = pending.pendingLoginSealedActive;
  const productTerminal& state = pending.pendingLoginSealedState;
  if (!a || !state || pending.pendingLoginSealedContext.Done() || a->owner == nullptr) {
    return base::Fail(ErrPendingLoginUnavailable);
  }
  bothLocks locks(*a->owner, *state);
  if (state != a->terminalState || state->stage != stageJoinCompleted ||
      !state->loginContinuation || !a->undecidedOpenLocked(pending.pendingLoginSealedContext)) {
    return base::Fail(ErrPendingLoginUnavailable);
  }
  // The stage change makes the reservation one-shot: a second call with a copy of the same pending
  // Login finds 5 instead of 4 and is refused.
  state->advance(stagePrimaryLoginReserved);
  return std::pair{a, state->loginContinuation};
}

base::Status activeProductConnection::publishPrimaryLoginConnection(
    const productContinuation& continuation, productStream stream) {
  if (owner == nullptr || !terminalState || !stream || !continuation) {
    return base::Fail(ErrPrimaryLoginStream);
  }
  productConnectionTerminalState& s = *terminalState;
  bothLocks locks(*owner, s);
  // The continuation serves as proof that the caller is the Login that was reserved: it is
  // compared by pointer, so an equal but separate object is refused.
  if (s.stage != stagePrimaryLoginReserved || s.loginContinuation != continuation ||
      s.loginConnection || !undecidedOpenLocked(operationContext)) {
    return base::Fail(ErrPrimaryLoginStream);
  }
  s.loginConnection = std::move(stream);
  s.advance(stagePrimaryLoginConnected);
  return base::Ok();
}

// The stream remains held after this step, so a failure before publishPrimaryStreamClosed() still
// closes it.
base::Status activeProductConnection::publishAuthenticatedStatus2(const productStream& stream) {
  if (owner == nullptr || !terminalState || !stream) return base::Fail(ErrStatus2Publication);
  productConnectionTerminalState& s = *terminalState;
  bothLocks locks(*owner, s);
  if (s.stage != stagePrimaryLoginConnected || s.loginConnection != stream ||
      !undecidedOpenLocked(operationContext)) {
    return base::Fail(ErrStatus2Publication);
  }
  s.advance(stageStatus2Authenticated);
  return base::Ok();
}

base::Status activeProductConnection::publishPrimaryStreamClosed(const productStream& stream) {
  if (owner == nullptr || !terminalState || !stream) return base::Fail(ErrPrimaryStreamClosure);
  productConnectionTerminalState& s = *terminalState;
  bothLocks locks(*owner, s);
  if (s.stage != stageStatus2Authenticated || s.loginConnection != stream ||
      !undecidedOpenLocked(operationContext)) {
    return base::Fail(ErrPrimaryStreamClosure);
  }
  // Drops the reference without calling Close(). After this the failed outcome cannot reach the
  // stream, and the empty slot is what the retry's checks require.
  s.loginConnection = nullptr;
  s.advance(stagePrimaryStreamClosed);
  return base::Ok();
}

// Opens the retry path. No transition leads back to stagePrimaryStreamClosed, so an attempt gets
// at most one retry; the Login continuation stays held throughout it.
base::Status activeProductConnection::publishNormalRetryTaken() {
  if (owner == nullptr || !terminalState) return base::Fail(ErrNormalRetry);
  productConnectionTerminalState& s = *terminalState;
  bothLocks locks(*owner, s);
  if (s.stage != stagePrimaryStreamClosed || !undecidedOpenLocked(operationContext)) {
    return base::Fail(ErrNormalRetry);
  }
  s.advance(stageNormalRetryTaken);
  return base::Ok();
}

base::Status activeProductConnection::beginRetryRelayOpening() {
  if (owner == nullptr || !terminalState) return base::Fail(ErrRetryRelay);
  productConnectionTerminalState& s = *terminalState;
  bothLocks locks(*owner, s);
  if (s.stage != stageNormalRetryTaken || s.loginConnection ||
      !undecidedOpenLocked(operationContext)) {
    return base::Fail(ErrRetryRelay);
  }
  s.advance(stageRetryRelayOpening);
  return base::Ok();
}

// Fills the slot emptied by publishPrimaryStreamClosed(). From stage 12 the way forward is
// publishProvisionalApplication(); publishAuthenticatedStatus2() accepts stage 6 alone, so a
// second status-2 result cannot start another retry.
base::Status activeProductConnection::publishRetryLoginConnection(productStream stream) {
  if (owner == nullptr || !terminalState || !stream) return base::Fail(ErrRetryLoginStream);
  productConnectionTerminalState& s = *terminalState;
  bothLocks locks(*owner, s);
  if (s.stage != stageRetryRelayOpening || s.loginConnection ||
      !undecidedOpenLocked(operationContext)) {
    return base::Fail(ErrRetryLoginStream);
  }
  s.loginConnection = std::move(stream);
  s.advance(stageRetryLoginConnected);
  return base::Ok();
}

base::Status activeProductConnection::publishProvisionalApplication(
    const productContinuation& continuation, const productStream& stream,
    productApplication client) {
  if (owner == nullptr || !terminalState || !stream || !client) {
    return base::Fail(ErrProvisionalApplication);
  }
  productConnectionTerminalState& s = *terminalState;
  bothLocks locks(*owner, s);
  // The two ways in: 6 when the primary Login succeeded, 12 when the retry did. The checks on the
  // continuation and the stream are the same for both.
  if ((s.stage != stagePrimaryLoginConnected && s.stage != stageRetryLoginConnected) ||
      !continuation || s.loginContinuation != continuation || s.loginConnection != stream ||
      s.applicationClient || !undecidedOpenLocked(operationContext)) {
    return base::Fail(ErrProvisionalApplication);
  }
  // The client replaces the continuation and the stream in the state. If the attempt fails from
  // here on, finish() closes the client and no longer touches the other two itself.
  s.loginContinuation = nullptr;
  s.loginConnection = nullptr;
  s.applicationClient = std::move(client);
  s.advance(stageProvisionalApplication);
  return base::Ok();
}

// Decides the connected outcome in one step: while the trust is verified as current, it checks the
// attempt and both identities, records the connection and installs the session. A refusal before
// the record succeeds leaves the stage at stageProvisionalApplication, so finish() can still
// record a failure.
base::Result<std::shared_ptr<productConnectedSession>>
activeProductConnection::publishConnectedApplication(
    const productApplication& client, productBulk bulk,
    const cspregistryv2::VerifiedIdentityBinding& agent_receipt,
    const cspregistryv2::VerifiedIdentityBinding& companion_receipt) {
  if (owner == nullptr || !terminalState || !client || !bulk || !registry ||
      owner->trustStore() == nullptr) {
    return base::Fail(ErrConnectedApplication);
  }
  productConnectionTerminalState& s = *terminalState;
  std::shared_ptr<productConnectedSession> session;
  // Runs under the trust store's lock: local checks and the connected record only.
  const auto connected = [&](continuous::WallTime at) -> base::Status {
    bothLocks locks(*owner, s);
    if (s.stage != stageProvisionalApplication || s.applicationClient != client ||
        !undecidedOpenLocked(operationContext)) {
      return base::Fail(ErrConnectedApplication);
    }
    continuous::Clock* clock = owner->continuousClock();
    // Read once, so that the attempt and both receipts are judged, and the outcome recorded, at
    // the same pair of times. Separate readings could let one check pass at a moment when another
    // would not.
    base::Result<int64_t> c = clock != nullptr ? clock->Now() : base::Fail(ErrTerminalClock);
    if (!c || !requireCurrentConnectionAttempt(owner, at, *c, handle) ||
        !cspregistryv2::RequireFreshIdentityBindingAt(*registry, at, *c, agent_receipt, agent) ||
        !cspregistryv2::RequireFreshIdentityBindingAt(*registry, at, *c, companion_receipt,
                                                      companion)) {
      return base::Fail(ErrConnectedAuthority);
    }
    // A failed write is tried once more with the same times. If the first fails and the second
    // succeeds, the connection stands; if both fail, nothing has been chosen. The session is built
    // after this, so none exists without a record.
    if (!record_(true, at, *c) && !record_(true, at, *c)) {
      return base::Fail(ErrConnectedPersistence);
    }
    session = std::make_shared<productConnectedSession>();
    session->active = shared_from_this();
    session->application = client;
    session->applicationBulk = std::move(bulk);
    s.applicationClient = nullptr;
    s.connectedSession = session;
    // From here reserveTerminal() returns false, so a later finish() closes the session instead of
    // recording a failure over the connected record.
    s.chosen = true;
    s.advance(stageTerminalChosen);
    return base::Ok();
  };
  const base::Status published = owner->trustStore()->WithCurrentVerified(trust, connected);
  // The more specific errors of the step above end here: the caller gets this one whether the
  // authority, the record or the trust check failed.
  if (!published || !session) return base::Fail(ErrConnectedPublication);
  // The session is looked up when the context ends rather than captured, so this watch does not
  // keep it alive and skips one that has left the state.
  connectedWatch_ = watchOperation([](const productAttempt& attempt) {
    std::shared_ptr<productConnectedSession> current;
    {
      std::lock_guard lock(attempt->terminalState->mu);
      current = attempt->terminalState->connectedSession;
    }
    if (current) (void)current->Close();
  });
  return session;
}

// Unlike the publishing steps, this does not require the package to admit operations: the failed
// outcome must remain possible after the context has ended. The first caller gets true and owns
// the cleanup.
bool activeProductConnection::reserveTerminal() {
  if (owner == nullptr || !terminalState) return false;
  productConnectionTerminalState& s = *terminalState;
  bothLocks locks(*owner, s);
  if (s.chosen) return false;
  s.chosen = true;
  s.advance(stageTerminalChosen);
  return true;
}

// Must follow a successful reserveTerminal(): with `chosen` set, the publishing steps refuse to
// store anything, so what is taken here is all there is.
activeProductConnection::detachedTransport activeProductConnection::detachRelayTransport() {
  detachedTransport out;
  if (!terminalState) return out;
  productConnectionTerminalState& s = *terminalState;
  std::lock_guard lock(s.mu);
  productStream relay = std::move(s.relayConnection);
  productStream login = std::move(s.loginConnection);
  // At most one of the two is set: the relay stream leaves the state at stage 4 and a Login stream
  // can enter it from stage 6 on. Picking one therefore loses nothing.
  out.stream = login ? std::move(login) : std::move(relay);
  out.relayCancel = std::move(s.relayCancel);
  out.parentStop = std::move(s.relayParentStop);
  out.watcherStop = std::move(s.relayWatcherStop);
  out.continuation = std::move(s.loginContinuation);
  out.application = std::move(s.applicationClient);
  // A moved-from std::function has an unspecified value, so the slots are cleared explicitly
  // rather than trusted to be empty.
  s.relayConnection = nullptr;
  s.loginConnection = nullptr;
  s.relayCancel = nullptr;
  s.relayParentStop = nullptr;
  s.relayWatcherStop = nullptr;
  s.loginContinuation = nullptr;
  s.applicationClient = nullptr;
  return out;
}

// Returns once no opening is in progress, after asking a running one to stop. The opening ends at
// stage 1 if abandoned or at 3 if its publish got in first, and the loop reads the stage again to
// see that.
void activeProductConnection::waitForRelayOpening() {
  if (!terminalState) return;
  while (true) {
    base::CancelFunc cancel;
    std::shared_ptr<productSignal> done;
    {
      std::lock_guard lock(terminalState->mu);
      if (terminalState->stage != stageRelayOpening) return;
      terminalState->terminalRequested = true;
      // Copied, not moved, so that several finishers can each cancel and wait for the same
      // opening.
      cancel = terminalState->relayOpeningCancel;
      done = terminalState->relayOpeningDone;
    }
    if (cancel) cancel();
    if (done) done->closed.Wait();
    // Without a signal to wait on, the opening can only be abandoned by its own task.
    if (!done) return;
  }
}

base::Status activeProductConnection::finish() {
  productTerminal state = terminalState;
  std::shared_ptr<productSignal> done;
  if (state) {
    std::lock_guard lock(state->mu);
    done = state->done;
  }
  if (!state || !done || owner == nullptr || !release) {
    return base::Fail(ErrProductConnectionUnavailable);
  }
  // The opening has to end before the outcome is chosen; otherwise release() below could run while
  // the opening task is still at work.
  waitForRelayOpening();
  // Losing means that the outcome is already chosen: either another finisher is cleaning up, and
  // there is no session, or the attempt connected and ending it means closing the session.
  if (!reserveTerminal()) {
    std::shared_ptr<productConnectedSession> session;
    {
      std::lock_guard lock(state->mu);
      session = state->connectedSession;
    }
    if (session) (void)session->Close();
  } else {
    detachedTransport held = detachRelayTransport();
    // The watchers go first, so that cancelling the relay context does not start an abort.
    if (held.parentStop) held.parentStop();
    if (held.watcherStop) held.watcherStop();
    if (held.relayCancel) held.relayCancel();
    std::optional<base::Error> close_err;
    if (held.stream) {
      // A close error is kept and the cleanup goes on, so that a stream that fails to close
      // prevents neither the failed record nor the release.
      if (base::Status closed = held.stream->Close(); !closed) close_err = closed.error();
    }
    if (held.continuation) held.continuation->Close();
    if (held.application) held.application->Close();
    std::optional<base::Error> outcome;
    continuous::Clock* clock = owner->continuousClock();
    base::Result<int64_t> c = clock != nullptr ? clock->Now() : base::Fail(ErrTerminalClock);
    if (!c) {
      outcome = ErrTerminalClock;
    } else if (base::Status recorded = record_(false, owner->registryNow(), *c); !recorded) {
      outcome = recorded.error();
    }
    // The recording error comes before the close error. If both occur they are joined into one; if
    // neither does, `err` stays empty and finish() returns success, even though the outcome was a
    // failed attempt.
    std::vector<base::Error> failures;
    if (outcome) failures.push_back(*outcome);
    if (close_err) failures.push_back(*close_err);
    std::optional<base::Error> combined;
    if (!failures.empty()) combined = base::Join(std::move(failures));
    {
      std::lock_guard lock(state->mu);
      // Stored before `done` is closed, so that a waiter woken by the signal reads the final
      // value.
      state->err = combined;
    }
    if (combined) owner->poisonOperations(*combined);
    // Runs once, as a single caller can win reserveTerminal(). It precedes the signal so that a
    // finish() woken by it returns with the release already done.
    release();
    done->close();
  }
  // Returns at once for the winner. A losing caller blocks here until `done` is closed;
  // publishConnectedApplication() leaves it open, so a connected attempt is not over merely
  // because its outcome is chosen.
  done->closed.Wait();
  std::lock_guard lock(state->mu);
  if (state->err) return base::Fail(*state->err);
  return base::Ok();
}

// Callers must have checked `owner`, which is dereferenced here without a test. Both clocks are
// needed: the Registry time must be expressible in Unix milliseconds, and the continuous reading
// is taken afresh.
base::Status activeProductConnection::currentAt(continuous::WallTime now) {
  continuous::Clock* clock = owner->continuousClock();
  if (clock == nullptr || !usableRegistryTime(now)) return base::Fail(ErrJoinAuthority);
  base::Result<int64_t> c = clock->Now();
  if (!c || !requireCurrentConnectionAttempt(owner, now, *c, handle)) {
    return base::Fail(ErrJoinAuthority);
  }
  return base::Ok();
}

// A check of the moment: no lock is held on return, so the authority may lapse right afterwards.
// Work that depends on it belongs in withCurrentJoinAuthority().
base::Status activeProductConnection::requireCurrentJoinAuthority(const base::Context& ctx) {
  if (owner == nullptr || ctx.Done() || !owner->operationOpen(ctx) ||
      owner->trustStore() == nullptr || !currentAt(owner->registryNow()) ||
      !owner->trustStore()->RequireCurrentVerified(trust)) {
    return base::Fail(ErrJoinAuthority);
  }
  return base::Ok();
}

// Runs `fn` inside the trust store's current-authority step, with the time of that step. `fn` must
// not return to the trust store, which rules out calling requireCurrentJoinAuthority() from it.
base::Status activeProductConnection::withCurrentJoinAuthority(
    const std::function<base::Status(continuous::WallTime)>& fn) {
  if (owner == nullptr || owner->continuousClock() == nullptr || !fn ||
      owner->trustStore() == nullptr || operationContext.Done()) {
    return base::Fail(ErrJoinAuthority);
  }
  std::optional<base::Status> ran;
  const base::Status checked =
      owner->trustStore()->WithCurrentVerified(trust, [&](continuous::WallTime at) {
        if (!currentAt(at) || !owner->operationOpen(operationContext)) {
          return base::Status(base::Fail(ErrJoinAuthority));
        }
        ran = fn(at);
        return *ran;
      });
  // `ran` tells the two kinds of failure apart: an error from `fn` goes back unchanged, while a
  // check that failed before `fn` ran becomes ErrJoinAuthority.
  if (ran) return *ran;
  if (!checked) return base::Fail(ErrJoinAuthority);
  return base::Ok();
}

// Adds the Companion's identity to the Join checks, using the receipt from the preparation. The
// connected outcome instead checks both the agent and the Companion against receipts passed in by
// its caller.
base::Status activeProductConnection::requireCurrentRelayAuthority(const base::Context& ctx) {
  if (!requireCurrentJoinAuthority(ctx) || !registry ||
      !cspregistryv2::RequireCurrentIdentityBinding(*registry, companionReceipt, companion)) {
    return base::Fail(ErrRelayAuthority);
  }
  return base::Ok();
}

}  // namespace csplinkruntime
