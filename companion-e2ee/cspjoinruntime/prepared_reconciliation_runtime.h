#ifndef COMPANION_E2EE_CSPJOINRUNTIME_PREPARED_RECONCILIATION_RUNTIME_H_
#define COMPANION_E2EE_CSPJOINRUNTIME_PREPARED_RECONCILIATION_RUNTIME_H_

// Prepared reconciliation over the connection of a reconciliation Join: the agent's signed
// request naming its interrupted enrolments, one signed evidence blob per enrolment, then the
// Companion's signed response, applied to the agent credential vault. Everything is written
// before anything is read; one deadline bounds the whole run, and the Join's transport is closed
// and the deadline cleared on every way out.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspagentvault/store.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspjoinflow/client.h"
#include "companion-e2ee/cspjoinruntime/connection.h"
#include "companion-e2ee/cspreconcile/candidate.h"
#include "streaming-worker/continuous/clock.h"

namespace cspjoinruntime {

struct AgentPreparedReconciliationConfig {
  // The reconciliation Join's context; the run closes its transport.
  cspjoinflow::EnrollmentContext* Context = nullptr;
  std::shared_ptr<cspagentvault::Store> Store;
  cspidentity::Binding Agent;
  // The agent's Ed25519 secret key; the last 32 bytes are its public key.
  base::SecureBytes AgentPrivate;
  cspidentity::Binding Companion;
  // The whole exchange; see RuntimeTimeout.
  std::chrono::nanoseconds Timeout{0};
  // How long the request stays valid; zero means 120 s, at most 300 s.
  std::chrono::nanoseconds Lifetime{0};
  // The request's, the self-check's and the apply's wall clock; empty means the system's.
  std::function<continuous::WallTime()> Now;
  // The challenge's source; null means the system's random source.
  base::RandomSource* Random = nullptr;
};

base::Status RunAgentPreparedReconciliation(Connection* connection,
                                            const AgentPreparedReconciliationConfig& config);

// Overwrites and empties every byte field of every candidate.
void clearRuntimeCandidates(std::vector<cspreconcile::Candidate>& candidates);

}  // namespace cspjoinruntime

#endif  // COMPANION_E2EE_CSPJOINRUNTIME_PREPARED_RECONCILIATION_RUNTIME_H_
