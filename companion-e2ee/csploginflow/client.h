#ifndef COMPANION_E2EE_CSPLOGINFLOW_CLIENT_H_
#define COMPANION_E2EE_CSPLOGINFLOW_CLIENT_H_

// The agent's side of a login (profile "link_login_v1") as a state machine that does no input or
// output of its own: it turns a stored OPAQUE credential into a signed intent, checks the
// Companion's offer against that credential, runs KE1 to KE3, proves possession of the agent's
// key, checks the Companion's reconciliation, ready and committed messages, has the login
// committed locally and only then hands out the secure channel. A login that continues an
// interrupted enrolment learns whether it was committed (status 1) or can no longer be
// recovered (status 2); after status 2 the client yields a fresh one for a normal retry.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/csplogin/confirmation.h"
#include "companion-e2ee/csplogin/key_schedule.h"
#include "companion-e2ee/csplogin/login_intent.h"
#include "companion-e2ee/csplogin/login_offer.h"
#include "companion-e2ee/csplogin/secure_channel.h"
#include "companion-e2ee/cspopaque/binding.h"
#include "companion-e2ee/cspopaque/login_client.h"
#include "companion-e2ee/csppostjoin/context_records.h"
#include "companion-e2ee/csppostjoin/prepared_route_set.h"
#include "companion-e2ee/csppostjoin/status2_release.h"
#include "streaming-worker/continuous/clock.h"

namespace csploginflow {

using ClientState = std::string_view;

inline constexpr ClientState kPrepared = "PREPARED";
inline constexpr ClientState kIntentSent = "INTENT_SENT";
inline constexpr ClientState kOfferAccepted = "OFFER_ACCEPTED";
inline constexpr ClientState kOpaqueComplete = "OPAQUE_COMPLETE";
inline constexpr ClientState kAgentBound = "AGENT_BOUND";
inline constexpr ClientState kReconciled = "RECONCILED";
inline constexpr ClientState kRecoveryUnavailable = "RECOVERY_UNAVAILABLE";
inline constexpr ClientState kAckSent = "ACK_SENT";
inline constexpr ClientState kConnected = "CONNECTED";
inline constexpr ClientState kFailedClosed = "FAILED_CLOSED";

// The Companion's answer that the enrolment this login continues can no longer be recovered.
// Recognised by identity.
inline const base::Error& ErrLoginRecoveryUnavailable =
    base::Sentinel("login enrollment recovery is no longer available");

using Id = std::array<uint8_t, 32>;

// An interrupted enrolment: absent when all three parts are zero, present when none is.
struct RecoveryReference {
  Id EnrollmentID{};
  Id ClientCommitNonce{};
  Id ReceiptHash{};

  bool Absent() const;
  bool Present() const;
  bool operator==(const RecoveryReference&) const = default;
};

// What a successful login commits locally before the channel is handed out.
struct AgentCommit {
  Id LoginHandle{};
  Id LoginIntentID{};
  Id LoginOfferID{};
  Id AttachmentID{};
  Id ChannelSlotID{};
  uint64_t ChannelGeneration = 0;
  std::array<uint8_t, 64> TranscriptHash{};
  Id ConsentRecordHash{};
  Id EffectiveGrantDigest{};
  RecoveryReference Recovery;
  RecoveryReference AbandonedRecovery;
  // Empty unless a status-1 reconciliation supplied one.
  base::Bytes AuthorizedReceipt;
};

class AgentCommitStore {
 public:
  virtual ~AgentCommitStore() = default;
  virtual base::Status CommitAgentLogin(const AgentCommit& commit) = 0;
};

// A store that also holds something to release when the client closes.
class AgentCommitStoreCloser {
 public:
  virtual ~AgentCommitStoreCloser() = default;
  virtual void CloseAgentCommitStore() = 0;
};

// The stored credential a login starts from, and its options.
struct ClientConfig {
  cspidentity::Binding Agent;
  // Ed25519: the 32-byte seed, then the public key, which must be Agent's identity key.
  base::SecureBytes AgentPrivate;
  cspidentity::Binding Companion;
  // The OPAQUE credential given to KE1.
  base::SecureBytes Credential;
  Id LoginHandle{};
  Id RequestedGrant{};
  cspopaque::Binding OpaqueBinding;
  uint64_t CredentialGeneration = 0;
  Id BindingRecordHash{};
  Id ConsentRecordHash{};
  uint64_t ServerSetupGeneration = 0;
  Id ServerSetupID{};
  // All zero: none.
  Id AttachmentHint{};
  Id ChannelSlotHint{};
  RecoveryReference Recovery;
  RecoveryReference AbandonedRecovery;
  std::shared_ptr<AgentCommitStore> Store;
  // Null means the system's secure random source; must outlive the client.
  base::RandomSource* Random = nullptr;
  bool RequireApplicationAdoption = false;
  // Set by BindDirectStatus2.
  bool DirectStatus2 = false;
};

struct ClientOpaqueOutput {
  // For frame 0x35.
  base::Bytes KE3;
  // Sealed in the login channel, for frame 0x36.
  base::Bytes AgentBind;
};

class Client;

struct NormalRetry {
  // Qualified: the member's name is the class's own, which g++ refuses to see change meaning.
  std::unique_ptr<csploginflow::Client> Client;
  csppostjoin::PreparedStatus2Reconciliation Status2;
};

// One login attempt. Not locked: one task drives it at a time. Any failure of a step fails the
// client closed and wipes the protocol secrets; the configuration stays until Close.
class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Frame 0x31.
  base::Result<base::Bytes> BuildIntent(continuous::WallTime now);
  // The offer of frame 0x32; returns KE1 for frame 0x33.
  base::Result<base::Bytes> AcceptOffer(base::ByteSpan offer);
  // KE2 of frame 0x34.
  base::Result<ClientOpaqueOutput> ConsumeKE2(base::ByteSpan ke2);
  // Returns the sealed agent finished.
  base::Result<base::Bytes> ReceiveCompanionBind(base::ByteSpan frame);
  // Success, ErrLoginRecoveryUnavailable, or another error.
  base::Status ReceiveReconciliation(base::ByteSpan frame);
  // Returns the sealed agent ack.
  base::Result<base::Bytes> ReceiveReady(base::ByteSpan frame);
  // The channel, the caller's from then on, once the login is committed locally.
  base::Result<std::unique_ptr<csplogin::SecureChannel>> ReceiveCommitted(base::ByteSpan frame);

  // Before the intent: how a status-2 answer can be followed up. Refusals change nothing.
  base::Status BindStatus2RouteSet(const csppostjoin::PreparedRouteSet& routes);
  base::Status BindDirectStatus2();

  base::Result<NormalRetry> TakeNormalRetryWithStatus2();
  base::Result<std::unique_ptr<Client>> TakeNormalRetryDirect();

  base::Result<csppostjoin::ApplicationAdoptionTarget> ApplicationAdoptionTarget() const;

  ClientState State() const { return state_; }
  void Close();

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(const ClientConfig& config);
  explicit Client(ClientConfig config);

  void clearProtocolSecrets();
  void fail();
  base::Error failed(std::string_view text);
  base::Status status2(const csplogin::ReconciliationBody& body);
  base::Status verifyApplicationAdoption(base::ByteSpan target, base::ByteSpan digest);
  base::Result<std::unique_ptr<Client>> retryClient();
  void dropCredential();

  ClientConfig config_;
  base::RandomSource* random_;
  ClientState state_ = kPrepared;
  csplogin::LoginIntentBody intent_;
  base::Bytes intent_body_, intent_signature_;
  csplogin::LoginOfferBody offer_;
  base::Bytes offer_body_, offer_signature_;
  std::optional<cspopaque::LoginClient> opaque_;
  base::Bytes ke1_, ke2_, ke3_;
  std::array<uint8_t, 64> transcript_hash_{};
  csplogin::Derived derived_;
  std::unique_ptr<csplogin::SecureChannel> channel_;
  base::SecureBytes agent_bind_, companion_bind_, finished_, reconciliation_, ready_, ack_;
  base::Bytes recovery_receipt_;
  std::optional<csppostjoin::ApplicationAdoptionTarget> application_adoption_;
  std::optional<csppostjoin::PreparedRouteSet> status2_routes_;
  std::optional<csppostjoin::PreparedStatus2Reconciliation> status2_recovery_;
  bool direct_status2_ready_ = false;
};

base::Result<std::unique_ptr<Client>> NewClient(const ClientConfig& config);

}  // namespace csploginflow

#endif  // COMPANION_E2EE_CSPLOGINFLOW_CLIENT_H_
