/*
 * Builds a Registry client that trusts just a packaged bootstrap, then turns the time reference it
 * obtains into intervals and short projections. Construction checks the authority at the pinned
 * anchor, wires dialer, trust and clocks together, and creates the inner client last. Refresh asks
 * that client to synchronise; Bounds and LocalProjection read whatever reference it holds and fail
 * until there is one. The bootstrap authority is checked again on each read, so a held reference
 * alone is not enough.
 */
#include "companion-e2ee/cspregistryv2/client/public_time_client.h"

#include <algorithm>

#include "companion-e2ee/cspcarrier/dialing.h"

namespace cspregistryv2 {

using continuous::WallTime;
using cspcarrier::Task;

// Either fails or returns a bundle; the optional is never empty here. Validity is judged at the
// caller's `now`, not at a clock of its own.
base::Result<std::optional<RegistryTrustBundle>> packagedTimeTrust::Load(WallTime now) {
  if (!verified_.RequireCurrentAt(now)) return base::Fail(ErrTimeAuthorityUnavailable);
  RegistryTrustBundle bundle = verified_.RegistryBundle();
  bundle.PreferredKeyID = cspwire::ByteString(bundle.PreferredKeyID.span());
  for (RegistryTrustKey& key : bundle.Keys) {
    key.KeyID = cspwire::ByteString(key.KeyID.span());
    key.PublicKey = cspwire::ByteString(key.PublicKey.span());
  }
  return std::optional<RegistryTrustBundle>(std::move(bundle));
}

base::Status packagedTimeTrust::RequireCurrent(const RegistryTrustBundle& bundle, WallTime now) {
  base::Result<std::optional<RegistryTrustBundle>> current = Load(now);
  // Reloading at `now` makes an expired bootstrap and a differing bundle give the same error.
  if (!current || !current->has_value() || !sameRegistryBundle(**current, bundle)) {
    return base::Fail(ErrTimeAuthorityChanged);
  }
  return base::Ok();
}

base::Result<std::unique_ptr<PublicTimeClient>> NewPublicTimeClientFromBootstrap(
    const cspconnectioninfo::VerifiedRegistryTimeBootstrap& bootstrap) {
  return newPublicTimeClientWithClock(bootstrap, continuous::NewSystemClock());
}

base::Result<std::unique_ptr<PublicTimeClient>> newPublicTimeClientWithClock(
    const cspconnectioninfo::VerifiedRegistryTimeBootstrap& bootstrap,
    base::Result<std::shared_ptr<continuous::Clock>> clock) {
  TW_ASSIGN_OR_RETURN(auto authority, bootstrap.TimeQueryAuthority());
  auto& [verified, anchor] = authority;
  std::unique_ptr<PublicTimeClient> time(new PublicTimeClient(anchor));
  // The authority is judged at the anchor before the continuous clock's result is looked at, so
  // when both are bad the authority error is the one returned.
  if (!verified.RequireCurrentAt(time->pinned_->Now())) {
    return base::Fail(ErrTimeAuthorityUnavailable);
  }
  if (!clock) return base::Fail(clock.error());
  cspconnectioninfo::FixedServiceEndpoint endpoint = verified.RegistryEndpoint();
  // The address filter captures its own copy by value, so it holds no reference to this function's
  // locals once the dialer outlives the call.
  const cspconnectioninfo::FixedServiceEndpoint allowed = endpoint;
  TW_ASSIGN_OR_RETURN(
      FixedRegistryEndpointDialer dialer,
      FixedRegistryEndpointDialer::New(
          [allowed](const IPAddress& address) { return allowed.allowsResolvedAddress(address); },
          &cspcarrier::SystemResolver(), &cspcarrier::SystemDialer(), endpoint));
  // The dialer receives a raw pointer to the pinned clock. `pinned_` is declared before `dialer_`,
  // so it is destroyed after it; keep that member order.
  time->dialer_.emplace(dialer.WithTLSClock(time->pinned_.get()).WithContinuousClock(*clock));
  time->verified_ = verified;

  ClientParts parts;
  parts.trust = std::make_shared<packagedTimeTrust>(verified);
  parts.dial = time->dialer_->AsDialFunc();
  parts.random = &base::SystemRandom();
  ClientClocks clocks;
  clocks.continuous = *clock;
  clocks.wall = time->pinned_;
  if (!parts.trust || !parts.dial || !parts.random || !clocks.wall || !clocks.continuous) {
    return base::Fail(ErrClientConfiguration);
  }
  time->client_ = Client::newWithClocks(std::move(parts), std::move(clocks));
  return time;
}

namespace {

class upperBoundClock final : public continuous::WallClock {
 public:
  explicit upperBoundClock(std::shared_ptr<const PublicTimeClient> time) : time_(std::move(time)) {}
  continuous::WallTime Now() override {
    // Bounds are read anew on each call, so the clock follows a refresh and falls back to the zero
    // time if the bounds become unavailable again.
    base::Result<TimeBounds> bounds = time_->Bounds();
    return bounds ? bounds->upper : continuous::WallTime();
  }

 private:
  const std::shared_ptr<const PublicTimeClient> time_;
};

}  // namespace

std::shared_ptr<continuous::WallClock> UpperBoundClock(
    std::shared_ptr<const PublicTimeClient> time) {
  return std::make_shared<upperBoundClock>(std::move(time));
}

// `ctx` is a reference parameter of a coroutine, so the caller must keep it alive until the task
// has finished.
Task<base::Status> PublicTimeClient::Refresh(const base::Context& ctx) {
  if (!client_) co_return base::Fail(ErrTimeUnavailable);
  co_return co_await client_->synchronizeRegistryTime(ctx);
}

base::Result<TimeBounds> PublicTimeClient::Bounds() const {
  if (!client_) return base::Fail(ErrTimeUnavailable);
  // The reference is taken once into a local, so a refresh running meanwhile cannot mix two
  // references in one answer.
  TimeReference reference = client_->registryTimeReference();
  if (!reference) return base::Fail(ErrIntervalAuthorityUnavailable);
  base::Result<TimeBounds> bounds = reference->bounds();
  if (!bounds || !verified_.RequireCurrentAt(bounds->lower) ||
      !verified_.RequireCurrentAt(bounds->upper)) {
    return base::Fail(ErrIntervalAuthorityUnavailable);
  }
  return bounds;
}

base::Result<TimeProjection> PublicTimeClient::LocalProjection() const {
  if (!client_) return base::Fail(ErrTimeUnavailable);
  TimeReference reference = client_->registryTimeReference();
  if (!reference) return base::Fail(ErrTimeReferenceUnavailable);
  TW_ASSIGN_OR_RETURN(TimeSample sample, reference->sampleBounds(kTimeReferenceLife));
  // What remains of the reference's life is its receipt reading plus the full life, minus the
  // sample's reading. With 50 s left the span is capped at 30 s; with 12 s left it is 12 s.
  const std::chrono::nanoseconds left(reference->received() + kTimeReferenceLife.count() -
                                      sample.reading);
  const std::chrono::nanoseconds span = std::min(left, kProjectionSpan);
  // A spent reference leaves zero or less and is refused. The authority must still be current at
  // the latest time the projection can reach, `upper + span`, not just at the sample.
  if (span <= std::chrono::nanoseconds::zero() ||
      !verified_.RequireCurrentAt(sample.upper + span)) {
    return base::Fail(ErrTimeProjectionAuthority);
  }
  return TimeProjection{sample.upper, sample.reading, span};
}

}  // namespace cspregistryv2
