#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_ENGINE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_ENGINE_H_

// The Registry engine: checks each request, and has its storage (the embedded whole state or
// PostgreSQL rows) load what the request needs, run the operation's handler, keep the signed
// answer under the request ID so that a repeat gets the very same bytes, and commit. Time queries
// are answered without the storage.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/registry_bootstrap_trust.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspregistrytrust/registry_signing_authority.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/operations/media_transport.h"
#include "companion-e2ee/cspregistryv2/operations/relay_recommendation.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/server/post_join_operation.h"
#include "companion-e2ee/cspregistryv2/server/state.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistryv2 {

class RelayControlService;

inline const base::Error& ErrExecutionRejected = base::Sentinel("Registry v2 execution rejected");
inline const base::Error& ErrRequestUnavailable = base::Sentinel("Registry v2 request unavailable");
inline const base::Error& ErrTimeRequestDispatch =
    base::Sentinel("Registry time request requires read-only dispatch");
inline const base::Error& ErrEngineChallengeOwnership =
    base::Sentinel("Registry v2 challenge ownership rejected");
inline const base::Error& ErrEngineClosed = base::Sentinel("Registry v2 engine closed");
inline const base::Error& ErrContentionLimit =
    base::Sentinel("Registry v2 transaction contention limit reached");
inline const base::Error& ErrDurableStateUnavailable =
    base::Sentinel("Registry v2 durable state unavailable");
inline const base::Error& ErrDurableStateRejected =
    base::Sentinel("Registry v2 durable state rejected");
inline const base::Error& ErrRequestExpired = base::Sentinel("Registry v2 request expired");
inline const base::Error& ErrSigningKeyInactive = base::Sentinel("Registry v2 signing key inactive");
inline const base::Error& ErrRequestRateLimited = base::Sentinel("Registry v2 request rate limited");
inline const base::Error& ErrIdempotencyResult =
    base::Sentinel("Registry v2 idempotency result rejected");
inline const base::Error& ErrGenerationExhausted =
    base::Sentinel("Registry v2 state generation exhausted");
inline const base::Error& ErrTransactionQuota =
    base::Sentinel("Registry v2 transaction quota rejected");
inline const base::Error& ErrCommitGateUnavailable =
    base::Sentinel("Registry v2 durable commit gate unavailable");
inline const base::Error& ErrDurableTransaction =
    base::Sentinel("Registry v2 durable transaction failed");
inline const base::Error& ErrResponseDeadline =
    base::Sentinel("Registry v2 response deadline exceeded");
inline const base::Error& ErrRequestIDUnavailable =
    base::Sentinel("Registry v2 request id unavailable");
inline const base::Error& ErrEngineOperation = base::Sentinel("Registry v2 operation rejected");
inline const base::Error& ErrTimeRange = base::Sentinel("Registry time range rejected");
inline const base::Error& ErrEngineResponseSigning =
    base::Sentinel("Registry v2 response signing rejected");
inline const base::Error& ErrEngineResponseEncoding =
    base::Sentinel("Registry v2 response encoding rejected");
inline const base::Error& ErrRelayTrustSigner =
    base::Sentinel("Registry v2 Relay trust signer rejected");
inline const base::Error& ErrChallengeAudience =
    base::Sentinel("Registry v2 challenge audience rejected");
inline const base::Error& ErrIdempotencyAudience =
    base::Sentinel("Registry v2 idempotency audience rejected");
inline const base::Error& ErrDurableSignature =
    base::Sentinel("Registry v2 durable signature rejected");
inline const base::Error& ErrChallengeEntropy =
    base::Sentinel("Registry v2 challenge entropy unavailable");
inline const base::Error& ErrChallengeTime = base::Sentinel("Registry v2 challenge time exhausted");
inline const base::Error& ErrEngineChallenge = base::Sentinel("Registry v2 challenge rejected");
inline const base::Error& ErrTicketEntropy = base::Sentinel("Registry v2 ticket entropy unavailable");
inline const base::Error& ErrReliableTime = base::Sentinel("Registry reliable time unavailable");
inline const base::Error& ErrTimeSigningInactive =
    base::Sentinel("Registry time signing authority inactive");
inline const base::Error& ErrTimeResult = base::Sentinel("Registry time result unavailable");
// What a store returns when the guard refused the commit: the state is unchanged.
inline const base::Error& ErrCommitGuardRefused =
    base::Sentinel("Registry v2 commit refused by its guard");

inline constexpr int kMaxExecutionPasses = 128;

// True while the request may still commit.
using RunGuard = std::function<bool()>;
// Charges a registered identity's windows; `replay` when a stored answer is sent again.
using BindingAdmission = std::function<bool(bool replay, const cspidentity::Binding& identity)>;
using SourceAdmission = std::function<bool()>;
// The current Unix milliseconds, 0 when time ran backwards within the request.
using TimeReader = std::function<uint64_t()>;
using TimeHealth = std::function<base::Status()>;
using LogLine = std::function<void(const std::string& line)>;

// A versioned store of the encoded state.
class Store {
 public:
  struct Loaded {
    uint64_t version = 0;
    base::SecureBytes encoded;
  };
  virtual ~Store() = default;
  virtual base::Result<Loaded> Load() = 0;
  // False: another writer won, the version is no longer current.
  virtual base::Result<bool> CompareAndSwap(uint64_t version, base::ByteSpan encoded) = 0;
  // The same, committed only while `guard` holds at commit time; a refused commit fails with
  // ErrCommitGuardRefused. A store that cannot hold a guard across its commit refuses every
  // guarded commit with ErrCommitGateUnavailable.
  virtual base::Result<bool> CompareAndSwapGuarded(uint64_t version, base::ByteSpan encoded,
                                                   const RunGuard& guard);

  // The decoded forms the engine works on. By default they go through the encoded ones: a load
  // that fails is ErrDurableStateUnavailable, one that does not decode ErrDurableStateRejected,
  // a state that does not encode ErrTransactionQuota. A store that keeps the decoded state
  // offers it without the round trip.
  virtual base::Result<std::pair<uint64_t, State>> LoadState();
  // Without a guard the commit is unconditional.
  virtual base::Result<bool> CompareAndSwapState(uint64_t version, const State& state,
                                                 const RunGuard& guard);
};

// What the front end hands the engine with each request other than a time query. Each function
// may be empty.
struct RequestControls {
  uint64_t receipt_ms = 0;
  RunGuard guard;
  BindingAdmission binding_admission;
  SourceAdmission source_admission;
  TimeReader time_reader;
  // The front end runs requests side by side on PostgreSQL rows: the rates are decided before the
  // request's transaction rather than charged inside it.
  bool row_level = false;
};

class Engine;

// One request that passed the engine's own checks, as its storage executes it.
struct StorageRequest {
  base::ByteSpan raw;
  const ServiceRequest& request;
  // The identity the request is made in, when it names one whose signature holds.
  const std::optional<cspidentity::Binding>& identity;
  // SHA-256 of `raw`.
  const std::array<uint8_t, 32>& digest;
  const RequestControls& controls;
};

// Where the engine keeps what it knows, chosen once when the engine is made: the embedded whole
// state (NewWholeStateStorage) or PostgreSQL rows (NewPostgresStorage, postgres_engine.h). The
// storage loads what the request needs, runs the engine's handlers on it, keeps the signed answer
// under the request ID and commits, or replays the answer kept for a repeat.
class EngineStorage {
 public:
  virtual ~EngineStorage() = default;
  virtual base::Result<base::Bytes> execute(Engine& engine, const StorageRequest& request) = 0;
};

// The whole state in one versioned store, one request at a time.
std::shared_ptr<EngineStorage> NewWholeStateStorage(std::shared_ptr<Store> store);

struct EngineSettings {
  std::shared_ptr<EngineStorage> storage;
  std::string audience;
  std::shared_ptr<cspregistrytrust::RegistrySigningAuthority> authority;
  base::Bytes public_key;
  continuous::WallTime not_before;
  continuous::WallTime not_after;
  // Challenge nonces and ticket IDs; must outlive the engine.
  base::RandomSource* random = nullptr;
  std::optional<RelayRecommendation> relay_recommendation;
  // The process's standard log; stderr when unset.
  LogLine log;

  // The three below serve only the PostgreSQL storage.
  std::optional<MediaTransportDescription> media_transport;
  // The connected relay nodes; may be shared with the node control side.
  std::shared_ptr<RelayControlService> recommendation_control;
  // The verified Registry bootstrap trust under which security node statements are issued.
  std::optional<cspconnectioninfo::VerifiedRegistryBootstrapTrust> security_node_authority;
};

// Looks up and consumes the record of the presented challenge, whatever follows; true when it
// was available, unexpired and issued for exactly this challenge.
bool consumePresentedChallenge(State& state, std::string_view audience, uint64_t now_ms,
                               const IdentityChallenge& presented);

class Engine {
 public:
  // Derives the key ID of the public key for the audience.
  static base::Result<std::unique_ptr<Engine>> New(EngineSettings settings);

  // One request other than a time query.
  base::Result<base::Bytes> executeSourceAdmittedMode(base::ByteSpan raw,
                                                      const RequestControls& controls);

  // A time query answered with `time_ms`, the Registry's current time.
  base::Result<base::Bytes> executeTimeReference(base::ByteSpan raw, uint64_t time_ms,
                                                 const TimeHealth& time_health,
                                                 const RunGuard& guard);

  // Waits for executions in progress; every later one fails with ErrEngineClosed.
  void Close();

  const std::string& audience() const { return settings_.audience; }
  const std::array<uint8_t, 32>& key_id() const { return key_id_; }
  void log(const std::string& line) const;

  // What a handler answers: a result ("ok"), or none ("unavailable"). A post-Join ticket
  // issue also hands over what the state must record once the answer is signed.
  struct Answer {
    bool ok = false;
    base::Bytes result;
    std::optional<postJoinIssueContext> issue;
  };

  std::optional<cspidentity::Binding> requestBinding(const ServiceRequest& request) const;
  base::Result<Answer> apply(State& state, uint64_t now_ms, const ServiceRequest& request);
  base::Result<base::Bytes> response(uint64_t now_ms, base::ByteSpan result, bool ok,
                                     const ServiceRequest& request,
                                     const std::array<uint8_t, 32>& request_digest) const;
  base::Status validateEngineState(const State& state);
  const EngineSettings& settings() const { return settings_; }
  bool signingActiveAt(uint64_t ms) const;

  base::Result<Answer> applyChallenge(State& state, uint64_t now_ms,
                                      const ServiceRequest& request);
  base::Result<Answer> applyCommit(State& state, uint64_t now_ms, const ServiceRequest& request);
  base::Result<Answer> applyLookup(State& state, uint64_t now_ms, const ServiceRequest& request);
  base::Result<Answer> applyJoinLookup(State& state, uint64_t now_ms,
                                       const ServiceRequest& request);
  base::Result<Answer> applyRendezvousTicket(State& state, uint64_t now_ms,
                                             const ServiceRequest& request);
  base::Result<Answer> applyRelayRecommendation(const State& state, const ServiceRequest& request);
  // Never fails: every refusal is "unavailable", and the presented challenge is consumed.
  base::Result<Answer> applyPostJoinRendezvousTicket(State& state, uint64_t now_ms,
                                                     const ServiceRequest& request);
  base::Result<PostJoinProofVerification> verifyPostJoinProof(
      base::ByteSpan body_bytes, base::ByteSpan signature, const State& state,
      const PostJoinRendezvousProofBody& body, const IdentityChallenge& challenge,
      uint64_t now_ms) const;

 private:
  explicit Engine(EngineSettings settings, std::array<uint8_t, 32> key_id)
      : settings_(std::move(settings)), key_id_(key_id) {}

  base::Result<std::array<uint8_t, 32>> randomNonZero32(const base::Error& failed);

  mutable std::shared_mutex lifecycle_;
  bool closed_ = false;
  std::mutex random_mu_;
  EngineSettings settings_;
  const std::array<uint8_t, 32> key_id_;
  // Digests of the stored responses whose signatures were checked already.
  std::mutex verified_mu_;
  std::set<std::array<uint8_t, 32>> verified_;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_ENGINE_H_
