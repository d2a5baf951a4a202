/*
 * Drives the agent's side of a join one message at a time, with state_ deciding which operation
 * may run next. The intent's exact bytes and the offer's are tied together in T0, which seeds the
 * Noise handshake and is the context of each sealed message. The finished handshake gives the
 * transcript hash, the confirmation keys and the security code, and each later proof covers the
 * plaintexts stored before it. A step that fails goes through fail, which ends the join. Once the
 * code is confirmed, take moves the transport out to the protocol that follows.
 */
#include "companion-e2ee/cspjoinflow/client.h"

#include <algorithm>
#include <limits>

#include "companion-e2ee/cspjoin/confirmation.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/cspjoin/role.h"
#include "companion-e2ee/cspjoin/split_pair.h"
#include "companion-e2ee/cspjoin/transcript.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspjoinflow {

namespace {

constexpr std::chrono::seconds kMinLifetime(1);
constexpr std::chrono::seconds kMaxLifetime(300);
constexpr int64_t kSkewMS = 120000;

// A span of any length other than N gives an array of zeros, not a partial copy.
template <size_t N>
std::array<uint8_t, N> ArrayOf(base::ByteSpan bytes) {
  std::array<uint8_t, N> out{};
  if (bytes.size() == N) std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

bool IsZero(continuous::WallTime t) { return t.time_since_epoch().count() == 0; }

base::Result<base::Bytes> random32(base::RandomSource& random) {
  base::Bytes out(32);
  TW_RETURN_IF_ERROR(random.Fill(out));
  return out;
}

// The bytes are overwritten first because clear only resets the size and would leave them in the
// buffer.
void WipeBytes(base::Bytes& bytes) {
  base::Wipe(bytes);
  bytes.clear();
}

}  // namespace

namespace internal {

// With now at 1700000000000 ms, a value of 1700000120000 gives a delta of -120000 ms and passes,
// while 1700000120001 does not. Values above kMaxUnixMS are sorted out before any conversion.
bool withinClockSkew(continuous::WallTime now, uint64_t ms) {
  if (ms > continuous::kMaxUnixMS) return false;
  // Milliseconds beyond what a wall time can hold lie centuries after any usable now.
  auto then = continuous::WallTimeOfMS(ms);
  if (!then) return false;
  const auto delta = now - *then;
  return delta >= -std::chrono::milliseconds(kSkewMS) && delta <= std::chrono::milliseconds(kSkewMS);
}

}  // namespace internal

base::Result<std::unique_ptr<Client>> NewClient(const ClientConfig& config) {
  const cspidentity::Binding& agent = config.Agent;
  // The order of the terms matters: the private key's size is tested before subspan takes its last
  // 32 bytes. Those bytes must equal the identity key, so a client cannot sign with a key other
  // than the one its binding names. The Companion's ID must have nine digits.
  const bool valid =
      agent.Validate() && agent.Kind == cspidentity::kKindAgent &&
      config.AgentPrivate.size() == 64 && agent.IdentityKey.size() == 32 &&
      base::ConstantTimeEqual(agent.IdentityKey,
                              base::ByteSpan(config.AgentPrivate).subspan(32, 32)) &&
      config.CompanionPublicID >= 100000000 && config.CompanionPublicID <= 999999999 &&
      (config.Mode == kModeEnroll || config.Mode == kModeReconcilePrepared);
  if (!valid) return base::Fail("join client configuration rejected");
  return std::unique_ptr<Client>(new Client(config));
}

Client::Client(const ClientConfig& config)
    : config_(config),
      random_(config.Random != nullptr ? config.Random : &base::SystemRandom()) {
  // config_ keeps the resolved source as well, so both members name the same one even when the
  // caller passed null.
  config_.Random = random_;
}

Client::~Client() { Close(); }

ClientState Client::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::string Client::ComparisonMechanism() const {
  std::lock_guard lock(mu_);
  return comparison_mechanism_;
}

// Clears the proof plaintexts and the two confirmation keys. Both fail and Close use it, with mu_
// already held.
void Client::wipeMessages() {
  for (base::SecureBytes* m : {&agent_bind_, &companion_bind_, &agent_finished_, &companion_ready_}) {
    base::Wipe(*m);
    m->clear();
  }
  derived_.AgentConfirmation = base::SecretArray<32>();
  derived_.CompanionConfirmation = base::SecretArray<32>();
}

// Runs with mu_ held and returns the error, so a step can end the join and report it in one
// expression, as in base::Fail(fail(text)). The transport is closed before it is released, and the
// state is one that no operation accepts as a starting point.
base::Error Client::fail(std::string_view text) {
  if (transport_) {
    transport_->Close();
    transport_.reset();
  }
  wipeMessages();
  handshake_.reset();
  state_ = kFailedClosed;
  return base::Error(std::string(text));
}

// Takes the mutex itself, so code that already holds it must not call this. A second call, such as
// the destructor's after an explicit one, finds null pointers and empty buffers and does nothing
// more. The null handshake_ and transport_ make the later message steps fail.
void Client::Close() {
  std::lock_guard lock(mu_);
  if (transport_) {
    transport_->Close();
    transport_.reset();
  }
  base::Wipe(config_.AgentPrivate);
  config_.AgentPrivate.clear();
  WipeBytes(config_.ProductRelease);
  for (base::Bytes* b : {&t0_, &message1_, &message2_}) WipeBytes(*b);
  wipeMessages();
  handshake_.reset();
}

base::Result<base::Bytes> Client::BuildIntent(continuous::WallTime now,
                                              std::chrono::nanoseconds lifetime,
                                              base::ByteSpan requested_grant_digest) {
  std::lock_guard lock(mu_);
  constexpr std::string_view kRejected = "join intent rejected";
  // Bad arguments end the join just as a wrong state does, so a caller cannot correct the digest
  // or lifetime and try again on the same client. An all-zero digest counts as missing.
  if (state_ != kPrepared || requested_grant_digest.size() != 32 ||
      base::AllZero(requested_grant_digest) || IsZero(now) || lifetime < kMinLifetime ||
      lifetime > kMaxLifetime) {
    return base::Fail(fail(kRejected));
  }
  auto intent_id = random32(*random_);
  if (!intent_id) return base::Fail(fail(kRejected));
  auto nonce = random32(*random_);
  if (!nonce) return base::Fail(fail(kRejected));
  const int64_t issued = continuous::UnixMS(now);
  const int64_t expires = continuous::UnixMS(now + lifetime);
  // The times are cast to unsigned below; a clock before 1970 would give a negative value that
  // wraps to a huge one.
  if (issued <= 0) return base::Fail(fail(kRejected));

  const cspidentity::Binding& agent = config_.Agent;
  // This fills the member itself, because ReceiveOffer later checks the offer against these same
  // fields.
  cspjoin::JoinIntentBody& b = intent_;
  b.Version = 1;
  b.Profile = cspjoin::kProfile;
  b.Suite = cspjoin::kSuite;
  b.Realm = agent.Realm.text();
  b.IntentID = *intent_id;
  b.IssuedAtMS = static_cast<uint64_t>(issued);
  b.ExpiresAtMS = static_cast<uint64_t>(expires);
  b.CompanionPublicID = cspidentity::PublicID(config_.CompanionPublicID).Wire();
  b.AgentPublicID = agent.PublicID.Wire();
  b.AgentDisplayName = agent.DisplayName;
  b.Role = cspjoin::kRoleController;
  b.AgentPublicKey = agent.IdentityKey;
  b.AgentFingerprint = agent.Fingerprint;
  b.AgentNonce = *nonce;
  b.RequestedGrantDigest = requested_grant_digest;
  b.AgentGeneration = agent.Generation;
  b.AgentRegisteredAtMS = agent.RegisteredAtMS;
  b.Mode = config_.Mode;
  b.AgentProductRelease = config_.ProductRelease;

  auto encoded = cspjoin::EncodeJoinIntent(config_.AgentPrivate, b);
  if (!encoded) return base::Fail(fail(kRejected));
  // Decoding its own output yields the body bytes and signature exactly as they stand in the
  // envelope. JoinT0 needs those bytes, and a re-encoding that differed anywhere would give the
  // two sides different transcripts.
  auto decoded = cspjoin::DecodeJoinIntent(*encoded);
  if (!decoded) return base::Fail(fail(kRejected));
  intent_body_ = std::move(decoded->BodyBytes);
  intent_signature_ = std::move(decoded->Signature);
  state_ = kIntentCreated;
  return encoded;
}

base::Result<OfferAnswer> Client::ReceiveOffer(base::ByteSpan offer, continuous::WallTime now,
                                               const cspidentity::Binding& companion) {
  std::lock_guard lock(mu_);
  constexpr std::string_view kRejected = "join offer rejected";
  // A repeat must return the stored message 1. A new handshake would produce another message 1
  // that no longer matches handshake_, and the Companion's message 2 could not be read. A
  // different offer, or the same one after its expiry, ends the join.
  if (state_ == kNoiseSent) {
    const bool repeated = !IsZero(now) && now <= offer_summary_.ExpiresAt &&
                          base::ConstantTimeEqual(offer, encoded_offer_);
    if (!repeated) return base::Fail(fail("join competing offer rejected"));
    return OfferAnswer{message1_, offer_summary_};
  }
  if (state_ != kIntentCreated || IsZero(now)) return base::Fail(fail(kRejected));

  // Decoding takes the sent intent as well, so the offer is checked against this join and not on
  // its own.
  auto decoded = cspjoin::DecodeJoinOffer(offer, intent_body_, intent_);
  if (!decoded) return base::Fail(fail(kRejected));
  const cspjoin::JoinOfferBody& o = decoded->Body;
  // Acceptance may lie up to 120 s on either side of now, but expiry gets no such leeway: an offer
  // expiring in the current millisecond still passes, one that expired a millisecond ago does not.
  if (!internal::withinClockSkew(now, o.AcceptedAtMS) ||
      static_cast<int64_t>(o.ExpiresAtMS) < continuous::UnixMS(now) ||
      o.Realm != config_.Agent.Realm.text() ||
      o.CompanionPublicID != cspidentity::PublicID(config_.CompanionPublicID).Wire() ||
      !base::ConstantTimeEqual(o.RequestedGrantDigest, intent_.RequestedGrantDigest)) {
    return base::Fail(fail(kRejected));
  }
  auto parsed = cspidentity::ParsePublicID(o.CompanionPublicID);
  if (!parsed) return base::Fail(fail("join Companion identity rejected"));

  // The offer's claims are rebuilt as a binding, with domain, realm and kind set from this side.
  // It must equal the binding the caller supplies in every respect Equal compares, so an offer
  // cannot vouch for its own key.
  cspidentity::Binding offered;
  offered.Domain = cspidentity::kBindingDomain;
  offered.Realm = config_.Agent.Realm;
  offered.Kind = cspidentity::kKindCompanion;
  offered.PublicID = *parsed;
  offered.DisplayName = o.CompanionDisplayName;
  offered.IdentityKey = o.CompanionPublicKey;
  offered.Fingerprint = o.CompanionFingerprint;
  offered.Generation = o.CompanionGeneration;
  offered.RegisteredAtMS = o.CompanionRegisteredAtMS;
  if (!offered.Validate() || !companion.Validate() ||
      companion.Kind != cspidentity::kKindCompanion || !offered.Equal(companion)) {
    return base::Fail(fail("join Companion binding not authenticated"));
  }

  // T0 has to be computed before the decoded body and signature are moved into members further
  // down.
  auto t0 = cspjoin::JoinT0(intent_body_, intent_signature_, decoded->BodyBytes,
                            decoded->Signature);
  if (!t0) return base::Fail(fail(kRejected));
  // The handshake is bound to T0, so the two sides complete it only if they saw the same intent
  // and offer bytes.
  auto handshake = cspjoin::NewHandshake(cspjoin::Role::kAgent, *t0, *random_);
  if (!handshake) return base::Fail(fail("join Noise initialization rejected"));
  auto message1 = (*handshake)->WriteMessage1();
  if (!message1) return base::Fail(fail("join Noise message 1 rejected"));

  ClientOffer summary;
  summary.OfferID = ArrayOf<32>(o.OfferID);
  summary.CompanionPublicID = *parsed;
  summary.CompanionDisplayName = o.CompanionDisplayName;
  summary.CompanionPublicKey = base::ToBytes(o.CompanionPublicKey);
  summary.CompanionFingerprint = ArrayOf<32>(o.CompanionFingerprint);
  summary.CompanionGeneration = o.CompanionGeneration;
  summary.CompanionRegisteredAtMS = o.CompanionRegisteredAtMS;
  summary.BootGeneration = ArrayOf<16>(o.BootGeneration);
  summary.RequestedGrantDigest = ArrayOf<32>(o.RequestedGrantDigest);
  summary.EffectiveGrantDigest = ArrayOf<32>(o.EffectiveGrantDigest);
  summary.ExpiresAt = *continuous::WallTimeOfMS(o.ExpiresAtMS);
  summary.Mode = o.Mode;

  // Nothing is stored until each step that can fail has passed, and state_ changes last. The
  // handshake is kept because reading message 2 needs the secrets that belong to message 1.
  offer_ = o;
  offer_body_ = std::move(decoded->BodyBytes);
  offer_signature_ = std::move(decoded->Signature);
  offer_summary_ = summary;
  encoded_offer_ = base::ToBytes(offer);
  t0_ = std::move(*t0);
  handshake_ = std::move(*handshake);
  message1_ = *message1;
  state_ = kNoiseSent;
  return OfferAnswer{message1_, offer_summary_};
}

// Turns message 2 into the session in a fixed order: finish the handshake, export and re-key, hash
// the transcript, derive the keys, then sign and seal the agent's proof. The transcript needs the
// channel binding from the export, and the derivation needs the transcript hash.
base::Result<base::Bytes> Client::ReceiveNoiseMessage2(base::ByteSpan message2) {
  std::lock_guard lock(mu_);
  if (state_ != kNoiseSent || !handshake_) return base::Fail(fail("join Noise message 2 rejected"));
  auto pair = handshake_->ReadMessage2(message2);
  // The handshake is dropped whether or not the read succeeded, so message 2 gets a single
  // attempt.
  handshake_.reset();
  if (!pair) return base::Fail(fail("join Noise message 2 rejected"));
  auto exported = (*pair)->ExportAndRekey();
  if (!exported) return base::Fail(fail("join Noise export rejected"));
  auto transcript = cspjoin::JoinTranscript(t0_, message1_, message2, exported->ChannelBinding);
  if (!transcript) return base::Fail(fail("join transcript rejected"));
  auto derived = cspjoin::Derive(exported->JoinExporter, transcript->T);
  if (!derived) return base::Fail(fail("join key derivation rejected"));
  auto transport = exported->TakeTransport();
  if (!transport || !*transport) return base::Fail(fail("join transport rejected"));
  auto bind = cspjoin::EncodeBind(cspjoin::Role::kAgent, transcript->T, config_.AgentPrivate);
  // The transport is still a local here and fail only knows transport_, so it is closed by hand on
  // both error paths.
  if (!bind) {
    (*transport)->Close();
    return base::Fail(fail("join Agent PoP rejected"));
  }
  auto sealed = (*transport)->Encrypt(*bind, t0_);
  if (!sealed) {
    (*transport)->Close();
    return base::Fail(fail("join Agent PoP transport rejected"));
  }
  message2_ = base::ToBytes(message2);
  transcript_hash_ = transcript->T;
  derived_ = std::move(*derived);
  transport_ = std::move(*transport);
  // The plaintext proof is kept because the later confirmations cover it; the temporary copy is
  // wiped once it has been stored.
  agent_bind_.assign(bind->begin(), bind->end());
  base::Wipe(*bind);
  state_ = kAgentBound;
  return sealed;
}

base::Result<base::Bytes> Client::ReceiveCompanionBind(base::ByteSpan sealed) {
  std::lock_guard lock(mu_);
  constexpr std::string_view kRejected = "join Companion PoP rejected";
  if (state_ != kAgentBound || !transport_) return base::Fail(fail(kRejected));
  auto plaintext = transport_->Decrypt(sealed, t0_);
  if (!plaintext) return base::Fail(fail(kRejected));
  // The transport shows only that the peer holds the session keys. This check ties the session to
  // the identity key in the accepted offer, over this very transcript hash.
  if (!cspjoin::DecodeBind(cspjoin::Role::kCompanion, *plaintext, transcript_hash_,
                           offer_.CompanionPublicKey)) {
    return base::Fail(fail(kRejected));
  }
  auto finished = cspjoin::EncodeAgentFinished(derived_.AgentConfirmation, transcript_hash_,
                                               agent_bind_, *plaintext);
  if (!finished) return base::Fail(fail("join Agent confirmation rejected"));
  auto out = transport_->Encrypt(*finished, t0_);
  if (!out) return base::Fail(fail("join Agent confirmation transport rejected"));
  // The plaintext is moved only now because the agent's confirmation above still reads it. Storing
  // after sealing also means a failed send leaves no half-finished step behind.
  companion_bind_ = std::move(*plaintext);
  agent_finished_.assign(finished->begin(), finished->end());
  state_ = kAgentFinished;
  return out;
}

base::Result<ReadyAnswer> Client::ReceiveCompanionReady(base::ByteSpan sealed) {
  std::lock_guard lock(mu_);
  constexpr std::string_view kRejected = "join Companion confirmation rejected";
  if (state_ != kAgentFinished || !transport_) return base::Fail(fail(kRejected));
  auto plaintext = transport_->Decrypt(sealed, t0_);
  if (!plaintext) return base::Fail(fail(kRejected));
  // The Companion's confirmation is checked with its own key and covers both proofs and the
  // agent's finished message, so a change in any earlier message shows up here.
  if (!cspjoin::VerifyCompanionReady(derived_.CompanionConfirmation, *plaintext, transcript_hash_,
                                     agent_bind_, companion_bind_, agent_finished_)) {
    return base::Fail(fail(kRejected));
  }
  // The acknowledgement covers the same messages plus the ready message just verified, and uses
  // the agent's key, so neither side's confirmation can pass for the other's.
  auto ack = cspjoin::EncodeAgentReadyAck(derived_.AgentConfirmation, transcript_hash_,
                                          agent_bind_, companion_bind_, agent_finished_,
                                          *plaintext);
  if (!ack) return base::Fail(fail("join Agent ready ack rejected"));
  auto out = transport_->Encrypt(*ack, t0_);
  if (!out) return base::Fail(fail("join Agent ready ack transport rejected"));
  companion_ready_ = std::move(*plaintext);
  state_ = kAwaitingIndependentSAS;
  // The code is released only after the confirmation has verified. The transport stays in the
  // client until the code is confirmed or acknowledged.
  return ReadyAnswer{std::move(*out), derived_.SAS, transcript_hash_};
}

base::Status Client::ConfirmIndependentSAS(std::string_view code, std::string_view mechanism) {
  std::lock_guard lock(mu_);
  // The test for an empty stored code keeps an empty input from matching it. A mistyped code ends
  // the join, so there is one attempt, and the mechanism text must be 3 to 128 bytes long.
  if (state_ != kAwaitingIndependentSAS || derived_.SAS.empty() || code != derived_.SAS ||
      mechanism.size() < 3 || mechanism.size() > 128) {
    return base::Fail(fail("join independent SAS rejected"));
  }
  comparison_mechanism_ = std::string(mechanism);
  state_ = kSASConfirmed;
  return base::Ok();
}

base::Status Client::AcknowledgeDisplayedSAS() {
  std::lock_guard lock(mu_);
  if (state_ != kAwaitingIndependentSAS || derived_.SAS.empty()) {
    return base::Fail(fail("join displayed SAS review unavailable"));
  }
  // Both ways reach the same state, so the empty mechanism is the one sign that the code was not
  // compared independently.
  comparison_mechanism_.clear();
  state_ = kSASConfirmed;
  return base::Ok();
}

// Refuses without calling fail, so asking for the wrong mode does no harm: on an "ENROLL" offer,
// TakeReconciliationContext is refused and TakeEnrollmentContext still works afterwards. The mode
// tested is the accepted offer's.
base::Result<EnrollmentContext> Client::take(std::string_view mode, ClientState next,
                                             std::string_view refusal) {
  std::lock_guard lock(mu_);
  if (state_ != kSASConfirmed || !transport_ || offer_summary_.Mode != mode) {
    return base::Fail(std::string(refusal));
  }
  EnrollmentContext context;
  // Moving the transport leaves the member null, so a later Close or fail here cannot shut it
  // under its new owner. T0 goes along because it is the context the join's messages were sealed
  // with.
  context.Transport = std::move(transport_);
  context.T0 = t0_;
  context.TranscriptHash = transcript_hash_;
  context.AgentConfirmation = derived_.AgentConfirmation;
  context.Offer = offer_summary_;
  // Leaving kSASConfirmed makes the handover happen once; a second take is refused.
  state_ = next;
  return context;
}

base::Result<EnrollmentContext> Client::TakeEnrollmentContext() {
  return take(kModeEnroll, kOpaqueEnrolling, "join enrollment context unavailable");
}

base::Result<EnrollmentContext> Client::TakeReconciliationContext() {
  return take(kModeReconcilePrepared, kReconcilingPrepared,
              "join reconciliation context unavailable");
}

}  // namespace cspjoinflow
