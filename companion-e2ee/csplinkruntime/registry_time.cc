/*
 * Turns Registry time clients into clocks that other code reads, and keeps a session's clock
 * fresh. For a package, authenticatedDiscovery gets a fresh time through the embedded bootstrap,
 * judges an exchange store by it, then refreshes a discovery client over that store and binds the
 * package to it. For a session, newSessionTime wraps a public time client as a source, and
 * startSessionTime refreshes it once before returning a clock. From then on runRefreshLoop renews
 * the source in a job while Now reads it, until Close. A failed step ends either setup with an
 * error and no result.
 */
#include "companion-e2ee/csplinkruntime/registry_time.h"

#include "companion-e2ee/cspcarrier/run_blocking.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace csplinkruntime {
namespace {

// Covers both refused arguments and a source that has no usable bound even after a refresh.
const base::Error& ErrSessionTimeUnavailable = base::Sentinel("session Registry time unavailable");

// The public Registry time client as a session clock's source.
class publicTimeSource final : public sessionTimeSource {
 public:
  explicit publicTimeSource(std::shared_ptr<cspregistryv2::PublicTimeClient> client)
      : client_(std::move(client)) {}
  base::Result<registryTimeBounds::Bounds> Bounds() override {
    TW_ASSIGN_OR_RETURN(cspregistryv2::TimeBounds bounds, client_->Bounds());
    return registryTimeBounds::Bounds{bounds.lower, bounds.upper};
  }
  cspcarrier::Task<base::Status> Refresh(const base::Context& ctx) override {
    co_return co_await client_->Refresh(ctx);
  }

 private:
  std::shared_ptr<cspregistryv2::PublicTimeClient> client_;
};

// Without a clock the factory that takes none is used, so a null pointer is not passed on to the
// client.
base::Result<std::unique_ptr<cspregistryv2::PublicTimeClient>> timeClientOf(
    const cspconnectioninfo::VerifiedRegistryTimeBootstrap& bootstrap,
    std::shared_ptr<continuous::Clock> continuous) {
  if (continuous == nullptr) return cspregistryv2::NewPublicTimeClientFromBootstrap(bootstrap);
  return cspregistryv2::newPublicTimeClientWithClock(bootstrap, std::move(continuous));
}

}  // namespace

void runRefreshLoop(
    const base::Context& ctx, continuous::Clock& clock, std::chrono::nanoseconds interval,
    std::chrono::nanoseconds after_failure,
    const std::function<cspcarrier::Task<base::Status>(const base::Context&)>& refresh) {
  // The first wait is a full interval, as startSessionTime has just refreshed the source. With an
  // interval of 10 minutes and 1 minute after a failure, a refresh that fails at minute 10 is
  // tried again at about 11 and, if that succeeds, next at about 21.
  std::chrono::nanoseconds wait = interval;
  while (clock.SleepFor(ctx, wait) && !ctx.Done()) {
    // Each round gets its own deadline, so one stalled exchange ends with a failure instead of
    // holding up later rounds.
    auto [bounded, cancel] = continuous::WithTimeout(clock, ctx, kRegistryRefreshTimeout);
    // A failed refresh is not reported: the interval ages until the next success.
    const bool refreshed = cspcarrier::RunBlocking(refresh(bounded)).has_value();
    cancel();
    // The context may have ended during the refresh; its result then no longer matters and no
    // further wait is begun.
    if (ctx.Done()) return;
    wait = refreshed ? interval : after_failure;
  }
}

// Reads client_, which authenticatedDiscovery fills in after construction but before it binds the
// package to this object.
base::Result<registryTimeBounds::Bounds> registryDiscovery::RegistryTimeBounds() const {
  TW_ASSIGN_OR_RETURN(cspregistryv2::TimeBounds bounds, client_.RegistryTimeBounds());
  return Bounds{bounds.lower, bounds.upper};
}

cspcarrier::Task<base::Status> registryDiscovery::RefreshRegistryTime(
    const base::Context& ctx) const {
  co_return co_await client_.RefreshRegistryTime(ctx);
}

cspcarrier::Task<base::Result<freshRegistryTime>> freshEmbeddedRegistryTime(
    const base::Context& ctx, std::string_view role, base::ByteSpan profile,
    continuous::WallTime at, std::shared_ptr<continuous::Clock> continuous,
    const embeddedTexts* texts) {
  // `at` is the caller's own idea of the time, used to load the bootstrap because no Registry time
  // has been fetched yet.
  auto bootstrap = loadEmbeddedRegistryTimeBootstrapFrom(
      texts != nullptr ? *texts : linkedEmbeddedTexts(), role, profile, at);
  if (!bootstrap) co_return base::Fail(bootstrap.error());
  auto client = timeClientOf(*bootstrap, std::move(continuous));
  if (!client) co_return base::Fail(client.error());
  freshRegistryTime out{std::shared_ptr<cspregistryv2::PublicTimeClient>(std::move(*client)), {}};
  if (auto refreshed = co_await out.client->Refresh(ctx); !refreshed) {
    co_return base::Fail(refreshed.error());
  }
  // The trust is taken from the bootstrap only once the Registry has answered the refresh.
  auto authority = bootstrap->TimeQueryAuthority();
  if (!authority) co_return base::Fail(authority.error());
  out.trust = std::move(authority->first);
  // The value is dropped: this only checks that the client can give bounds, since the caller goes
  // on to use it as a clock.
  if (auto bounds = out.client->Bounds(); !bounds) co_return base::Fail(bounds.error());
  co_return out;
}

cspcarrier::Task<base::Result<authenticatedRegistry>> productLinkRuntime::authenticatedDiscovery(
    const base::Context& ctx) const {
  if (package == nullptr || ctx.Done()) co_return base::Fail(ErrLinkTimeUnavailable);
  // Read before this discovery is bound, so it serves only to load the bootstrap; the fresh time
  // takes over below.
  const continuous::WallTime at = package->registryNow();
  auto fresh = co_await freshEmbeddedRegistryTime(ctx, role, profile, at,
                                                  package->continuousClockShared(), texts);
  if (!fresh) co_return base::Fail(fresh.error());
  // The exchange's store judges at the fresh time's upper bound, not at the device's clock.
  auto store = package->exchangeTrustStore(cspregistryv2::UpperBoundClock(fresh->client));
  if (!store) co_return base::Fail(store.error());
  // The store moves to its final place before the client is made, because the client is given a
  // pointer to store_. The object is shared and cannot be copied, so that address holds for its
  // whole life.
  auto discovery = std::make_shared<registryDiscovery>(std::move(*store));
  if (auto installed = discovery->store_.InstallBootstrapVerified(fresh->trust); !installed) {
    co_return base::Fail(installed.error());
  }
  auto client = cspregistryv2::DiscoveryClient::newWithClock(&discovery->store_, fresh->trust,
                                                             package->continuousClockShared());
  if (!client) co_return base::Fail(client.error());
  discovery->client_ = std::move(*client);
  // Refreshed before the binding, so a client whose first refresh failed does not become the
  // package's clock.
  if (auto refreshed = co_await discovery->client_.RefreshRegistryTime(ctx); !refreshed) {
    co_return base::Fail(refreshed.error());
  }
  // Read while fresh->trust is still whole; the return below moves it out. The package is bound
  // under this endpoint's ID and refuses a later binding under a different one.
  const cspconnectioninfo::FixedServiceEndpoint endpoint = fresh->trust.RegistryEndpoint();
  if (auto bound = package->bindRegistryTime(discovery, endpoint.EndpointID); !bound) {
    co_return base::Fail(bound.error());
  }
  co_return authenticatedRegistry{std::move(discovery), std::move(fresh->trust)};
}

// Dropping the clock stops its refresh task even if Close was not called; after an earlier Close
// there is no runner left to end.
sessionTime::~sessionTime() { Close(); }

continuous::WallTime sessionTime::Now() {
  // Readers share the lock, while Close needs it exclusively and so waits for reads in progress.
  std::shared_lock lock(mu_);
  if (closed_ || source_ == nullptr) return continuous::WallTime();
  auto bounds = source_->Bounds();
  // The upper bound makes expiry checks strict: with bounds 12:00:01 to 12:00:03 this gives
  // 12:00:03, so something that expires at 12:00:02 already counts as expired.
  return bounds ? bounds->upper : continuous::WallTime();
}

void sessionTime::Close() {
  // Declared outside the block so that the runner outlives the lock. Moving it out of task_ also
  // leaves null there for a later Close.
  std::unique_ptr<base::JobRunner> task;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    task = std::move(task_);
  }
  // Without the lock: the task may be reading the source. The runner's end cancels and joins it.
  task.reset();
}

cspcarrier::Task<base::Result<std::unique_ptr<sessionTime>>> startSessionTime(
    const base::Context& ctx, std::shared_ptr<sessionTimeSource> source,
    std::shared_ptr<continuous::Clock> continuous, std::chrono::nanoseconds refresh,
    std::chrono::nanoseconds after_failure) {
  // An interval of zero or less would let the refresh loop run round without pausing.
  if (ctx.Done() || source == nullptr || refresh <= std::chrono::nanoseconds::zero() ||
      after_failure <= std::chrono::nanoseconds::zero()) {
    co_return base::Fail(ErrSessionTimeUnavailable);
  }
  // This first refresh runs under the caller's context, without the time-out that the loop puts on
  // later ones.
  if (auto refreshed = co_await source->Refresh(ctx); !refreshed) {
    co_return base::Fail(refreshed.error());
  }
  auto bounds = source->Bounds();
  // Now returns the zero time to mean that there is no time, so a zero upper bound cannot be
  // accepted as a real one.
  if (!bounds || bounds->upper == continuous::WallTime()) {
    co_return base::Fail(ErrSessionTimeUnavailable);
  }
  // The caller may have given up during the refresh. This is the last check of its context, as the
  // task started below does not watch it.
  if (auto err = ctx.Err()) co_return base::Fail(*err);
  if (continuous == nullptr) continuous = continuous::SystemClock();
  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not.
  std::unique_ptr<sessionTime> clock(new sessionTime());
  clock->source_ = source;
  clock->task_ = std::make_unique<base::JobRunner>(base::Context::Background());
  // The job holds its own shares of the source and the clock and does not refer to the sessionTime
  // object, so moving the returned pointer does not disturb it.
  auto started =
      clock->task_->Start([source, continuous, refresh, after_failure](const base::Context& task) {
        runRefreshLoop(task, *continuous, refresh, after_failure,
                       [&source](const base::Context& c) { return source->Refresh(c); });
      });
  // Returning here destroys the new clock, whose destructor ends the runner.
  if (!started) co_return base::Fail(started.error());
  co_return clock;
}

cspcarrier::Task<base::Result<std::unique_ptr<sessionTime>>> newSessionTime(
    const base::Context& ctx, continuous::WallTime at,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust,
    std::shared_ptr<continuous::Clock> continuous) {
  auto bootstrap = trust.TimeQueryBootstrapAt(at);
  if (!bootstrap) co_return base::Fail(bootstrap.error());
  // The clock is copied here because it is moved into startSessionTime below, so the client and
  // the refresh loop run on the same one. When it is null, each falls back on its own default.
  auto client = timeClientOf(*bootstrap, continuous);
  if (!client) co_return base::Fail(client.error());
  auto source = std::make_shared<publicTimeSource>(
      std::shared_ptr<cspregistryv2::PublicTimeClient>(std::move(*client)));
  co_return co_await startSessionTime(ctx, std::move(source), std::move(continuous),
                                      kRegistryRenewInterval, kRegistryRenewRetry);
}

}  // namespace csplinkruntime
