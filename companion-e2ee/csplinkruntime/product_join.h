#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_JOIN_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_JOIN_H_

// The Join of a product connection over its relay stream: a Noise join whose short code a person
// compares and whose offer the Registry confirms, then the enrolment that stores a post-Join login
// credential and the Companion's route set in the agent vault, committed only while the attempt is
// current. Every callback is bound to the attempt's currency; the result is the pending Login.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspenrollflow/agent.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspjoinflow/client.h"
#include "companion-e2ee/cspjoinruntime/join_runtime.h"
#include "companion-e2ee/csplinkruntime/local_package.h"
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"
#include "streaming-worker/continuous/clock.h"

namespace csplinkruntime {

inline const base::Error& ErrJoinConfiguration =
    base::Sentinel("portable Link product Join configuration rejected");
inline const base::Error& ErrJoinAgentKey =
    base::Sentinel("portable Link product Join Agent key unavailable");
inline const base::Error& ErrJoinClient =
    base::Sentinel("portable Link product Join client rejected");
inline const base::Error& ErrJoinConfirmationExpired =
    base::Sentinel("portable Link product Join local confirmation expired");
inline const base::Error& ErrJoinOfferAuthority =
    base::Sentinel("portable Link product Join Offer authority unavailable");
inline const base::Error& ErrAuthenticatedProductCompanion =
    base::Sentinel("portable Link authenticated Companion unavailable");
inline const base::Error& ErrJoinConfirmationAuthority =
    base::Sentinel("portable Link product Join confirmation authority unavailable");
inline const base::Error& ErrPostJoinAuthority =
    base::Sentinel("portable Link product post-Join authority unavailable");
inline const base::Error& ErrProductEnrollment =
    base::Sentinel("portable Link product enrollment rejected");
inline const base::Error& ErrPostJoinCommitAuthority =
    base::Sentinel("portable Link post-Join commit authority unavailable");
inline const base::Error& ErrRegistryTimeUnavailable =
    base::Sentinel("portable Link Registry time unavailable");

// The Join settings of one attempt, shared with the prepared reconciliation.
struct productJoinConfig {
  std::array<uint8_t, 32> requestedGrantDigest{};
  cspjoinruntime::AgentComparison compare;
  std::chrono::nanoseconds lifetime{0};
  std::chrono::nanoseconds timeout{0};
  // The system's secure source when null.
  base::RandomSource* random = nullptr;
  std::function<continuous::WallTime()> now;
};

// The sentences and the mode where the Join and the reconciliation differ.
struct joinCallbackTexts {
  const base::Error& confirmationExpired;
  const base::Error& offerAuthority;
  const base::Error& agentKey;
  const base::Error& client;
  std::string_view mode;
};

// The channel and the configuration are usable.
bool productJoinConfigured(const productRelayChannel& channel, const productJoinConfig& config);

// The relay stream, taken for a Join or a reconciliation: a refused transfer leaves the attempt as
// it was, a refused take finishes it.
base::Result<productStream> takeProductJoinStream(const productRelayChannel& channel);

// What a Join on the relay stream holds until it returns: the agent key, the Join client (closed
// with it) and the runtime's configuration, whose comparison and offer authentication each hold
// the attempt's currency. It stays where it was made, since the configuration reads its key.
struct productJoinRun {
  agentIdentityKey key;
  std::unique_ptr<cspjoinflow::Client> client;
  cspjoinruntime::AgentJoinConfig join;
  productJoinRun() = default;
  productJoinRun(const productJoinRun&) = delete;
  productJoinRun& operator=(const productJoinRun&) = delete;
  ~productJoinRun() {
    if (client) client->Close();
  }
};
// The attempt's current Join authority (its error unchanged), the key and the client.
base::Result<std::unique_ptr<productJoinRun>> startProductJoin(const productAttempt& active,
                                                               const base::Context& relay,
                                                               const productJoinConfig& config,
                                                               const joinCallbackTexts& texts);

// The offer's Companion as a binding of the agent's realm, required to be the expected one.
base::Result<cspidentity::Binding> productJoinCompanion(const cspidentity::Binding& agent,
                                                        const cspidentity::Binding& expected,
                                                        const cspjoinflow::EnrollmentContext& join);

// The enrolment's post-Join commit, under the package's operation lock at the later of `at` and
// Registry time.
class productPostJoinCommitAuthority final : public cspenrollflow::PostJoinCommitAuthority {
 public:
  explicit productPostJoinCommitAuthority(productAttempt active) : active_(std::move(active)) {}
  base::Status WithCurrentPostJoinCommit(
      continuous::WallTime at, const std::function<base::Status(continuous::WallTime)>& check,
      const cspenrollflow::CommitStep& commit) override;

 private:
  productAttempt active_;
};

// Stops the two callbacks of the relay opening: true only when both were kept from running and
// `ctx` lives; the watcher is asked only once the parent was stopped in time.
bool stopProductJoinCallbacks(const base::Context& ctx, const std::function<bool()>& parent_stop,
                              const std::function<bool()>& watcher_stop);

base::Result<productPendingLogin> runProductJoin(const productRelayChannel& channel,
                                                 const productJoinConfig& config);

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_JOIN_H_
