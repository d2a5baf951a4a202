/*
 * Builds the agent's two confirmation messages and checks the Companion's three replies in one
 * login. The messages run agent finished, reconciliation, ready, agent ack, committed, and the
 * exact bytes of each go into the MAC of those after it. Nothing is stored here: the caller keeps
 * every message as it crossed the channel and passes it back in. Each MAC comes from
 * confirmationMAC, so the order of the spans in each call is part of the protocol, and both sides
 * must use the same one.
 */
#include "companion-e2ee/csplogin/confirmation.h"

#include "base/primitives/hash.h"
#include "base/primitives/hmac.h"
#include "companion-e2ee/csplogin/login_profile.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"

namespace csplogin {

namespace {

constexpr size_t kMaxReconciliationMessage = 10240;
// The body bound leaves 1024 bytes of the message for the 64-byte MAC and the wrapper's CBOR
// framing.
constexpr size_t kMaxReconciliationBody = 9216;
// Only a status-2 retry carries the large route-set records.
constexpr size_t kMaxPlainReconciliation = 6144;
// With the largest target, the byte fields come to 736 bytes: T 64, four 32-byte values, target
// 512 and digest 32. The rest is room for the header text and framing.
constexpr size_t kMaxCommittedBody = 2048;
constexpr size_t kMaxAdoptionTarget = 512;
// A full HMAC-SHA512 output; a truncated MAC is refused.
constexpr size_t kMacSize = 64;

// Both sizes are tested as well as the bytes, so two equal but short or empty values do not count
// as a match.
bool IsT(base::ByteSpan field, base::ByteSpan transcript_hash) {
  return field.size() == kTranscriptHashSize && transcript_hash.size() == kTranscriptHashSize &&
         base::ConstantTimeEqual(field, transcript_hash);
}

// Equal to an expected value that itself has the field's size.
bool IsExpected32(base::ByteSpan field, base::ByteSpan expected) {
  // An expected value left empty by the caller fails here instead of matching an empty field.
  return field.size() == 32 && expected.size() == 32 && base::ConstantTimeEqual(field, expected);
}

// Shared by agent finished and agent ack, which have the same layout and differ in their kind and
// in the label under which the MAC was made.
base::Result<base::Bytes> EncodeFinished(std::string_view kind, base::ByteSpan transcript_hash,
                                         base::SecretArray<64> mac) {
  FinishedMessage message;
  internal::SetLoginHeader(message, kind, transcript_hash);
  message.MAC = base::ByteSpan(mac);
  return cspwire::MarshalExact(message);
}

// Ties the recovery fields to status 1 in both directions: that status needs all four, and any
// other status must leave all four empty. A neutral body with a receipt is thus refused.
bool RecoveryRules(const ReconciliationBody& b) {
  if (b.Status == kStatusCommittedRecovery) {
    return b.EnrollmentID.size() == 32 && b.ClientCommitNonce.size() == 32 &&
           b.ReceiptHash.size() == 32 && !b.AuthorizedReceipt.empty();
  }
  return b.EnrollmentID.empty() && b.ClientCommitNonce.empty() && b.ReceiptHash.empty() &&
         b.AuthorizedReceipt.empty();
}

// Allows three shapes: a direct retry with the core alone, an indirect retry with the core and all
// three retry records, and any other status with no retry data.
bool RetryRules(const ReconciliationBody& b) {
  if (b.Status == kStatusRetry) {
    if (b.Status2Core.empty()) return false;
    if (b.DirectRetry) {
      return b.RetryCapabilitySHA256.empty() && b.RetryRelease.empty() &&
             b.RetryWaitingObservation.empty();
    }
    return b.RetryCapabilitySHA256.size() == 32 && !b.RetryRelease.empty() &&
           !b.RetryWaitingObservation.empty();
  }
  // The flag counts as retry data too: a complete recovery with DirectRetry set passes
  // RecoveryRules and is refused here.
  return b.Status2Core.empty() && b.RetryCapabilitySHA256.empty() && b.RetryRelease.empty() &&
         b.RetryWaitingObservation.empty() && !b.DirectRetry;
}

// Both absent, or a bounded target with its 32-byte digest.
bool AdoptionPairIsValid(const CommittedBody& b) {
  // A digest without a target is refused, just as a target without a digest is.
  if (b.ApplicationAdoptionTarget.empty()) return b.ApplicationAdoptionTargetSHA256.empty();
  // Only the digest's size is tested; it is not compared with the target.
  return b.ApplicationAdoptionTarget.size() <= kMaxAdoptionTarget &&
         b.ApplicationAdoptionTargetSHA256.size() == 32;
}

}  // namespace

// How the bytes are split into parts does not change the digest, but their order does.
std::array<uint8_t, 64> messageDigest(std::initializer_list<base::ByteSpan> parts) {
  primitives::Sha512Hasher hasher;
  for (base::ByteSpan part : parts) hasher.Update(part);
  return hasher.Final();
}

// One key serves several messages: the agent's covers finished and ack, the Companion's the other
// three. The label keeps their MACs apart, so each message needs its own.
base::Result<base::SecretArray<64>> confirmationMAC(base::ByteSpan key, std::string_view label,
                                                    base::ByteSpan transcript_hash,
                                                    std::initializer_list<base::ByteSpan> parts) {
  // Callers here pass key and T straight through, so this is where a wrong size is caught; the
  // error reaches their callers unchanged.
  if (key.size() != 64 || transcript_hash.size() != kTranscriptHashSize) {
    return base::Fail(ErrConfirmationInputs);
  }
  base::SecretArray<64> digest(messageDigest(parts));
  // T and the digest are 64 bytes each, so the payload is a fixed 128 bytes and needs no separator
  // between them.
  base::SecureBytes payload(transcript_hash.begin(), transcript_hash.end());
  base::Append(payload, digest);
  return primitives::HmacSha512(key, cspwire::LabeledInput(label, payload));
}

base::Result<base::Bytes> EncodeAgentFinished(base::ByteSpan agent_confirmation_key,
                                              base::ByteSpan transcript_hash,
                                              base::ByteSpan agent_bind,
                                              base::ByteSpan companion_bind) {
  TW_ASSIGN_OR_RETURN(auto mac, confirmationMAC(agent_confirmation_key, kAgentFinishedLabel,
                                                transcript_hash, {agent_bind, companion_bind}));
  return EncodeFinished(kAgentFinishedKind, transcript_hash, mac);
}

// Runs the form rules first, then both status rules. Status 0 passes only with all optional fields
// empty, since each rule function demands that of its own fields.
base::Status ReconciliationBody::validate(base::ByteSpan transcript_hash) const {
  auto optional32 = [](const cspwire::ByteString& f) { return f.empty() || f.size() == 32; };
  // The upper limit on Status matters to the rule functions, which treat any value they do not
  // handle as one without data; status 3 stops here.
  const bool form = internal::HasLoginHeader(*this) && Kind == kReconciliationKind &&
                    IsT(TranscriptHash, transcript_hash) && Status <= kStatusRetry &&
                    optional32(EnrollmentID) && optional32(ClientCommitNonce) &&
                    optional32(ReceiptHash) && AuthorizedReceipt.size() <= 4096 &&
                    Status2Core.size() <= 1024 && optional32(RetryCapabilitySHA256) &&
                    RetryRelease.size() <= 3072 && RetryWaitingObservation.size() <= 1024;
  if (!form || !RecoveryRules(*this) || !RetryRules(*this)) {
    return base::Fail(ErrReconciliationBody);
  }
  return base::Ok();
}

// Works from the outside in: wrapper, body, status rules, then the MAC. The body is returned only
// once the MAC has matched, so no caller sees fields that were not authenticated.
base::Result<ReconciliationBody> VerifyReconciliation(base::ByteSpan companion_confirmation_key,
                                                      base::ByteSpan message,
                                                      base::ByteSpan transcript_hash,
                                                      base::ByteSpan agent_bind,
                                                      base::ByteSpan companion_bind,
                                                      base::ByteSpan agent_finished) {
  AuthenticatedBody wrapper;
  // The length comes first, so an oversized message is never decoded.
  if (message.size() > kMaxReconciliationMessage || !cspwire::UnmarshalExact(message, wrapper) ||
      wrapper.Body.empty() || wrapper.Body.size() > kMaxReconciliationBody ||
      wrapper.MAC.size() != kMacSize) {
    return base::Fail(ErrReconciliationWrapper);
  }
  ReconciliationBody body;
  if (!cspwire::UnmarshalExact(wrapper.Body, body) || !body.validate(transcript_hash)) {
    return base::Fail(ErrReconciliationBody);
  }
  // The tighter bound depends on the status, so it has to wait until the body is decoded.
  if (body.Status != kStatusRetry &&
      (wrapper.Body.size() > kMaxPlainReconciliation || message.size() > kMaxPlainReconciliation)) {
    return base::Fail(ErrReconciliationWrapper);
  }
  // The MAC is taken over the body bytes as received, not over a new encoding of the decoded
  // struct.
  TW_ASSIGN_OR_RETURN(
      auto mac, confirmationMAC(companion_confirmation_key, kReconciliationLabel, transcript_hash,
                                {agent_bind, companion_bind, agent_finished, wrapper.Body}));
  if (!base::ConstantTimeEqual(mac, wrapper.MAC)) return base::Fail(ErrReconciliationMAC);
  return body;
}

// Computes the expected MAC before decoding, so a key or T of the wrong size gives
// ErrConfirmationInputs; any fault in the message itself gives ErrReadyRejected.
base::Status VerifyCompanionReady(base::ByteSpan companion_confirmation_key, base::ByteSpan message,
                                  base::ByteSpan transcript_hash, base::ByteSpan agent_bind,
                                  base::ByteSpan companion_bind, const ReadyExpectation& expected) {
  TW_ASSIGN_OR_RETURN(
      auto mac,
      confirmationMAC(companion_confirmation_key, kReadyLabel, transcript_hash,
                      {agent_bind, companion_bind, expected.agent_finished, expected.reconciliation,
                       expected.consent_record_hash, expected.effective_grant_digest}));
  // The MAC above covers the expected hashes, not the received ones, so the message's own fields
  // are compared separately.
  ReadyMessage ready;
  if (!cspwire::UnmarshalExact(message, ready) || !internal::HasLoginHeader(ready) ||
      ready.Kind != kReadyKind || !IsT(ready.TranscriptHash, transcript_hash) ||
      !IsExpected32(ready.ConsentRecordHash, expected.consent_record_hash) ||
      !IsExpected32(ready.EffectiveGrantDigest, expected.effective_grant_digest) ||
      ready.MAC.size() != kMacSize || !base::ConstantTimeEqual(ready.MAC, mac)) {
    return base::Fail(ErrReadyRejected);
  }
  return base::Ok();
}

base::Result<base::Bytes> EncodeAgentAck(base::ByteSpan agent_confirmation_key,
                                         base::ByteSpan transcript_hash, base::ByteSpan agent_bind,
                                         base::ByteSpan companion_bind,
                                         base::ByteSpan agent_finished,
                                         const AgentAckInputs& inputs) {
  // Neither Companion message is checked here, so VerifyReconciliation and VerifyCompanionReady
  // have to come first.
  TW_ASSIGN_OR_RETURN(
      auto mac, confirmationMAC(agent_confirmation_key, kAgentAckLabel, transcript_hash,
                                {agent_bind, companion_bind, agent_finished, inputs.reconciliation,
                                 inputs.companion_ready}));
  return EncodeFinished(kAgentAckKind, transcript_hash, mac);
}

base::Result<CommittedBody> verifyCompanionCommitted(
    base::ByteSpan companion_confirmation_key, base::ByteSpan message,
    base::ByteSpan transcript_hash, base::ByteSpan agent_bind, base::ByteSpan companion_bind,
    uint64_t expected_channel_generation, const CommittedExpectation& expected) {
  AuthenticatedBody wrapper;
  if (!cspwire::UnmarshalExact(message, wrapper) || wrapper.Body.empty() ||
      wrapper.Body.size() > kMaxCommittedBody || wrapper.MAC.size() != kMacSize) {
    return base::Fail(ErrCommittedWrapper);
  }
  CommittedBody body;
  // The generation must be non-zero, within kMaxGeneration and equal to the expected one; an
  // expected value of 0 is refused even if the message repeats it.
  if (!cspwire::UnmarshalExact(wrapper.Body, body) || !internal::HasLoginHeader(body) ||
      body.Kind != kCommittedKind || !IsT(body.TranscriptHash, transcript_hash) ||
      !IsExpected32(body.AttachmentID, expected.attachment_id) ||
      !IsExpected32(body.ChannelSlotID, expected.channel_slot_id) || body.ChannelGeneration == 0 ||
      body.ChannelGeneration > kMaxGeneration ||
      body.ChannelGeneration != expected_channel_generation ||
      !IsExpected32(body.ConsentRecordHash, expected.consent_record_hash) ||
      !IsExpected32(body.EffectiveGrantDigest, expected.effective_grant_digest) ||
      !AdoptionPairIsValid(body)) {
    return base::Fail(ErrCommittedBody);
  }
  // Covers the whole exchange, ending with the agent's ack, so a committed message made for
  // another ack fails.
  TW_ASSIGN_OR_RETURN(
      auto mac,
      confirmationMAC(companion_confirmation_key, kCommittedLabel, transcript_hash,
                      {agent_bind, companion_bind, expected.agent_finished, expected.reconciliation,
                       expected.companion_ready, expected.agent_ack, wrapper.Body}));
  if (!base::ConstantTimeEqual(mac, wrapper.MAC)) return base::Fail(ErrCommittedMAC);
  return body;
}

// Folds every failure of the inner check, a bad MAC or key size included, into
// ErrCommittedAdoption.
base::Result<ApplicationAdoption> VerifyCompanionCommittedWithApplication(
    base::ByteSpan companion_confirmation_key, base::ByteSpan message,
    base::ByteSpan transcript_hash, base::ByteSpan agent_bind, base::ByteSpan companion_bind,
    uint64_t expected_channel_generation, const CommittedExpectation& expected) {
  auto body =
      verifyCompanionCommitted(companion_confirmation_key, message, transcript_hash, agent_bind,
                               companion_bind, expected_channel_generation, expected);
  // The result is tested first because the fields can be read only when it holds a body.
  if (!body || body->ApplicationAdoptionTarget.empty() ||
      body->ApplicationAdoptionTargetSHA256.size() != 32) {
    return base::Fail(ErrCommittedAdoption);
  }
  return ApplicationAdoption{base::ToBytes(body->ApplicationAdoptionTarget),
                             base::ToBytes(body->ApplicationAdoptionTargetSHA256)};
}

}  // namespace csplogin
