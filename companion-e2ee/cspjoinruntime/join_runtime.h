#ifndef COMPANION_E2EE_CSPJOINRUNTIME_JOIN_RUNTIME_H_
#define COMPANION_E2EE_CSPJOINRUNTIME_JOIN_RUNTIME_H_

// The join runs over one connection to a Companion: the frames in their fixed order, a deadline
// for the whole run, the caller's authentication of the offer, the security-code review after
// the agent's ready acknowledgement is on the wire, and the acceptance of the offer committed
// exactly once under the authority the caller attached to the authenticated Companion binding.

#include <chrono>
#include <functional>
#include <string>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspjoinflow/client.h"
#include "companion-e2ee/cspjoinruntime/connection.h"
#include "streaming-worker/continuous/clock.h"

namespace cspjoinruntime {

// The step that commits together with the acceptance of the offer, at the time it vouches for.
using AuthorityApply = std::function<base::Status(continuous::WallTime)>;
// The caller's authority: it must call `apply` exactly once before it returns. Its own error wins
// over apply's.
using AuthorityEffect = std::function<base::Status(const AuthorityApply& apply)>;

struct BindingAccess;

// A Companion binding that the caller authenticated, with the effect under which the offer that
// it stands for is accepted. The default value is not valid.
class AuthenticatedBinding {
 public:
  AuthenticatedBinding() = default;

  const cspidentity::Binding& Binding() const { return binding_; }
  bool valid() const;

 private:
  friend base::Result<AuthenticatedBinding> NewAuthenticatedBinding(
      const cspidentity::Binding& binding, AuthorityEffect effect);
  friend struct BindingAccess;

  cspidentity::Binding binding_;
  AuthorityEffect authorize_noise_effect_;
};

base::Result<AuthenticatedBinding> NewAuthenticatedBinding(const cspidentity::Binding& binding,
                                                           AuthorityEffect effect);

// Decides, from the intent exactly as sent and the offer exactly as received, which Companion
// the offer stands for (from verified connection information, a Registry lookup, ...).
using AgentOfferAuthenticator = std::function<base::Result<AuthenticatedBinding>(
    base::ByteSpan intent, base::ByteSpan offer, continuous::WallTime now)>;

// How the user reviewed the security code. The mechanism "displayed_without_human_comparison"
// with no typed code means the code was only displayed; any other mechanism means the user
// compared it independently and typed it.
struct CodeReview {
  std::string TypedCode;
  std::string Mechanism;
};
inline constexpr std::string_view kDisplayedWithoutHumanComparison =
    "displayed_without_human_comparison";
using AgentComparison = std::function<base::Result<CodeReview>(
    const cspjoinflow::ClientOffer& offer, const std::string& security_code)>;

struct AgentJoinConfig {
  // Made with the mode the run expects; the caller owns and closes it.
  cspjoinflow::Client* Client = nullptr;
  std::array<uint8_t, 32> RequestedGrantDigest{};
  // The intent's lifetime; zero means 300 s.
  std::chrono::nanoseconds Lifetime{0};
  // The whole run's deadline; see RuntimeTimeout.
  std::chrono::nanoseconds Timeout{0};
  AgentComparison Compare;
  AgentOfferAuthenticator AuthenticateOffer;
  // The wall clock of the intent and the offer; empty means the system's.
  std::function<continuous::WallTime()> Now;
};

// A join in mode "ENROLL"; the context's transport is the caller's on success.
base::Result<cspjoinflow::EnrollmentContext> RunAgentJoin(Connection* connection,
                                                          const AgentJoinConfig& config);
// The same exchange in mode "RECONCILE_PREPARED", for prepared reconciliation.
base::Result<cspjoinflow::EnrollmentContext> RunAgentReconciliationJoin(
    Connection* connection, const AgentJoinConfig& config);

namespace internal {

// Runs `effect` with a wrapper of `apply` that runs apply at most once, and only while the effect
// has not returned; succeeds only when the effect called it exactly once and apply succeeded.
base::Status runAuthorityEffect(const AuthorityEffect& effect, const AuthorityApply& apply);

// Takes the review to the client: a displayed-only review may not carry a typed code.
base::Status finishAgentSASReview(cspjoinflow::Client& client, const std::string& typed_code,
                                  const std::string& mechanism);

}  // namespace internal

}  // namespace cspjoinruntime

#endif  // COMPANION_E2EE_CSPJOINRUNTIME_JOIN_RUNTIME_H_
