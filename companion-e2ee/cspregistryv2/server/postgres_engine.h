#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_ENGINE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_ENGINE_H_

// What one request reads from and writes to the PostgreSQL rows, inside its transaction. The
// engine builds a small State from the policy row and the rows the request names, runs the same
// handlers as on the whole state, and writes back what they created.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistryv2/durable_records.h"
#include "companion-e2ee/cspregistryv2/server/engine.h"
#include "companion-e2ee/cspregistryv2/server/post_join_state.h"
#include "companion-e2ee/cspregistryv2/server/postgres.h"
#include "companion-e2ee/cspregistryv2/server/state.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistryv2 {

// Every request in a transaction of its own on the rows of `registry`, its run bounded on
// `clock` (null: the system's continuous clock).
std::shared_ptr<EngineStorage> NewPostgresStorage(
    std::shared_ptr<PostgresRegistry> registry, std::shared_ptr<continuous::Clock> clock = nullptr);

// The policy row's CBOR map.
struct RegistryPolicy {
  cspwire::List<std::string> AcceptRealms;
  RelayTrustState RelayTrust;
  cspwire::List<cspwire::ByteString> RegistryEndpointIDs;

  using T = RegistryPolicy;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "AcceptRealms", &T::AcceptRealms),
      cspwire::Field(2, "RelayTrust", &T::RelayTrust),
      cspwire::Field(4, "RegistryEndpointIDs", &T::RegistryEndpointIDs, cspwire::kOmitEmpty),
  };

  base::Result<State> state() const;
};

// Exactly one policy: decoded and turned into the base State of a request, else decision data.
base::Result<RegistryPolicy> decodeRegistryPolicy(base::ByteSpan bytes);

// The current Unix ms when it is valid for the request (1 to 2^63-1, not before the receipt,
// before the request's expiry), else 0.
using ValidNow = std::function<uint64_t()>;

// A handler's outcome: a result ("ok") or none ("unavailable").
struct NodeAnswer {
  bool ok = false;
  base::Bytes result;
};

base::Result<State> policy(postgresRequestTx& tx);
base::Result<State> requestState(postgresRequestTx& tx, const ServiceRequest& request);
base::Result<std::optional<cspidentity::Binding>> binding(postgresRequestTx& tx,
                                                          std::string_view realm,
                                                          uint32_t public_id);
base::Status insertBinding(postgresRequestTx& tx, const cspidentity::Binding& binding);
base::Status insertChallenge(postgresRequestTx& tx, const ChallengeRecord& record);
base::Result<std::optional<ChallengeRecord>> consumeChallenge(postgresRequestTx& tx,
                                                              std::string_view audience,
                                                              base::ByteSpan nonce);
base::Result<bool> challengeCapacity(postgresRequestTx& tx, uint64_t now_ms,
                                     const ServiceRequest& request);
base::Result<bool> consumedLookupProof(postgresRequestTx& tx, const ServiceRequest& request);

// The binding-proof admission, in a short transaction of its own.
struct BindingProofAdmission {
  bool applies = false;
  bool admitted = false;
  bool repeat = false;
};
base::Result<BindingProofAdmission> admitCurrentBindingProof(PostgresRegistry& registry,
                                                             const base::Context& ctx,
                                                             uint64_t proof_expiry_ms,
                                                             uint64_t now_ms,
                                                             const cspidentity::Binding& binding,
                                                             base::ByteSpan proof_digest);

// Post-Join capability records of one enrollment.
struct PostJoinCoordinates {
  std::array<uint8_t, 32> enrollment_id{};
  std::string role;
  std::array<uint8_t, 32> route_authority_id{};
};
std::optional<PostJoinCoordinates> postgresPostJoinCoordinates(base::ByteSpan payload);
base::Status postJoinEnrollment(postgresRequestTx& tx, State& state, std::string_view audience,
                                base::ByteSpan enrollment_id);
base::Result<bool> postJoinRouteAvailable(postgresRequestTx& tx,
                                          const PostJoinCapabilityRecord& record);
base::Result<bool> postJoinCapacity(postgresRequestTx& tx, size_t encoded_size,
                                    const PostJoinCapabilityRecord& record);
base::Status savePostJoin(postgresRequestTx& tx, base::ByteSpan encoded,
                          const PostJoinCapabilityRecord& record);

// Target routes.
base::Result<NodeAnswer> applyTargetRoute(postgresRequestTx& tx, Engine& engine, uint64_t now_ms,
                                          const ValidNow& valid_now, State& state,
                                          const ServiceRequest& request);

// Relay, media and security nodes (postgres_relay_node.cc and the files beside it).
base::Result<NodeAnswer> applyMediaTransport(postgresRequestTx& tx, const Engine& engine,
                                             uint64_t now_ms, const ServiceRequest& request);
base::Result<NodeAnswer> applySecurityNodeTrust(postgresRequestTx& tx, const Engine& engine,
                                                const ValidNow& valid_now, const State& state,
                                                const ServiceRequest& request);
base::Result<NodeAnswer> applyNodeRecommendation(postgresRequestTx& tx, const Engine& engine,
                                                 const ValidNow& valid_now, const State& state,
                                                 const ServiceRequest& request);
base::Result<bool> bindCurrentSecurityNodeForTicket(
    postgresRequestTx& tx, State& state, const ServiceRequest& request,
    const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust);
bool securityNodeAuthorityMatches(const State& state,
                                  const cspconnectioninfo::VerifiedRegistryBootstrapTrust& trust);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_POSTGRES_ENGINE_H_
