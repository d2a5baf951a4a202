#ifndef COMPANION_E2EE_CSPJOINFLOW_CLIENT_H_
#define COMPANION_E2EE_CSPJOINFLOW_CLIENT_H_

// The agent's half of a join (profile "link_join_v1") as a state machine that does no input or
// output of its own: the join runtime reads and writes the frames and calls these operations in
// protocol order. After the security-code review the Noise transport and the join's keys go to
// the protocol that follows: enrolment (mode "ENROLL") or prepared reconciliation (mode
// "RECONCILE_PREPARED").

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/random.h"
#include "base/result.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspjoin/handshake.h"
#include "companion-e2ee/cspjoin/join_intent.h"
#include "companion-e2ee/cspjoin/join_offer.h"
#include "companion-e2ee/cspjoin/key_schedule.h"
#include "companion-e2ee/cspjoin/transport.h"
#include "streaming-worker/continuous/clock.h"

namespace cspjoinflow {

using ClientState = std::string_view;

inline constexpr ClientState kPrepared = "PREPARED";
inline constexpr ClientState kIntentCreated = "INTENT_CREATED";
inline constexpr ClientState kNoiseSent = "NOISE_SENT";
inline constexpr ClientState kAgentBound = "AGENT_BOUND";
inline constexpr ClientState kAgentFinished = "AGENT_FINISHED";
inline constexpr ClientState kAwaitingIndependentSAS = "AWAITING_INDEPENDENT_SAS";
inline constexpr ClientState kSASConfirmed = "SAS_CONFIRMED";
inline constexpr ClientState kOpaqueEnrolling = "OPAQUE_ENROLLING";
inline constexpr ClientState kReconcilingPrepared = "RECONCILING_PREPARED";
inline constexpr ClientState kFailedClosed = "FAILED_CLOSED";

inline constexpr std::string_view kModeEnroll = "ENROLL";
inline constexpr std::string_view kModeReconcilePrepared = "RECONCILE_PREPARED";

struct ClientConfig {
  // Kind "agent".
  cspidentity::Binding Agent;
  // Ed25519: the 32-byte seed, then the 32-byte public key, which must be Agent's identity key.
  base::SecureBytes AgentPrivate;
  // The Companion to join.
  uint32_t CompanionPublicID = 0;
  // The agent's product release claim, copied into the intent; may be empty.
  base::Bytes ProductRelease;
  // Null means the system's secure random source; must outlive the client.
  base::RandomSource* Random = nullptr;
  // kModeEnroll or kModeReconcilePrepared.
  std::string Mode;
};

// The accepted offer as the user is shown it and as the next protocol receives it.
struct ClientOffer {
  std::array<uint8_t, 32> OfferID{};
  cspidentity::PublicID CompanionPublicID;
  std::string CompanionDisplayName;
  base::Bytes CompanionPublicKey;
  std::array<uint8_t, 32> CompanionFingerprint{};
  uint64_t CompanionGeneration = 0;
  uint64_t CompanionRegisteredAtMS = 0;
  std::array<uint8_t, 16> BootGeneration{};
  std::array<uint8_t, 32> RequestedGrantDigest{};
  std::array<uint8_t, 32> EffectiveGrantDigest{};
  continuous::WallTime ExpiresAt;
  std::string Mode;

  bool operator==(const ClientOffer&) const = default;
};

// What a finished join hands to enrolment or reconciliation. The transport is the receiver's,
// who closes it.
struct EnrollmentContext {
  std::unique_ptr<cspjoin::Transport> Transport;
  base::Bytes T0;
  std::array<uint8_t, 32> TranscriptHash{};
  base::SecretArray<32> AgentConfirmation;
  ClientOffer Offer;
};

// The answer to the Companion's offer: Noise message 1 for frame 0x10.
struct OfferAnswer {
  base::Bytes Message1;
  ClientOffer Offer;
};

// The answer to Companion ready: the sealed acknowledgement for frame 0x20, and the security code
// that the user reviews once the acknowledgement is on the wire.
struct ReadyAnswer {
  base::Bytes SealedAck;
  std::string SAS;
  std::array<uint8_t, 32> TranscriptHash{};
};

// Every operation holds the client's mutex for its whole run. Any failure of a step wipes the
// key material and leaves the client "FAILED_CLOSED" for good; the two take operations refuse
// without failing it.
class Client {
 public:
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // The signed intent for frame 0x01; `lifetime` from 1 s to 300 s.
  base::Result<base::Bytes> BuildIntent(continuous::WallTime now, std::chrono::nanoseconds lifetime,
                                        base::ByteSpan requested_grant_digest);
  // The offer of frame 0x02, at the time the authority vouches for, with the Companion binding
  // that the offer's authenticator stood for. In "NOISE_SENT" a repeated delivery of the very same
  // offer before it expires gets the same answer again.
  base::Result<OfferAnswer> ReceiveOffer(base::ByteSpan offer, continuous::WallTime now,
                                         const cspidentity::Binding& companion);
  // Noise message 2 of frame 0x11; returns the sealed agent bind.
  base::Result<base::Bytes> ReceiveNoiseMessage2(base::ByteSpan message2);
  // Returns the sealed agent finished.
  base::Result<base::Bytes> ReceiveCompanionBind(base::ByteSpan sealed);
  base::Result<ReadyAnswer> ReceiveCompanionReady(base::ByteSpan sealed);

  // The user compared the code through an independent channel and typed it.
  base::Status ConfirmIndependentSAS(std::string_view code, std::string_view mechanism);
  // The code was only displayed and acknowledged.
  base::Status AcknowledgeDisplayedSAS();

  base::Result<EnrollmentContext> TakeEnrollmentContext();
  base::Result<EnrollmentContext> TakeReconciliationContext();

  // Wipes everything the client still holds; a transport already handed out is not touched.
  void Close();

  ClientState State() const;
  // How the code was compared; empty when it was only displayed.
  std::string ComparisonMechanism() const;

 private:
  friend base::Result<std::unique_ptr<Client>> NewClient(const ClientConfig& config);
  explicit Client(const ClientConfig& config);

  base::Error fail(std::string_view text);
  void wipeMessages();
  base::Result<EnrollmentContext> take(std::string_view mode, ClientState next,
                                       std::string_view refusal);

  mutable std::mutex mu_;
  ClientConfig config_;
  base::RandomSource* random_;
  ClientState state_ = kPrepared;

  cspjoin::JoinIntentBody intent_;
  base::Bytes intent_body_, intent_signature_;
  cspjoin::JoinOfferBody offer_;
  base::Bytes offer_body_, offer_signature_;
  ClientOffer offer_summary_;
  base::Bytes encoded_offer_;
  base::Bytes t0_;
  base::Bytes message1_, message2_;
  base::SecureBytes agent_bind_, companion_bind_, agent_finished_, companion_ready_;
  std::unique_ptr<cspjoin::Handshake> handshake_;
  std::unique_ptr<cspjoin::Transport> transport_;
  std::array<uint8_t, 32> transcript_hash_{};
  cspjoin::Derived derived_;
  std::string comparison_mechanism_;
};

base::Result<std::unique_ptr<Client>> NewClient(const ClientConfig& config);

namespace internal {
// Whether `ms` stands for a time within 120 s of `now`, both ends included.
bool withinClockSkew(continuous::WallTime now, uint64_t ms);
}  // namespace internal

}  // namespace cspjoinflow

#endif  // COMPANION_E2EE_CSPJOINFLOW_CLIENT_H_
