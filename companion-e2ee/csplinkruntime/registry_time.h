#ifndef COMPANION_E2EE_CSPLINKRUNTIME_REGISTRY_TIME_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_REGISTRY_TIME_H_

// Authenticated Registry time for the link program's freshness decisions: the discovery client
// that binds a package's clocks, the one-shot fresh time of the embedded bootstrap, and the
// stand-alone session clock of a Mobile session, which outlives the package.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/job_runner.h"
#include "companion-e2ee/csplinkruntime/embedded_material.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/cspproductrelease/verified.h"
#include "companion-e2ee/cspregistrytrust/authority/store.h"
#include "companion-e2ee/cspregistryv2/client/discovery_client.h"
#include "companion-e2ee/cspregistryv2/client/public_time_client.h"

namespace csplinkruntime {

inline const base::Error& ErrLinkTimeUnavailable = base::Sentinel("Link Registry time unavailable");
inline const base::Error& ErrLinkTimeOwnerClosed =
    base::Sentinel("Link Registry time owner closed");
inline const base::Error& ErrLinkTimeEndpointChanged =
    base::Sentinel("Link Registry time endpoint changed");

// A Registry discovery client with the trust store it judges by, which must outlive it; it is
// what a package binds its clocks to.
class registryDiscovery final : public registryTimeBounds {
 public:
  registryDiscovery(cspregistrytrust::Store store) : store_(std::move(store)) {}
  registryDiscovery(const registryDiscovery&) = delete;
  registryDiscovery& operator=(const registryDiscovery&) = delete;

  base::Result<Bounds> RegistryTimeBounds() const override;
  cspcarrier::Task<base::Status> RefreshRegistryTime(const base::Context& ctx) const override;

  const cspregistryv2::DiscoveryClient& client() const { return client_; }

 private:
  friend struct productLinkRuntime;
  cspregistrytrust::Store store_;
  cspregistryv2::DiscoveryClient client_;
};

struct freshRegistryTime {
  std::shared_ptr<cspregistryv2::PublicTimeClient> client;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust trust;
};

// The embedded bootstrap for `role` at `at`, refreshed once with the Registry. `continuous` is
// the clock of the time client (the system's when null); `texts` those of the build when null.
cspcarrier::Task<base::Result<freshRegistryTime>> freshEmbeddedRegistryTime(
    const base::Context& ctx, std::string_view role, base::ByteSpan profile,
    continuous::WallTime at, std::shared_ptr<continuous::Clock> continuous = nullptr,
    const embeddedTexts* texts = nullptr);

struct authenticatedRegistry {
  std::shared_ptr<const registryDiscovery> discovery;
  cspconnectioninfo::VerifiedRegistryBootstrapTrust trust;
};

// What a product connection flow holds for its run: the open package, the product's verified
// artifact profile and role.
struct productLinkRuntime {
  LocalPackage* package = nullptr;
  base::Bytes profile;
  // This program's own verified release.
  cspproductrelease::Verified release;
  std::string role;
  // The build's texts when null.
  const embeddedTexts* texts = nullptr;

  // Installs the embedded Registry authority, makes a discovery client on the package's
  // continuous clock, refreshes its time and binds the package to it.
  cspcarrier::Task<base::Result<authenticatedRegistry>> authenticatedDiscovery(
      const base::Context& ctx) const;
};

// What a session clock reads and refreshes: the public Registry time client, or a test's stand-in.
class sessionTimeSource {
 public:
  virtual ~sessionTimeSource() = default;
  virtual base::Result<registryTimeBounds::Bounds> Bounds() = 0;
  virtual cspcarrier::Task<base::Status> Refresh(const base::Context& ctx) = 0;
};

// A Mobile session's clock: the upper bound of authenticated Registry time, kept fresh by a task
// of its own until Close.
class sessionTime {
 public:
  sessionTime(const sessionTime&) = delete;
  sessionTime& operator=(const sessionTime&) = delete;
  ~sessionTime();

  // The zero time once closed or while the source has no time.
  continuous::WallTime Now();
  // Returns once the refresh task has stopped; again returns at once.
  void Close();

 private:
  friend cspcarrier::Task<base::Result<std::unique_ptr<sessionTime>>> startSessionTime(
      const base::Context&, std::shared_ptr<sessionTimeSource>, std::shared_ptr<continuous::Clock>,
      std::chrono::nanoseconds, std::chrono::nanoseconds);
  sessionTime() = default;

  std::shared_mutex mu_;
  std::shared_ptr<sessionTimeSource> source_;
  bool closed_ = false;
  // Its jobs' context does not derive from the caller's: the clock outlives the call.
  std::unique_ptr<base::JobRunner> task_;
};

cspcarrier::Task<base::Result<std::unique_ptr<sessionTime>>> newSessionTime(
    const base::Context& ctx, continuous::WallTime at,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust,
    std::shared_ptr<continuous::Clock> continuous = nullptr);
// `continuous` times the refresh task (the system's when null).
cspcarrier::Task<base::Result<std::unique_ptr<sessionTime>>> startSessionTime(
    const base::Context& ctx, std::shared_ptr<sessionTimeSource> source,
    std::shared_ptr<continuous::Clock> continuous, std::chrono::nanoseconds refresh,
    std::chrono::nanoseconds after_failure);

// Runs `refresh` under a 3 s time-out every `interval`, or `after_failure` after a failed one,
// all on `clock`, until `ctx` ends. Shared by the package's renewal and the session clock.
void runRefreshLoop(
    const base::Context& ctx, continuous::Clock& clock, std::chrono::nanoseconds interval,
    std::chrono::nanoseconds after_failure,
    const std::function<cspcarrier::Task<base::Status>(const base::Context&)>& refresh);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_REGISTRY_TIME_H_
