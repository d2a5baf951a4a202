/*
 * Prepares Registry requests, sends them, and accepts an answer only while the clocks, the trust
 * bundle and the optional authority still hold. prepare encodes a request and records its deadline
 * and first clock readings; execute parses those bytes again, repeats the lifetime and trust
 * checks, and runs the exchange inside an attempt window. The two meet in the PreparedRequest,
 * whose high-water marks under stateMu_ limit how far later readings may fall back. With a time
 * reference held, wallNow takes its upper bound and requestNow its lower one, so expiry is judged
 * late and issue times are set early.
 */
#include "companion-e2ee/cspregistryv2/client/client.h"

#include <limits>

#include "companion-e2ee/cspregistryv2/client/attempt_window.h"
#include "companion-e2ee/cspregistryv2/client/internal_checks.h"
#include "companion-e2ee/cspregistryv2/internal_bytes.h"
#include "companion-e2ee/cspregistryv2/operations/payload_rules.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspregistryv2 {

using continuous::WallTime;
using cspcarrier::Task;

namespace {

using detail::SameBytes;
using detail::Set;

constexpr int64_t kMaxNanos = std::numeric_limits<int64_t>::max();

bool Usable(WallTime t) { return continuous::UsableUnixMS(t).has_value(); }

}  // namespace

// ---- construction and clocks -------------------------------------------------------------

Client::Client(ClientParts parts, ClientClocks clocks)
    : parts_(std::move(parts)),
      wallClock_(std::move(clocks.wall)),
      requestClock_(std::move(clocks.request)),
      continuous_(std::move(clocks.continuous)) {
  // random() dereferences this pointer unchecked, so it must be filled before any method runs.
  if (!parts_.random) parts_.random = &base::SystemRandom();
}

base::Result<std::shared_ptr<Client>> Client::New(ClientParts parts) {
  TW_ASSIGN_OR_RETURN(std::shared_ptr<continuous::Clock> clock, continuous::NewSystemClock());
  ClientClocks clocks;
  clocks.continuous = std::move(clock);
  clocks.wall = continuous::SharedSystemWallClock();
  return newWithClocks(std::move(parts), std::move(clocks));
}

std::shared_ptr<Client> Client::newWithClocks(ClientParts parts, ClientClocks clocks) {
  return std::shared_ptr<Client>(new Client(std::move(parts), std::move(clocks)));
}

WallTime Client::deviceWallNow() const { return wallClock_ ? wallClock_->Now() : WallTime(); }

// A held reference that gives no bounds yields the zero WallTime rather than the device clock:
// once a reference exists, its failure does not bring the device's own time back in.
WallTime Client::wallNow() const {
  TimeReference reference = registryTimeReference();
  if (!reference) return deviceWallNow();
  base::Result<TimeBounds> bounds = reference->bounds();
  return bounds ? bounds->upper : WallTime();
}

// Later sources override earlier ones: wallNow, then the request clock, then the reference's lower
// bound. With bounds of 10:00:00 to 10:00:04 a request is issued at 10:00:00 while wallNow says
// 10:00:04, so the issue time does not run ahead of the real time as long as the bounds hold.
base::Result<WallTime> Client::requestNow() const {
  WallTime t = wallNow();
  if (requestClock_) t = requestClock_->Now();
  if (TimeReference reference = registryTimeReference()) {
    base::Result<TimeBounds> bounds = reference->bounds();
    if (!bounds) return base::Fail(NewTimeReferenceError(kTimeKindFreshness, bounds.error()));
    t = bounds->lower;
  }
  if (!Usable(t)) return base::Fail(NewTimeReferenceError(kTimeKindFreshness));
  return t;
}

// ---- trust gates ---------------------------------------------------------------------------

base::Status Client::requireAuthorityCurrent(WallTime now) const {
  // Without an authority there is nothing to judge here, and the trust source alone decides.
  if (!parts_.authority) return base::Ok();
  // Held from the continuous reading to requireFresh, so concurrent callers hand their readings to
  // the authority in the order they were taken.
  std::lock_guard lock(freshnessMu_);
  if (!parts_.authority->validateAt(now) || !continuous_) {
    return base::Fail(ErrAuthorityUnavailable);
  }
  base::Result<int64_t> reading = continuous_->Now();
  if (!reading || !parts_.authority->requireFresh(now, *reading)) {
    return base::Fail(ErrAuthorityUnavailable);
  }
  return base::Ok();
}

// Takes no lock itself: captureAndAdvanceClocks calls it with freshnessMu_ already held, and that
// mutex cannot be locked twice by one thread, which rules out requireAuthorityCurrent there.
base::Status Client::requireFreshOnly(WallTime now, int64_t continuous) const {
  if (!parts_.authority) return base::Ok();
  if (!parts_.authority->requireFresh(now, continuous)) return base::Fail(ErrAuthorityUnavailable);
  return base::Ok();
}

base::Result<RegistryTrustBundle> Client::loadCurrentBundle(WallTime now) const {
  if (!parts_.trust || !Set(now)) return base::Fail(ErrTrustUnavailable);
  if (!requireAuthorityCurrent(now)) return base::Fail(ErrAuthorityUnavailable);
  base::Result<std::optional<RegistryTrustBundle>> loaded = parts_.trust->Load(now);
  if (!loaded || !loaded->has_value() || !(*loaded)->ValidateAt(now, (*loaded)->Revision)) {
    return base::Fail(ErrTrustUnavailable);
  }
  RegistryTrustBundle bundle = std::move(**loaded);
  // The trust source and the authority are separate sources, so their bundles must encode to the
  // same bytes before either is relied on.
  if (parts_.authority && !sameRegistryBundle(bundle, parts_.authority->bundle())) {
    return base::Fail(ErrAuthorityChanged);
  }
  if (!validateRegistryIntervalTrust(bundle)) return base::Fail(ErrIntervalAuthorityUnavailable);
  return bundle;
}

base::Status Client::requireCurrentBundle(const RegistryTrustBundle& bundle, WallTime now) const {
  if (!parts_.trust || !Set(now)) return base::Fail(ErrTrustUnavailable);
  if (!validateRegistryIntervalTrust(bundle)) return base::Fail(ErrIntervalAuthorityUnavailable);
  // With an authority, the bundle must match the authority's own, the authority must be current,
  // and the trust source must still agree. Without one, the source's answer settles it.
  if (parts_.authority) {
    if (!requireAuthorityCurrent(now)) return base::Fail(ErrAuthorityUnavailable);
    RegistryTrustBundle own = parts_.authority->bundle();
    if (!sameRegistryBundle(bundle, own)) return base::Fail(ErrAuthorityUnavailable);
    return parts_.trust->RequireCurrent(own, now);
  }
  return parts_.trust->RequireCurrent(bundle, now);
}

// ---- prepare -------------------------------------------------------------------------------

base::Result<PreparedRequestPtr> Client::prepare(std::string_view operation,
                                                 base::ByteSpan payload) const {
  // Failures in prepare share this one error, except that of requestNow, which is passed on so the
  // caller can recognise a time reference problem.
  const auto unavailable = [] { return base::Fail(ErrPublicRequestUnavailable); };
  if (!parts_.trust || !wallClock_ || !continuous_ || payload.empty() ||
      payload.size() > kMaxPayloadSize) {
    return unavailable();
  }
  const WallTime now = wallNow();
  base::Result<int64_t> c0 = continuous_->Now();
  // Checked before the addition below, which could otherwise overflow: the life is 30,000,000,000
  // ns, so a reading closer than that to the int64 maximum is refused.
  if (!Usable(now) || !c0 || *c0 < 0 || *c0 > kMaxNanos - kPreparedLife.count()) {
    return unavailable();
  }
  const int64_t deadline = *c0 + kPreparedLife.count();
  base::Result<RegistryTrustBundle> bundle = loadCurrentBundle(now);
  if (!bundle) return unavailable();

  // A ticket request needs an authority that accepts the proof in its payload for this bundle's
  // audience; a client without an authority cannot prepare one.
  if (operation == kOpRendezvousTicket &&
      (!parts_.authority || !parts_.authority->acceptsRendezvousProof(payload, bundle->Audience))) {
    return unavailable();
  }
  if (operation == kOpPostJoinRendezvousTicket) {
    if (!parts_.authority) return unavailable();
    // Loading the bundle took time, so the proof is judged on a new continuous reading, which may
    // not lie below the first.
    base::Result<int64_t> c1 = continuous_->Now();
    if (!c1 || *c1 < *c0 ||
        !parts_.authority->acceptsPostJoinProof(payload, bundle->Audience, now, *c1)) {
      return unavailable();
    }
  }

  cspwire::ByteString id;
  id.Mutable().resize(kRequestIDSize);
  // An all-zero ID is refused even when Fill reports success.
  if (!random().Fill(id.Mutable()) || base::AllZero(id)) return unavailable();

  base::Result<WallTime> issued_at = requestNow();
  if (!issued_at) return base::Fail(issued_at.error());
  // requestNow succeeds only with a Usable time, so the optional holds a value here.
  const uint64_t issued_ms = *continuous::UsableUnixMS(*issued_at);
  // Keeps the expiry within the millisecond range: an issue time of 1,000 ms gives an expiry of
  // 31,000 ms, and one less than 30,000 ms below the maximum is refused.
  if (issued_ms > continuous::kMaxUnixMS - kRequestLifeMS) return unavailable();

  auto prepared = std::shared_ptr<PreparedRequest>(new PreparedRequest());
  ServiceRequest& request = prepared->request_;
  request.Domain = std::string(kServiceRequestDomain);
  request.Version = kServiceVersion;
  request.Operation = std::string(operation);
  request.Audience = bundle->Audience;
  request.RequestID = std::move(id);
  request.Payload = cspwire::ByteString(payload);
  request.IssuedAtMS = issued_ms;
  request.ExpiresAtMS = issued_ms + kRequestLifeMS;

  if (!ValidateOperationPayload(request)) return unavailable();
  base::Result<base::Bytes> encoded = EncodeRequest(request);
  if (!encoded) return unavailable();
  prepared->encoded_ = base::SecureBytes(encoded->begin(), encoded->end());
  // The SecureBytes copy remains; the plain buffer is wiped so the payload does not linger there.
  base::Wipe(*encoded);

  // Second readings, because the steps above took time: the request must still be alive and the
  // bundle still current now. These readings become the first high-water marks.
  const WallTime w2 = wallNow();
  base::Result<int64_t> c2 = continuous_->Now();
  if (!c2 || *c2 < *c0 || !validatePreparedLifetime(now, deadline, w2, *c2, request) ||
      !requireCurrentBundle(*bundle, w2)) {
    return unavailable();
  }
  prepared->prepared_wall_ = now;
  prepared->continuous_deadline_ = deadline;
  prepared->continuous_high_water_ = *c2;
  prepared->wall_high_water_ = w2;
  // execute compares this with itself, so a prepared request runs only on the client that made it.
  prepared->owner_ = this;
  return prepared;
}

// ---- execute -------------------------------------------------------------------------------

Task<base::Result<ServiceResponseBody>> Client::execute(const base::Context& ctx,
                                                        const PreparedRequestPtr& prepared) const {
  const auto unavailable = [] { return base::Fail(ErrServiceUnavailable); };
  if (!parts_.trust || !parts_.dial || !wallClock_ || !continuous_ || !prepared) {
    co_return unavailable();
  }
  // Held across the network exchange, hence a mutex that is awaited. The Unlocker releases it on
  // each co_return, letting the next execution of this request begin.
  co_await prepared->executeMu_.Lock();
  Unlocker unlock{prepared->executeMu_};

  if (prepared->encoded_.empty() || prepared->owner_ != this) co_return unavailable();
  // The bytes that will be sent are parsed again and must equal the stored request; from here on
  // the parsed form is used, so the checks concern what actually goes out.
  base::Result<ServiceRequest> parsed = ParseRequest(prepared->encoded_);
  if (!parsed || !sameServiceRequest(*parsed, prepared->request_)) co_return unavailable();
  const ServiceRequest& request = *parsed;
  if (!ValidateOperationPayload(request)) co_return unavailable();

  base::Result<std::pair<WallTime, int64_t>> started = prepared->captureAndAdvanceClocks(*this);
  if (!started) co_return unavailable();
  const auto [w0, c0] = *started;
  if (!validatePreparedLifetime(prepared->prepared_wall_, prepared->continuous_deadline_, w0, c0,
                                request)) {
    co_return unavailable();
  }
  base::Result<RegistryTrustBundle> bundle = loadCurrentBundle(w0);
  // The bundle is loaded anew and may differ from the one seen by prepare. If its audience has
  // changed, the encoded request names the wrong one and is not sent.
  if (!bundle || bundle->Audience != request.Audience) co_return unavailable();
  std::optional<RegistryTrustKey> key = preferredTrustKey(*bundle);
  if (!key) co_return unavailable();

  base::Result<std::unique_ptr<ClientAttemptWindow>> window =
      ClientAttemptWindow::New(*this, ctx, *prepared, *bundle, c0, w0);
  if (!window) co_return unavailable();
  ClientAttemptWindow& w = **window;
  ClientAttemptWindow::Bound bound = co_await w.boundContext(ctx, prepared);

  // Everything that may fail while the watchdog runs; the watchdog is stopped afterwards on
  // every way out.
  auto attempt = [&]() -> Task<base::Result<ServiceResponseBody>> {
    // Both callbacks refer to the window by reference; it lives in this coroutine's frame until
    // the attempt has ended and the watchdog has stopped.
    CheckFunc check = [&w, prepared] { return w.check(*prepared); };
    RemainingFunc remaining = [&w] { return w.remaining(); };
    base::Result<ExchangeReply> reply = co_await Exchange(
        bound.ctx, parts_.dial, random(), prepared->encoded_, check, remaining, *continuous_);
    if (!reply) co_return base::Fail(reply.error());
    // The answer must verify under the key chosen before sending and against this very request.
    base::Result<ServiceResponseBody> body = verifyResponseWithRequest(
        reply->body, reply->signature, key->KeyID, key->PublicKey, EncodeRequest, request);
    // Time has passed during the exchange, so a correctly verified answer is still dropped if the
    // window or the final check no longer holds.
    if (!body || !w.check(*prepared) || !w.finalCheck(*prepared, w0, request, *body)) {
      co_return unavailable();
    }
    if (TimeReference reference = registryTimeReference()) {
      base::Result<TimeReference> bound_time = boundResponseTime(reference, c0, *body);
      std::lock_guard lock(prepared->stateMu_);
      if (!bound_time) {
        // Clears a reference left by an earlier execution, so it cannot be taken for this one's.
        // The answer is dropped too, although it verified.
        prepared->response_time_.reset();
        co_return base::Fail(bound_time.error());
      }
      prepared->response_time_ = *bound_time;
    }
    co_return std::move(*body);
  };
  base::Result<ServiceResponseBody> result = co_await attempt();
  // Stopping has to be awaited, which a destructor cannot do; the lambda above gathers its exits
  // so that they all pass through here.
  co_await bound.Stop();
  co_return result;
}

Task<base::Result<base::Bytes>> Client::ResolveJoinBinding(const base::Context& ctx,
                                                           base::Bytes payload) const {
  base::Result<PreparedRequestPtr> prepared = prepare(kOpJoinLookup, payload);
  // Wiped before the result is looked at, so a failed prepare leaves no payload behind either; a
  // successful one carries its own copy.
  base::Wipe(payload);
  if (!prepared) co_return base::Fail(prepared.error());
  const PreparedRequestPtr request = *prepared;
  base::Result<ServiceResponseBody> body = co_await execute(ctx, request);
  // An "ok" answer with an empty result counts as a failure. A result of 4096 bytes passes, one of
  // 4097 does not.
  if (!body || body->Status != kStatusOK || body->Result.empty() ||
      body->Result.size() > kMaxJoinBindingResult) {
    co_return base::Fail(ErrServiceUnavailable);
  }
  co_return base::Bytes(body->Result.begin(), body->Result.end());
}

// ---- prepared request ----------------------------------------------------------------------

int64_t PreparedRequest::continuousHighWater() const {
  std::lock_guard lock(stateMu_);
  return continuous_high_water_;
}

WallTime PreparedRequest::wallHighWater() const {
  std::lock_guard lock(stateMu_);
  return wall_high_water_;
}

TimeReference PreparedRequest::authenticatedResponseTime() const {
  std::lock_guard lock(stateMu_);
  return response_time_;
}

// Swaps the request and its encoding together under the lock, since execute refuses a pair that
// disagrees. The deadline and high-water marks stay, so replacing a request does not prolong its
// life.
void PreparedRequest::replaceRequest(ServiceRequest request, base::Bytes encoded) {
  std::lock_guard lock(stateMu_);
  request_ = std::move(request);
  encoded_ = base::SecureBytes(encoded.begin(), encoded.end());
  base::Wipe(encoded);
}

void PreparedRequest::readState(
    const std::function<void(const ServiceRequest&, base::ByteSpan, int64_t, int64_t, WallTime)>&
        read) const {
  // `read` runs with stateMu_ held, so it must not call the locking accessors of this request, nor
  // keep the span, which points into encoded_.
  std::lock_guard lock(stateMu_);
  read(request_, encoded_, continuous_deadline_, continuous_high_water_, wall_high_water_);
}

base::Result<std::pair<WallTime, int64_t>> PreparedRequest::captureAndAdvanceClocks(
    const Client& client) {
  if (!client.wallClock_ || !client.continuous_) {
    return base::Fail(ErrPreparedRequestUnavailable);
  }
  // The clocks are read under the lock. Read outside it, an older reading could arrive after a
  // newer one had raised the mark and be rejected as running backwards.
  std::lock_guard state(stateMu_);
  std::lock_guard freshness(client.freshnessMu_);
  const WallTime w = client.wallNow();
  base::Result<int64_t> c = client.continuous_->Now();
  // The marks advance before freshness is checked, so they stay raised even when the authority
  // then refuses.
  if (!c || !checkAndAdvanceClocksLocked(w, *c) || !client.requireFreshOnly(w, *c)) {
    return base::Fail(ErrPreparedRequestClock);
  }
  return std::pair{w, *c};
}

// Neither mark moves unless both clocks pass. The continuous clock may not go back at all, while
// the wall clock has some slack.
base::Status PreparedRequest::checkAndAdvanceClocksLocked(WallTime w, int64_t c) {
  if (!Set(w) || !Set(wall_high_water_) || c < 0 || c < continuous_high_water_) {
    return base::Fail(ErrPreparedRequestClock);
  }
  // With a mark of 12:05:00, a reading of 12:03:00 is exactly 120 s behind and passes without
  // lowering the mark; 12:02:59 fails.
  if (wall_high_water_ - w > kWallStepBackLimit) return base::Fail(ErrWallClockRolledBack);
  if (w > wall_high_water_) wall_high_water_ = w;
  continuous_high_water_ = c;
  return base::Ok();
}

// ---- free functions ------------------------------------------------------------------------

std::optional<RegistryTrustKey> preferredTrustKey(const RegistryTrustBundle& bundle) {
  for (const RegistryTrustKey& key : bundle.Keys) {
    if (key.KeyID.size() == bundle.PreferredKeyID.size() &&
        base::ConstantTimeEqual(key.KeyID, bundle.PreferredKeyID)) {
      RegistryTrustKey copy = key;
      copy.KeyID = cspwire::ByteString(key.KeyID.span());
      copy.PublicKey = cspwire::ByteString(key.PublicKey.span());
      return copy;
    }
  }
  // A bundle whose preferred ID matches none of its keys gives nothing, and execute then refuses
  // to send.
  return std::nullopt;
}

// A bundle that cannot be encoded equals nothing, not even itself.
bool sameRegistryBundle(const RegistryTrustBundle& a, const RegistryTrustBundle& b) {
  base::Result<base::Bytes> ea = cspwire::MarshalExact(a);
  base::Result<base::Bytes> eb = cspwire::MarshalExact(b);
  return ea && eb && *ea == *eb;
}

base::Status validateClientRequestWindow(WallTime now, const ServiceRequest& request) {
  std::optional<uint64_t> ms = continuous::UsableUnixMS(now);
  if (!ms || !request.ValidateReceipt(*ms)) return base::Fail(ErrClientRequestExpired);
  return base::Ok();
}

// Two clocks limit the life: the continuous deadline holds even if the wall clock is set back, and
// the wall time must fit the request's own window. Prepared at a continuous reading of 5 s, the
// deadline is 35 s; a reading of exactly 35 s still passes.
base::Status validatePreparedLifetime(WallTime prepared_wall, int64_t continuous_deadline,
                                      WallTime now, int64_t continuous_now,
                                      const ServiceRequest& request) {
  if (!Set(prepared_wall) || !Usable(now) || continuous_now < 0 ||
      continuous_now > continuous_deadline || !validateClientRequestWindow(now, request)) {
    return base::Fail(ErrPreparedRequestExpired);
  }
  return base::Ok();
}

bool sameServiceRequest(const ServiceRequest& a, const ServiceRequest& b) {
  // Every field is compared, so the time taken does not tell which one differed.
  bool same = a.Domain == b.Domain;
  // `&=` evaluates its right side even when `same` is already false, where `&&` would stop early.
  same &= a.Version == b.Version;
  same &= a.Operation == b.Operation;
  same &= a.Audience == b.Audience;
  same &= a.IssuedAtMS == b.IssuedAtMS;
  same &= a.ExpiresAtMS == b.ExpiresAtMS;
  same &= SameBytes(a.RequestID, b.RequestID);
  same &= SameBytes(a.Payload, b.Payload);
  same &= SameBytes(a.OwnerBinding, b.OwnerBinding);
  same &= SameBytes(a.OwnerSignature, b.OwnerSignature);
  return same;
}

// Checks the stored fields and the decoded encoding separately, then against each other, so
// neither can differ from what the caller asked for. An empty payload matches nothing.
bool preparedRequestMatches(const PreparedRequest* prepared, std::string_view operation,
                            base::ByteSpan payload) {
  if (!prepared || payload.empty()) return false;
  const ServiceRequest& stored = prepared->request();
  const auto same_payload = [&](const cspwire::ByteString& p) {
    return p.size() == payload.size() && base::ConstantTimeEqual(p, payload);
  };
  if (stored.Operation != operation || !same_payload(stored.Payload)) return false;
  base::Result<ServiceRequest> parsed = ParseRequest(prepared->encoded());
  if (!parsed || parsed->Operation != operation || !same_payload(parsed->Payload)) return false;
  return sameServiceRequest(*parsed, stored) && ValidateOperationPayload(*parsed).has_value();
}

}  // namespace cspregistryv2
