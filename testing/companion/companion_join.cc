#include "testing/companion/companion_join.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "base/primitives/hkdf.h"
#include "base/primitives/hmac.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"
#include "companion-e2ee/cspwire/text.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace companion {

namespace {

constexpr uint64_t kMaxLifetimeMS = 300000;

bool IsDigits9(const std::string& text) {
  return text.size() == 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

base::Bytes RandomBytes(base::RandomSource& random, size_t n, base::Status& status) {
  base::Bytes out(n);
  if (status) status = random.Fill(out);
  return out;
}

// The exact encoding of an array of byte strings, written here by hand.
base::Bytes ByteStringArray(std::initializer_list<base::ByteSpan> items) {
  cspwire::List<cspwire::ByteString> list = cspwire::List<cspwire::ByteString>::Empty();
  for (base::ByteSpan item : items) list.push_back(cspwire::ByteString(item));
  return *cspwire::MarshalExact(list);
}

base::Bytes AssociatedData(size_t ciphertext_length, base::ByteSpan context) {
  base::Bytes ad = {0x20, static_cast<uint8_t>(ciphertext_length >> 24),
                    static_cast<uint8_t>(ciphertext_length >> 16),
                    static_cast<uint8_t>(ciphertext_length >> 8),
                    static_cast<uint8_t>(ciphertext_length)};
  base::Append(ad, primitives::Sha256(context));
  return ad;
}

}  // namespace

CompanionJoin::CompanionJoin(CompanionIdentity identity, const primitives::Ed25519KeyPair& keys,
                             JoinOptions options, base::RandomSource& random)
    : identity_(std::move(identity)), keys_(keys), options_(std::move(options)), random_(random) {}

base::Error CompanionJoin::Fail(const base::Error& error) {
  step_ = Step::kFailed;
  transport_.reset();
  return error;
}

base::Status CompanionJoin::Expect(Step step) const {
  if (step_ != step) return base::Fail(ErrOutOfOrder);
  return base::Ok();
}

void CompanionJoin::Tamper(Outgoing where, base::Bytes& message) const {
  if (options_.tamper) options_.tamper(where, message);
}

base::Result<base::Bytes> CompanionJoin::AcceptIntent(base::ByteSpan intent_envelope) {
  TW_RETURN_IF_ERROR(Expect(Step::kIntent));
  const JoinLabels& labels = options_.labels;

  cspwire::Envelope envelope;
  if (!cspwire::UnmarshalExact(intent_envelope, envelope) || envelope.Body.empty() ||
      envelope.Body.size() > 8064 || envelope.Signature.size() != 64 ||
      !cspwire::UnmarshalExact(envelope.Body, intent_)) {
    return base::Fail(Fail(ErrIntentRejected));
  }
  const IntentBody& in = intent_;
  const auto fingerprint =
      primitives::Sha256(cspwire::LabeledInput(labels.identity_fingerprint, in.AgentPublicKey));
  const bool addressed =
      in.Version == 1 && in.Profile == kJoinProfile && in.Suite == kJoinSuite &&
      in.Role == "controller" && (in.Mode == "ENROLL" || in.Mode == "RECONCILE_PREPARED") &&
      in.Realm == identity_.Realm && in.CompanionPublicID == identity_.PublicID &&
      IsDigits9(in.AgentPublicID) && cspwire::validText(in.AgentDisplayName, 1, 128);
  const bool formed = in.IntentID.size() == 32 && in.AgentPublicKey.size() == 32 &&
                      in.AgentNonce.size() == 32 && in.RequestedGrantDigest.size() == 32 &&
                      in.AgentGeneration != 0 && in.AgentRegisteredAtMS != 0 &&
                      in.AgentProductRelease.size() <= 4096 &&
                      base::ConstantTimeEqual(fingerprint, in.AgentFingerprint);
  const bool current =
      in.IssuedAtMS <= continuous::kMaxUnixMS && in.ExpiresAtMS <= continuous::kMaxUnixMS &&
      in.ExpiresAtMS >= in.IssuedAtMS && in.ExpiresAtMS - in.IssuedAtMS <= kMaxLifetimeMS &&
      options_.now_ms <= in.ExpiresAtMS;
  if (!addressed || !formed || !current ||
      !cspwire::VerifyEnvelope(envelope, labels.intent, in.AgentPublicKey)) {
    return base::Fail(Fail(ErrIntentRejected));
  }

  base::Status drawn = base::Ok();
  OfferBody& o = offer_;
  o.Version = 1;
  o.Profile = kJoinProfile;
  o.Suite = kJoinSuite;
  o.Realm = in.Realm;
  o.IntentID = in.IntentID;
  o.OfferID = RandomBytes(random_, 32, drawn);
  o.AcceptedAtMS = options_.now_ms;
  o.ExpiresAtMS = std::min(in.ExpiresAtMS, options_.now_ms + kMaxLifetimeMS);
  o.CompanionPublicID = identity_.PublicID;
  o.AgentPublicID = in.AgentPublicID;
  o.CompanionDisplayName = identity_.DisplayName;
  o.Role = "target";
  o.CompanionPublicKey = keys_.public_key;
  o.CompanionFingerprint =
      primitives::Sha256(cspwire::LabeledInput(labels.identity_fingerprint, keys_.public_key));
  o.CompanionNonce = RandomBytes(random_, 32, drawn);
  o.BootGeneration = identity_.BootGeneration;
  o.RequestedGrantDigest = in.RequestedGrantDigest;
  o.EffectiveGrantDigest = options_.effective_grant_digest
                               ? cspwire::ByteString(*options_.effective_grant_digest)
                               : in.RequestedGrantDigest;
  o.JoinIntentBodySHA256 = primitives::Sha256(envelope.Body);
  o.CompanionGeneration = identity_.Generation;
  o.CompanionRegisteredAtMS = identity_.RegisteredAtMS;
  o.Mode = in.Mode;
  if (!drawn) return base::Fail(Fail(drawn.error()));
  if (options_.edit_offer) options_.edit_offer(o);

  auto body = cspwire::MarshalExact(o);
  if (!body) return base::Fail(Fail(body.error()));
  auto signed_offer = cspwire::SignEnvelope(labels.offer, *body, keys_.secret_key);
  if (!signed_offer) return base::Fail(Fail(signed_offer.error()));
  base::Bytes sent_body = *body;
  Tamper(Outgoing::kOfferBody, sent_body);
  signed_offer->Body = cspwire::ByteString(sent_body);

  t0_ = ByteStringArray(
      {envelope.Body, envelope.Signature, signed_offer->Body, signed_offer->Signature});
  step_ = Step::kMessage1;
  return cspwire::MarshalExact(*signed_offer);
}

base::Result<base::Bytes> CompanionJoin::AcceptMessage1(base::ByteSpan message1) {
  TW_RETURN_IF_ERROR(Expect(Step::kMessage1));
  const JoinLabels& labels = options_.labels;
  if (message1.size() != 32) return base::Fail(Fail(ErrMessage1Rejected));

  const auto prologue = cspwire::LabeledInput(labels.prologue, primitives::Sha256(t0_));
  auto noise = noise::HandshakeState::CreateResponder(prologue, random_);
  auto payload = noise.ReadMessage(message1);
  if (!payload || !payload->empty()) return base::Fail(Fail(ErrMessage1Rejected));
  auto message2 = noise.WriteMessage({});
  if (!message2 || !noise.IsFinished() || message2->size() != 48) {
    return base::Fail(Fail(ErrMessage1Rejected));
  }
  auto hash = noise.GetHandshakeHash();
  auto pair = noise.Split();
  if (!hash || !pair) return base::Fail(Fail(ErrMessage1Rejected));
  channel_binding_ = *hash;

  // The exporter binds both transport keys as they came out of the handshake; then both are
  // re-keyed so that neither of those keys ever protects a message.
  {
    base::SecureBytes raw;
    base::Append(raw, pair->initiator_to_responder.Key());
    base::Append(raw, pair->responder_to_initiator.Key());
    exporter_ = primitives::HkdfSha256Extract(channel_binding_, raw);
  }
  if (!pair->initiator_to_responder.Rekey() || !pair->responder_to_initiator.Rekey()) {
    return base::Fail(Fail(ErrMessage1Rejected));
  }
  transport_ = std::move(*pair);

  base::Bytes sent = *message2;
  Tamper(Outgoing::kMessage2, sent);
  composite_ = ByteStringArray({t0_, message1, sent, channel_binding_});
  t_ = primitives::Sha256(cspwire::LabeledInput(labels.transcript, composite_));

  auto expand = [&](const std::string& label, size_t n) {
    return primitives::HkdfSha256Expand(exporter_, cspwire::LabeledInput(label, t_), n);
  };
  auto agent_key = expand(labels.agent_confirmation, 32);
  auto companion_key = expand(labels.companion_confirmation, 32);
  auto sas = expand(labels.sas, 5);
  if (!agent_key || !companion_key || !sas) return base::Fail(Fail(ErrMessage1Rejected));
  agent_key_ = base::SecretArray<32>(*agent_key);
  companion_key_ = base::SecretArray<32>(*companion_key);
  sas_ = base::Base32Encode(*sas);

  step_ = Step::kAgentBind;
  return sent;
}

base::SecretArray<32> CompanionJoin::Mac(const std::string& label,
                                         std::initializer_list<base::ByteSpan> parts,
                                         base::ByteSpan key) const {
  base::Bytes joined;
  for (base::ByteSpan part : parts) base::Append(joined, part);
  base::Bytes payload(t_.begin(), t_.end());
  base::Append(payload, primitives::Sha256(joined));
  return primitives::HmacSha256(key, cspwire::LabeledInput(label, payload));
}

base::Result<base::SecureBytes> CompanionJoin::Open(base::ByteSpan ciphertext) {
  if (!transport_) return base::Fail(ErrTransportClosed);
  auto plaintext = transport_->initiator_to_responder.DecryptWithAd(
      AssociatedData(ciphertext.size(), t0_), ciphertext);
  if (!plaintext) return base::Fail(Fail(ErrTransportClosed));
  return plaintext;
}

base::Result<base::Bytes> CompanionJoin::Seal(base::ByteSpan plaintext) {
  if (!transport_) return base::Fail(ErrTransportClosed);
  return transport_->responder_to_initiator.EncryptWithAd(
      AssociatedData(plaintext.size() + 16, t0_), plaintext);
}

base::Result<ProofMessage> CompanionJoin::OpenProof(base::ByteSpan ciphertext, const char* kind,
                                                    size_t proof_size, base::Bytes& plaintext) {
  TW_ASSIGN_OR_RETURN(auto opened, Open(ciphertext));
  plaintext = base::ToBytes(opened);
  ProofMessage message;
  if (!cspwire::UnmarshalExact(plaintext, message) || message.Version != 1 ||
      message.Profile != kJoinProfile || message.Suite != kJoinSuite || message.Kind != kind ||
      !base::ConstantTimeEqual(message.TranscriptHash, t_) || message.Proof.size() != proof_size) {
    return base::Fail(ErrAgentConfirmationRejected);
  }
  return message;
}

base::Result<base::Bytes> CompanionJoin::SealProof(const char* kind, base::ByteSpan proof,
                                                   Outgoing where, base::Bytes& plaintext) {
  ProofMessage message{
      1, kJoinProfile, kJoinSuite, kind, cspwire::ByteString(t_), cspwire::ByteString(proof)};
  TW_ASSIGN_OR_RETURN(plaintext, cspwire::MarshalExact(message));
  // Kept as sent, changed or not: the later MACs cover what crossed the transport.
  Tamper(where, plaintext);
  return Seal(plaintext);
}

base::Result<base::Bytes> CompanionJoin::AcceptAgentBind(base::ByteSpan ciphertext) {
  TW_RETURN_IF_ERROR(Expect(Step::kAgentBind));
  const JoinLabels& labels = options_.labels;
  auto bind = OpenProof(ciphertext, "agent_bind", 64, agent_bind_);
  if (!bind) return base::Fail(Fail(ErrAgentBindRejected));
  const auto signed_input = cspwire::LabeledInput({labels.agent_pop, labels.agent_pop_role}, t_);
  if (!primitives::Ed25519Verify(intent_.AgentPublicKey, signed_input, bind->Proof)) {
    return base::Fail(Fail(ErrAgentBindRejected));
  }

  auto signature = primitives::Ed25519Sign(
      keys_.secret_key,
      cspwire::LabeledInput({labels.companion_pop, labels.companion_pop_role}, t_));
  if (!signature) return base::Fail(Fail(signature.error()));
  auto sealed = SealProof("companion_bind", *signature, Outgoing::kCompanionBind, companion_bind_);
  if (!sealed) return base::Fail(Fail(sealed.error()));
  step_ = Step::kAgentFinished;
  return sealed;
}

base::Result<base::Bytes> CompanionJoin::AcceptAgentFinished(base::ByteSpan ciphertext) {
  TW_RETURN_IF_ERROR(Expect(Step::kAgentFinished));
  const JoinLabels& labels = options_.labels;
  auto finished = OpenProof(ciphertext, "agent_finished", 32, agent_finished_);
  if (!finished) return base::Fail(Fail(ErrAgentConfirmationRejected));
  const auto want = Mac(labels.agent_finished, {agent_bind_, companion_bind_}, agent_key_);
  if (!base::ConstantTimeEqual(want, finished->Proof)) {
    return base::Fail(Fail(ErrAgentConfirmationRejected));
  }

  const auto ready =
      Mac(labels.companion_ready, {agent_bind_, companion_bind_, agent_finished_}, companion_key_);
  auto sealed = SealProof("companion_ready", ready, Outgoing::kCompanionReady, companion_ready_);
  if (!sealed) return base::Fail(Fail(sealed.error()));
  step_ = Step::kAgentReadyAck;
  return sealed;
}

base::Status CompanionJoin::AcceptAgentReadyAck(base::ByteSpan ciphertext) {
  TW_RETURN_IF_ERROR(Expect(Step::kAgentReadyAck));
  base::Bytes plaintext;
  auto ack = OpenProof(ciphertext, "agent_ready_ack", 32, plaintext);
  if (!ack) return base::Fail(Fail(ErrAgentConfirmationRejected));
  const auto want =
      Mac(options_.labels.agent_ready_ack,
          {agent_bind_, companion_bind_, agent_finished_, companion_ready_}, agent_key_);
  if (!base::ConstantTimeEqual(want, ack->Proof)) {
    return base::Fail(Fail(ErrAgentConfirmationRejected));
  }
  step_ = Step::kConfirmed;
  return base::Ok();
}

}  // namespace companion
