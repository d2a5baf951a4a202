#ifndef COMPANION_E2EE_LINKAPI_SERVICE_H_
#define COMPANION_E2EE_LINKAPI_SERVICE_H_

// The Link API service of one authenticated descriptor or Mobile link session: it checks
// canonical calls against the session's time and grants, routes them to the endpoint through a
// Caller, answers discovery and catalog documents from the embedded registry, and keeps the
// revision of the session's tracked context that every result reports. The descriptor session
// builds one per session; the application session of the link program calls it.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/agentapi/documents.h"
#include "companion-e2ee/agentapi/registry.h"
#include "companion-e2ee/linkapi/caller.h"
#include "companion-e2ee/linkapi/records.h"
#include "streaming-worker/continuous/clock.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace linkapi {

// The session's authenticated clock; the zero time means that no time is available. Called from
// several tasks at once.
using SessionClock = std::function<WallTime()>;

// What the service reads besides its session clock: the continuous clock that bounds endpoint
// calls and handovers, the computer's wall clock that dates endpoint results, and the source of
// request identifiers. The system's own unless a test steps them.
struct ServiceEnvironment {
  std::shared_ptr<continuous::Clock> continuous_clock = continuous::SystemClock();
  continuous::WallClock* wall_clock = &continuous::SystemWallClock();
  base::RandomSource* random = &base::SystemRandom();
};

// Everything the general constructor takes.
struct ServiceSetup {
  std::string endpoint_type;  // companion, mobile or hybrid
  std::string endpoint_id;
  std::string session_id;
  WallTime expires_at;
  int64_t grant_version = 0;
  uint64_t sequence_base = 0;
  std::vector<std::string> categories;
  std::shared_ptr<Caller> caller;
  SessionClock clock;
  std::shared_ptr<OperationInterceptor> interceptor;
  std::array<uint8_t, 32> effective_grant_hash{};
};

// A local handover of a Companion to a direct session, carried in a call's context.
using LiveHandoverFunction = std::function<Result(const base::Context&)>;
base::Context WithLiveHandoverExecution(const base::Context& ctx, LiveHandoverFunction handover);

class Service;
class CallBounds;

base::Result<std::shared_ptr<Service>> NewServiceWithClock(
    std::string endpoint_type, std::string endpoint_id, std::string session_id, WallTime expires_at,
    int64_t grant_version, uint64_t sequence_base, std::vector<std::string> categories,
    std::shared_ptr<Caller> caller, SessionClock clock);
base::Result<std::shared_ptr<Service>> newServiceWithClock(ServiceSetup setup,
                                                           ServiceEnvironment environment = {});

// Any number of tasks may use one Service at once. Lock order: contextMu before observedMu; no
// lock is held while the Caller, the interceptor or a handover function runs.
class Service {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  ~Service();

  // Time left in the session; 0 once it has expired or without a present time.
  std::chrono::nanoseconds Remaining() const;
  uint64_t GrantVersion() const;
  std::array<uint8_t, 32> EffectiveGrantHash() const { return effective_grant_hash_; }
  base::Status ValidateOperationArguments(std::string_view operation,
                                          std::string_view arguments) const;
  // The first registry operation of that name and whether it is granted; the zero operation and
  // false at or after the expiry, for a zero time, and for a name the registry lacks.
  std::pair<agentapi::Operation, bool> OperationPolicy(std::string_view operation,
                                                       WallTime at) const;
  std::pair<linkapi::OperationRegistryBinding, bool> OperationRegistryBinding(
      std::string_view operation, WallTime at) const;
  base::Result<agentapi::CatalogDocument> Catalog(std::string_view catalog) const;
  // The discovery document, with the context delta of a finalised empty result.
  base::Result<agentapi::Discovery> Discovery();

  // The one road of a canonical call to the endpoint; always a finalised result.
  Result Call(const base::Context& ctx, const linkapi::Call& call);
  Result CallWithTimeout(const base::Context& ctx, linkapi::Call call,
                         std::chrono::nanoseconds timeout);
  // Call with an admission in its context; the flag tells whether code inside the call retained
  // the admission, which nothing in this system does.
  std::pair<Result, bool> CallWithAdmission(const base::Context& ctx, const linkapi::Call& call,
                                            std::shared_ptr<OperationAdmission> admission);

  base::Result<std::unique_ptr<ResponseDeliveryCommit>> PrepareResponseDelivery(
      const base::Context& ctx, const linkapi::Call& call, std::string_view response);
  void ChannelClosed(const ApplicationBinding& binding);

  // Finalisation and the results it works on.
  Result FinalizeResult(std::string_view operation, Result result);
  // The same in the result's own place: a result is large enough that moving it costs.
  void finalizeInPlace(std::string_view operation, Result& result);
  Result decodeNative(std::string request_id, std::string_view response) const;
  Result completed(std::string request_id, std::string result, std::string_view kind) const;
  Result normalizeIntercepted(std::string_view operation, WallTime now, Result result) const;
  Result validateInterceptedOperationResult(std::string_view operation, Result result) const;
  std::string contextObservedAt();

  // The deadline of a call read at `now`, or the deadline error's text.
  base::Result<CallDeadline> callDeadline(const linkapi::Call& call, WallTime now) const;

 private:
  friend base::Result<std::shared_ptr<Service>> newServiceWithClock(ServiceSetup,
                                                                    ServiceEnvironment);
  Service(ServiceSetup setup, ServiceEnvironment environment, agentapi::Registry registry,
          WallTime constructed);

  struct Dispatch;
  Result callSteps(const base::Context& ctx, const linkapi::Call& call);
  std::optional<Result> answerLocally(const linkapi::Call& call);
  // None where the call is no live handover or no handover function is given.
  std::optional<Result> executeLiveHandover(const base::Context& ctx, const CallDeadline& deadline,
                                            const linkapi::Call& call);
  Result dispatch(const base::Context& ctx, const linkapi::Call& call,
                  const agentapi::Operation& operation, const CallDeadline& deadline,
                  Dispatch route);
  bool grantedCapability(const agentapi::Operation& operation) const;
  std::optional<std::map<std::string, bool>> grantedMap() const;
  std::pair<std::string, std::string> targetPair(std::string_view operation,
                                                 const Result& result) const;

  const agentapi::Registry registry_;
  const std::shared_ptr<Caller> caller_;
  const std::string endpoint_type_;
  const std::string endpoint_id_;
  const std::string session_id_;
  const WallTime expires_at_;
  const int64_t grant_version_;
  const std::array<uint8_t, 32> effective_grant_hash_;
  const std::set<std::string> grants_;
  const std::shared_ptr<OperationInterceptor> interceptor_;
  const SessionClock clock_;
  const ServiceEnvironment environment_;

  std::mutex observed_mu_;
  WallTime last_observed_at_;
  std::atomic<uint64_t> sequence_;

  std::mutex context_mu_;
  uint64_t context_revision_ = 0;
  bool context_initialized_ = false;
  std::string context_endpoint_;
  std::string context_route_;
  std::optional<std::map<std::string, jsonrecord::Verbatim>> context_input_;
  std::string context_active_window_;
  std::string context_windows_;
  std::string context_screen_;

  // Last, so that its watcher is joined before anything else of the Service goes.
  std::unique_ptr<CallBounds> call_bounds_;
};

// Whether a new raw value differs from the stored one (an empty or invalid new value never does).
bool rawMessageChanged(std::string_view next, std::string_view stored);
// The context that an endpoint's runtime context contributes, if any.
std::optional<ContextDelta> nativeRuntimeContext(std::string_view runtime_context);

}  // namespace linkapi

#endif  // COMPANION_E2EE_LINKAPI_SERVICE_H_
