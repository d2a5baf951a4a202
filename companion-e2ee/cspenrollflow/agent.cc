/*
 * Runs the agent's half of an enrolment as a one-way state machine: consent in and request out,
 * response in and upload out, receipt in and ack out, then confirmation that the ack was sent and
 * a single hand-over of the login continuation. Each public method holds the mutex throughout.
 * Secrets needed across steps are kept in the vault's prepared request, which is saved before the
 * message depending on it is sent. A failure in one of the three message steps wipes the agent's
 * step state, closes the transport and leaves the agent failed for good. Post-join runs
 * additionally pass through RouteSet and commit authorities.
 */
#include "companion-e2ee/cspenrollflow/agent.h"

#include <optional>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspenroll/authorized_ack.h"
#include "companion-e2ee/cspenroll/authorized_receipt.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspenroll/enrollment_profile.h"
#include "companion-e2ee/cspenroll/opaque_binding_record.h"
#include "companion-e2ee/cspenroll/registration_request.h"
#include "companion-e2ee/cspenroll/registration_response.h"
#include "companion-e2ee/cspenroll/registration_upload.h"
#include "companion-e2ee/cspenrollflow/step_once.h"
#include "companion-e2ee/cspopaque/binding.h"
#include "companion-e2ee/cspopaque/registration.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace cspenrollflow {
namespace {

// A length mismatch gives false before any byte is compared; only the comparison of equally long
// contents is constant-time.
bool Same(base::ByteSpan a, base::ByteSpan b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

// The overwrite has to come before clear(), because afterwards size() is zero and the span would
// cover nothing.
void WipeBytes(base::SecureBytes& bytes) {
  base::Wipe(base::MutableByteSpan(bytes.data(), bytes.size()));
  bytes.clear();
}

template <size_t N>
void WipeArray(std::array<uint8_t, N>& bytes) {
  base::Wipe(bytes.data(), N);
}

template <size_t N>
void WipeSecret(base::SecretArray<N>& secret) {
  base::Wipe(secret.data(), N);
}

void WipeString(cspwire::ByteString& field) {
  // A null field holds nothing to wipe, so it is left null and Mutable() is not called on it.
  if (field.IsNull()) return;
  base::SecureBytes& bytes = field.Mutable();
  base::Wipe(base::MutableByteSpan(bytes.data(), bytes.size()));
  bytes.clear();
}

// The consent's OPAQUE secret and OPRF blind wiped on every way out of a step.
class RequestSecrets {
 public:
  // Holds a reference, so the record must be declared before its wiper and outlive it. Destruction
  // in reverse order then clears the record while it still exists.
  explicit RequestSecrets(cspagentvault::PreparedRequest& request) : request_(request) {}
  ~RequestSecrets() { cspagentvault::clearPreparedRequest(&request_); }
  RequestSecrets(const RequestSecrets&) = delete;
  RequestSecrets& operator=(const RequestSecrets&) = delete;

 private:
  cspagentvault::PreparedRequest& request_;
};

// Keeps at most the first 32 bytes of the credential identifier: 40 bytes give 32, and 20 bytes
// give 20. The min keeps first() within range, which matters because ReceiveConsent builds the
// binding before the consent has been validated.
cspopaque::Binding OpaqueBindingOf(base::ByteSpan client_identity, base::ByteSpan server_identity,
                                   base::ByteSpan context, base::ByteSpan credential_identifier) {
  return cspopaque::Binding{
      base::ToBytes(client_identity), base::ToBytes(server_identity), base::ToBytes(context),
      base::ToBytes(credential_identifier.first(std::min<size_t>(32, credential_identifier.size())))};
}

// The registration request message that the prepared request stands for.
cspenroll::RegistrationRequest registrationRequest(const cspagentvault::PreparedRequest& r) {
  cspenroll::RegistrationRequest m;
  m.Version = cspenroll::kVersion;
  m.Profile = std::string(cspenroll::kProfile);
  m.Suite = std::string(cspenroll::kSuite);
  m.Kind = std::string(cspenroll::kRequestKind);
  m.TranscriptHash = r.TranscriptHash;
  m.OfferID = r.OfferID;
  m.EnrollmentID = r.EnrollmentID;
  m.CredentialGeneration = r.CredentialGeneration;
  m.CredentialIdentifier = r.CredentialIdentifier;
  m.OpaqueRequest = r.RegistrationRequest;
  m.RequestHash = r.RequestHash;
  return m;
}

base::Status random32(base::RandomSource& random, base::SecretArray<32>& out) {
  return random.Fill(out.span());
}

WallTime WallNow() { return continuous::SystemWallClock().Now(); }

}  // namespace

// Runs commit under the given authority, or directly with now when there is none. With an
// authority, runStepOnce wraps the step and gets the error texts for a repeated commit and for one
// not made exactly once. An unset time or an empty commit is refused before anything runs.
base::Status runAgentCommitAuthority(const CommitAuthority& authority, WallTime now,
                                     const CommitStep& commit) {
  if (now == WallTime{} || !commit) return base::Fail("Agent enrollment commit authority rejected");
  if (!authority) return commit(now);
  return runStepOnce([&](const CommitStep& once) { return authority(now, once); }, commit,
                     /*refuse_unset_time=*/true,
                     {"Agent enrollment commit authority repeated",
                      "Agent enrollment commit authority not committed exactly once"});
}

// Checks that the join context, both identities, the private key and the offer all describe the
// same pair before an agent exists. The agent and companion must have the right kinds and share a
// realm, and the offer must name this companion by ID, display name, key and fingerprint.
base::Result<std::unique_ptr<Agent>> NewAgent(AgentConfig config) {
  const cspjoinflow::EnrollmentContext& ctx = config.Context;
  const cspjoinflow::ClientOffer& offer = ctx.Offer;
  const cspidentity::Binding& agent = config.Agent;
  const cspidentity::Binding& companion = config.Companion;
  // The order of the terms matters: the private key's size is tested before subspan(32) is taken.
  // An Ed25519 private key of 64 bytes ends with its public key, so bytes 32 to 63 must equal the
  // agent's identity key.
  const bool valid =
      ctx.Transport != nullptr && !ctx.T0.empty() && !base::AllZero(ctx.TranscriptHash) &&
      !base::AllZero(ctx.AgentConfirmation) && agent.Validate() &&
      agent.Kind == cspidentity::kKindAgent && companion.Validate() &&
      companion.Kind == cspidentity::kKindCompanion && agent.Realm == companion.Realm &&
      config.AgentPrivate.size() == 64 && agent.IdentityKey.size() == 32 &&
      base::ConstantTimeEqual(base::ByteSpan(config.AgentPrivate).subspan(32), agent.IdentityKey) &&
      config.Vault != nullptr && offer.CompanionPublicID == companion.PublicID &&
      offer.CompanionDisplayName == companion.DisplayName &&
      Same(offer.CompanionPublicKey, companion.IdentityKey) && companion.Fingerprint.size() == 32 &&
      Same(offer.CompanionFingerprint, companion.Fingerprint);
  const bool post_join = config.RouteSetAuthority != nullptr;
  // Two compositions are accepted. Without a RouteSet authority there must be no post-join commit
  // authority, and the plain CommitAuthority is optional. With one, the post-join commit authority
  // is required and a plain one is refused, so a run has just one kind of commit authority.
  const bool composed =
      (config.RouteSetAuthority == nullptr && config.PostJoinCommitAuthority == nullptr) ||
      (post_join && config.PostJoinCommitAuthority != nullptr && !config.CommitAuthority);
  if (!valid || !composed) {
    // The transport was handed over with the context; it goes with the refused configuration.
    if (config.Context.Transport) config.Context.Transport->Close();
    WipeBytes(config.AgentPrivate);
    // If both checks fail, the configuration error is the one reported.
    return base::Fail(valid ? "Agent enrollment authority composition rejected"
                            : "Agent enrollment configuration rejected");
  }
  return std::unique_ptr<Agent>(new Agent(std::move(config)));
}

// The random source is read from config_, since the parameter has already been moved from. A null
// Random selects the system source.
Agent::Agent(AgentConfig config)
    : config_(std::move(config)),
      random_(config_.Random != nullptr ? config_.Random : &base::SystemRandom()) {}

Agent::~Agent() { Close(); }

AgentState Agent::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// Ends the run; the caller must hold mu_. The private key and T0 stay until Close(). The enrolment
// ID is not cleared either, so another failing call on this agent reaches ConsumeJoin again.
void Agent::wipeLocked(WallTime consume_at, base::Status* consumed) {
  if (config_.Context.Transport) config_.Context.Transport->Close();
  // The ID is all zero until ReceiveConsent has accepted a consent and built its record, so a
  // failure before that point leaves the vault untouched.
  if (!base::AllZero(enrollmentID_)) {
    base::Status st = config_.Vault->ConsumeJoin(enrollmentID_, consume_at);
    if (consumed != nullptr) *consumed = st;
  }
  WipeSecret(config_.Context.AgentConfirmation);
  WipeArray(loginHandle_);
  WipeArray(receiptHash_);
  WipeBytes(consentBytes_);
  if (hasContinuation_) continuation_.Close();
  continuation_ = cspagentvault::LoginContinuation();
  hasContinuation_ = false;
  preparedRoutes_ = csppostjoin::PreparedRouteSet();
  state_ = kFailedClosed;
}

// Uses the current clock rather than the caller's time, because an unset time may be the very
// reason for failing. The result of ConsumeJoin is dropped here; Abort is the way to see it.
base::Error Agent::fail(std::string_view text) {
  wipeLocked(WallNow(), nullptr);
  return base::Error(std::string(text));
}

// Returns the vault's answer to ConsumeJoin, or success when no enrolment ID had been stored yet.
// An unset time is refused before anything is wiped, so the agent can still go on after that
// error.
base::Status Agent::Abort(WallTime now) {
  std::lock_guard lock(mu_);
  if (now == WallTime{}) return base::Fail("Agent enrollment abort time required");
  base::Status consumed = base::Ok();
  wipeLocked(now, &consumed);
  return consumed;
}

// Releases what the agent holds without consuming the join in the vault and without changing
// state_. Later message steps fail because the transport is gone, and no continuation can be taken
// any more. Calling it again is harmless, as the destructor does after an explicit Close().
void Agent::Close() {
  std::lock_guard lock(mu_);
  if (config_.Context.Transport) {
    config_.Context.Transport->Close();
    config_.Context.Transport.reset();
  }
  base::Wipe(config_.Context.T0);
  config_.Context.T0.clear();
  WipeSecret(config_.Context.AgentConfirmation);
  WipeBytes(config_.AgentPrivate);
  WipeBytes(consentBytes_);
  if (hasContinuation_) continuation_.Close();
  continuation_ = cspagentvault::LoginContinuation();
  hasContinuation_ = false;
  preparedRoutes_ = csppostjoin::PreparedRouteSet();
}

base::Result<base::Bytes> Agent::ReceiveConsent(base::ByteSpan sealed, WallTime now) {
  std::lock_guard lock(mu_);
  const base::Error rejected("Agent enrollment consent rejected");
  // A call in the wrong state is not merely refused: it goes through fail() and ends the run. The
  // same holds for the response and receipt steps.
  if (state_ != kAwaitingConsent || now == WallTime{} || !config_.Context.Transport) {
    return base::Fail(fail(rejected.Message()));
  }
  auto plaintext = config_.Context.Transport->Decrypt(sealed, config_.Context.T0);
  cspenroll::EnrollmentConsent consent;
  if (!plaintext || !cspwire::UnmarshalExact(*plaintext, consent)) {
    return base::Fail(fail(rejected.Message()));
  }

  const cspjoinflow::ClientOffer& offer = config_.Context.Offer;
  const cspopaque::Binding binding =
      OpaqueBindingOf(consent.ClientIdentity, consent.ServerIdentity, consent.Context,
                      consent.CredentialIdentifier);
  // Ties the consent to this join: its transcript hash must be the one the join ended with, and
  // the offer ID, boot generation and grant digest must be those of the offer. The enrolment ID
  // must also be non-zero, because all zero means "not set" in wipeLocked.
  if (!consent.Validate(binding) || !consent.ValidateRouteSetProfile(postJoin()) ||
      !Same(consent.TranscriptHash, config_.Context.TranscriptHash) ||
      !Same(consent.OfferID, offer.OfferID) || !Same(consent.BootGeneration, offer.BootGeneration) ||
      !Same(consent.EffectiveGrantDigest, offer.EffectiveGrantDigest) ||
      consent.EnrollmentID.size() != 32 || base::AllZero(consent.EnrollmentID)) {
    return base::Fail(fail("Agent enrollment consent binding rejected"));
  }

  csppostjoin::PreparedRouteSet routes;
  // The routes are prepared now, while the consent is being accepted, and kept in preparedRoutes_
  // for the activation two steps later.
  if (postJoin()) {
    auto prepared = config_.RouteSetAuthority->PrepareCurrent(consent, config_.Agent,
                                                              config_.Companion, now);
    if (!prepared) return base::Fail(fail("Agent enrollment RouteSet authority rejected"));
    routes = *prepared;
  }

  // The first value becomes the OPAQUE credential that login will rest on, the second the client
  // commit nonce. Both are fresh for each enrolment.
  base::SecretArray<32> secret, nonce;
  if (!random32(*random_, secret)) return base::Fail(fail("Agent enrollment randomness unavailable"));
  if (!random32(*random_, nonce)) {
    WipeSecret(secret);
    return base::Fail(fail("Agent enrollment randomness unavailable"));
  }

  auto prepared = cspopaque::RegistrationRequestPrepared(secret, {}, binding, *random_);
  if (!prepared) {
    WipeSecret(secret);
    WipeSecret(nonce);
    return base::Fail(fail("Agent registration request rejected"));
  }
  const auto request_hash = primitives::Sha512(prepared->Request);
  auto consent_bytes = cspwire::MarshalExact(consent);
  if (!consent_bytes) {
    WipeSecret(secret);
    WipeSecret(prepared->Blind);
    return base::Fail(fail("Agent enrollment consent encoding rejected"));
  }

  // Gathers what the response step needs to finish the registration: the credential, the blind,
  // the nonce, the request and the consent. The wiper is set up before any secret goes in, so each
  // return below clears the record.
  cspagentvault::PreparedRequest record;
  RequestSecrets record_wiper(record);
  record.Domain = std::string(cspagentvault::kPreparedRequestDomain);
  record.EnrollmentID = consent.EnrollmentID;
  record.OfferID = consent.OfferID;
  record.TranscriptHash = consent.TranscriptHash;
  record.CredentialGeneration = consent.CredentialGeneration;
  record.CredentialIdentifier = consent.CredentialIdentifier;
  record.OpaqueCredential = cspwire::ByteString(base::ByteSpan(secret));
  record.ClientCommitNonce = cspwire::ByteString(base::ByteSpan(nonce));
  record.OPRFBlind = cspwire::ByteString(base::ByteSpan(prepared->Blind));
  record.RegistrationRequest = prepared->Request;
  record.RequestHash = request_hash;
  record.ClientIdentity = consent.ClientIdentity;
  record.ServerIdentity = consent.ServerIdentity;
  record.Context = consent.Context;
  record.CreatedAtMS = continuous::UnixMSOrZero(now);
  record.EnrollmentConsent = *consent_bytes;
  // The record carries these values from here on, so the local ones are wiped before the vault and
  // transport calls, which can fail.
  WipeSecret(secret);
  WipeSecret(nonce);
  WipeSecret(prepared->Blind);

  // Set before the save, so that a failure in saving, encoding or encrypting makes fail() consume
  // the join under this ID.
  std::copy(consent.EnrollmentID.begin(), consent.EnrollmentID.end(), enrollmentID_.begin());
  // Cleared first, then filled only from a 32-byte digest. Without one it stays zero, and the
  // receipt step does not read it unless the run is post-join.
  routeSetHash_.fill(0);
  if (consent.RouteSetSHA256.size() == 32) {
    std::copy(consent.RouteSetSHA256.begin(), consent.RouteSetSHA256.end(), routeSetHash_.begin());
  }
  consentBytes_.assign(consent_bytes->begin(), consent_bytes->end());
  preparedRoutes_ = routes;

  // Must succeed before the request goes out. The companion's response can only be finalised with
  // the blind and credential stored here, and the agent keeps no copy in its own fields.
  if (!config_.Vault->SavePreparedRequest(record, now)) {
    return base::Fail(fail("Agent prepared request persistence failed"));
  }
  auto message = cspwire::MarshalExact(registrationRequest(record));
  if (!message) return base::Fail(fail("Agent registration request encoding rejected"));
  auto out = config_.Context.Transport->Encrypt(*message, config_.Context.T0);
  if (!out) return base::Fail(fail("Agent registration request transport failed"));
  // Advances only once the sealed message exists; the other two message steps do likewise.
  state_ = kPreparedRequest;
  return *out;
}

base::Result<base::Bytes> Agent::ReceiveRegistrationResponse(base::ByteSpan sealed,
                                                             WallTime now) {
  std::lock_guard lock(mu_);
  if (state_ != kPreparedRequest || now == WallTime{} || !config_.Context.Transport) {
    return base::Fail(fail("Agent registration response rejected"));
  }
  auto plaintext = config_.Context.Transport->Decrypt(sealed, config_.Context.T0);
  if (!plaintext) return base::Fail(fail("Agent registration response transport failed"));
  cspenroll::RegistrationResponse response;
  if (!cspwire::UnmarshalExact(*plaintext, response)) {
    return base::Fail(fail("Agent registration response encoding rejected"));
  }

  // Reads back the secrets that the consent step left in the vault; finalisation uses these and
  // not values held in memory.
  auto loaded = config_.Vault->LoadPreparedRequest(enrollmentID_);
  if (!loaded) return base::Fail(fail("Agent prepared request unavailable"));
  cspagentvault::PreparedRequest& record = *loaded;
  RequestSecrets record_wiper(record);

  const cspenroll::RegistrationRequest request = registrationRequest(record);
  cspenroll::EnrollmentConsent consent;
  // The consent comes from the stored record too, so response, request and consent are all checked
  // against what was saved.
  if (!cspwire::UnmarshalExact(record.EnrollmentConsent, consent) ||
      !response.Validate(request) || !response.ValidateRouteSetProfile(consent, postJoin())) {
    return base::Fail(fail("Agent registration response binding rejected"));
  }

  // Rebuilt from the record with the same 32-byte cut of the identifier as in the consent step, so
  // finalisation runs under the binding the request was made with.
  const cspopaque::Binding binding = OpaqueBindingOf(
      record.ClientIdentity, record.ServerIdentity, record.Context, record.CredentialIdentifier);
  auto finalized = cspopaque::RegistrationFinalizePrepared(
      response.OpaqueResponse, record.OpaqueCredential, record.OPRFBlind, binding, *random_);
  if (!finalized) return base::Fail(fail("Agent OPAQUE finalization rejected"));
  // The export key has no use here.
  WipeSecret(finalized->ExportKey);
  const auto record_hash = primitives::Sha512(finalized->Record);

  const cspidentity::Binding& agent = config_.Agent;
  const cspidentity::Binding& companion = config_.Companion;
  // States who enrolled what: the identities come from the agent's own configuration, the
  // enrolment fields from the consent, and the hash from the registration record just made. It is
  // validated against the consent before use.
  cspenroll::OpaqueBindingRecord b;
  b.Domain = std::string(cspenroll::kBindingRecordDomain);
  b.Profile = std::string(cspenroll::kProfile);
  b.Suite = std::string(cspenroll::kSuite);
  b.EnrollmentID = consent.EnrollmentID;
  b.OfferID = consent.OfferID;
  b.Realm = agent.Realm;
  b.AgentPublicID = agent.PublicID;
  b.CompanionPublicID = companion.PublicID;
  b.AgentDisplayName = agent.DisplayName;
  b.CompanionDisplayName = companion.DisplayName;
  b.AgentFingerprint = agent.Fingerprint;
  b.CompanionFingerprint = companion.Fingerprint;
  b.CredentialGeneration = consent.CredentialGeneration;
  b.CredentialIdentifier = consent.CredentialIdentifier;
  b.ClientIdentity = consent.ClientIdentity;
  b.ServerIdentity = consent.ServerIdentity;
  b.Context = consent.Context;
  b.TranscriptHash = consent.TranscriptHash;
  b.BootGeneration = consent.BootGeneration;
  b.ConsentRecordHash = consent.ConsentRecordHash;
  b.EffectiveGrantDigest = consent.EffectiveGrantDigest;
  b.RegistrationRecordHash = record_hash;
  b.ClientCommitNonce = record.ClientCommitNonce;
  b.LoginHandle = consent.LoginHandle;
  b.ServerSetupGeneration = consent.ServerSetupGeneration;
  b.ServerSetupID = consent.ServerSetupID;
  b.RouteSetSHA256 = consent.RouteSetSHA256;
  auto binding_bytes = cspwire::MarshalExact(b);
  if (!binding_bytes || !b.Validate(consent) || !b.ValidateRouteSetProfile(consent, postJoin())) {
    return base::Fail(fail("Agent OPAQUE binding record rejected"));
  }
  // Taken over the exact encoded bytes that also go into the upload and the vault, so all three
  // refer to one encoding.
  const auto binding_hash = primitives::Sha256(*binding_bytes);

  cspenroll::RegistrationUpload upload;
  upload.Version = cspenroll::kVersion;
  upload.Profile = std::string(cspenroll::kProfile);
  upload.Suite = std::string(cspenroll::kSuite);
  upload.Kind = std::string(cspenroll::kUploadKind);
  upload.TranscriptHash = request.TranscriptHash;
  upload.OfferID = request.OfferID;
  upload.EnrollmentID = request.EnrollmentID;
  upload.CredentialGeneration = request.CredentialGeneration;
  upload.CredentialIdentifier = request.CredentialIdentifier;
  upload.RequestHash = request.RequestHash;
  upload.ResponseHash = response.ResponseHash;
  upload.RegistrationRecord = finalized->Record;
  upload.RegistrationRecordHash = record_hash;
  upload.BindingRecord = *binding_bytes;
  upload.BindingRecordHash = binding_hash;
  upload.ClientCommitNonce = record.ClientCommitNonce;
  upload.RouteSetSHA256 = consent.RouteSetSHA256;
  // Checks the upload against both consent and binding record before it is encoded, so a mismatch
  // is neither stored nor sent.
  if (!upload.ValidateRouteSetProfile(consent, b, postJoin())) {
    return base::Fail(fail("Agent registration upload RouteSet rejected"));
  }
  auto upload_bytes = cspwire::MarshalExact(upload);
  if (!upload_bytes) return base::Fail(fail("Agent registration upload encoding rejected"));

  auto request_bytes = cspwire::MarshalExact(record);
  if (!request_bytes) return base::Fail(fail("Agent prepared request hash encoding rejected"));
  // The encoded record contains the credential and the blind. It is moved into a secure buffer,
  // the plain one is wiped, and the secure one is wiped once hashed.
  base::SecureBytes request_copy(request_bytes->begin(), request_bytes->end());
  base::Wipe(*request_bytes);
  const auto request_record_hash = primitives::Sha256(request_copy);
  WipeBytes(request_copy);

  cspagentvault::PreparedUpload prepared;
  // Declared after prepared, so it is destroyed first and its reference is still valid when it
  // clears the upload.
  struct UploadWiper {
    cspagentvault::PreparedUpload& u;
    ~UploadWiper() { cspagentvault::clearPreparedUpload(&u); }
  } upload_wiper{prepared};
  prepared.Domain = std::string(cspagentvault::kPreparedUploadDomain);
  // Links the stored upload to the exact prepared request it was made from.
  prepared.PreparedRequestHash = request_record_hash;
  prepared.RegistrationResponse = response.OpaqueResponse;
  prepared.ResponseHash = response.ResponseHash;
  prepared.RegistrationRecord = finalized->Record;
  prepared.RegistrationRecordHash = record_hash;
  prepared.BindingRecord = *binding_bytes;
  prepared.BindingRecordHash = binding_hash;
  prepared.RegistrationUpload = *upload_bytes;
  // Covers the upload before encryption, not the sealed bytes that are sent.
  prepared.UploadHash = primitives::Sha256(*upload_bytes);
  prepared.CreatedAtMS = continuous::UnixMSOrZero(now);
  prepared.RouteSet = consent.RouteSet;
  prepared.RouteSetSHA256 = consent.RouteSetSHA256;
  // The encoded upload already carries the record, so this separate copy is no longer needed.
  WipeString(upload.RegistrationRecord);
  // Saved before sending, as with the request, so an upload that has left the agent is also in its
  // vault.
  if (!config_.Vault->SavePreparedUpload(enrollmentID_, prepared, now)) {
    return base::Fail(fail("Agent prepared upload persistence failed"));
  }
  auto out = config_.Context.Transport->Encrypt(*upload_bytes, config_.Context.T0);
  if (!out) return base::Fail(fail("Agent registration upload transport failed"));
  state_ = kPreparedUpload;
  return *out;
}

// Activates the credential in the vault under the commit authority, then reads the login handle
// and hash from the verified receipt and answers with the ack. A failure after activation still
// ends this agent and consumes the join.
base::Result<base::Bytes> Agent::ReceiveAuthorizedReceipt(base::ByteSpan sealed, WallTime now) {
  std::lock_guard lock(mu_);
  const std::string rejected = "Agent authorized receipt rejected";
  if (state_ != kPreparedUpload || now == WallTime{} || !config_.Context.Transport) {
    return base::Fail(fail(rejected));
  }
  auto receipt = config_.Context.Transport->Decrypt(sealed, config_.Context.T0);
  if (!receipt) return base::Fail(fail("Agent authorized receipt transport failed"));
  cspenroll::EnrollmentConsent consent;
  // This step takes the consent from the bytes kept in memory, not from the vault's record.
  if (!cspwire::UnmarshalExact(consentBytes_, consent)) {
    return base::Fail(fail("Agent enrollment consent unavailable"));
  }

  // Written by the commit step, which may run in the authority's task; read only after it ended.
  std::optional<cspagentvault::Activation> activation;
  // The step that changes the vault. It runs at the time the authority hands it, which may differ
  // from now, and passes the raw receipt on to the vault.
  const CommitStep commit = [&](WallTime t) -> base::Status {
    auto activated =
        postJoin() ? config_.Vault->ActivatePreparedForPostJoinLogin(
                         enrollmentID_, *receipt, config_.Agent, config_.AgentPrivate,
                         config_.Companion, preparedRoutes_, t)
                   : config_.Vault->ActivatePreparedForLogin(enrollmentID_, *receipt,
                                                             config_.Agent, config_.AgentPrivate,
                                                             config_.Companion, t);
    if (!activated) return base::Fail(activated.error());
    // If the step is run a second time, the earlier continuation is closed before its activation
    // is replaced.
    if (activation) activation->Continuation.Close();
    activation = std::move(*activated);
    return base::Ok();
  };

  base::Status committed = base::Ok();
  if (!postJoin()) {
    committed = runAgentCommitAuthority(config_.CommitAuthority, now, commit);
  } else {
    PostJoinCommitAuthority* post_join = config_.PostJoinCommitAuthority;
    // The calls nest here: the RouteSet authority supplies a time and a recheck,
    // runAgentCommitAuthority wraps the commit, and the post-join authority gets the recheck along
    // with it. The commit thus runs inside both authorities.
    committed = config_.RouteSetAuthority->WithCurrentAgentRouteSet(
        consent, config_.Agent, config_.Companion, now,
        [&](WallTime t, const csppostjoin::RouteSetRecheck& recheck) {
          // Adapts the three-argument post-join call to the two-argument CommitAuthority by
          // capturing the recheck by value.
          const CommitAuthority authority = [post_join, recheck](WallTime at,
                                                                 const CommitStep& apply) {
            return post_join->WithCurrentPostJoinCommit(at, recheck, apply);
          };
          return runAgentCommitAuthority(authority, t, commit);
        });
  }
  // Success needs both a good status and an activation. When the commit took effect but the
  // authority then reported an error, the continuation is closed and the run fails.
  if (!committed || !activation) {
    if (activation) activation->Continuation.Close();
    return base::Fail(fail(rejected));
  }

  auto verified = cspenroll::VerifyAuthorizedReceipt(*receipt, config_.Companion.IdentityKey);
  // A post-join receipt must match the digest kept from the consent; otherwise the expected digest
  // is empty.
  const base::ByteSpan expected_digest =
      postJoin() ? base::ByteSpan(routeSetHash_) : base::ByteSpan();
  // The receipt hash computed here must equal the one the vault returned, so the ack confirms the
  // receipt that was activated. The handle's length is checked before it is copied into the fixed
  // array.
  if (!verified || !verified->Body.ValidateRouteSetProfile(expected_digest, postJoin()) ||
      verified->Body.LoginHandle.size() != 32 || !Same(verified->Hash, activation->ReceiptHash)) {
    // The activation stands in the vault; only this agent's hold on it ends.
    activation->Continuation.Close();
    return base::Fail(fail(rejected));
  }
  std::copy(verified->Body.LoginHandle.begin(), verified->Body.LoginHandle.end(),
            loginHandle_.begin());
  receiptHash_ = verified->Hash;
  // Held by the agent before the ack is built, so if encoding or encrypting fails, wipeLocked
  // closes the continuation.
  continuation_ = std::move(activation->Continuation);
  hasContinuation_ = true;
  preparedRoutes_ = csppostjoin::PreparedRouteSet();

  auto ack = cspenroll::EncodeAuthorizedAck(config_.Context.TranscriptHash, receiptHash_,
                                            config_.Context.AgentConfirmation);
  if (!ack) return base::Fail(fail("Agent authorized ack rejected"));
  auto out = config_.Context.Transport->Encrypt(*ack, config_.Context.T0);
  // The plain ack is wiped before the result is tested, which covers success and failure alike.
  base::Wipe(*ack);
  if (!out) return base::Fail(fail("Agent authorized ack transport failed"));
  state_ = kActiveAckSent;
  return *out;
}

// To be called once the sealed ack has been sent. A wrong state or unset time returns an error
// without going through fail(), so the agent keeps its state and the call can be repeated
// correctly.
base::Status Agent::ConfirmAuthorizedAckSent(WallTime now) {
  std::lock_guard lock(mu_);
  if (state_ != kActiveAckSent || base::AllZero(loginHandle_) || base::AllZero(receiptHash_) ||
      now == WallTime{}) {
    return base::Fail("Agent authorized ack confirmation rejected");
  }
  // Both values have served their purpose once the ack is out. The continuation is kept, and the
  // new state allows it to be taken.
  WipeArray(loginHandle_);
  WipeArray(receiptHash_);
  state_ = kAuthorizedAwaitingChannel;
  return base::Ok();
}

// Hands the continuation over once: the caller then owns it, and a second call fails because
// hasContinuation_ is false. Clearing the flag also stops Close() and the destructor from closing
// what the caller now holds.
base::Result<cspagentvault::LoginContinuation> Agent::TakeLoginContinuation() {
  std::lock_guard lock(mu_);
  if (state_ != kAuthorizedAwaitingChannel || !hasContinuation_) {
    return base::Fail("Agent login continuation unavailable");
  }
  cspagentvault::LoginContinuation out = std::move(continuation_);
  continuation_ = cspagentvault::LoginContinuation();
  hasContinuation_ = false;
  return out;
}

}  // namespace cspenrollflow
