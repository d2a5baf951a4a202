#ifndef COMPANION_E2EE_CSPLOGINFLOW_FAKE_AGENT_COMMIT_STORE_H_
#define COMPANION_E2EE_CSPLOGINFLOW_FAKE_AGENT_COMMIT_STORE_H_

#include <vector>

#include "companion-e2ee/csploginflow/client.h"

namespace csploginflow {

inline const base::Error& ErrFakeCommitRejected =
    base::Sentinel("fake commit store: vault commit rejected");

// Records every commit it is asked for and, once failing, refuses them as a vault whose
// transaction does not go through.
class FakeAgentCommitStore : public AgentCommitStore, public AgentCommitStoreCloser {
 public:
  base::Status CommitAgentLogin(const AgentCommit& commit) override {
    attempts.push_back(commit);
    if (failing) return base::Fail(ErrFakeCommitRejected);
    commits.push_back(commit);
    return base::Ok();
  }
  void CloseAgentCommitStore() override { ++closes; }

  bool failing = false;
  std::vector<AgentCommit> attempts;
  std::vector<AgentCommit> commits;
  int closes = 0;
};

}  // namespace csploginflow

#endif  // COMPANION_E2EE_CSPLOGINFLOW_FAKE_AGENT_COMMIT_STORE_H_
