/*
 * Runs the Companion's half of an OPAQUE registration that follows a join: consent out, request in
 * and response out, upload in and signed receipt out, acknowledgement in. Each step starts by
 * checking the current step and moves it on only at its end, while a failure in the work between
 * ends the enrolment. The consent, request and response are kept, and later messages must repeat
 * their values and hashes. An accepted upload becomes a credential in the LoginCompanion's list,
 * and the acknowledgement then marks that entry.
 */
#include "testing/companion/login/companion_enrollment.h"

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "base/primitives/hmac.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"
#include "companion-e2ee/internal/opaque/configuration.h"
#include "companion-e2ee/internal/opaque/messages.h"
#include "companion-e2ee/internal/opaque/registration.h"
#include "testing/companion/login/support.h"

namespace companionlogin {

using internal::Same;
using internal::ToArray;

namespace {

// Compares the five fields that SetHeader writes. The kind keeps a message of one step from
// passing in another, and the transcript hash ties it to this join.
template <typename M>
bool EnrollmentHeader(const M& m, const char* kind, base::ByteSpan transcript_hash) {
  return m.Version == 1 && m.Profile == kOpaqueProfile && m.Suite == kOpaqueSuite &&
         m.Kind == kind && Same(m.TranscriptHash, transcript_hash);
}

// Message kinds share this header, so a field added here needs its check in EnrollmentHeader as
// well.
template <typename M>
void SetHeader(M& m, const char* kind, base::ByteSpan transcript_hash) {
  m.Version = 1;
  m.Profile = kOpaqueProfile;
  m.Suite = kOpaqueSuite;
  m.Kind = kind;
  m.TranscriptHash = transcript_hash;
}

// The message names the consent's enrolment and credential.
template <typename M>
bool NamesConsent(const M& m, const Consent& c) {
  return Same(m.OfferID, c.OfferID) && Same(m.EnrollmentID, c.EnrollmentID) &&
         m.CredentialGeneration == c.CredentialGeneration &&
         Same(m.CredentialIdentifier, c.CredentialIdentifier);
}

// Expects decimal digits only, since it does no checking of its own. Nine digits reach at most
// 999999999, which fits in 32 bits; "482913705" becomes 482913705.
uint32_t PublicIDNumber(const std::string& text) {
  uint32_t value = 0;
  for (char c : text) value = value * 10 + static_cast<uint32_t>(c - '0');
  return value;
}

}  // namespace

CompanionEnrollment::CompanionEnrollment(LoginCompanion& companion, JoinContext join,
                                         EnrollmentOptions options)
    : companion_(companion), join_(std::move(join)), options_(std::move(options)) {}

// Sets the terminal step and hands the error back, so a caller can write base::Fail(Fail(error)).
// Every later Expect then refuses, because no method expects kFailed.
base::Error CompanionEnrollment::Fail(const base::Error& error) {
  step_ = Step::kFailed;
  return error;
}

// Leaves the step as it is: a call made out of order gets an error, but the enrolment can still go
// on with the right call.
base::Status CompanionEnrollment::Expect(Step step) const {
  if (step_ != step) return base::Fail(ErrEnrollmentOutOfOrder);
  return base::Ok();
}

// Works on encoded bytes alone. The stored fields, hashes and signatures behind them keep their
// untampered values, so later checks still run against those.
void CompanionEnrollment::Tamper(EnrollmentOutgoing where, base::Bytes& message) const {
  if (options_.tamper) options_.tamper(where, message);
}

// Fixes the values that the rest of the enrolment is checked against. They stay in consent_ and
// reach the agent in the encoded message.
base::Result<base::Bytes> CompanionEnrollment::Consent() {
  TW_RETURN_IF_ERROR(Expect(Step::kConsent));
  base::RandomSource& random = *companion_.random_;
  base::Status drawn = base::Ok();
  const auto& identity = companion_.identity_;

  const Party client{labels::kClientIdentity, join_.Realm, join_.AgentFingerprint};
  const Party server{labels::kServerIdentity, join_.Realm, companion_.Fingerprint()};
  OpaqueContext context{labels::kContext,
                        kOpaqueProfile,
                        kOpaqueSuite,
                        "controller",
                        "target",
                        join_.Realm,
                        options_.credential_generation,
                        join_.TranscriptHash,
                        companion_.setup_generation_,
                        companion_.setup_id_};
  // The qualified name is needed because inside this class plain Consent means the method.
  companionlogin::Consent& c = consent_;
  SetHeader(c, "enrollment_consent", join_.TranscriptHash);
  c.OfferID = join_.OfferID;
  c.EnrollmentID = internal::Draw(random, 32, drawn);
  c.CredentialGeneration = options_.credential_generation;
  c.ClientIdentity = *cspwire::MarshalExact(client);
  c.ServerIdentity = *cspwire::MarshalExact(server);
  c.Context = *cspwire::MarshalExact(context);
  // The identifier is the first 32 of the 64 bytes of a SHA-512 over the labelled client identity,
  // the server identity and the context, in that order. Another realm, key fingerprint, generation
  // or server setup therefore gives another identifier.
  primitives::Sha512Hasher id;
  id.Update(cspwire::LabeledInput(labels::kCredentialId, c.ClientIdentity));
  id.Update(c.ServerIdentity);
  id.Update(c.Context);
  c.CredentialIdentifier = base::ByteSpan(id.Final()).first(32);
  c.ConsentRecordHash = internal::Draw(random, 32, drawn);
  c.EffectiveGrantDigest = join_.EffectiveGrantDigest;
  c.BootGeneration = identity.BootGeneration;
  c.LoginHandle = internal::Draw(random, 32, drawn);
  c.ServerSetupGeneration = companion_.setup_generation_;
  c.ServerSetupID = companion_.setup_id_;
  // With no route set both fields keep their initial state, and the response, upload and receipt
  // are later held to that same state.
  if (!options_.route_set.empty()) {
    c.RouteSet = options_.route_set;
    c.RouteSetSHA256 = primitives::Sha256(options_.route_set);
  }
  // One test covers the three random draws above, before anything is encoded.
  if (!drawn) return base::Fail(Fail(drawn.error()));
  // Edits consent_ itself, so later steps expect the edited values, unlike a change made through
  // Tamper. The identifier was computed above and does not follow an edited identity or context.
  if (options_.edit_consent) options_.edit_consent(c);
  auto encoded = cspwire::MarshalExact(c);
  if (!encoded) return base::Fail(Fail(encoded.error()));
  Tamper(EnrollmentOutgoing::kConsent, *encoded);
  step_ = Step::kRequest;
  return encoded;
}

// Answers the agent's blinded request with the server's OPAQUE response. Both messages stay in
// request_ and response_, because the upload has to name their hashes.
base::Result<base::Bytes> CompanionEnrollment::AcceptRequest(base::ByteSpan request_bytes) {
  TW_RETURN_IF_ERROR(Expect(Step::kRequest));
  Request& r = request_;
  // Decoding must come first, since the tests after it read the fields it fills. The hash is
  // recomputed here, so the value copied into the response is known to match the request bytes.
  if (!cspwire::UnmarshalExact(request_bytes, r) ||
      !EnrollmentHeader(r, "registration_request", join_.TranscriptHash) ||
      !NamesConsent(r, consent_) || r.OpaqueRequest.size() != 32 ||
      !Same(r.RequestHash, primitives::Sha512(r.OpaqueRequest))) {
    return base::Fail(Fail(ErrRequestRejected));
  }
  // Uses the encoded context from the consent, so both sides must hold the same context bytes for
  // the registration to fit.
  auto config = opaque::Configuration::Create(opaque::KeyStretching::Identity(), consent_.Context);
  auto parsed = opaque::RegistrationRequest::Deserialize(r.OpaqueRequest);
  if (!config || !parsed) return base::Fail(Fail(ErrRequestRejected));
  // The credential identifier goes into the response, which makes the result specific to this
  // credential under the shared server setup.
  auto opaque_response = opaque::CreateRegistrationResponse(*config, *companion_.setup_, *parsed,
                                                            consent_.CredentialIdentifier);
  if (!opaque_response) return base::Fail(Fail(ErrRequestRejected));

  Response& s = response_;
  SetHeader(s, "registration_response", join_.TranscriptHash);
  s.OfferID = consent_.OfferID;
  s.EnrollmentID = consent_.EnrollmentID;
  s.CredentialGeneration = consent_.CredentialGeneration;
  s.CredentialIdentifier = consent_.CredentialIdentifier;
  s.RequestHash = r.RequestHash;
  s.OpaqueResponse = opaque_response->Serialize();
  // Covers the serialized OPAQUE response alone, not the message around it. AcceptUpload compares
  // the agent's copy with this stored value.
  s.ResponseHash = primitives::Sha512(s.OpaqueResponse);
  s.RouteSet = consent_.RouteSet;
  s.RouteSetSHA256 = consent_.RouteSetSHA256;
  auto encoded = cspwire::MarshalExact(s);
  if (!encoded) return base::Fail(Fail(encoded.error()));
  Tamper(EnrollmentOutgoing::kResponse, *encoded);
  step_ = Step::kUpload;
  return encoded;
}

// Checks the agent's signed-off view of the enrolment field by field against three sources: the
// stored consent, the names, IDs and fingerprints of both sides, and the upload that carries the
// record. Public IDs are text on this side and numbers in the record, hence the conversion. A new
// field in BindingRecord goes unchecked until it is added here.
bool CompanionEnrollment::BindingRecordIsExpected(const BindingRecord& b, const Upload& u) const {
  const companionlogin::Consent& c = consent_;
  const auto& identity = companion_.identity_;
  return b.Domain == labels::kBindingRecord && b.Profile == kOpaqueProfile &&
         b.Suite == kOpaqueSuite && Same(b.EnrollmentID, c.EnrollmentID) &&
         Same(b.OfferID, c.OfferID) && b.Realm == join_.Realm &&
         b.AgentPublicID == PublicIDNumber(join_.AgentPublicID) &&
         b.CompanionPublicID == PublicIDNumber(identity.PublicID) &&
         b.AgentDisplayName == join_.AgentDisplayName &&
         b.CompanionDisplayName == identity.DisplayName &&
         Same(b.AgentFingerprint, join_.AgentFingerprint) &&
         Same(b.CompanionFingerprint, companion_.Fingerprint()) &&
         b.CredentialGeneration == c.CredentialGeneration &&
         Same(b.CredentialIdentifier, c.CredentialIdentifier) &&
         Same(b.ClientIdentity, c.ClientIdentity) && Same(b.ServerIdentity, c.ServerIdentity) &&
         Same(b.Context, c.Context) && Same(b.TranscriptHash, c.TranscriptHash) &&
         Same(b.BootGeneration, c.BootGeneration) &&
         Same(b.ConsentRecordHash, c.ConsentRecordHash) &&
         Same(b.EffectiveGrantDigest, c.EffectiveGrantDigest) &&
         Same(b.RegistrationRecordHash, u.RegistrationRecordHash) &&
         Same(b.ClientCommitNonce, u.ClientCommitNonce) && Same(b.LoginHandle, c.LoginHandle) &&
         b.ServerSetupGeneration == c.ServerSetupGeneration &&
         Same(b.ServerSetupID, c.ServerSetupID) && Same(b.RouteSetSHA256, c.RouteSetSHA256);
}

// Takes the finished registration record, stores it as a credential and returns a signed receipt.
// A rejected upload leaves the credential list untouched.
base::Result<base::Bytes> CompanionEnrollment::AcceptUpload(base::ByteSpan upload_bytes) {
  TW_RETURN_IF_ERROR(Expect(Step::kUpload));
  Upload u;
  BindingRecord record;
  // The order matters: sizes and hashes of the two inner byte strings are tested before the
  // binding record is decoded, and it is decoded before its fields are compared. The request and
  // response hashes tie the upload to this exact exchange, so an upload made for another response
  // fails.
  if (!cspwire::UnmarshalExact(upload_bytes, u) ||
      !EnrollmentHeader(u, "registration_upload", join_.TranscriptHash) ||
      !NamesConsent(u, consent_) || !Same(u.RequestHash, request_.RequestHash) ||
      !Same(u.ResponseHash, response_.ResponseHash) || u.RegistrationRecord.size() != 192 ||
      !Same(u.RegistrationRecordHash, primitives::Sha512(u.RegistrationRecord)) ||
      u.BindingRecord.empty() || u.BindingRecord.size() > 4224 ||
      !Same(u.BindingRecordHash, primitives::Sha256(u.BindingRecord)) ||
      u.ClientCommitNonce.size() != 32 || !Same(u.RouteSetSHA256, consent_.RouteSetSHA256) ||
      !cspwire::UnmarshalExact(u.BindingRecord, record) || !BindingRecordIsExpected(record, u) ||
      !opaque::RegistrationRecord::Deserialize(u.RegistrationRecord)) {
    return base::Fail(Fail(ErrUploadRejected));
  }

  base::Status drawn = base::Ok();
  ReceiptBody body;
  SetHeader(body, "authorized_receipt", join_.TranscriptHash);
  body.OfferID = consent_.OfferID;
  body.EnrollmentID = consent_.EnrollmentID;
  body.CredentialGeneration = consent_.CredentialGeneration;
  body.CredentialIdentifier = consent_.CredentialIdentifier;
  body.RegistrationRecordHash = u.RegistrationRecordHash;
  body.BindingRecordHash = u.BindingRecordHash;
  body.ConsentRecordHash = consent_.ConsentRecordHash;
  body.EffectiveGrantDigest = consent_.EffectiveGrantDigest;
  body.AttachmentID = internal::Draw(*companion_.random_, 32, drawn);
  body.AuthorizedAtMS = options_.now_ms;
  body.ClientCommitNonce = u.ClientCommitNonce;
  body.LoginHandle = consent_.LoginHandle;
  body.ServerSetupGeneration = consent_.ServerSetupGeneration;
  body.ServerSetupID = consent_.ServerSetupID;
  body.RouteSetSHA256 = consent_.RouteSetSHA256;
  if (!drawn) return base::Fail(Fail(drawn.error()));
  // Runs before signing, so an edited receipt still carries a valid signature; a change through
  // Tamper comes after signing.
  if (options_.edit_receipt) options_.edit_receipt(body);
  auto body_bytes = cspwire::MarshalExact(body);
  if (!body_bytes) return base::Fail(Fail(body_bytes.error()));
  auto envelope = cspwire::SignEnvelope(labels::kReceipt, *body_bytes, companion_.keys_.secret_key);
  if (!envelope) return base::Fail(Fail(envelope.error()));
  auto receipt = cspwire::MarshalExact(*envelope);
  if (!receipt) return base::Fail(Fail(receipt.error()));
  Tamper(EnrollmentOutgoing::kReceipt, *receipt);

  // Filled only once the receipt has been built and signed, so a failure there leaves no half-made
  // credential. The attachment ID comes from the body and thus includes any edit, while most other
  // values come from the consent.
  EnrolledCredential& e = credential_;
  e.ClientIdentity = base::ToBytes(consent_.ClientIdentity);
  e.ServerIdentity = base::ToBytes(consent_.ServerIdentity);
  e.Context = base::ToBytes(consent_.Context);
  e.CredentialIdentifier = ToArray<32>(consent_.CredentialIdentifier);
  e.CredentialGeneration = consent_.CredentialGeneration;
  e.EnrollmentID = ToArray<32>(consent_.EnrollmentID);
  e.LoginHandle = ToArray<32>(consent_.LoginHandle);
  e.ConsentRecordHash = ToArray<32>(consent_.ConsentRecordHash);
  e.EffectiveGrantDigest = ToArray<32>(consent_.EffectiveGrantDigest);
  e.AttachmentID = ToArray<32>(body.AttachmentID);
  e.BindingRecordHash = ToArray<32>(u.BindingRecordHash);
  e.ClientCommitNonce = ToArray<32>(u.ClientCommitNonce);
  e.Record = base::SecureBytes(u.RegistrationRecord.begin(), u.RegistrationRecord.end());
  // Keeps the bytes as sent, after any tampering, whereas the hash below is taken from the
  // envelope as signed.
  e.Receipt = *receipt;
  // Hashes the body followed by the signature, without the envelope's encoding. The agent has to
  // reproduce this same value in its acknowledgement.
  primitives::Sha256Hasher receipt_hash;
  receipt_hash.Update(envelope->Body);
  receipt_hash.Update(envelope->Signature);
  e.ReceiptHash = receipt_hash.Final();
  e.Realm = join_.Realm;
  e.AgentPublicID = join_.AgentPublicID;
  e.AgentDisplayName = join_.AgentDisplayName;
  e.AgentPublicKey = join_.AgentPublicKey;
  // Stored before the acknowledgement arrives, so the credential exists even if that message never
  // comes or is rejected. The list gets its own copy, separate from credential_.
  companion_.credentials_.push_back(e);
  step_ = Step::kAck;
  return receipt;
}

// Proves that the agent holds the confirmation key from the join and saw this receipt. The MAC
// input is the label, the transcript hash and then the receipt hash.
base::Status CompanionEnrollment::AcceptAck(base::ByteSpan ack_bytes) {
  TW_RETURN_IF_ERROR(Expect(Step::kAck));
  Ack ack;
  base::Bytes payload(join_.TranscriptHash.begin(), join_.TranscriptHash.end());
  base::Append(payload, credential_.ReceiptHash);
  const auto mac = primitives::HmacSha256(join_.AgentConfirmationKey,
                                          cspwire::LabeledInput(labels::kAck, payload));
  if (!cspwire::UnmarshalExact(ack_bytes, ack) ||
      !EnrollmentHeader(ack, "agent_authorized_ack", join_.TranscriptHash) ||
      !Same(ack.ReceiptHash, credential_.ReceiptHash) || !Same(ack.MAC, mac)) {
    return base::Fail(Fail(ErrAckRejected));
  }
  // Marks the entry in the list, since credential_ is only the local copy. If no entry is found,
  // the enrolment still completes.
  if (EnrolledCredential* kept = companion_.FindByEnrollment(credential_.EnrollmentID)) {
    kept->Acknowledged = true;
  }
  step_ = Step::kDone;
  return base::Ok();
}

}  // namespace companionlogin
