#ifndef COMPANION_E2EE_CSPENROLLFLOW_AGENT_H_
#define COMPANION_E2EE_CSPENROLLFLOW_AGENT_H_

// The agent's half of the OPAQUE enrolment that follows a join in mode "ENROLL", inside the
// join's Noise transport. Before each answer leaves, what is needed to finish or recover the
// enrolment is in the agent credential vault: the prepared request when the consent is accepted,
// the prepared upload when the response is accepted, the active credential when the authorised
// receipt is accepted. Whatever breaks, the vault holds a usable credential, a recoverable pair
// or nothing of this enrolment.
//
// The machine does no input or output; the enrolment run reads and writes the frames.

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspagentvault/login_continuation.h"
#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspjoinflow/client.h"
#include "companion-e2ee/csppostjoin/agent_route_set_authority.h"
#include "companion-e2ee/csppostjoin/prepared_route_set.h"
#include "streaming-worker/continuous/clock.h"

namespace cspenrollflow {

using WallTime = continuous::WallTime;
using Id = std::array<uint8_t, 32>;

// The activation that must run exactly once, at the time the authority vouches for.
using CommitStep = std::function<base::Status(WallTime)>;
// The caller's authority over the activation: it calls `commit` exactly once before it returns.
// Its own error wins over commit's.
using CommitAuthority = std::function<base::Status(WallTime now, const CommitStep& commit)>;

// The product connection's admission of a post-Join activation. During the call the
// implementation confirms with `require_current` that the route set is still current at a time it
// vouches for, then calls `commit` exactly once with that time, and returns commit's error or its
// own refusal.
class PostJoinCommitAuthority {
 public:
  virtual ~PostJoinCommitAuthority() = default;
  virtual base::Status WithCurrentPostJoinCommit(
      WallTime t, const std::function<base::Status(WallTime)>& require_current,
      const CommitStep& commit) = 0;
};

struct AgentConfig {
  // The join's result; its transport belongs to the agent from NewAgent on.
  cspjoinflow::EnrollmentContext Context;
  cspidentity::Binding Agent;
  // Ed25519, 64 bytes; the last 32 are Agent.IdentityKey. The agent keeps its own copy.
  base::SecureBytes AgentPrivate;
  cspidentity::Binding Companion;
  std::shared_ptr<cspagentvault::Store> Vault;
  // Absent means the system's secure source.
  base::RandomSource* Random = nullptr;
  // Either a CommitAuthority (or none), or both of the post-Join pair.
  cspenrollflow::CommitAuthority CommitAuthority;
  csppostjoin::AgentRouteSetAuthority* RouteSetAuthority = nullptr;
  cspenrollflow::PostJoinCommitAuthority* PostJoinCommitAuthority = nullptr;
};

using AgentState = std::string_view;
inline constexpr AgentState kAwaitingConsent = "AWAITING_CONSENT";
inline constexpr AgentState kPreparedRequest = "PREPARED_REQUEST";
inline constexpr AgentState kPreparedUpload = "PREPARED_UPLOAD";
inline constexpr AgentState kActiveAckSent = "ACTIVE_ACK_SENT";
inline constexpr AgentState kAuthorizedAwaitingChannel = "AUTHORIZED_AWAITING_CHANNEL";
inline constexpr AgentState kFailedClosed = "FAILED_CLOSED";

// Every operation holds the agent's mutex for its whole run, the vault calls and the commit
// authority's callback included; an authority must not call back into the same agent. Any step
// error wipes the key material, ends the Join's claim on its prepared records and leaves the
// agent "FAILED_CLOSED"; the hand-over operations refuse without failing it.
class Agent {
 public:
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent();

  // Each takes a sealed frame payload and returns the sealed answer.
  base::Result<base::Bytes> ReceiveConsent(base::ByteSpan sealed, WallTime now);
  base::Result<base::Bytes> ReceiveRegistrationResponse(base::ByteSpan sealed, WallTime now);
  base::Result<base::Bytes> ReceiveAuthorizedReceipt(base::ByteSpan sealed, WallTime now);
  // After the acknowledgement was written.
  base::Status ConfirmAuthorizedAckSent(WallTime now);
  // Once.
  base::Result<cspagentvault::LoginContinuation> TakeLoginContinuation();

  // On a failed run.
  base::Status Abort(WallTime now);
  // Always, also more than once; neither changes the state nor consumes the Join.
  void Close();

  AgentState State() const;

 private:
  friend base::Result<std::unique_ptr<Agent>> NewAgent(AgentConfig config);
  explicit Agent(AgentConfig config);

  base::Error fail(std::string_view text);
  void wipeLocked(WallTime consume_at, base::Status* consumed);
  bool postJoin() const { return config_.RouteSetAuthority != nullptr; }

  mutable std::mutex mu_;
  AgentConfig config_;
  base::RandomSource* random_;
  AgentState state_ = kAwaitingConsent;
  Id enrollmentID_{};
  Id loginHandle_{};
  Id receiptHash_{};
  Id routeSetHash_{};
  csppostjoin::PreparedRouteSet preparedRoutes_;
  base::SecureBytes consentBytes_;
  cspagentvault::LoginContinuation continuation_;
  bool hasContinuation_ = false;
};

base::Result<std::unique_ptr<Agent>> NewAgent(AgentConfig config);

// Runs `commit` through `authority` exactly once: refused when it is called twice, not at all,
// with the zero time or after the authority returned. Without an authority commit runs at `now`.
base::Status runAgentCommitAuthority(const CommitAuthority& authority, WallTime now,
                                     const CommitStep& commit);

}  // namespace cspenrollflow

#endif  // COMPANION_E2EE_CSPENROLLFLOW_AGENT_H_
