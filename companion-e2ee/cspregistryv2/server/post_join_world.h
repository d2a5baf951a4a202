#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_WORLD_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_WORLD_H_

// A Registry, a Companion and an agent after one Join, built from the signed test deployment: the
// Registry's state carries the deployment's Relay trust and its Registry and Relay endpoints, the
// Registry signs with the deployment's Registry key, and the test Companion's post-Join signer
// signs the two route capabilities of one enrolment for the agent. A client drives any Registry
// through one exchange function, so the same requests reach an engine on a test clock and the
// running program on the wall clock.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "companion-e2ee/cspconnectioninfo/connection_snapshot.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/server/state.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "testing/companion/postjoin/post_join_signer.h"
#include "testing/trust/deployment.h"

namespace cspregistryv2::testing {

struct PostJoinWorld {
  // Everything is valid from `now_ms`; the capabilities are issued then and live 120 s.
  explicit PostJoinWorld(uint64_t now_ms = trust::kDefaultNowMS);

  uint64_t now_ms = 0;
  trust::Deployment d;
  cspconnectioninfo::IssuanceSnapshot snapshot;
  trust::TestKey registry_key;
  TestIdentity companion, agent;
  std::shared_ptr<companionpostjoin::PostJoinSigner> signer;
  companionpostjoin::Issue issue;
  companionpostjoin::Capabilities caps;
  base::Bytes primary, retry;  // the signed capabilities

  const std::string& audience() const { return d.bundle.Audience; }
  // Plans the capabilities again from `issue`, lets `edit` change them, and signs them.
  void Sign(const std::function<void(companionpostjoin::Capabilities&)>& edit = nullptr);
  // A state accepting the Companion's realm, written at now_ms, with the deployment's trust.
  State FreshState() const;
  const base::Bytes& CapabilityFor(std::string_view route_role) const;
  // Fills the agent's byte quota with records of other enrolments so far that the world's primary
  // record still fits while it is fresh, but no longer once it carries an issued ticket.
  base::Status FillAgentQuotaBelowAnIssue(State& state) const;
  // The Companion's status-2 release of the retry route, valid over [issued, expires].
  base::Bytes RetryRelease(uint64_t issued_at_ms, uint64_t expires_at_ms) const;
};

// What a proof of one request says apart from its challenge; a test changes one field.
struct PostJoinAsk {
  std::string requester_role = "endpoint";
  std::string route_role = "primary_login";
  // Empty: the world's signed capability of the route role.
  base::Bytes capability;
  base::Bytes retry_release;
  // Applied to the body before the requester signs it.
  std::function<void(PostJoinRendezvousProofBody&)> edit;
};

// A client of one Registry of the world. `exchange` sends one encoded request and returns the
// encoded response, or none when nothing came back; `clock` gives the Unix ms requests are
// issued at.
class PostJoinClient {
 public:
  using Exchange = std::function<std::optional<base::Bytes>(base::ByteSpan request)>;
  PostJoinClient(const PostJoinWorld& world, Exchange exchange, std::function<uint64_t()> clock);

  // A request with a request ID never used before, issued now for 30 s.
  base::Bytes Request(std::string_view operation, base::ByteSpan payload);
  // Sends `raw` and verifies the answer under the deployment's Registry key; aborts the test
  // program when no verified answer comes back, which no Registry under test may do.
  ServiceResponseBody Send(base::ByteSpan raw);
  // Registers the identity through challenge and commit; true when both answers were "ok".
  bool Register(const TestIdentity& identity);
  std::optional<IdentityChallenge> Challenge(std::string_view action,
                                             const cspidentity::Binding& binding);
  // The payload of a ticket request under `challenge`, valid from now for the challenge's life.
  base::Bytes Payload(const PostJoinAsk& ask, const IdentityChallenge& challenge);
  // Asks a challenge for the requester and a ticket under it; returns the ticket request sent.
  base::Bytes AskTicket(const PostJoinAsk& ask);
  const TestIdentity& Requester(std::string_view requester_role) const;
  const TestIdentity& Target(std::string_view requester_role) const;

 private:
  const PostJoinWorld& world_;
  Exchange exchange_;
  std::function<uint64_t()> clock_;
  uint64_t next_id_ = 1;
};

}  // namespace cspregistryv2::testing

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_WORLD_H_
