/*
 * Derives the ids of the two prepared records, checks their contents, and encodes, decodes and
 * wipes them. A request is proved by recomputing its OPAQUE message from the stored secret and
 * blind. An upload is proved by its digests and then by rebuilding the enrolment messages from
 * both records and validating them in protocol order. The request has to be encoded first, since
 * the upload carries the hash of those bytes. Encoding refuses what validation refuses, and
 * decoding a request wipes its byte fields on failure. The functions keep no state between calls.
 */
#include "companion-e2ee/cspagentvault/prepared_records.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/internal_fields.h"
#include "companion-e2ee/cspenroll/enrollment_consent.h"
#include "companion-e2ee/cspenroll/enrollment_profile.h"
#include "companion-e2ee/cspenroll/opaque_binding_record.h"
#include "companion-e2ee/cspenroll/registration_request.h"
#include "companion-e2ee/cspenroll/registration_response.h"
#include "companion-e2ee/cspenroll/registration_upload.h"
#include "companion-e2ee/cspopaque/binding.h"
#include "companion-e2ee/cspopaque/registration.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspagentvault {
namespace {

using detail::Copy;
using detail::Exactly;
using detail::kMaxTime;
using detail::Same;
using detail::WipeField;

// For fields of variable length: empty is refused and exactly max bytes is accepted.
bool Bounded(const cspwire::ByteString& bytes, size_t max) {
  return !bytes.empty() && bytes.size() <= max;
}

// Zero, the default of CreatedAtMS, counts as no time at all; kMaxTime itself is still valid.
bool ValidTime(uint64_t ms) { return ms >= 1 && ms <= kMaxTime; }

// The OPAQUE binding of the request, with the credential identifier cut or zero-filled to 32.
cspopaque::Binding BindingOf(const PreparedRequest& r) {
  // Padding or cutting lets the binding be built before any length is checked. A 20-byte
  // identifier becomes its 20 bytes and 12 zeros, and a 40-byte one its first 32. Neither is
  // accepted in the end, because validatePreparedRequest still demands exactly 32 bytes in the
  // record.
  base::Bytes identifier(32, 0);
  std::copy_n(r.CredentialIdentifier.begin(), std::min<size_t>(32, r.CredentialIdentifier.size()),
              identifier.begin());
  return cspopaque::Binding{Copy(r.ClientIdentity), Copy(r.ServerIdentity), Copy(r.Context),
                            std::move(identifier)};
}

// Every byte field that is always written: a null there is not a byte string.
bool AllWritten(const PreparedRequest& r) {
  // Null is distinct from empty here. The client identity, server identity and context have no
  // length test of their own in this code, so this is where a null one is caught before the
  // binding is validated.
  for (const cspwire::ByteString* field :
       {&r.EnrollmentID, &r.OfferID, &r.TranscriptHash, &r.CredentialIdentifier,
        &r.OpaqueCredential, &r.ClientCommitNonce, &r.OPRFBlind, &r.RegistrationRequest,
        &r.RequestHash, &r.ClientIdentity, &r.ServerIdentity, &r.Context, &r.EnrollmentConsent}) {
    if (field->IsNull()) return false;
  }
  return true;
}

bool AllWritten(const PreparedUpload& u) {
  // RouteSet and RouteSetSHA256 are left out on purpose: they are omitted from the encoding when
  // empty, so their absence is legal and validPreparedRouteSet judges them.
  for (const cspwire::ByteString* field :
       {&u.PreparedRequestHash, &u.RegistrationResponse, &u.ResponseHash, &u.RegistrationRecord,
        &u.RegistrationRecordHash, &u.BindingRecord, &u.BindingRecordHash, &u.RegistrationUpload,
        &u.UploadHash}) {
    if (field->IsNull()) return false;
  }
  return true;
}

// Fills the header that the request and response messages share, so both name the same enrolment,
// offer, generation and request hash. The caller adds the fields particular to its kind.
template <typename Message>
void NameRequest(Message& m, const PreparedRequest& r, std::string_view kind) {
  m.Version = cspenroll::kVersion;
  m.Profile = std::string(cspenroll::kProfile);
  m.Suite = std::string(cspenroll::kSuite);
  m.Kind = std::string(kind);
  m.TranscriptHash = r.TranscriptHash;
  m.OfferID = r.OfferID;
  m.EnrollmentID = r.EnrollmentID;
  m.CredentialGeneration = r.CredentialGeneration;
  m.CredentialIdentifier = r.CredentialIdentifier;
  m.RequestHash = r.RequestHash;
}

}  // namespace

// The id follows from the enrolment id and a label alone, so after a restart both records can be
// found without an index. The separate labels keep the two ids of one enrolment apart. Changing a
// label would make stored records unreachable.
Id preparedRequestID(base::ByteSpan enrollment_id) {
  return recordID(kPreparedRequestLabel, {enrollment_id});
}

Id preparedUploadID(base::ByteSpan enrollment_id) {
  return recordID(kPreparedUploadLabel, {enrollment_id});
}

// Route set and digest come together or not at all. An empty set with a 32-byte digest fails, as
// does a set with no digest. The size limit comes before the hash so that an oversized set is
// never hashed.
bool validPreparedRouteSet(base::ByteSpan route_set, base::ByteSpan digest) {
  if (route_set.empty()) return digest.empty();
  if (route_set.size() > kMaxRouteSet || digest.size() != 32) return false;
  return base::ConstantTimeEqual(primitives::Sha256(route_set), digest);
}

base::Status validatePreparedRequest(const PreparedRequest& r) {
  const base::Error rejected("Agent prepared request rejected");
  // Bounded before anything is decoded from it.
  if (r.EnrollmentConsent.size() > kMaxPreparedConsent) return base::Fail(rejected);
  cspenroll::EnrollmentConsent consent;
  // A consent that doesn't decode has its own message; the other failures in this function share
  // one.
  if (!cspwire::UnmarshalExact(r.EnrollmentConsent, consent)) {
    return base::Fail("Agent prepared request consent rejected");
  }
  const cspopaque::Binding binding = BindingOf(r);

  // Stays false unless both secrets are 32 bytes long and the recomputed request equals the stored
  // one. The lengths are tested here as well as in the form check because this step runs first.
  bool recomputed = false;
  if (Exactly(r.OpaqueCredential, 32) && Exactly(r.OPRFBlind, 32)) {
    // An empty blind would draw a fresh one; only the stored blind may be used here.
    auto prepared =
        cspopaque::RegistrationRequestPrepared(r.OpaqueCredential, r.OPRFBlind, binding);
    recomputed = prepared && Same(prepared->Request, r.RegistrationRequest);
  }

  // Fixed sizes for the fixed fields: 32 bytes each, except RequestHash, which is a SHA-512 and so
  // 64. Generation 0 is refused, so the first valid credential generation is 1.
  const bool form = r.Domain == kPreparedRequestDomain && AllWritten(r) &&
                    Exactly(r.EnrollmentID, 32) && Exactly(r.OfferID, 32) &&
                    Exactly(r.TranscriptHash, 32) && Exactly(r.CredentialIdentifier, 32) &&
                    Exactly(r.OpaqueCredential, 32) && Exactly(r.ClientCommitNonce, 32) &&
                    Exactly(r.OPRFBlind, 32) && Exactly(r.RegistrationRequest, 32) &&
                    Exactly(r.RequestHash, 64) && r.CredentialGeneration != 0 &&
                    Bounded(r.EnrollmentConsent, kMaxPreparedConsent);
  // The form test comes first and short-circuits the rest. The consent must then fit the OPAQUE
  // binding, and the record's own ids, generation and transcript must be those of the consent, so
  // a record can't borrow the consent of another enrolment.
  if (!form || !binding.Validate() || !consent.Validate(binding) ||
      !cspenroll::matchesConsent(r.TranscriptHash, r.OfferID, r.EnrollmentID,
                                 r.CredentialGeneration, r.CredentialIdentifier, consent) ||
      !ValidTime(r.CreatedAtMS) || !recomputed ||
      !Same(primitives::Sha512(r.RegistrationRequest), r.RequestHash)) {
    return base::Fail(rejected);
  }
  return base::Ok();
}

// Takes the request as already validated and decodes only its consent. The bytes are only hashed,
// so the caller must pass the very bytes that the request was decoded from.
base::Status validatePreparedUpload(base::ByteSpan request_bytes, const PreparedRequest& request,
                                    const PreparedUpload& u) {
  const base::Error rejected("Agent prepared upload rejected");
  // Sizes and limits are settled before any hashing of the record's fields or decoding. The route
  // set is the exception, as its digest is checked within this test.
  const bool shape =
      u.Domain == kPreparedUploadDomain && AllWritten(u) && Exactly(u.PreparedRequestHash, 32) &&
      Exactly(u.RegistrationResponse, 64) && Exactly(u.ResponseHash, 64) &&
      Exactly(u.RegistrationRecord, 192) && Exactly(u.RegistrationRecordHash, 64) &&
      Bounded(u.BindingRecord, kMaxPreparedBindingRecord) && Exactly(u.BindingRecordHash, 32) &&
      Bounded(u.RegistrationUpload, kMaxPreparedRegistrationUpload) && Exactly(u.UploadHash, 32) &&
      ValidTime(u.CreatedAtMS) && validPreparedRouteSet(u.RouteSet, u.RouteSetSHA256);
  if (!shape) return base::Fail(rejected);
  // The first digest ties the upload to one exact stored request. The response and registration
  // record use SHA-512, hence their 64-byte hashes, and the others SHA-256.
  if (!Same(u.PreparedRequestHash, primitives::Sha256(request_bytes)) ||
      !Same(u.ResponseHash, primitives::Sha512(u.RegistrationResponse)) ||
      !Same(u.RegistrationRecordHash, primitives::Sha512(u.RegistrationRecord)) ||
      !Same(u.BindingRecordHash, primitives::Sha256(u.BindingRecord)) ||
      !Same(u.UploadHash, primitives::Sha256(u.RegistrationUpload))) {
    return base::Fail(rejected);
  }

  cspenroll::OpaqueBindingRecord binding_record;
  cspenroll::RegistrationUpload upload;
  cspenroll::EnrollmentConsent consent;
  // The consent's limit is repeated before its decoding, since this function doesn't run the
  // request's own validation.
  if (!cspwire::UnmarshalExact(u.BindingRecord, binding_record) ||
      !cspwire::UnmarshalExact(u.RegistrationUpload, upload) ||
      request.EnrollmentConsent.size() > kMaxPreparedConsent ||
      !cspwire::UnmarshalExact(request.EnrollmentConsent, consent)) {
    return base::Fail("Agent prepared upload encoding rejected");
  }

  // The record keeps only the OPAQUE values, not the full messages, so both messages are rebuilt
  // here from stored fields and can be validated as the protocol's own types.
  cspenroll::RegistrationRequest request_message;
  NameRequest(request_message, request, cspenroll::kRequestKind);
  request_message.OpaqueRequest = request.RegistrationRequest;
  cspenroll::RegistrationResponse response_message;
  NameRequest(response_message, request, cspenroll::kResponseKind);
  response_message.OpaqueResponse = u.RegistrationResponse;
  response_message.ResponseHash = u.ResponseHash;
  // Whatever kind of empty the record holds, an absent route set reaches the message as a default
  // ByteString.
  response_message.RouteSet = u.RouteSet.empty() ? cspwire::ByteString() : u.RouteSet;
  response_message.RouteSetSHA256 =
      u.RouteSetSHA256.empty() ? cspwire::ByteString() : u.RouteSetSHA256;

  // One flag, taken from the stored upload, goes to every profile check, so the consent, response,
  // binding record and upload must all agree on whether a route set is present.
  const bool route_set = !u.RouteSet.empty();
  // The request is checked against the consent before the response is checked against the request,
  // so each step rests on one already proved.
  if (!binding_record.Validate(consent) || !request_message.Validate(consent) ||
      !response_message.Validate(request_message) || !consent.ValidateRouteSetProfile(route_set) ||
      !response_message.ValidateRouteSetProfile(consent, route_set) ||
      !binding_record.ValidateRouteSetProfile(consent, route_set)) {
    return base::Fail("Agent prepared upload protocol binding rejected");
  }

  const base::Error content("Agent prepared upload content rejected");
  auto committed = upload.Validate(consent, request_message, response_message);
  // The result of Validate is read only after it is known to have succeeded. The registration and
  // binding records stored beside the upload must equal the copies inside it, otherwise the record
  // could describe one credential and send another.
  if (!committed || !upload.ValidateRouteSetProfile(consent, *committed, route_set) ||
      !Same(u.RegistrationRecord, upload.RegistrationRecord) ||
      !Same(u.BindingRecord, upload.BindingRecord) || committed->LoginHandle.size() != 32) {
    return base::Fail(content);
  }
  return base::Ok();
}

base::Status decodePreparedRequest(base::ByteSpan bytes, PreparedRequest* destination) {
  if (destination == nullptr) return base::Fail("Agent prepared request destination missing");
  base::Status status = cspwire::UnmarshalExact(bytes, *destination);
  if (status) status = validatePreparedRequest(*destination);
  // Covers both a failed decoding, which may have filled some fields, and a failed validation.
  // Domain, generation and time are not reset, so the destination means nothing after a failure.
  if (!status) clearPreparedRequest(destination);
  return status;
}

base::Result<base::SecureBytes> encodePreparedRequest(const PreparedRequest& request) {
  // Validation's separate consent message is replaced by the general one, so callers of the
  // encoder see a single refusal text.
  if (!validatePreparedRequest(request)) return base::Fail("Agent prepared request rejected");
  // The encoding contains the OPAQUE secret and the blind, hence SecureBytes and not a plain
  // buffer.
  base::SecureBytes out;
  TW_RETURN_IF_ERROR(cspwire::MarshalExactTo(request, out));
  return out;
}

base::Result<base::SecureBytes> encodePreparedUpload(base::ByteSpan request_bytes,
                                                     const PreparedRequest& request,
                                                     const PreparedUpload& upload) {
  // The stored request bytes are needed here because their SHA-256 must already be in the upload.
  // The encoding, content and protocol refusals all become one text.
  if (!validatePreparedUpload(request_bytes, request, upload)) {
    return base::Fail("Agent prepared upload rejected");
  }
  base::SecureBytes out;
  TW_RETURN_IF_ERROR(cspwire::MarshalExactTo(upload, out));
  return out;
}

void clearPreparedRequest(PreparedRequest* r) {
  if (r == nullptr) return;
  // The list names every byte field of the struct. A byte field added to PreparedRequest must be
  // added here too, or it would outlive the wipe.
  for (cspwire::ByteString* field :
       {&r->EnrollmentID, &r->OfferID, &r->TranscriptHash, &r->CredentialIdentifier,
        &r->OpaqueCredential, &r->ClientCommitNonce, &r->OPRFBlind, &r->RegistrationRequest,
        &r->RequestHash, &r->ClientIdentity, &r->ServerIdentity, &r->Context,
        &r->EnrollmentConsent}) {
    WipeField(*field);
  }
}

void clearPreparedUpload(PreparedUpload* u) {
  if (u == nullptr) return;
  // Unlike AllWritten, this includes the optional route set and its digest, since they must be
  // emptied whenever they were present.
  for (cspwire::ByteString* field :
       {&u->PreparedRequestHash, &u->RegistrationResponse, &u->ResponseHash, &u->RegistrationRecord,
        &u->RegistrationRecordHash, &u->BindingRecord, &u->BindingRecordHash,
        &u->RegistrationUpload, &u->UploadHash, &u->RouteSet, &u->RouteSetSHA256}) {
    WipeField(*field);
  }
}

}  // namespace cspagentvault
