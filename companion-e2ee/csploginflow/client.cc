/*
 * Drives the agent's side of a login as a state machine, in which each protocol step checks the
 * current state, works from what earlier steps stored and moves one state on. The path runs from
 * intent through offer, KE2, companion bind, reconciliation and ready to committed, where the
 * login is stored locally and the secure channel passes to the caller. A rejected step wipes the
 * keys and ends in kFailedClosed, so an instance serves one attempt. A retry answer during
 * reconciliation leaves this path and lets the caller take a new client built from the same
 * configuration.
 */
#include "companion-e2ee/csploginflow/client.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/csplogin/bind_message.h"
#include "companion-e2ee/csplogin/login_profile.h"
#include "companion-e2ee/csplogin/transcript.h"
#include "companion-e2ee/cspenroll/authorized_receipt.h"
#include "companion-e2ee/csppostjoin/status2_records.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace csploginflow {

namespace {

// Five minutes: an intent issued at 1000000 expires at 1300000.
constexpr uint64_t kIntentLifetimeMS = 300000;

bool Zero(base::ByteSpan bytes) { return base::AllZero(bytes); }

// Equal length, then every byte, in constant time.
bool Same(base::ByteSpan a, base::ByteSpan b) { return base::ConstantTimeEqual(a, b); }

// A source of any other length gives an all-zero array and no error, so callers must pass fields
// whose length is already known to be N.
template <size_t N>
std::array<uint8_t, N> bytesTo(base::ByteSpan bytes) {
  std::array<uint8_t, N> out{};
  if (bytes.size() == N) std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

// Inside the client an all-zero Id means "not set"; in the intent the same state is written as an
// empty byte string.
cspwire::ByteString optional32(const Id& value) {
  return Zero(value) ? cspwire::ByteString::Empty() : cspwire::ByteString(value);
}

base::Result<base::Bytes> random32(base::RandomSource& random) {
  base::Bytes out(32);
  TW_RETURN_IF_ERROR(random.Fill(out));
  return out;
}

// The wipe has to come first: clear() drops the length without overwriting the old bytes, and
// afterwards there would be nothing left to address.
void WipeAndDrop(base::Bytes& bytes) {
  base::Wipe(bytes);
  bytes.clear();
}
void WipeAndDrop(base::SecureBytes& bytes) {
  base::Wipe(bytes);
  bytes.clear();
}

// Runs on the client's own configuration and on the temporary copy made for a retry, since each
// holds its own private key and credential. The store pointer is not touched here; dropCredential
// releases it.
void clearClientConfigSecrets(ClientConfig& c) {
  WipeAndDrop(c.AgentPrivate);
  WipeAndDrop(c.Credential);
  WipeAndDrop(c.OpaqueBinding.ClientIdentity);
  WipeAndDrop(c.OpaqueBinding.ServerIdentity);
  WipeAndDrop(c.OpaqueBinding.Context);
  base::Wipe(c.OpaqueBinding.CredentialIdentifier);
}

// Each byte field is overwritten in place before it is replaced, because assigning a new value
// alone would let go of the old buffer with its contents intact.
void WipeTarget(csppostjoin::ApplicationAdoptionTarget& t) {
  for (cspwire::ByteString* b : {&t.CompanionBindingSHA256, &t.AttachmentID,
                                 &t.SupervisorChannelID, &t.ChannelSlotID, &t.BootGeneration}) {
    base::Wipe(b->Mutable());
    *b = cspwire::ByteString();
  }
}

}  // namespace

// Absent and Present are not opposites: with EnrollmentID set and the other two zero both return
// false, and NewClient rejects such a partial reference.
bool RecoveryReference::Absent() const {
  return Zero(EnrollmentID) && Zero(ClientCommitNonce) && Zero(ReceiptHash);
}

bool RecoveryReference::Present() const {
  return !Zero(EnrollmentID) && !Zero(ClientCommitNonce) && !Zero(ReceiptHash);
}

// The client gets its own copy of the configuration, so the caller's copy still holds the private
// key and credential and has to be wiped separately, as retryClient does.
base::Result<std::unique_ptr<Client>> NewClient(const ClientConfig& c) {
  // The terms run left to right, so the size check on AgentPrivate must stay ahead of subspan(32).
  // The second half of that 64-byte key has to equal the agent's public identity key, which
  // catches a private key paired with another identity.
  const bool valid =
      c.Agent.Validate() && c.Agent.Kind == cspidentity::kKindAgent && c.Companion.Validate() &&
      c.Companion.Kind == cspidentity::kKindCompanion && c.Agent.Realm == c.Companion.Realm &&
      c.AgentPrivate.size() == 64 && c.Agent.IdentityKey.size() == 32 &&
      Same(base::ByteSpan(c.AgentPrivate).subspan(32), c.Agent.IdentityKey) &&
      c.Credential.size() == 32 && !Zero(c.LoginHandle) && !Zero(c.RequestedGrant) &&
      c.OpaqueBinding.Validate() && c.CredentialGeneration != 0 && !Zero(c.BindingRecordHash) &&
      !Zero(c.ConsentRecordHash) && c.ServerSetupGeneration != 0 && !Zero(c.ServerSetupID) &&
      c.Store != nullptr;
  if (!valid) return base::Fail("login client configuration rejected");
  if (!c.Recovery.Absent() && !c.Recovery.Present()) {
    return base::Fail("login recovery reference rejected");
  }
  if (!c.AbandonedRecovery.Absent() && !c.AbandonedRecovery.Present()) {
    return base::Fail("abandoned login recovery reference rejected");
  }
  const bool hints = !Zero(c.AttachmentHint) || !Zero(c.ChannelSlotHint);
  // An abandoned reference marks a client made for a normal retry. Such a client starts afresh, so
  // it may carry neither a live recovery nor hints about an earlier channel.
  if (c.AbandonedRecovery.Present() && (c.Recovery.Present() || hints)) {
    return base::Fail("normal retry recovery hints rejected");
  }
  if (c.Recovery.Present() && hints) return base::Fail("login recovery hints rejected");
  // An attachment hint may stand alone, but a slot hint needs the attachment it belongs to.
  if (!Zero(c.ChannelSlotHint) && Zero(c.AttachmentHint)) {
    return base::Fail("orphan login channel slot rejected");
  }
  return std::unique_ptr<Client>(new Client(c));
}

Client::Client(ClientConfig config)
    : config_(std::move(config)),
      random_(config_.Random != nullptr ? config_.Random : &base::SystemRandom()) {
  // Writing the chosen source back lets the configuration copied by retryClient carry the same
  // source into the new client, even where the default was used.
  config_.Random = random_;
}

Client::~Client() { Close(); }

// Members that are already empty are skipped, so repeated calls have no further effect. Of
// derived_ the four keys are replaced, while ChannelID keeps its value.
void Client::clearProtocolSecrets() {
  if (opaque_) {
    opaque_->Close();
    opaque_.reset();
  }
  if (channel_) {
    channel_->Close();
    channel_.reset();
  }
  if (application_adoption_) {
    WipeTarget(*application_adoption_);
    application_adoption_.reset();
  }
  derived_.InitiatorToResponder = base::SecretArray<32>();
  derived_.ResponderToInitiator = base::SecretArray<32>();
  derived_.AgentConfirmation = base::SecretArray<64>();
  derived_.CompanionConfirmation = base::SecretArray<64>();
}

// Ends the attempt but leaves config_ in place, with the private key and credential, until Close()
// or the destructor runs. Each protocol step tests for its own state, so none can proceed from
// kFailedClosed.
void Client::fail() {
  clearProtocolSecrets();
  status2_routes_.reset();
  status2_recovery_.reset();
  direct_status2_ready_ = false;
  state_ = kFailedClosed;
}

// Joins closing the client and making the error in one expression, so a rejection written as
// base::Fail(failed(...)) cannot return with the keys still in place.
base::Error Client::failed(std::string_view text) {
  fail();
  return base::Error(std::string(text));
}

// Gives up this client's hold on the store without closing it. Close() does the closing first; a
// retry leaves it out because the new client goes on with the same store.
void Client::dropCredential() {
  config_.Store.reset();
  clearClientConfigSecrets(config_);
}

void Client::Close() {
  clearProtocolSecrets();
  // Closing is an optional interface of a store, hence the cast. After a successful retry Store is
  // null here, the cast yields null, and the store now used by the new client stays open.
  if (auto* closer = dynamic_cast<AgentCommitStoreCloser*>(config_.Store.get())) {
    closer->CloseAgentCommitStore();
  }
  dropCredential();
  status2_routes_.reset();
  status2_recovery_.reset();
  direct_status2_ready_ = false;
  state_ = kFailedClosed;
}

base::Result<base::Bytes> Client::BuildIntent(continuous::WallTime now) {
  const auto now_ms = continuous::UsableUnixMS(now);
  // Taking the lifetime off the limit, instead of adding it to the time, keeps the comparison from
  // overflowing and guarantees that ExpiresAtMS below stays within kMaxUnixMS.
  if (state_ != kPrepared || !now_ms || *now_ms > continuous::kMaxUnixMS - kIntentLifetimeMS) {
    return base::Fail(failed("login client intent rejected"));
  }
  auto intent_id = random32(*random_);
  if (!intent_id) {
    fail();
    return base::Fail(intent_id.error());
  }
  auto nonce = random32(*random_);
  if (!nonce) {
    fail();
    return base::Fail(nonce.error());
  }
  const ClientConfig& c = config_;
  csplogin::LoginIntentBody b;
  b.Version = csplogin::kVersion;
  b.Profile = csplogin::kProfile;
  b.Suite = csplogin::kSuite;
  b.Realm = c.Agent.Realm.text();
  b.LoginIntentID = *intent_id;
  b.IssuedAtMS = *now_ms;
  b.ExpiresAtMS = *now_ms + kIntentLifetimeMS;
  b.CompanionPublicID = c.Companion.PublicID.Wire();
  b.AgentPublicID = c.Agent.PublicID.Wire();
  b.AgentDisplayName = c.Agent.DisplayName;
  b.AgentPublicKey = c.Agent.IdentityKey;
  b.AgentFingerprint = c.Agent.Fingerprint;
  b.AgentNonce = *nonce;
  b.LoginHandle = c.LoginHandle;
  b.RequestedGrantDigest = c.RequestedGrant;
  b.AttachmentHint = optional32(c.AttachmentHint);
  b.RecoveryEnrollmentID = optional32(c.Recovery.EnrollmentID);
  b.RecoveryCommitNonce = optional32(c.Recovery.ClientCommitNonce);
  b.RecoveryReceiptHash = optional32(c.Recovery.ReceiptHash);
  b.ChannelSlotHint = optional32(c.ChannelSlotHint);

  auto encoded = csplogin::EncodeLoginIntent(c.AgentPrivate, b);
  if (!encoded) {
    fail();
    return base::Fail(encoded.error());
  }
  // Decoding the client's own output gives the body bytes and signature exactly as they are sent.
  // The offer is checked against these bytes and the transcript hashes them, so they must come
  // from the envelope and not from a second encoding of b.
  auto decoded = csplogin::DecodeLoginIntent(*encoded);
  if (!decoded) {
    fail();
    return base::Fail(decoded.error());
  }
  intent_ = std::move(decoded->Body);
  intent_body_ = std::move(decoded->BodyBytes);
  intent_signature_ = std::move(decoded->Signature);
  state_ = kIntentSent;
  return encoded;
}

base::Result<base::Bytes> Client::AcceptOffer(base::ByteSpan offer) {
  constexpr std::string_view kRejected = "login offer rejected";
  if (state_ != kIntentSent) return base::Fail(failed(kRejected));
  auto decoded = csplogin::DecodeLoginOffer(offer, intent_body_, intent_);
  if (!decoded) return base::Fail(failed(kRejected));
  const csplogin::LoginOfferBody& o = decoded->Body;
  const ClientConfig& c = config_;
  // The offer has to repeat what this agent was configured with: the companion's identity, the
  // credential, the server setup, the consent and the grant. The grant must be equal, so one
  // narrower than requested is refused too.
  const bool matches =
      Same(o.CompanionPublicKey, c.Companion.IdentityKey) &&
      Same(o.CompanionFingerprint, c.Companion.Fingerprint) &&
      o.CompanionDisplayName == c.Companion.DisplayName &&
      Same(o.CredentialIdentifier, c.OpaqueBinding.CredentialIdentifier) &&
      o.CredentialGeneration == c.CredentialGeneration &&
      Same(o.BindingRecordHash, c.BindingRecordHash) &&
      o.ServerSetupGeneration == c.ServerSetupGeneration &&
      Same(o.ServerSetupID, c.ServerSetupID) && Same(o.EffectiveGrantDigest, c.RequestedGrant) &&
      Same(o.ConsentRecordHash, c.ConsentRecordHash);
  if (!matches) return base::Fail(failed(kRejected));
  // Without an attachment hint the offer must start at generation 1, so a generation of 2 is
  // rejected. With a hint the attachment ID must match instead and the generation is not limited
  // here. A slot hint, if set, must match as well.
  const bool bound = (Zero(c.AttachmentHint) ? o.ChannelGeneration == 1
                                             : Same(o.AttachmentID, c.AttachmentHint)) &&
                     (Zero(c.ChannelSlotHint) || Same(o.ChannelSlotID, c.ChannelSlotHint));
  if (!bound) return base::Fail(failed("login offer state binding rejected"));

  auto opaque = cspopaque::NewLoginClient(c.OpaqueBinding, *random_);
  if (!opaque) {
    fail();
    return base::Fail(opaque.error());
  }
  auto ke1 = opaque->KE1(c.Credential);
  if (!ke1) {
    // The OPAQUE client is still a local here, out of reach of fail(), so it is closed by hand.
    opaque->Close();
    fail();
    return base::Fail(ke1.error());
  }
  // The members are filled after the last step that can fail, so a rejected offer leaves none of
  // its values behind.
  offer_ = o;
  offer_body_ = std::move(decoded->BodyBytes);
  offer_signature_ = std::move(decoded->Signature);
  opaque_.emplace(std::move(*opaque));
  ke1_ = *ke1;
  state_ = kOfferAccepted;
  return ke1;
}

// Answers KE2 with two messages, KE3 and the sealed agent bind. KE3 must be sent first: the
// transcript covers it, so the companion needs it to derive the keys that open the bind.
base::Result<ClientOpaqueOutput> Client::ConsumeKE2(base::ByteSpan ke2) {
  constexpr std::string_view kRejected = "login KE2 rejected";
  if (state_ != kOfferAccepted || !opaque_ || ke2.size() != cspopaque::kKE2Size) {
    return base::Fail(failed(kRejected));
  }
  auto finish = opaque_->KE3(ke2);
  // The OPAQUE state serves a single KE2. It is dropped before the result is looked at, so it is
  // gone on failure as well.
  opaque_.reset();
  if (!finish) return base::Fail(failed(kRejected));
  const cspopaque::Binding& b = config_.OpaqueBinding;
  const base::Bytes ke2_bytes = base::ToBytes(ke2);
  // KE3 is one of the inputs, so the transcript cannot be built earlier; the derived keys, the
  // channel and the bind all depend on its hash.
  auto transcript = csplogin::Transcript({intent_body_, intent_signature_, offer_body_,
                                          offer_signature_, ke1_, ke2_bytes, finish->KE3,
                                          b.ClientIdentity, b.ServerIdentity, b.Context});
  if (!transcript) {
    fail();
    return base::Fail(transcript.error());
  }
  auto derived = csplogin::Derive(finish->SessionKey, transcript->T);
  if (!derived) {
    fail();
    return base::Fail(derived.error());
  }
  auto channel = csplogin::NewSecureChannel(csplogin::Role::kAgent, transcript->T, *derived);
  if (!channel) {
    fail();
    return base::Fail(channel.error());
  }
  auto bind = csplogin::EncodeBind(csplogin::Role::kAgent, transcript->T, config_.AgentPrivate);
  // Until it is moved into channel_ below, the new channel is unknown to fail(), so both error
  // paths from here close it themselves.
  if (!bind) {
    (*channel)->Close();
    fail();
    return base::Fail(bind.error());
  }
  auto sealed = (*channel)->Seal(*bind);
  if (!sealed) {
    (*channel)->Close();
    fail();
    return base::Fail(sealed.error());
  }
  ke2_ = ke2_bytes;
  ke3_ = finish->KE3;
  transcript_hash_ = transcript->T;
  derived_ = *derived;
  channel_ = std::move(*channel);
  // The plaintext bind is kept because the finished, reconciliation, ready, ack and committed
  // messages are all computed or checked over it; the local buffer is wiped once copied.
  agent_bind_.assign(bind->begin(), bind->end());
  base::Wipe(*bind);
  state_ = kOpaqueComplete;
  return ClientOpaqueOutput{ke3_, std::move(*sealed)};
}

base::Result<base::Bytes> Client::ReceiveCompanionBind(base::ByteSpan frame) {
  constexpr std::string_view kRejected = "companion login bind rejected";
  if (state_ != kOpaqueComplete || !channel_) return base::Fail(failed(kRejected));
  auto opened = channel_->Open(frame);
  // An opened frame shows that the sender holds the channel keys. This check also ties the bind to
  // the transcript and to the companion identity key from the configuration.
  if (!opened || !csplogin::VerifyBind(csplogin::Role::kCompanion, *opened, transcript_hash_,
                                       config_.Companion.IdentityKey)) {
    return base::Fail(failed(kRejected));
  }
  auto finished = csplogin::EncodeAgentFinished(derived_.AgentConfirmation, transcript_hash_,
                                                agent_bind_, *opened);
  if (!finished) {
    fail();
    return base::Fail(finished.error());
  }
  auto sealed = channel_->Seal(*finished);
  if (!sealed) {
    fail();
    return base::Fail(sealed.error());
  }
  // The bind is moved only now because EncodeAgentFinished above still reads it. Both members hold
  // plaintext, as later confirmations cover the messages and not their sealed frames.
  companion_bind_ = std::move(*opened);
  finished_.assign(finished->begin(), finished->end());
  state_ = kAgentBound;
  return sealed;
}

base::Status Client::ReceiveReconciliation(base::ByteSpan frame) {
  constexpr std::string_view kRejected = "reconciliation rejected";
  constexpr std::string_view kUnavailable = "reconciliation unavailable";
  if (state_ != kAgentBound || !channel_) return base::Fail(failed(kRejected));
  auto opened = channel_->Open(frame);
  if (!opened) return base::Fail(failed(kRejected));
  auto body = csplogin::VerifyReconciliation(derived_.CompanionConfirmation, *opened,
                                             transcript_hash_, agent_bind_, companion_bind_,
                                             finished_);
  if (!body) return base::Fail(failed(kRejected));
  const RecoveryReference& recovery = config_.Recovery;

  // The accepted status depends on the configuration. Without a recovery reference neutral is the
  // one valid answer; with a reference neutral is refused, and the companion must send either a
  // retry or a receipt.
  if (!recovery.Present()) {
    if (body->Status != csplogin::kStatusNeutral) return base::Fail(failed(kUnavailable));
    reconciliation_ = std::move(*opened);
    state_ = kReconciled;
    return base::Ok();
  }
  if (body->Status == csplogin::kStatusNeutral) return base::Fail(failed(kUnavailable));
  if (body->Status == csplogin::kStatusRetry) return status2(*body);

  constexpr std::string_view kReceipt = "reconciliation receipt rejected";
  // The receipt goes into the local commit later, so it is verified on its own with the
  // companion's identity key, apart from the confirmation on the message that carries it.
  auto receipt = cspenroll::VerifyAuthorizedReceipt(body->AuthorizedReceipt,
                                                    config_.Companion.IdentityKey);
  if (!receipt) return base::Fail(failed(kReceipt));
  const cspenroll::AuthorizedReceiptBody& r = receipt->Body;
  // The three recovery values are compared both in the receipt and in the message around it, so
  // the two cannot speak of different enrolments. The login handle, consent and grant then tie the
  // receipt to the credential in use.
  const bool receipt_matches =
      Same(receipt->Hash, recovery.ReceiptHash) && Same(r.EnrollmentID, recovery.EnrollmentID) &&
      Same(r.ClientCommitNonce, recovery.ClientCommitNonce) &&
      Same(body->EnrollmentID, recovery.EnrollmentID) &&
      Same(body->ClientCommitNonce, recovery.ClientCommitNonce) &&
      Same(body->ReceiptHash, recovery.ReceiptHash) && Same(r.LoginHandle, config_.LoginHandle) &&
      Same(r.ConsentRecordHash, config_.ConsentRecordHash) &&
      Same(r.EffectiveGrantDigest, config_.RequestedGrant);
  if (!receipt_matches) return base::Fail(failed(kReceipt));
  recovery_receipt_ = base::ToBytes(body->AuthorizedReceipt);
  reconciliation_ = std::move(*opened);
  state_ = kReconciled;
  return base::Ok();
}

// Handles a retry answer, which ends this login even if every check passes. A valid answer returns
// ErrLoginRecoveryUnavailable and leaves kRecoveryUnavailable, from which a retry can be taken;
// other errors leave the client in kFailedClosed.
base::Status Client::status2(const csplogin::ReconciliationBody& body) {
  auto core = csppostjoin::DecodeStatus2ReconciliationCore(body.Status2Core);
  // The core must name this very login by its intent, offer, transcript and finished message. If
  // decoding failed, the leading test makes matches false before core is dereferenced.
  const bool matches = core && Same(core->PrimaryLoginIntentID, intent_.LoginIntentID) &&
                       Same(core->PrimaryLoginOfferID, offer_.LoginOfferID) &&
                       Same(core->PrimaryTranscriptSHA512, transcript_hash_) &&
                       Same(core->AgentFinishedSHA256, primitives::Sha256(finished_));
  // The kind of retry must agree with the route bound before the intent was built: a direct one
  // needs BindDirectStatus2, a relayed one the routes from BindStatus2RouteSet.
  if (body.DirectRetry) {
    if (!config_.DirectStatus2 || status2_routes_ || !matches) {
      return base::Fail(failed("direct status-2 reconciliation rejected"));
    }
    direct_status2_ready_ = true;
  } else {
    if (config_.DirectStatus2) {
      return base::Fail(failed("Relay status-2 reconciliation rejected on direct route"));
    }
    std::optional<csppostjoin::PreparedStatus2Reconciliation> prepared;
    if (core && status2_routes_) {
      auto verified = csppostjoin::PrepareVerifiedStatus2Reconciliation(
          *status2_routes_, body.Status2Core, body.RetryCapabilitySHA256, body.RetryRelease,
          body.RetryWaitingObservation);
      if (verified) prepared = std::move(*verified);
    }
    if (!matches || !status2_routes_ || !prepared) {
      return base::Fail(failed("status-2 reconciliation rejected"));
    }
    // The prepared result replaces the routes it was made from; its presence is what
    // TakeNormalRetryWithStatus2 later tests.
    status2_recovery_ = std::move(prepared);
    status2_routes_.reset();
  }
  // What a retry needs stays; the keys of this login are of no further use.
  clearProtocolSecrets();
  state_ = kRecoveryUnavailable;
  return base::Fail(ErrLoginRecoveryUnavailable);
}

base::Result<base::Bytes> Client::ReceiveReady(base::ByteSpan frame) {
  constexpr std::string_view kRejected = "companion ready rejected";
  if (state_ != kReconciled || !channel_) return base::Fail(failed(kRejected));
  auto opened = channel_->Open(frame);
  if (!opened) return base::Fail(failed(kRejected));
  // The ready message has to confirm the finished and reconciliation messages exactly as stored
  // here, together with the consent and grant of the accepted offer.
  const csplogin::ReadyExpectation expected{finished_, reconciliation_, offer_.ConsentRecordHash,
                                            offer_.EffectiveGrantDigest};
  if (!csplogin::VerifyCompanionReady(derived_.CompanionConfirmation, *opened, transcript_hash_,
                                      agent_bind_, companion_bind_, expected)) {
    return base::Fail(failed(kRejected));
  }
  // The ack covers the ready message, so it is encoded from opened before that buffer is moved
  // into ready_.
  auto ack = csplogin::EncodeAgentAck(derived_.AgentConfirmation, transcript_hash_, agent_bind_,
                                      companion_bind_, finished_, {reconciliation_, *opened});
  if (!ack) return base::Fail(failed("agent ack rejected"));
  auto sealed = channel_->Seal(*ack);
  if (!sealed) return base::Fail(failed("agent ack rejected"));
  ready_ = std::move(*opened);
  ack_.assign(ack->begin(), ack->end());
  state_ = kAckSent;
  return sealed;
}

// Errors here leave the client's state alone; ReceiveCommitted turns them into a failed client.
// The target is kept only after every comparison has passed, and is wiped if one of them fails.
base::Status Client::verifyApplicationAdoption(base::ByteSpan target, base::ByteSpan digest) {
  if (digest.size() != 32) return base::Fail("Application adoption digest rejected");
  TW_ASSIGN_OR_RETURN(csppostjoin::ApplicationAdoptionTarget decoded,
                      csppostjoin::DecodeApplicationAdoptionTarget(target, derived_.ChannelID));
  constexpr std::string_view kBinding = "Application adoption binding rejected";
  // The digest is computed again from the decoded fields, so the comparison below covers the
  // values that will be used and not just the bytes received.
  auto computed = csppostjoin::ApplicationAdoptionTargetDigest(decoded, derived_.ChannelID);
  auto companion = cspwire::MarshalExact(config_.Companion);
  if (!computed || !companion) {
    WipeTarget(decoded);
    return base::Fail(std::string(kBinding));
  }
  // The target names its companion by a SHA-256 over the exact encoding of the identity, so the
  // configured companion is encoded and hashed the same way.
  const auto companion_digest = primitives::Sha256(*companion);
  base::Wipe(*companion);
  const bool matches = Same(*computed, digest) &&
                       Same(decoded.CompanionBindingSHA256, companion_digest) &&
                       Same(decoded.AttachmentID, offer_.AttachmentID) &&
                       Same(decoded.ChannelSlotID, offer_.ChannelSlotID) &&
                       decoded.ChannelGeneration == offer_.ChannelGeneration &&
                       Same(decoded.BootGeneration, offer_.BootGeneration);
  if (!matches) {
    WipeTarget(decoded);
    return base::Fail(std::string(kBinding));
  }
  application_adoption_ = std::move(decoded);
  return base::Ok();
}

base::Result<std::unique_ptr<csplogin::SecureChannel>> Client::ReceiveCommitted(
    base::ByteSpan frame) {
  constexpr std::string_view kRejected = "login commit rejected";
  if (state_ != kAckSent || !channel_) return base::Fail(failed(kRejected));
  auto opened = channel_->Open(frame);
  if (!opened) return base::Fail(failed(kRejected));
  const csplogin::LoginOfferBody& o = offer_;
  const csplogin::CommittedExpectation expected{
      finished_,      reconciliation_, ready_,          ack_, o.AttachmentID, o.ChannelSlotID,
      o.ConsentRecordHash, o.EffectiveGrantDigest};
  if (config_.RequireApplicationAdoption) {
    auto adoption = csplogin::VerifyCompanionCommittedWithApplication(
        derived_.CompanionConfirmation, *opened, transcript_hash_, agent_bind_, companion_bind_,
        o.ChannelGeneration, expected);
    if (!adoption) return base::Fail(failed(kRejected));
    base::Status adopted = verifyApplicationAdoption(adoption->Target, adoption->TargetSHA256);
    // The wipes stand ahead of the test on adopted so that the received target and digest are
    // cleared on success and on failure alike.
    base::Wipe(adoption->Target);
    base::Wipe(adoption->TargetSHA256);
    if (!adopted) return base::Fail(failed("login Application adoption rejected"));
  } else if (!csplogin::verifyCompanionCommitted(derived_.CompanionConfirmation, *opened,
                                                 transcript_hash_, agent_bind_, companion_bind_,
                                                 o.ChannelGeneration, expected)) {
    return base::Fail(failed(kRejected));
  }

  AgentCommit commit;
  commit.LoginHandle = config_.LoginHandle;
  commit.LoginIntentID = bytesTo<32>(intent_.LoginIntentID);
  commit.LoginOfferID = bytesTo<32>(o.LoginOfferID);
  commit.AttachmentID = bytesTo<32>(o.AttachmentID);
  commit.ChannelSlotID = bytesTo<32>(o.ChannelSlotID);
  commit.ChannelGeneration = o.ChannelGeneration;
  commit.TranscriptHash = transcript_hash_;
  commit.ConsentRecordHash = bytesTo<32>(o.ConsentRecordHash);
  commit.EffectiveGrantDigest = bytesTo<32>(o.EffectiveGrantDigest);
  commit.Recovery = config_.Recovery;
  commit.AbandonedRecovery = config_.AbandonedRecovery;
  // Empty unless reconciliation delivered a receipt, which happens only with a recovery reference.
  commit.AuthorizedReceipt = recovery_receipt_;
  // The local record must be written before the client counts as connected. If the store refuses,
  // failed() closes the channel and the caller gets none, although the companion has already
  // confirmed its own commit.
  if (!config_.Store->CommitAgentLogin(commit)) {
    return base::Fail(failed("local login commit rejected"));
  }
  state_ = kConnected;
  // Ownership of the channel passes to the caller and channel_ becomes null, so closing or
  // destroying this client later does not close it.
  return std::move(channel_);
}

// Has to be called before BuildIntent and works once. A recovery reference is required, since
// without one a retry answer is refused anyway. Unlike the protocol steps, a refusal here leaves
// the client as it was.
base::Status Client::BindStatus2RouteSet(const csppostjoin::PreparedRouteSet& routes) {
  if (!routes.present() || state_ != kPrepared || status2_routes_ || config_.DirectStatus2 ||
      !config_.Recovery.Present()) {
    return base::Fail("status-2 RouteSet binding rejected");
  }
  status2_routes_ = routes;
  return base::Ok();
}

base::Status Client::BindDirectStatus2() {
  // Direct and relayed routes exclude each other: this call is refused once routes are bound, and
  // BindStatus2RouteSet is refused once the direct flag is set.
  if (state_ != kPrepared || status2_routes_ || config_.DirectStatus2) {
    return base::Fail("direct status-2 route binding rejected");
  }
  config_.DirectStatus2 = true;
  return base::Ok();
}

base::Result<std::unique_ptr<Client>> Client::retryClient() {
  ClientConfig copy = config_;
  // The reference that could not be recovered becomes the abandoned one, and the live reference
  // and both hints are emptied, because NewClient accepts an abandoned reference only in that
  // form. The commit of the new login then records it.
  copy.AbandonedRecovery = copy.Recovery;
  copy.Recovery = RecoveryReference();
  copy.AttachmentHint = Id{};
  copy.ChannelSlotHint = Id{};
  // Set before the new client is built, so this one can give out a single retry even if NewClient
  // fails.
  state_ = kFailedClosed;
  auto fresh = NewClient(copy);
  // NewClient made its own copy, so this temporary one is wiped before the result is tested.
  clearClientConfigSecrets(copy);
  if (!fresh) return fresh;
  // The store goes on with the new client; this one no longer needs the credential.
  dropCredential();
  return fresh;
}

base::Result<NormalRetry> Client::TakeNormalRetryWithStatus2() {
  if (state_ != kRecoveryUnavailable || !config_.Recovery.Present() || !status2_recovery_) {
    return base::Fail("normal login retry unavailable");
  }
  csppostjoin::PreparedStatus2Reconciliation status2 = std::move(*status2_recovery_);
  // Moving out of an optional leaves it engaged, so the reset is what makes it read as empty.
  status2_recovery_.reset();
  TW_ASSIGN_OR_RETURN(std::unique_ptr<Client> fresh, retryClient());
  return NormalRetry{std::move(fresh), std::move(status2)};
}

base::Result<std::unique_ptr<Client>> Client::TakeNormalRetryDirect() {
  // Needs both the direct binding and a direct retry answer that passed its checks in status2;
  // anything left from a relayed route rules this path out.
  if (state_ != kRecoveryUnavailable || !config_.Recovery.Present() || !config_.DirectStatus2 ||
      !direct_status2_ready_ || status2_recovery_ || status2_routes_) {
    return base::Fail("direct normal login retry unavailable");
  }
  direct_status2_ready_ = false;
  return retryClient();
}

base::Result<csppostjoin::ApplicationAdoptionTarget> Client::ApplicationAdoptionTarget() const {
  // The target exists only if the configuration required an adoption and the commit went through.
  // Close() wipes it, so it has to be fetched before that.
  if (state_ != kConnected || !application_adoption_) {
    return base::Fail("Application adoption target unavailable");
  }
  // The byte fields are fresh buffers: the copy is the caller's to keep and wipe.
  return *application_adoption_;
}

}  // namespace csploginflow
