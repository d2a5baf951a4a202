// The Client's side of authenticated Registry time: the time query, synchronisation, the
// interval-trust check and the response time.

#include <limits>

#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/watchdog.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

using continuous::WallTime;
using cspcarrier::Task;

namespace {

// Cancels the context on each way out of the scope, early co_return included. It holds a
// reference, so the CancelFunc must be declared before it and outlive it.
struct CancelOnExit {
  base::CancelFunc& cancel;
  ~CancelOnExit() { cancel(); }
};

// The check that the exchange, the watchdog and the query itself run during one time query. A
// failure seen by one is recorded and seen by all.
class TimeAttemptCheck {
 public:
  TimeAttemptCheck(const Client& client, base::Context ctx, RegistryTrustBundle bundle,
                   WallTime wall, int64_t sent, int64_t deadline)
      : client_(client),
        ctx_(std::move(ctx)),
        bundle_(std::move(bundle)),
        wall_(wall),
        sent_(sent),
        deadline_(deadline),
        last_(sent) {}

  // The exchange and the watchdog may call this at the same time, hence the lock. The first
  // failure sticks: later calls return it without reading the clock, so all callers report the
  // same reason.
  base::Status operator()() {
    std::lock_guard lock(mu_);
    if (failure_) return base::Fail(*failure_);
    base::Result<int64_t> c = client_.continuousClock()->Now();
    if (!c) return Record(kTimeKindLocalClock);
    // Readings may repeat but not go back, and one equal to the deadline still passes. After a
    // reading of 150, a reading of 140 fails even though it lies after `sent_`.
    if (*c < last_ || *c > deadline_ || ctx_.Done()) return Record(kTimeKindFreshness);
    last_ = *c;
    // The wall time is derived from the starting wall time plus the continuous time elapsed, so a
    // step of the device's wall clock during the query has no effect. Starting at 12:00:00, three
    // seconds later the bundle is checked at 12:00:03.
    if (!client_.requireCurrentBundle(bundle_, wall_ + std::chrono::nanoseconds(*c - sent_))) {
      return Record(kTimeKindAuthority);
    }
    return base::Ok();
  }

 private:
  // The caller must hold `mu_`, since this writes `failure_`.
  base::Status Record(std::string_view kind) {
    failure_ = NewTimeReferenceError(kind);
    return base::Fail(*failure_);
  }

  std::mutex mu_;
  // Borrowed, so the client must outlive each holder of this check.
  const Client& client_;
  const base::Context ctx_;
  const RegistryTrustBundle bundle_;
  const WallTime wall_;
  const int64_t sent_;
  const int64_t deadline_;
  int64_t last_;
  std::optional<base::Error> failure_;
};

}  // namespace

// Returns its own handle, so callers can work with the reference without holding the lock while a
// synchronisation replaces the stored one.
TimeReference Client::registryTimeReference() const {
  std::shared_lock lock(timeMu_);
  return registryTime_;
}

Task<base::Status> Client::ensureRegistryTime(const base::Context& ctx) {
  TimeReference reference = registryTimeReference();
  // A held reference that can no longer give bounds counts as missing and leads to a new query.
  if (reference && reference->bounds()) co_return base::Ok();
  co_return co_await synchronizeRegistryTime(ctx);
}

Task<base::Status> Client::synchronizeRegistryTime(const base::Context& ctx) {
  // One synchronisation runs at a time. This lock is held across the network exchange, whereas
  // `timeMu_` is taken only briefly, so readers of the current reference are not blocked
  // meanwhile.
  co_await timeSyncMu_.Lock();
  Unlocker unlock{timeSyncMu_};
  std::shared_ptr<continuous::WallClock> wall = wallClock_;
  if (TimeReference held = registryTimeReference()) {
    base::Result<TimeSample> sample = held->sampleBounds(kTimeResyncLife);
    // There is no falling back to the device clock once a reference is held: if it can't be
    // sampled within kTimeResyncLife, the synchronisation fails.
    if (!sample) co_return base::Fail(NewTimeReferenceError(kTimeKindFreshness, sample.error()));
    // The query's wall clock starts from the latest time the held reference allows, so trust that
    // may already have expired is not accepted.
    wall = continuous::WallClockAt(sample->upper);
  }
  if (!parts_.trust || !parts_.dial || !wall || !continuous_) {
    co_return base::Fail(ErrClientConfiguration);
  }
  ClientParts parts = parts_;
  parts.mediaDial = nullptr;
  ClientClocks clocks{continuous_, std::move(wall), nullptr};
  // A temporary client runs the query, so the chosen wall clock never replaces this client's own.
  // Both share the continuous clock, which keeps the resulting reference meaningful here.
  std::shared_ptr<Client> query = newWithClocks(std::move(parts), std::move(clocks));
  base::Result<TimeReference> reference = co_await query->bootstrapTime(ctx);
  if (!reference) co_return base::Fail(reference.error());
  std::unique_lock lock(timeMu_);
  // Reached only on success. A failed query leaves the earlier reference in place.
  registryTime_ = *reference;
  co_return base::Ok();
}

Task<base::Result<TimeReference>> Client::bootstrapTime(const base::Context& ctx) const {
  if (!continuous_) co_return base::Fail(ErrTimeBootstrapUnavailable);
  const WallTime wall = deviceWallNow();
  // Read right after the wall time, because the two form a pair: later wall times in this query
  // are computed from `wall` and the distance to `*d`.
  base::Result<int64_t> d = continuous_->Now();
  if (!d || *d < 0) co_return base::Fail(NewTimeReferenceError(kTimeKindLocalClock));

  base::Result<RegistryTrustBundle> bundle = loadCurrentBundle(wall);
  if (!bundle) co_return base::Fail(NewTimeReferenceError(kTimeKindAuthority, bundle.error()));
  // The key is fixed before anything is sent, and the answer is later verified against this key
  // alone.
  std::optional<RegistryTrustKey> key = preferredTrustKey(*bundle);
  if (!key) co_return base::Fail(NewTimeReferenceError(kTimeKindAuthority));

  base::SecureBytes nonce(kRequestIDSize);
  // An all-zero nonce is treated like a failed draw.
  if (!random().Fill(nonce) || base::AllZero(nonce)) {
    co_return base::Fail(ErrTimeNonceUnavailable);
  }
  base::Result<ServiceRequest> request = TimeQueryRequest(bundle->Audience, nonce);
  if (!request) co_return base::Fail(ErrTimeRequestUnavailable);
  base::Result<base::Bytes> encoded_bytes = EncodeRequest(*request);
  if (!encoded_bytes) co_return base::Fail(ErrTimeRequestUnavailable);
  const base::SecureBytes encoded(encoded_bytes->begin(), encoded_bytes->end());
  // The bytes now live in `encoded`; the ordinary buffer is wiped so that no second copy lingers.
  base::Wipe(*encoded_bytes);

  // Signed overflow is undefined, so the range is tested by subtraction before the sum below is
  // formed.
  if (*d > std::numeric_limits<int64_t>::max() - kTimeQueryLimit.count()) {
    co_return base::Fail(ErrContinuousClockRange);
  }
  const int64_t deadline = *d + kTimeQueryLimit.count();
  auto [bounded, cancel] = continuous::WithTimeout(*continuous_, ctx, kTimeQueryLimit);
  CancelOnExit cancel_on_exit{cancel};
  auto check = std::make_shared<TimeAttemptCheck>(*this, bounded, *bundle, wall, *d, deadline);
  // Named, not written in the co_await expression: g++ 12 destroys such temporaries twice.
  const std::function<bool()> watch = [check] { return (*check)().has_value(); };
  Watchdog watchdog = co_await Watchdog::Start(bounded, watch, cancel);

  CheckFunc step_check = [check] { return (*check)(); };
  std::shared_ptr<continuous::Clock> clock = continuous_;
  // Reports zero at the deadline itself and also when the clock can't be read, so a clock failure
  // leaves no time to wait.
  RemainingFunc remaining = [clock, deadline] {
    base::Result<int64_t> c = clock->Now();
    if (!c || *c >= deadline) return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(deadline - *c);
  };
  base::Result<ExchangeReply> reply =
      co_await Exchange(bounded, parts_.dial, random(), encoded, step_check, remaining, *clock);
  // Stopped before the reply is examined, so that each return below happens with the watchdog
  // already ended.
  co_await watchdog.Stop();

  // The caller's own context is asked first. `bounded` ends with it, so the check below would
  // otherwise report a cancellation as a freshness failure.
  if (ctx.Done()) co_return base::Fail(NewTimeReferenceError(kTimeKindCancelled));
  if (base::Status checked = (*check)(); !checked) co_return base::Fail(checked.error());
  if (!reply) {
    const bool malformed = base::Is(reply.error(), ErrResponseStructure);
    co_return base::Fail(
        NewTimeReferenceError(malformed ? kTimeKindResponse : kTimeKindNetwork, reply.error()));
  }
  TimeReferenceAttempt attempt(*request, key->KeyID, key->PublicKey, continuous_, *d);
  base::Result<TimeReference> reference = attempt.accept(reply->body, reply->signature);
  if (!reference) {
    co_return base::Fail(NewTimeReferenceError(kTimeKindResponse, reference.error()));
  }
  base::Result<TimeBounds> bounds = (*reference)->bounds();
  if (!bounds) co_return base::Fail(NewTimeReferenceError(kTimeKindFreshness, bounds.error()));
  // The true time may lie anywhere between the bounds, so the bundle has to be current at both
  // ends.
  if (!requireCurrentBundle(*bundle, bounds->lower) ||
      !requireCurrentBundle(*bundle, bounds->upper)) {
    co_return base::Fail(NewTimeReferenceError(kTimeKindAuthority));
  }
  co_return *reference;
}

base::Status Client::validateRegistryIntervalTrust(const RegistryTrustBundle& bundle) const {
  TimeReference reference = registryTimeReference();
  // Without a reference there is no interval to check, so this passes; it does not establish that
  // Registry time is available.
  if (!reference) return base::Ok();
  base::Result<TimeBounds> bounds = reference->bounds();
  if (!bounds) return base::Fail(ErrIntervalNotCovered);
  for (WallTime t : {bounds->lower, bounds->upper}) {
    if (!bundle.ValidateAt(t, bundle.Revision) || !parts_.trust ||
        !parts_.trust->RequireCurrent(bundle, t) ||
        (parts_.authority && !parts_.authority->validateAt(t))) {
      return base::Fail(ErrIntervalNotCovered);
    }
  }
  return base::Ok();
}

// Narrows the held interval using the response. The Registry issued it after `sent`, so the
// present is no earlier than the issue time and no later than that plus the time elapsed since
// sending. With 4 s elapsed and an issue time of 12:00:00, held bounds of 11:59:58 to 12:00:10
// shrink to 12:00:00 to 12:00:04.
base::Result<TimeReference> Client::boundResponseTime(const TimeReference& reference, int64_t sent,
                                                      const ServiceResponseBody& body) const {
  if (!continuous_ || !reference) return base::Fail(ErrResponseTimeFreshness);
  base::Result<int64_t> n = continuous_->Now();
  if (!n || *n < sent || std::chrono::nanoseconds(*n - sent) > kResponseTimeLimit) {
    return base::Fail(ErrResponseTimeFreshness);
  }
  TW_ASSIGN_OR_RETURN(TimeSample sample, reference->sampleBounds(kTimeReferenceLife));
  std::optional<WallTime> issued = continuous::WallTimeOfMS(body.IssuedAtMS);
  if (!issued || *issued > sample.upper) return base::Fail(ErrResponseTimeContradicts);
  const WallTime latest = *issued + std::chrono::nanoseconds(sample.reading - sent);
  // The two intervals don't overlap, so there is nothing to narrow and the held reference is
  // returned unchanged.
  if (latest < sample.lower) return reference;
  const WallTime lower = std::max(*issued, sample.lower);
  const WallTime upper = std::min(latest, sample.upper);
  // Anchored at `sample.reading`, the instant for which both bounds were computed, and not at the
  // earlier reading `*n`.
  return std::make_shared<AuthenticatedTime>(continuous_, sample.reading, lower, upper - lower);
}

base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust> Client::verifyNodeForResponse(
    base::ByteSpan statement, const PreparedRequest& prepared,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& bootstrap) const {
  TimeReference response_time = prepared.authenticatedResponseTime();
  if (!response_time) {
    return cspconnectioninfo::VerifySecurityNodeForBootstrapAt(statement, bootstrap, wallNow());
  }
  TW_ASSIGN_OR_RETURN(TimeBounds bounds, response_time->bounds());
  // The statement is verified at the lower bound and then required to be current at the upper one,
  // so a node that expires between the two is refused. With no response time, a single check at
  // wallNow() decides.
  TW_ASSIGN_OR_RETURN(
      cspconnectioninfo::VerifiedSecurityNodeTrust node,
      cspconnectioninfo::VerifySecurityNodeForBootstrapAt(statement, bootstrap, bounds.lower));
  if (!node.RequireCurrentAt(bounds.upper)) return base::Fail(ErrNodeExpiresWithinUncertainty);
  return node;
}

}  // namespace cspregistryv2
