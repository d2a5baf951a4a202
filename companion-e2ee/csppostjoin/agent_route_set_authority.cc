/*
 * Decides whether a route set received with an enrolment consent may be used now. Two measures of
 * time apply: wall time, the later of the caller's and the trust store's, and a continuous clock
 * in nanoseconds. The checks run inside the store's WithCurrentVerified, take a connection
 * snapshot, prepare the route set and compare the clock with a deadline kept per route-set digest.
 * The first acceptance fixes that deadline in deadlines_, under deadlineMu_. Callers get a plain
 * verdict, the prepared set, or a callback run with the means to check again.
 */
#include "companion-e2ee/csppostjoin/agent_route_set_authority.h"

#include <limits>

#include "streaming-worker/continuous/unix_ms.h"

namespace csppostjoin {

namespace {

constexpr int64_t kNanosPerMS = 1000000;
// The product must fit an int64_t. In a constexpr an overflowing multiplication stops the build.
constexpr int64_t kMaxRemainingNS = static_cast<int64_t>(kMaxCapabilityLifetimeMS) * kNanosPerMS;

bool Usable(continuous::WallTime t) { return continuous::UsableUnixMS(t).has_value(); }

// A failing clock and a negative reading give the same error, so a returned value is at least
// zero.
base::Result<int64_t> Read(continuous::Clock& clock) {
  auto c = clock.Now();
  if (!c || *c < 0) return base::Fail(ErrAgentAuthorityClock);
  return *c;
}

}  // namespace

base::Result<continuous::WallTime> currentAuthorityTime(continuous::WallTime caller,
                                                        continuous::WallTime store) {
  // Wall times here carry no monotonic reading, so there is none to strip.
  if (!Usable(caller) || !Usable(store)) return base::Fail(ErrAuthorityTime);
  // The later time wins: with the caller at 1,000 ms and the store at 5,000 ms the result is 5,000
  // ms, so a caller whose clock lags cannot make an expired capability look live.
  return store > caller ? store : caller;
}

// Turns the primary capability's wall-clock expiry into a point on the continuous clock. With
// expiry at 10,000 ms, t at 4,000 ms and c at 500 ns, 6,000 ms remain, and if the lifetime limit
// admits that, the deadline is 6,000,000,500 ns. The digest is returned with it as the key for
// remembering it.
base::Result<routeDeadline> routeContinuousDeadline(base::ByteSpan route_set,
                                                    base::ByteSpan companion_key,
                                                    continuous::WallTime t, int64_t c) {
  const std::optional<uint64_t> n = continuous::UsableUnixMS(t);
  if (!n || c < 0 || companion_key.size() != 32) return base::Fail(ErrRouteDeadline);
  auto verified = verifyRouteSet(route_set, companion_key);
  if (!verified) return base::Fail(ErrRouteDeadline);
  auto primary = capabilityBody((*verified)->primary);
  // The moment of issue counts as valid, the moment of expiry does not. This also keeps the
  // unsigned subtraction below from wrapping and leaves at least 1 ms.
  if (!primary || primary->IssuedAtMS > *n || *n >= primary->ExpiresAtMS) {
    return base::Fail(ErrRouteDeadline);
  }
  const uint64_t remaining_ms = primary->ExpiresAtMS - *n;
  // Has to precede the cast and the multiplication, which cannot overflow once the value is
  // bounded.
  if (remaining_ms > kMaxCapabilityLifetimeMS) return base::Fail(ErrRouteDeadline);
  const int64_t remaining = static_cast<int64_t>(remaining_ms) * kNanosPerMS;
  // Comparing c with the maximum less remaining finds an overflow of the sum without performing
  // it; signed overflow would be undefined.
  if (remaining < 1 || remaining > kMaxRemainingNS ||
      c > std::numeric_limits<int64_t>::max() - remaining) {
    return base::Fail(ErrRouteDeadline);
  }
  return routeDeadline{c + remaining, (*verified)->digest};
}

AgentRouteSetAuthority::AgentRouteSetAuthority(cspconnectioninfo::VerifiedConnection connection,
                                               cspconnectioninfo::VerifiedTrust trust,
                                               std::shared_ptr<continuous::Clock> continuous,
                                               const cspregistrytrust::Store* trust_store)
    : connection_(std::move(connection)),
      trust_(std::move(trust)),
      continuous_(std::move(continuous)),
      trustStore_(trust_store) {}

base::Result<std::unique_ptr<AgentRouteSetAuthority>> NewAgentRouteSetAuthority(
    cspconnectioninfo::VerifiedConnection connection, std::shared_ptr<continuous::Clock> continuous,
    const cspregistrytrust::Store* trust_store, continuous::WallTime now,
    cspconnectioninfo::VerifiedTrust trust) {
  if (continuous == nullptr || trust_store == nullptr || now == continuous::WallTime() ||
      !trust_store->RequireCurrentVerified(trust)) {
    return base::Fail(ErrAgentAuthority);
  }
  TW_ASSIGN_OR_RETURN(int64_t c, Read(*continuous));
  // Only success matters here. The snapshot is dropped, and later checks take their own at their
  // own time.
  if (!connection.RouteVerificationSnapshotAt(trust, now, c)) return base::Fail(ErrAgentAuthority);
  return std::unique_ptr<AgentRouteSetAuthority>(new AgentRouteSetAuthority(
      std::move(connection), std::move(trust), std::move(continuous), trust_store));
}

// Works out a candidate deadline on each call but stores it only for an unknown digest. Say a set
// is accepted at c = 0 with 60 s left, and at c = 50 s the wall clock has been set back so that 40
// s seem to remain: the candidate is 90 s, yet the stored 60 s decides.
base::Status AgentRouteSetAuthority::rememberOrRequireDeadline(base::ByteSpan route_set,
                                                               base::ByteSpan companion_key,
                                                               continuous::WallTime t, int64_t c) {
  TW_ASSIGN_OR_RETURN(routeDeadline fixed, routeContinuousDeadline(route_set, companion_key, t, c));
  // Lookup, size test and insertion belong under one lock; otherwise two threads could both take
  // the last free place. The deadline is computed before it, since that touches no member.
  std::lock_guard<std::mutex> lock(deadlineMu_);
  if (auto known = deadlines_.find(fixed.digest); known != deadlines_.end()) {
    // The first acceptance fixed the deadline; a wall clock set back cannot extend it.
    if (known->second < c) return base::Fail(ErrAgentRouteDeadlineExpired);
    return base::Ok();
  }
  // Reached only for an unknown digest, so at the limit remembered sets still pass while new ones
  // are refused. Dropping an entry to make room would let that set earn a new deadline when it
  // next appears.
  if (deadlines_.size() >= kMaxRememberedRouteSets) return base::Fail(ErrAgentRouteDeadlineLimit);
  deadlines_.emplace(fixed.digest, fixed.deadline);
  return base::Ok();
}

// One reading of the clock serves both the snapshot and the deadline, so they are judged at the
// same instant.
base::Status AgentRouteSetAuthority::requireCurrentAt(const cspenroll::EnrollmentConsent& consent,
                                                      const cspidentity::Binding& agent,
                                                      const cspidentity::Binding& companion,
                                                      continuous::WallTime t,
                                                      PreparedRouteSet* kept) {
  TW_ASSIGN_OR_RETURN(int64_t c, Read(*continuous_));
  auto snapshot = connection_.RouteVerificationSnapshotAt(trust_, t, c);
  if (!snapshot) return base::Fail(ErrAgentRouteSet);
  auto prepared = prepareReceivedRouteSet(consent, agent, companion, *snapshot, t);
  // The order matters: a set that fails preparation is never remembered and takes no place in
  // deadlines_.
  if (!prepared || !rememberOrRequireDeadline(consent.RouteSet, companion.IdentityKey, t, c)) {
    return base::Fail(ErrAgentRouteSet);
  }
  // Written last, so a failure leaves the caller's object as it was.
  if (kept != nullptr) *kept = std::move(*prepared);
  return base::Ok();
}

base::Status AgentRouteSetAuthority::RequireCurrent(const cspenroll::EnrollmentConsent& consent,
                                                    const cspidentity::Binding& agent,
                                                    const cspidentity::Binding& companion,
                                                    continuous::WallTime t) {
  if (continuous_ == nullptr || trustStore_ == nullptr || t == continuous::WallTime()) {
    return base::Fail(ErrAgentAuthorityUnavailable);
  }
  return trustStore_->WithCurrentVerified(trust_, [&](continuous::WallTime store_time) {
    auto at = currentAuthorityTime(t, store_time);
    // The explicit base::Status gives both returns one type, as a lambda with a deduced return
    // type requires.
    if (!at) return base::Status(base::Fail(ErrAgentAuthorityClock));
    return requireCurrentAt(consent, agent, companion, *at, nullptr);
  });
}

base::Result<PreparedRouteSet> AgentRouteSetAuthority::PrepareCurrent(
    const cspenroll::EnrollmentConsent& consent, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion, continuous::WallTime t) {
  if (continuous_ == nullptr || trustStore_ == nullptr || t == continuous::WallTime()) {
    return base::Fail(ErrAgentAuthorityUnavailable);
  }
  PreparedRouteSet kept;
  auto st = trustStore_->WithCurrentVerified(trust_, [&](continuous::WallTime store_time) {
    auto at = currentAuthorityTime(t, store_time);
    if (!at) return base::Status(base::Fail(ErrAgentAuthorityClock));
    return requireCurrentAt(consent, agent, companion, *at, &kept);
  });
  // An OK status alone is not enough: kept must really have been filled. Errors from inside the
  // callback are replaced by ErrAgentRouteSet here.
  if (!st || !kept.present()) return base::Fail(ErrAgentRouteSet);
  return kept;
}

base::Status AgentRouteSetAuthority::WithCurrentAgentRouteSet(
    const cspenroll::EnrollmentConsent& consent, const cspidentity::Binding& agent,
    const cspidentity::Binding& companion, continuous::WallTime t,
    const AgentRouteSetCallback& fn) {
  if (!fn || continuous_ == nullptr || trustStore_ == nullptr) {
    return base::Fail(ErrAgentCommitAuthority);
  }
  // fn runs inside the store's callback, after a full check, so its work happens while the store
  // is still vouching for trust_.
  return trustStore_->WithCurrentVerified(trust_, [&](continuous::WallTime store_time) {
    auto at = currentAuthorityTime(t, store_time);
    if (!at || !requireCurrentAt(consent, agent, companion, *at, nullptr)) {
      return base::Status(base::Fail(ErrAgentCommitAuthority));
    }
    const continuous::WallTime first = *at;
    // Captures locals by reference, so fn must not keep it beyond its own return. Time cannot fall
    // below first: with first at 5,000 ms and u at 4,000 ms the check runs at 5,000 ms. The
    // continuous clock is read again, so a deadline that passes while fn is working is noticed.
    const RouteSetRecheck recheck = [&](continuous::WallTime u) -> base::Status {
      auto again = currentAuthorityTime(first, u);
      if (!again || !requireCurrentAt(consent, agent, companion, *again, nullptr)) {
        return base::Fail(ErrAgentCommitAuthority);
      }
      return base::Ok();
    };
    return fn(first, recheck);
  });
}

}  // namespace csppostjoin
