#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_CLIENT_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspconnectioninfo/security_node_trust.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistryv2/client/async_mutex.h"
#include "companion-e2ee/cspregistryv2/client/exchange.h"
#include "companion-e2ee/cspregistryv2/client/registry_time.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspregistryv2 {

using cspregistrytrust::RegistryTrustBundle;
using cspregistrytrust::RegistryTrustKey;

inline const base::Error& ErrPublicRequestUnavailable =
    base::Sentinel("public identity request unavailable");
inline const base::Error& ErrTrustUnavailable = base::Sentinel("Registry trust unavailable");
inline const base::Error& ErrAuthorityUnavailable =
    base::Sentinel("Registry authority unavailable");
inline const base::Error& ErrAuthorityChanged = base::Sentinel("Registry authority changed");
inline const base::Error& ErrIntervalAuthorityUnavailable =
    base::Sentinel("Registry time interval authority unavailable");
inline const base::Error& ErrPreparedRequestUnavailable =
    base::Sentinel("Registry prepared request unavailable");
inline const base::Error& ErrPreparedRequestClock =
    base::Sentinel("Registry prepared request clock unavailable");
inline const base::Error& ErrWallClockRolledBack =
    base::Sentinel("Registry request wall clock rolled back");
inline const base::Error& ErrPreparedRequestExpired =
    base::Sentinel("Registry prepared request expired");
inline const base::Error& ErrClientRequestExpired = base::Sentinel("Registry request expired");

inline constexpr uint64_t kRequestLifeMS = 30000;
inline constexpr std::chrono::nanoseconds kPreparedLife = std::chrono::seconds(30);
// The furthest the wall clock may stand behind a prepared request's high-water mark.
inline constexpr std::chrono::nanoseconds kWallStepBackLimit = std::chrono::seconds(120);
inline constexpr size_t kMaxJoinBindingResult = 4096;

// Where a Client's Registry trust bundle comes from: the verified connection trust, the
// packaged bootstrap or time trust, or the media trust.
class ClientTrust {
 public:
  virtual ~ClientTrust() = default;
  // The current bundle at `now`, or nothing when none is available.
  virtual base::Result<std::optional<RegistryTrustBundle>> Load(continuous::WallTime now) = 0;
  // Fails once `bundle` is no longer this source's current bundle at `now`.
  virtual base::Status RequireCurrent(const RegistryTrustBundle& bundle,
                                      continuous::WallTime now) = 0;
};

// The authority of a client built for one verified connection information: the Registry
// authority that connection information names, its freshness, and the proofs it accepts.
class ClientAuthority {
 public:
  virtual ~ClientAuthority() = default;
  virtual base::Status validateAt(continuous::WallTime now) const = 0;
  virtual base::Status requireFresh(continuous::WallTime now, int64_t continuous) const = 0;
  virtual RegistryTrustBundle bundle() const = 0;
  virtual bool acceptsRendezvousProof(base::ByteSpan payload, std::string_view audience) const = 0;
  virtual bool acceptsPostJoinProof(base::ByteSpan payload, std::string_view audience,
                                    continuous::WallTime now, int64_t continuous) const = 0;
};

// The clocks a Client reads; the test seam of newWithClocks.
struct ClientClocks {
  std::shared_ptr<continuous::Clock> continuous;
  std::shared_ptr<continuous::WallClock> wall;
  // Issue times; the Registry-bound wall time stands in when unset.
  std::shared_ptr<continuous::WallClock> request;
};

// What a Client is built over, apart from its clocks.
struct ClientParts {
  std::shared_ptr<ClientTrust> trust;
  DialFunc dial;
  DialFunc mediaDial;
  // Must outlive the client; SystemRandom when unset.
  base::RandomSource* random = nullptr;
  std::shared_ptr<ClientAuthority> authority;
};

class Client;

// A request built by Client::prepare with the clock readings that bound its use: 30 s on the
// continuous clock, its expiry against the Registry-bound wall time, and the receipt window of
// 120 s around its issue time. Executing it does not consume it: a later execute sends the same
// bytes with the same RequestID over a new connection while every check still passes.
// Executions of one prepared request take turns.
class PreparedRequest {
 public:
  PreparedRequest(const PreparedRequest&) = delete;
  PreparedRequest& operator=(const PreparedRequest&) = delete;

  const ServiceRequest& request() const { return request_; }
  base::ByteSpan encoded() const { return encoded_; }
  const Client* owner() const { return owner_; }
  continuous::WallTime preparedWall() const { return prepared_wall_; }
  int64_t continuousDeadline() const { return continuous_deadline_; }
  int64_t continuousHighWater() const;
  continuous::WallTime wallHighWater() const;

  // The time reference bound to the last verified answer, when the client held one. Read by the
  // task that executed the request, after execute returned.
  TimeReference authenticatedResponseTime() const;

  // Reads the client's wall and continuous clocks and raises the high-water marks; fails while
  // the continuous clock stands below its mark or the wall clock more than 120 s behind its mark.
  base::Result<std::pair<continuous::WallTime, int64_t>> captureAndAdvanceClocks(
      const Client& client);
  // Under stateMu.
  base::Status checkAndAdvanceClocksLocked(continuous::WallTime w, int64_t c);

  // Only for the owned-challenge preparation, which signs the request and replaces its encoding.
  void replaceRequest(ServiceRequest request, base::Bytes encoded);

  // Runs `read` while the request's state holds still (under stateMu): the request, its
  // encoding, the continuous deadline and both high-water marks.
  void readState(const std::function<void(const ServiceRequest&, base::ByteSpan, int64_t, int64_t,
                                          continuous::WallTime)>& read) const;

 private:
  friend class Client;
  PreparedRequest() = default;

  AsyncMutex executeMu_;
  mutable std::mutex stateMu_;
  ServiceRequest request_;
  base::SecureBytes encoded_;
  continuous::WallTime prepared_wall_{};
  int64_t continuous_deadline_ = 0;
  int64_t continuous_high_water_ = 0;
  continuous::WallTime wall_high_water_{};
  const Client* owner_ = nullptr;
  TimeReference response_time_;
};

using PreparedRequestPtr = std::shared_ptr<PreparedRequest>;

// The single object through which the link program asks a Registry for anything: one trust
// source, the dial functions of one fixed Registry endpoint, a random source, the wall, request
// and continuous clocks, an optional authenticated Registry time reference and, for a client
// built for one verified connection information, its authority. Shared by reference by its
// owner; several operations may run at once.
//
// Lock order: a prepared request's executeMu, its stateMu, freshnessMu, the read side of timeMu,
// then the trust source's and authority's own locks. timeSyncMu serialises synchronisations.
class Client {
 public:
  // With the system's wall and continuous clocks.
  static base::Result<std::shared_ptr<Client>> New(ClientParts parts);
  static std::shared_ptr<Client> newWithClocks(ClientParts parts, ClientClocks clocks);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The latest instant the Registry time reference allows, else the device wall time.
  continuous::WallTime TimeNow() const { return wallNow(); }
  continuous::WallTime wallNow() const;
  continuous::WallTime deviceWallNow() const;
  // The issue time of a request: the earliest instant the reference allows.
  base::Result<continuous::WallTime> requestNow() const;

  base::Status requireAuthorityCurrent(continuous::WallTime now) const;
  base::Status requireFreshOnly(continuous::WallTime now, int64_t continuous) const;
  base::Result<RegistryTrustBundle> loadCurrentBundle(continuous::WallTime now) const;
  base::Status requireCurrentBundle(const RegistryTrustBundle& bundle,
                                    continuous::WallTime now) const;

  // A prepared request for `operation` carrying a copy of `payload`.
  base::Result<PreparedRequestPtr> prepare(std::string_view operation,
                                           base::ByteSpan payload) const;
  // Sends the prepared request over one fresh connection inside an attempt window and returns
  // the verified answer.
  cspcarrier::Task<base::Result<ServiceResponseBody>> execute(
      const base::Context& ctx, const PreparedRequestPtr& prepared) const;
  // One "join_lookup" exchange; the result of an "ok" answer.
  cspcarrier::Task<base::Result<base::Bytes>> ResolveJoinBinding(const base::Context& ctx,
                                                                 base::Bytes payload) const;

  // Registry time.
  TimeReference registryTimeReference() const;
  // Synchronises only when no reference gives bounds.
  cspcarrier::Task<base::Status> ensureRegistryTime(const base::Context& ctx);
  // One time query whose reference replaces the held one; a failure keeps it.
  cspcarrier::Task<base::Status> synchronizeRegistryTime(const base::Context& ctx);
  // One time query on this client.
  cspcarrier::Task<base::Result<TimeReference>> bootstrapTime(const base::Context& ctx) const;
  // The bundle, the trust source and the authority hold at both ends of the reference's interval.
  base::Status validateRegistryIntervalTrust(const RegistryTrustBundle& bundle) const;
  // The reference narrowed by an answer's issue time; `sent` is the continuous reading at the
  // start of the execution.
  base::Result<TimeReference> boundResponseTime(const TimeReference& reference, int64_t sent,
                                                const ServiceResponseBody& body) const;
  base::Result<cspconnectioninfo::VerifiedSecurityNodeTrust> verifyNodeForResponse(
      base::ByteSpan statement, const PreparedRequest& prepared,
      const cspconnectioninfo::VerifiedRegistryBootstrapTrust& bootstrap) const;

  const std::shared_ptr<continuous::Clock>& continuousClock() const { return continuous_; }
  const ClientParts& parts() const { return parts_; }

 private:
  Client(ClientParts parts, ClientClocks clocks);
  base::RandomSource& random() const { return *parts_.random; }

  mutable std::shared_mutex timeMu_;
  TimeReference registryTime_;
  mutable std::mutex freshnessMu_;
  ClientParts parts_;
  std::shared_ptr<continuous::WallClock> wallClock_;
  std::shared_ptr<continuous::WallClock> requestClock_;
  std::shared_ptr<continuous::Clock> continuous_;
  AsyncMutex timeSyncMu_;

  friend class ClientAttemptWindow;
  friend class PreparedRequest;
};

// A client's time (its wallNow: the latest instant its Registry time reference allows) as a wall
// clock, for what dates its checks and certificates by one. The client must outlive it.
class ClientWallClock final : public continuous::WallClock {
 public:
  explicit ClientWallClock(const Client& client) : client_(client) {}
  continuous::WallTime Now() override { return client_.wallNow(); }

 private:
  const Client& client_;
};

// The bundle's preferred key, as a copy.
std::optional<RegistryTrustKey> preferredTrustKey(const RegistryTrustBundle& bundle);
// Both encode and their encodings are byte-equal.
bool sameRegistryBundle(const RegistryTrustBundle& a, const RegistryTrustBundle& b);
base::Status validateClientRequestWindow(continuous::WallTime now, const ServiceRequest& request);
base::Status validatePreparedLifetime(continuous::WallTime prepared_wall,
                                      int64_t continuous_deadline, continuous::WallTime now,
                                      int64_t continuous_now, const ServiceRequest& request);
bool sameServiceRequest(const ServiceRequest& a, const ServiceRequest& b);
// The prepared request still carries exactly `operation` and `payload`, and its encoding is that
// request. Takes no lock.
bool preparedRequestMatches(const PreparedRequest* prepared, std::string_view operation,
                            base::ByteSpan payload);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_CLIENT_H_
