/*
 * Runs one login from the Companion's side as a fixed sequence: a signed intent is answered with a
 * signed offer, an OPAQUE exchange yields a session key, and the remaining messages pass sealed
 * through a channel keyed from it. Each Accept method checks step_ first, then the agent's
 * message, and sets the next step near its end. The bytes that crossed the wire are kept in
 * members, because the transcript hash t_ and the later MACs are computed over them. The
 * credential found for the intent serves every later step, and the last one writes the new channel
 * slot back into it.
 */
#include "testing/companion/login/companion_login.h"

#include <algorithm>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "base/primitives/hkdf.h"
#include "base/primitives/hmac.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"
#include "companion-e2ee/internal/opaque/configuration.h"
#include "companion-e2ee/internal/opaque/messages.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "testing/companion/login/support.h"

namespace companionlogin {

using internal::Same;
using internal::ToArray;

namespace {

// Five minutes. It bounds the span between an intent's issue and its expiry, and also how far past
// now_ms an offer may expire.
constexpr uint64_t kMaxLifetimeMS = 300000;

// An empty byte field stands for an optional field that the agent left out.
bool Absent(base::ByteSpan field) { return field.empty(); }
bool Optional32(base::ByteSpan field) { return field.empty() || field.size() == 32; }

// Serves Proof, Reconciliation, Ready and Committed alike. The hash ties each of them to this one
// login, and OpenProof demands the same five fields of the agent's proofs.
template <typename M>
void SetLoginHeader(M& m, const char* kind, base::ByteSpan t) {
  m.Version = 1;
  m.Profile = kLoginProfile;
  m.Suite = kLoginSuite;
  m.Kind = kind;
  m.TranscriptHash = t;
}

}  // namespace

CompanionLogin::CompanionLogin(LoginCompanion& companion, LoginOptions options)
    : companion_(companion), options_(std::move(options)) {}

// Hands the error back so that callers can write base::Fail(Fail(...)). No method expects kFailed,
// so each later Accept call gets ErrLoginOutOfOrder, and Channel() returns null from here on.
base::Error CompanionLogin::Fail(const base::Error& error) {
  step_ = Step::kFailed;
  channel_.reset();
  server_.reset();
  return error;
}

// Leaves step_ as it is, so a call made at the wrong moment returns an error but does not itself
// move the run to kFailed.
base::Status CompanionLogin::Expect(Step step) const {
  if (step_ != step) return base::Fail(ErrLoginOutOfOrder);
  return base::Ok();
}

void CompanionLogin::Tamper(LoginOutgoing where, base::Bytes& message) const {
  if (options_.tamper) options_.tamper(where, message);
}

// Judges the intent's fields against credential_ and recovered_, which AcceptIntent must have
// looked up before. The signature is not checked here.
bool CompanionLogin::IntentIsAcceptable(const Intent& in) const {
  const auto& identity = companion_.identity_;
  const EnrolledCredential* c = credential_;
  // Recomputed from the key in the intent, under the label that LoginCompanion::Fingerprint uses,
  // so the claimed fingerprint has to belong to the claimed key.
  const auto fingerprint =
      primitives::Sha256(cspwire::LabeledInput(labels::kIdentityFingerprint, in.AgentPublicKey));
  // The null test stands ahead of the first use of c, and the hint checks further down read c only
  // once this has held. An unknown login handle is thus refused without a dereference.
  const bool addressed =
      in.Version == 1 && in.Profile == kLoginProfile && in.Suite == kLoginSuite &&
      in.Realm == identity.Realm && in.CompanionPublicID == identity.PublicID && c != nullptr &&
      in.AgentPublicID == c->AgentPublicID && Same(in.AgentPublicKey, c->AgentPublicKey) &&
      Same(in.AgentFingerprint, fingerprint) && !in.AgentDisplayName.empty() &&
      in.AgentDisplayName.size() <= 128;
  const bool formed = in.LoginIntentID.size() == 32 && in.AgentNonce.size() == 32 &&
                      in.RequestedGrantDigest.size() == 32 && Optional32(in.AttachmentHint) &&
                      Optional32(in.RecoveryEnrollmentID) && Optional32(in.RecoveryCommitNonce) &&
                      Optional32(in.RecoveryReceiptHash) && Optional32(in.ChannelSlotHint);
  // The order matters for the unsigned subtraction: by then IssuedAtMS <= now_ms <= ExpiresAtMS is
  // known, so it cannot wrap. Issued at 1000 with now_ms 5000, an expiry of 301000 passes with a
  // span of exactly 300000, while 301001 is refused.
  const bool current = in.ExpiresAtMS <= continuous::kMaxUnixMS &&
                       in.IssuedAtMS <= options_.now_ms && options_.now_ms <= in.ExpiresAtMS &&
                       in.ExpiresAtMS - in.IssuedAtMS <= kMaxLifetimeMS;
  if (!addressed || !formed || !current) return false;
  // A slot is resumed only together with its attachment, and only the slot the Companion holds.
  if (!Absent(in.AttachmentHint) && !Same(in.AttachmentHint, c->AttachmentID)) return false;
  // Generation 0 means that no login has been committed on this credential yet, so there is no
  // slot to resume.
  if (!Absent(in.ChannelSlotHint) && (Absent(in.AttachmentHint) || c->ChannelGeneration == 0 ||
                                      !Same(in.ChannelSlotHint, c->ChannelSlotID))) {
    return false;
  }
  // The three recovery fields come together or not at all. An enrolment ID and a nonce without the
  // receipt hash count as 2 and are refused, as is a recovery that also names an attachment.
  const int recovery = !Absent(in.RecoveryEnrollmentID) + !Absent(in.RecoveryCommitNonce) +
                       !Absent(in.RecoveryReceiptHash);
  if (recovery == 0) return true;
  if (recovery != 3 || !Absent(in.AttachmentHint)) return false;
  // Has to come before the comparison with recovered_, which may be null in this case.
  // AcceptAgentFinished then answers from the options.
  if (options_.recovery_unavailable) return true;
  return recovered_ != nullptr && Same(in.RecoveryCommitNonce, recovered_->ClientCommitNonce) &&
         Same(in.RecoveryReceiptHash, recovered_->ReceiptHash);
}

// Unpacks two layers, the envelope and then the intent in its body, and finds the credential
// before judging either. On success offer_ holds the terms that the later steps rely on.
base::Result<base::Bytes> CompanionLogin::AcceptIntent(base::ByteSpan intent_envelope) {
  TW_RETURN_IF_ERROR(Expect(Step::kIntent));
  cspwire::Envelope envelope;
  Intent in;
  // The body must have 1 to 8064 bytes and is decoded only after the size tests, since the
  // conditions run from left to right.
  if (!cspwire::UnmarshalExact(intent_envelope, envelope) || envelope.Body.empty() ||
      envelope.Body.size() > 8064 || envelope.Signature.size() != 64 ||
      !cspwire::UnmarshalExact(envelope.Body, in)) {
    return base::Fail(Fail(ErrLoginIntentRejected));
  }
  credential_ = companion_.FindByLoginHandle(in.LoginHandle);
  // recovered_ stays null when the intent names no enrolment, and AcceptAgentFinished picks its
  // answer by that.
  if (!Absent(in.RecoveryEnrollmentID)) {
    recovered_ = companion_.FindByEnrollment(in.RecoveryEnrollmentID);
  }
  // The signature is verified with the key that the intent itself carries. That proves something
  // only because IntentIsAcceptable has first matched this key with the enrolled one, so the two
  // tests must keep their order.
  if (!IntentIsAcceptable(in) ||
      !cspwire::VerifyEnvelope(envelope, labels::kIntent, in.AgentPublicKey)) {
    return base::Fail(Fail(ErrLoginIntentRejected));
  }
  const EnrolledCredential& c = *credential_;
  const auto& identity = companion_.identity_;
  OpaqueContext context;
  // The server setup's generation and ID in the offer come from the context stored with the
  // credential, not from the Companion's present values.
  if (!cspwire::UnmarshalExact(c.Context, context)) return base::Fail(Fail(ErrLoginIntentRejected));

  // Collects the outcome of all draws below. After one failure Draw skips the source, so a single
  // test ahead of the signing covers them all.
  base::Status drawn = base::Ok();
  base::RandomSource& random = *companion_.random_;
  const bool resume = !Absent(in.ChannelSlotHint);
  Offer& o = offer_;
  o.Version = 1;
  o.Profile = kLoginProfile;
  o.Suite = kLoginSuite;
  o.Realm = in.Realm;
  o.LoginIntentID = in.LoginIntentID;
  o.LoginOfferID = internal::Draw(random, 32, drawn);
  o.AcceptedAtMS = options_.now_ms;
  // The offer never outlives the intent. For an intent issued at 1000 that expires at 301000, with
  // now_ms 5000, the choice is between 301000 and 305000, and 301000 is taken.
  o.ExpiresAtMS = std::min(in.ExpiresAtMS, options_.now_ms + kMaxLifetimeMS);
  o.CompanionPublicID = identity.PublicID;
  o.AgentPublicID = in.AgentPublicID;
  o.CompanionDisplayName = identity.DisplayName;
  o.CompanionPublicKey = companion_.keys_.public_key;
  o.CompanionFingerprint = companion_.Fingerprint();
  o.CompanionNonce = internal::Draw(random, 32, drawn);
  o.BootGeneration = identity.BootGeneration;
  o.CredentialIdentifier = c.CredentialIdentifier;
  o.CredentialGeneration = c.CredentialGeneration;
  o.BindingRecordHash = c.BindingRecordHash;
  o.ServerSetupGeneration = context.ServerSetupGeneration;
  o.ServerSetupID = context.ServerSetupID;
  o.ConsentRecordHash = c.ConsentRecordHash;
  o.EffectiveGrantDigest = c.EffectiveGrantDigest;
  o.AttachmentID = c.AttachmentID;
  // A credential at generation 3 is offered 4 on its old slot when the intent resumes it, and
  // otherwise 1 on a freshly drawn slot. The credential itself stays unchanged until the agent's
  // ack.
  o.ChannelGeneration = resume ? c.ChannelGeneration + 1 : 1;
  o.LocalYRequired = false;
  // Taken over the body bytes as received, which ties the offer to this very intent and not merely
  // to its ID.
  o.LoginIntentBodySHA256 = primitives::Sha256(envelope.Body);
  o.ChannelSlotID = resume ? base::ToBytes(c.ChannelSlotID) : internal::Draw(random, 32, drawn);
  if (!drawn) return base::Fail(Fail(drawn.error()));
  // Runs before the signing, so an edited offer still verifies. The edit lands in offer_ itself,
  // from which AcceptAgentAck later takes the attachment, slot and generation.
  if (options_.edit_offer) options_.edit_offer(o);

  auto body = cspwire::MarshalExact(o);
  if (!body) return base::Fail(Fail(body.error()));
  auto signed_offer = cspwire::SignEnvelope(labels::kOffer, *body, companion_.keys_.secret_key);
  if (!signed_offer) return base::Fail(Fail(signed_offer.error()));
  // Comes after the signing, so a changed body no longer matches its signature. offer_body_ below
  // keeps the changed bytes, and the transcript covers what was sent.
  Tamper(LoginOutgoing::kOfferBody, *body);
  signed_offer->Body = cspwire::ByteString(*body);

  intent_body_ = base::ToBytes(envelope.Body);
  intent_signature_ = base::ToBytes(envelope.Signature);
  offer_body_ = *body;
  offer_signature_ = base::ToBytes(signed_offer->Signature);
  step_ = Step::kKE1;
  return cspwire::MarshalExact(*signed_offer);
}

// Starts the server's half of OPAQUE with the record, identities and context stored at enrolment.
// server_ must survive until AcceptKE3, which finishes the exchange on the same object.
base::Result<base::Bytes> CompanionLogin::AcceptKE1(base::ByteSpan ke1) {
  TW_RETURN_IF_ERROR(Expect(Step::kKE1));
  const EnrolledCredential& c = *credential_;
  auto config = opaque::Configuration::Create(opaque::KeyStretching::Identity(), c.Context);
  auto parsed = opaque::KE1::Deserialize(ke1);
  auto record = opaque::RegistrationRecord::Deserialize(c.Record);
  if (!config || !parsed || !record) return base::Fail(Fail(ErrKE1Rejected));
  auto server = opaque::Server::Create(*config);
  if (!server) return base::Fail(Fail(ErrKE1Rejected));
  server_.emplace(std::move(*server));
  auto ke2 =
      server_->GenerateKE2(*companion_.setup_, c.ServerIdentity, *record, c.CredentialIdentifier,
                           *parsed, c.ClientIdentity, *companion_.random_);
  if (!ke2) return base::Fail(Fail(ErrKE1Rejected));
  ke1_ = base::ToBytes(ke1);
  ke2_ = ke2->Serialize();
  // The transcript takes ke2_ after this call, so a change made here enters the Companion's hash
  // as well.
  Tamper(LoginOutgoing::kKE2, ke2_);
  step_ = Step::kKE3;
  return ke2_;
}

// Finishes OPAQUE, hashes the whole exchange into t_ and derives from both the keys for everything
// that follows. There is no answer to send; the agent speaks next, through the new channel.
base::Status CompanionLogin::AcceptKE3(base::ByteSpan ke3) {
  TW_RETURN_IF_ERROR(Expect(Step::kKE3));
  auto parsed = opaque::KE3::Deserialize(ke3);
  if (!parsed) return base::Fail(Fail(ErrKE3Rejected));
  auto session_key = server_->Finish(*parsed);
  // The server state serves one attempt only and is dropped whether Finish succeeded or not.
  server_.reset();
  if (!session_key) return base::Fail(Fail(ErrKE3Rejected));
  session_key_ = *session_key;

  const EnrolledCredential& c = *credential_;
  // Ten parts in a fixed order. The agent has to hash the same bytes in the same order, or its t_
  // and with it every key will differ. They are encoded as a list, which keeps the borders between
  // neighbouring parts.
  cspwire::List<cspwire::ByteString> composite = cspwire::List<cspwire::ByteString>::Empty();
  for (base::ByteSpan part :
       {base::ByteSpan(intent_body_), base::ByteSpan(intent_signature_),
        base::ByteSpan(offer_body_), base::ByteSpan(offer_signature_), base::ByteSpan(ke1_),
        base::ByteSpan(ke2_), ke3, base::ByteSpan(c.ClientIdentity),
        base::ByteSpan(c.ServerIdentity), base::ByteSpan(c.Context)}) {
    composite.push_back(cspwire::ByteString(part));
  }
  auto encoded = cspwire::MarshalExact(composite);
  if (!encoded) return base::Fail(Fail(encoded.error()));
  t_ = primitives::Sha512(cspwire::LabeledInput(labels::kTranscript, *encoded));

  // Mixes the transcript with the session key, so two sides that saw different messages end up
  // with different keys even if their session keys agree.
  const auto prk = primitives::HkdfSha512Extract(t_, session_key_);
  // The label separates the keys from one another, and the size of the target sets the length: 32
  // bytes for the channel ID and the two direction keys, 64 for the two confirmation keys.
  auto expand = [&](const char* label, base::MutableByteSpan out) -> base::Status {
    TW_ASSIGN_OR_RETURN(
        auto okm, primitives::HkdfSha512Expand(prk, cspwire::LabeledInput(label, t_), out.size()));
    std::copy(okm.begin(), okm.end(), out.begin());
    return base::Ok();
  };
  if (!expand(labels::kChannelID, keys_.ChannelID) ||
      !expand(labels::kI2R, keys_.InitiatorToResponder.span()) ||
      !expand(labels::kR2I, keys_.ResponderToInitiator.span()) ||
      !expand(labels::kAgentConfirmation, keys_.AgentConfirmation.span()) ||
      !expand(labels::kCompanionConfirmation, keys_.CompanionConfirmation.span())) {
    return base::Fail(Fail(ErrKE3Rejected));
  }
  // The agent is the initiator and the Companion the responder. Both direction keys have the same
  // type, so the compiler would not notice if they were swapped.
  channel_ = std::make_unique<CompanionChannel>(keys_.ChannelID, t_, keys_.ResponderToInitiator,
                                                keys_.InitiatorToResponder);
  step_ = Step::kAgentBind;
  return base::Ok();
}

// Authenticates the 64 bytes of t_ followed by the SHA-512 of the joined parts, 128 bytes in all
// before labelling. The parts are hashed in the order given, so callers must list them just as the
// agent does.
base::SecretArray<64> CompanionLogin::Mac(base::ByteSpan key, const char* label,
                                          std::initializer_list<base::ByteSpan> parts) const {
  base::Bytes joined;
  for (base::ByteSpan part : parts) base::Append(joined, part);
  base::Bytes payload(t_.begin(), t_.end());
  base::Append(payload, primitives::Sha512(joined));
  return primitives::HmacSha512(key, cspwire::LabeledInput(label, payload));
}

// Opens a sealed proof and checks its header and the length of its value; whether the value is
// right is left to the caller. The plaintext goes to the caller's member exactly as received,
// because later MACs cover it. Comparing the kind keeps a proof made for one step from passing at
// another.
base::Result<Proof> CompanionLogin::OpenProof(base::ByteSpan payload, const char* kind,
                                              base::Bytes& plaintext) {
  auto opened = channel_->Open(payload);
  if (!opened) return base::Fail(opened.error());
  plaintext = base::ToBytes(*opened);
  Proof proof;
  if (!cspwire::UnmarshalExact(plaintext, proof) || proof.Version != 1 ||
      proof.Profile != kLoginProfile || proof.Suite != kLoginSuite || proof.Kind != kind ||
      !Same(proof.TranscriptHash, t_) || proof.Value.size() != 64) {
    return base::Fail(ErrLoginConfirmationRejected);
  }
  return proof;
}

base::Result<base::Bytes> CompanionLogin::SealAs(LoginOutgoing where, base::Bytes plaintext,
                                                 base::Bytes& sent) {
  // Kept as sent, changed or not: the later MACs cover what crossed the channel.
  Tamper(where, plaintext);
  sent = plaintext;
  return channel_->Seal(plaintext);
}

// The MAC travels beside the body, since it is computed over the encoded body and so cannot be
// part of it.
base::Result<base::Bytes> CompanionLogin::Wrap(const base::Bytes& body, base::ByteSpan mac) const {
  return cspwire::MarshalExact(Wrapped{body, mac});
}

// Both sides prove that they hold their long-term keys by signing t_. The roles "controller" and
// "target" enter the signed input, so one side's signature cannot be sent back as the other's.
base::Result<base::Bytes> CompanionLogin::AcceptAgentBind(base::ByteSpan payload) {
  TW_RETURN_IF_ERROR(Expect(Step::kAgentBind));
  auto bind = OpenProof(payload, "agent_login_bind", agent_bind_);
  // Verifies with the enrolled key, so the login stays bound to the agent that the credential was
  // issued to.
  if (!bind || !primitives::Ed25519Verify(credential_->AgentPublicKey,
                                          cspwire::LabeledInput({labels::kPop, "controller"}, t_),
                                          bind->Value)) {
    return base::Fail(Fail(ErrLoginBindRejected));
  }
  auto signature = primitives::Ed25519Sign(companion_.keys_.secret_key,
                                           cspwire::LabeledInput({labels::kPop, "target"}, t_));
  if (!signature) return base::Fail(Fail(signature.error()));
  Proof reply;
  SetLoginHeader(reply, "companion_login_bind", t_);
  reply.Value = *signature;
  auto encoded = cspwire::MarshalExact(reply);
  if (!encoded) return base::Fail(Fail(encoded.error()));
  auto sealed = SealAs(LoginOutgoing::kCompanionBind, *encoded, companion_bind_);
  if (!sealed) return base::Fail(Fail(sealed.error()));
  step_ = Step::kAgentFinished;
  return sealed;
}

// Checks the agent's MAC over both binds, then builds two answers. Each MAC covers more than the
// one before: the reconciliation's adds the agent's finished message and its own body, and ready's
// adds the wrapped reconciliation.
base::Result<std::vector<base::Bytes>> CompanionLogin::AcceptAgentFinished(base::ByteSpan payload) {
  TW_RETURN_IF_ERROR(Expect(Step::kAgentFinished));
  const CompanionKeys& k = keys_;
  auto finished = OpenProof(payload, "agent_login_finished", agent_finished_);
  if (!finished || !Same(finished->Value, Mac(k.AgentConfirmation, labels::kAgentFinished,
                                              {agent_bind_, companion_bind_}))) {
    return base::Fail(Fail(ErrLoginConfirmationRejected));
  }

  Reconciliation r;
  SetLoginHeader(r, "companion_reconciliation", t_);
  // Each branch below fills in only what applies to it, and the remaining fields go out as empty
  // byte strings.
  r.EnrollmentID = r.ClientCommitNonce = r.ReceiptHash = r.AuthorizedReceipt = r.Status2Core =
      r.RetryCapabilitySHA256 = r.RetryRelease = r.RetryWaitingObservation =
          cspwire::ByteString::Empty();
  // Status 1 returns the stored receipt to an agent that asked to recover its enrolment.
  if (recovered_ != nullptr && !options_.recovery_unavailable) {
    r.Status = 1;
    r.EnrollmentID = recovered_->EnrollmentID;
    r.ClientCommitNonce = recovered_->ClientCommitNonce;
    r.ReceiptHash = recovered_->ReceiptHash;
    r.AuthorizedReceipt = recovered_->Receipt;
  } else {
    // A copy, because options_ is const and the status2 hook may fill in the answer.
    ReconciliationAnswer a = options_.reconciliation;
    if (options_.status2) {
      PrimaryLogin primary;
      primary.IntentID = ToArray<32>(offer_.LoginIntentID);
      primary.OfferID = ToArray<32>(offer_.LoginOfferID);
      primary.TranscriptHash = t_;
      // agent_finished_ was set by OpenProof above, so the digest covers the agent's plaintext as
      // it arrived.
      primary.FinishedSHA256 = primitives::Sha256(agent_finished_);
      options_.status2(primary, a);
    }
    r.Status = a.status;
    r.Status2Core = a.status2_core;
    r.RetryCapabilitySHA256 = a.retry_capability_sha256;
    r.RetryRelease = a.retry_release;
    r.RetryWaitingObservation = a.retry_waiting_observation;
    r.DirectRetry = a.direct_retry;
  }
  // Runs before the MAC is computed, so an edited reconciliation still authenticates.
  if (options_.edit_reconciliation) options_.edit_reconciliation(r);
  auto body = cspwire::MarshalExact(r);
  if (!body) return base::Fail(Fail(body.error()));
  const auto rec_mac = Mac(k.CompanionConfirmation, labels::kReconciliation,
                           {agent_bind_, companion_bind_, agent_finished_, *body});
  auto wrapped = Wrap(*body, rec_mac);
  if (!wrapped) return base::Fail(Fail(wrapped.error()));
  auto sealed_rec = SealAs(LoginOutgoing::kReconciliation, *wrapped, reconciliation_);
  if (!sealed_rec) return base::Fail(Fail(sealed_rec.error()));

  const EnrolledCredential& c = *credential_;
  Ready ready;
  SetLoginHeader(ready, "companion_login_ready", t_);
  ready.ConsentRecordHash = c.ConsentRecordHash;
  ready.EffectiveGrantDigest = c.EffectiveGrantDigest;
  // Covers reconciliation_ as SealAs stored it, with its MAC and any change by the tamper hook.
  // That is why the reconciliation has to be sealed before ready is built.
  ready.MAC = base::ByteSpan(Mac(k.CompanionConfirmation, labels::kReady,
                                 {agent_bind_, companion_bind_, agent_finished_, reconciliation_,
                                  c.ConsentRecordHash, c.EffectiveGrantDigest}));
  auto encoded_ready = cspwire::MarshalExact(ready);
  if (!encoded_ready) return base::Fail(Fail(encoded_ready.error()));
  auto sealed_ready = SealAs(LoginOutgoing::kReady, *encoded_ready, ready_);
  if (!sealed_ready) return base::Fail(Fail(sealed_ready.error()));
  step_ = Step::kAgentAck;
  return std::vector<base::Bytes>{*sealed_rec, *sealed_ready};
}

// The last step: the agent's MAC over all five earlier plaintexts shows that it saw the same run,
// and only then is the channel slot recorded in the credential.
base::Result<base::Bytes> CompanionLogin::AcceptAgentAck(base::ByteSpan payload) {
  TW_RETURN_IF_ERROR(Expect(Step::kAgentAck));
  const CompanionKeys& k = keys_;
  auto ack = OpenProof(payload, "agent_login_ack", agent_ack_);
  if (!ack || !Same(ack->Value, Mac(k.AgentConfirmation, labels::kAgentAck,
                                    {agent_bind_, companion_bind_, agent_finished_, reconciliation_,
                                     ready_}))) {
    return base::Fail(Fail(ErrLoginConfirmationRejected));
  }
  EnrolledCredential& c = *credential_;
  Committed body;
  SetLoginHeader(body, "companion_login_committed", t_);
  body.AttachmentID = offer_.AttachmentID;
  body.ChannelSlotID = offer_.ChannelSlotID;
  body.ChannelGeneration = offer_.ChannelGeneration;
  body.ConsentRecordHash = c.ConsentRecordHash;
  body.EffectiveGrantDigest = c.EffectiveGrantDigest;
  if (!options_.adoption_target.empty()) {
    body.ApplicationAdoptionTarget = options_.adoption_target;
    body.ApplicationAdoptionTargetSHA256 = primitives::Sha256(options_.adoption_target);
  }
  // Runs after the plain target was set, so when both options are given the target built here
  // replaces it together with its digest.
  if (options_.adopt) {
    const base::Bytes target = options_.adopt(Fixed());
    body.ApplicationAdoptionTarget = target;
    // A target built for this login carries its digest under the target's own domain label.
    body.ApplicationAdoptionTargetSHA256 =
        primitives::Sha256(cspwire::LabeledInput(labels::kAdoptionTarget, target));
  }
  if (options_.edit_committed) options_.edit_committed(body);
  auto encoded = cspwire::MarshalExact(body);
  if (!encoded) return base::Fail(Fail(encoded.error()));
  // Covers the six earlier plaintexts and this body, and thereby closes the chain of
  // confirmations.
  const auto mac = Mac(k.CompanionConfirmation, labels::kCommitted,
                       {agent_bind_, companion_bind_, agent_finished_, reconciliation_, ready_,
                        agent_ack_, *encoded});
  auto wrapped = Wrap(*encoded, mac);
  if (!wrapped) return base::Fail(Fail(wrapped.error()));
  auto sealed = SealAs(LoginOutgoing::kCommitted, *wrapped, committed_);
  if (!sealed) return base::Fail(Fail(sealed.error()));
  // Written only after the message was sealed, so a run that fails earlier leaves the previous
  // slot and generation to be resumed. A first login moves the generation from 0 to 1, and a login
  // that resumes that slot is offered 2.
  c.ChannelSlotID = ToArray<32>(offer_.ChannelSlotID);
  c.ChannelGeneration = offer_.ChannelGeneration;
  step_ = Step::kCommitted;
  return sealed;
}

// Meaningful only after AcceptKE3: the channel ID is derived there, while the other three values
// come from the offer made in AcceptIntent.
CommittedLogin CompanionLogin::Fixed() const {
  return {keys_.ChannelID, base::ToBytes(offer_.AttachmentID), base::ToBytes(offer_.ChannelSlotID),
          offer_.ChannelGeneration};
}

}  // namespace companionlogin
