#include "companion-e2ee/cspjoinruntime/prepared_reconciliation_runtime.h"

#include <algorithm>

#include "companion-e2ee/cspjoinruntime/reconciliation_fragments.h"
#include "companion-e2ee/cspreconcile/request.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspjoinruntime {
namespace {

using Digest = std::array<uint8_t, 32>;

constexpr std::chrono::nanoseconds kDefaultReconciliationLifetime = std::chrono::seconds(120);

// The first 32 bytes of a fingerprint, zero-filled when it is shorter.
Digest Fingerprint32(base::ByteSpan fingerprint) {
  Digest out{};
  std::copy_n(fingerprint.begin(), std::min<size_t>(32, fingerprint.size()), out.begin());
  return out;
}

// Closes the Join's transport and wipes the run's candidates on every way out.
class RunScope {
 public:
  explicit RunScope(cspjoinflow::EnrollmentContext* context) : context_(context) {}
  RunScope(const RunScope&) = delete;
  RunScope& operator=(const RunScope&) = delete;
  ~RunScope() {
    clearRuntimeCandidates(candidates);
    if (context_ != nullptr && context_->Transport != nullptr) context_->Transport->Close();
  }
  std::vector<cspreconcile::Candidate> candidates;

 private:
  cspjoinflow::EnrollmentContext* context_;
};

base::Status Run(Connection* connection, const AgentPreparedReconciliationConfig& config,
                 RunScope& scope) {
  cspjoinflow::EnrollmentContext* context = config.Context;
  if (connection == nullptr || context == nullptr || context->Transport == nullptr ||
      context->T0.empty() || config.Store == nullptr || !config.Agent.Validate() ||
      !config.Companion.Validate() || config.AgentPrivate.size() != 64) {
    return base::Fail("Agent prepared reconciliation configuration rejected");
  }
  const std::function<continuous::WallTime()> now =
      config.Now ? config.Now : [] { return continuous::SystemWallClock().Now(); };
  base::RandomSource& random = config.Random != nullptr ? *config.Random : base::SystemRandom();
  const std::chrono::nanoseconds lifetime = config.Lifetime == std::chrono::nanoseconds(0)
                                                ? kDefaultReconciliationLifetime
                                                : config.Lifetime;
  if (lifetime < std::chrono::nanoseconds(1) || lifetime > cspreconcile::kMaxRequestLifetime) {
    return base::Fail("Agent prepared reconciliation lifetime rejected");
  }

  DeadlineScope deadline;
  TW_RETURN_IF_ERROR(deadline.Set(*connection, config.Timeout));

  TW_ASSIGN_OR_RETURN(scope.candidates, config.Store->PreparedReconciliationCandidates(
                                            config.Agent, config.Companion));

  base::SecretArray<32> challenge;
  if (!random.Fill(challenge.span()) || base::AllZero(challenge.span())) {
    return base::Fail("Agent prepared reconciliation challenge unavailable");
  }
  const Digest agent_fingerprint = Fingerprint32(config.Agent.Fingerprint);
  const Digest companion_fingerprint = Fingerprint32(config.Companion.Fingerprint);
  TW_ASSIGN_OR_RETURN(
      cspreconcile::NewRequestResult request,
      cspreconcile::NewRequest(scope.candidates, now(), lifetime, config.AgentPrivate,
                               context->TranscriptHash, challenge.span(), agent_fingerprint,
                               companion_fingerprint));
  auto verified = cspreconcile::VerifyRequest(request.SignedRequest, now(),
                                              config.Agent.IdentityKey, context->TranscriptHash,
                                              agent_fingerprint, companion_fingerprint);
  if (!verified || verified->RequestSHA256 != request.RequestSHA256) {
    base::Wipe(request.SignedRequest);
    return base::Fail("Agent prepared reconciliation request self-check rejected");
  }
  const Digest& request_sha256 = request.RequestSHA256;

  cspjoin::Transport* transport = context->Transport.get();
  auto sent = writeReconciliationBlob(connection, transport, context->T0, kKindRequest,
                                      request.SignedRequest, kMaxRequestBlob, request_sha256);
  base::Wipe(request.SignedRequest);
  TW_RETURN_IF_ERROR(sent);
  for (const cspreconcile::Candidate& candidate : scope.candidates) {
    TW_ASSIGN_OR_RETURN(base::Bytes evidence, cspreconcile::NewCandidateEvidence(
                                                  candidate, request_sha256, config.AgentPrivate));
    auto evidence_sent = writeReconciliationBlob(connection, transport, context->T0, kKindEvidence,
                                                 evidence, kMaxEvidenceBlob, request_sha256);
    base::Wipe(evidence);
    TW_RETURN_IF_ERROR(evidence_sent);
  }

  TW_ASSIGN_OR_RETURN(base::SecureBytes response,
                      readReconciliationBlob(connection, transport, context->T0, kKindResponse,
                                             kMaxResponseBlob, request_sha256));
  auto applied = config.Store->ApplyPreparedReconciliation(response, verified->Body, request_sha256,
                                                           config.Agent, config.AgentPrivate,
                                                           config.Companion, now());
  if (!applied) return base::Fail(applied.error());
  return base::Ok();
}

}  // namespace

void clearRuntimeCandidates(std::vector<cspreconcile::Candidate>& candidates) {
  for (cspreconcile::Candidate& candidate : candidates) {
    cspagentvault::clearReconciliationCandidate(&candidate);
  }
}

base::Status RunAgentPreparedReconciliation(Connection* connection,
                                            const AgentPreparedReconciliationConfig& config) {
  // The scope outlives the deadline's, so the deadline is cleared before the transport closes.
  RunScope scope(config.Context);
  return Run(connection, config, scope);
}

}  // namespace cspjoinruntime
