#ifndef COMPANION_E2EE_CSPLOGIN_CONFIRMATION_H_
#define COMPANION_E2EE_CSPLOGIN_CONFIRMATION_H_

// The login's confirmations over the secure channel after both binds: each a MAC over T and over
// every message exchanged before it, under a confirmation key of the login key schedule. In the
// functions below every message is the exact plaintext that crossed the channel.

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspjoin/confirmation.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace csplogin {

inline constexpr std::string_view kAgentFinishedKind = "agent_login_finished";
inline constexpr std::string_view kAgentAckKind = "agent_login_ack";
inline constexpr std::string_view kReconciliationKind = "companion_reconciliation";
inline constexpr std::string_view kReadyKind = "companion_login_ready";
inline constexpr std::string_view kCommittedKind = "companion_login_committed";

inline constexpr std::string_view kAgentFinishedLabel = "TW link_login_v1 agent finished";
inline constexpr std::string_view kReconciliationLabel = "TW link_login_v1 reconciliation";
inline constexpr std::string_view kReadyLabel = "TW link_login_v1 companion ready";
inline constexpr std::string_view kAgentAckLabel = "TW link_login_v1 agent ack";
inline constexpr std::string_view kCommittedLabel = "TW link_login_v1 companion committed";

// Reconciliation statuses.
inline constexpr uint64_t kStatusNeutral = 0;
inline constexpr uint64_t kStatusCommittedRecovery = 1;
inline constexpr uint64_t kStatusRetry = 2;

inline const base::Error& ErrConfirmationInputs =
    base::Sentinel("64-byte login confirmation inputs required");
inline const base::Error& ErrReconciliationWrapper =
    base::Sentinel("reconciliation wrapper rejected");
inline const base::Error& ErrReconciliationBody = base::Sentinel("reconciliation body rejected");
inline const base::Error& ErrReconciliationMAC = base::Sentinel("reconciliation MAC rejected");
inline const base::Error& ErrReadyRejected = base::Sentinel("companion login ready rejected");
inline const base::Error& ErrCommittedWrapper = base::Sentinel("committed wrapper rejected");
inline const base::Error& ErrCommittedBody = base::Sentinel("committed body rejected");
inline const base::Error& ErrCommittedMAC = base::Sentinel("committed MAC rejected");
inline const base::Error& ErrCommittedAdoption =
    base::Sentinel("committed Application adoption binding rejected");

// Agent finished and agent acknowledgement: the join's confirmation record, under the login's
// profile, suite and kinds, with a 64-byte MAC.
using FinishedMessage = cspjoin::ConfirmationMessage;

// The wrapper of the reconciliation and committed messages: the inner body's exact CBOR and the
// MAC over it.
struct AuthenticatedBody {
  cspwire::ByteString Body;
  cspwire::ByteString MAC;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Body", &AuthenticatedBody::Body),
      cspwire::Field(2, "MAC", &AuthenticatedBody::MAC),
  };
};

// What became of an enrolment the agent asked to recover (status 1), or the data of a status-2
// retry; status 0 reports nothing.
struct ReconciliationBody {
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  cspwire::ByteString TranscriptHash;
  uint64_t Status = 0;
  cspwire::ByteString EnrollmentID;
  cspwire::ByteString ClientCommitNonce;
  cspwire::ByteString ReceiptHash;
  cspwire::ByteString AuthorizedReceipt;
  cspwire::ByteString Status2Core;
  cspwire::ByteString RetryCapabilitySHA256;
  cspwire::ByteString RetryRelease;
  cspwire::ByteString RetryWaitingObservation;
  bool DirectRetry = false;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &ReconciliationBody::Version),
      cspwire::Field(2, "Profile", &ReconciliationBody::Profile),
      cspwire::Field(3, "Suite", &ReconciliationBody::Suite),
      cspwire::Field(4, "Kind", &ReconciliationBody::Kind),
      cspwire::Field(5, "TranscriptHash", &ReconciliationBody::TranscriptHash),
      cspwire::Field(6, "Status", &ReconciliationBody::Status),
      cspwire::Field(7, "EnrollmentID", &ReconciliationBody::EnrollmentID),
      cspwire::Field(8, "ClientCommitNonce", &ReconciliationBody::ClientCommitNonce),
      cspwire::Field(9, "ReceiptHash", &ReconciliationBody::ReceiptHash),
      cspwire::Field(10, "AuthorizedReceipt", &ReconciliationBody::AuthorizedReceipt),
      cspwire::Field(11, "Status2Core", &ReconciliationBody::Status2Core),
      cspwire::Field(12, "RetryCapabilitySHA256", &ReconciliationBody::RetryCapabilitySHA256),
      cspwire::Field(13, "RetryRelease", &ReconciliationBody::RetryRelease),
      cspwire::Field(14, "RetryWaitingObservation", &ReconciliationBody::RetryWaitingObservation),
      cspwire::Field(15, "DirectRetry", &ReconciliationBody::DirectRetry),
  };

  // The table's form rules against T, then the status rules.
  base::Status validate(base::ByteSpan transcript_hash) const;
};

// The Companion's confirmation of the consent and grant in force.
struct ReadyMessage {
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  cspwire::ByteString TranscriptHash;
  cspwire::ByteString ConsentRecordHash;
  cspwire::ByteString EffectiveGrantDigest;
  cspwire::ByteString MAC;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &ReadyMessage::Version),
      cspwire::Field(2, "Profile", &ReadyMessage::Profile),
      cspwire::Field(3, "Suite", &ReadyMessage::Suite),
      cspwire::Field(4, "Kind", &ReadyMessage::Kind),
      cspwire::Field(5, "TranscriptHash", &ReadyMessage::TranscriptHash),
      cspwire::Field(6, "ConsentRecordHash", &ReadyMessage::ConsentRecordHash),
      cspwire::Field(7, "EffectiveGrantDigest", &ReadyMessage::EffectiveGrantDigest),
      cspwire::Field(8, "MAC", &ReadyMessage::MAC),
  };
};

// The channel the connection now has, and the application it adopts, if any.
struct CommittedBody {
  uint64_t Version = 0;
  std::string Profile;
  std::string Suite;
  std::string Kind;
  cspwire::ByteString TranscriptHash;
  cspwire::ByteString AttachmentID;
  cspwire::ByteString ChannelSlotID;
  uint64_t ChannelGeneration = 0;
  cspwire::ByteString ConsentRecordHash;
  cspwire::ByteString EffectiveGrantDigest;
  cspwire::ByteString ApplicationAdoptionTarget;
  cspwire::ByteString ApplicationAdoptionTargetSHA256;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Version", &CommittedBody::Version),
      cspwire::Field(2, "Profile", &CommittedBody::Profile),
      cspwire::Field(3, "Suite", &CommittedBody::Suite),
      cspwire::Field(4, "Kind", &CommittedBody::Kind),
      cspwire::Field(5, "TranscriptHash", &CommittedBody::TranscriptHash),
      cspwire::Field(6, "AttachmentID", &CommittedBody::AttachmentID),
      cspwire::Field(7, "ChannelSlotID", &CommittedBody::ChannelSlotID),
      cspwire::Field(8, "ChannelGeneration", &CommittedBody::ChannelGeneration),
      cspwire::Field(9, "ConsentRecordHash", &CommittedBody::ConsentRecordHash),
      cspwire::Field(10, "EffectiveGrantDigest", &CommittedBody::EffectiveGrantDigest),
      cspwire::Field(11, "ApplicationAdoptionTarget", &CommittedBody::ApplicationAdoptionTarget,
                     cspwire::kOmitEmpty),
      cspwire::Field(12, "ApplicationAdoptionTargetSHA256",
                     &CommittedBody::ApplicationAdoptionTargetSHA256, cspwire::kOmitEmpty),
  };
};

// SHA-512 of the parts run together, without lengths or separators.
std::array<uint8_t, 64> messageDigest(std::initializer_list<base::ByteSpan> parts);

// HMAC-SHA512 under a 64-byte confirmation key over the label, 0x00, T and messageDigest(parts).
base::Result<base::SecretArray<64>> confirmationMAC(base::ByteSpan key, std::string_view label,
                                                    base::ByteSpan transcript_hash,
                                                    std::initializer_list<base::ByteSpan> parts);

base::Result<base::Bytes> EncodeAgentFinished(base::ByteSpan agent_confirmation_key,
                                              base::ByteSpan transcript_hash,
                                              base::ByteSpan agent_bind,
                                              base::ByteSpan companion_bind);

base::Result<ReconciliationBody> VerifyReconciliation(base::ByteSpan companion_confirmation_key,
                                                      base::ByteSpan message,
                                                      base::ByteSpan transcript_hash,
                                                      base::ByteSpan agent_bind,
                                                      base::ByteSpan companion_bind,
                                                      base::ByteSpan agent_finished);

// What the ready message is checked against: the messages before it and the accepted offer's
// consent record hash and effective grant digest.
struct ReadyExpectation {
  base::ByteSpan agent_finished;
  base::ByteSpan reconciliation;
  base::ByteSpan consent_record_hash;
  base::ByteSpan effective_grant_digest;
};

base::Status VerifyCompanionReady(base::ByteSpan companion_confirmation_key, base::ByteSpan message,
                                  base::ByteSpan transcript_hash, base::ByteSpan agent_bind,
                                  base::ByteSpan companion_bind, const ReadyExpectation& expected);

struct AgentAckInputs {
  base::ByteSpan reconciliation;
  base::ByteSpan companion_ready;
};

base::Result<base::Bytes> EncodeAgentAck(base::ByteSpan agent_confirmation_key,
                                         base::ByteSpan transcript_hash, base::ByteSpan agent_bind,
                                         base::ByteSpan companion_bind,
                                         base::ByteSpan agent_finished,
                                         const AgentAckInputs& inputs);

// The messages before the committed one and the accepted offer's values it must repeat.
struct CommittedExpectation {
  base::ByteSpan agent_finished;
  base::ByteSpan reconciliation;
  base::ByteSpan companion_ready;
  base::ByteSpan agent_ack;
  base::ByteSpan attachment_id;
  base::ByteSpan channel_slot_id;
  base::ByteSpan consent_record_hash;
  base::ByteSpan effective_grant_digest;
};

// For a login that adopts no application.
base::Result<CommittedBody> verifyCompanionCommitted(
    base::ByteSpan companion_confirmation_key, base::ByteSpan message,
    base::ByteSpan transcript_hash, base::ByteSpan agent_bind, base::ByteSpan companion_bind,
    uint64_t expected_channel_generation, const CommittedExpectation& expected);

struct ApplicationAdoption {
  base::Bytes Target;
  // Whether it matches Target is for the login run to judge.
  base::Bytes TargetSHA256;
};

// For a login that must adopt an application: the committed message must name one.
base::Result<ApplicationAdoption> VerifyCompanionCommittedWithApplication(
    base::ByteSpan companion_confirmation_key, base::ByteSpan message,
    base::ByteSpan transcript_hash, base::ByteSpan agent_bind, base::ByteSpan companion_bind,
    uint64_t expected_channel_generation, const CommittedExpectation& expected);

}  // namespace csplogin

#endif  // COMPANION_E2EE_CSPLOGIN_CONFIRMATION_H_
