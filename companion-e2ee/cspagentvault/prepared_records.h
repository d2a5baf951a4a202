#ifndef COMPANION_E2EE_CSPAGENTVAULT_PREPARED_RECORDS_H_
#define COMPANION_E2EE_CSPAGENTVAULT_PREPARED_RECORDS_H_

// The two records an enrolment writes before the Companion has authorised anything: the prepared
// request (at the consent) and the prepared upload (at the registration response). What is on
// disk before each message leaves is what later finishes an interrupted enrolment, so both are
// checked against each other and against the enrolment messages they stand for.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspagentvault/credential.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspagentvault {

inline constexpr std::string_view kPreparedRequestDomain = "TW Link OPAQUE prepared request v1";
inline constexpr std::string_view kPreparedUploadDomain = "TW Link OPAQUE prepared upload v1";
inline constexpr std::string_view kPreparedRequestPurpose = "agent_prepared_request";
inline constexpr std::string_view kPreparedUploadPurpose = "agent_prepared_upload";
inline constexpr std::string_view kPreparedRequestLabel = "TW Agent prepared request id v1";
inline constexpr std::string_view kPreparedUploadLabel = "TW Agent prepared upload id v1";
inline constexpr size_t kMaxPreparedConsent = 14336;
inline constexpr size_t kMaxPreparedBindingRecord = 4224;
inline constexpr size_t kMaxPreparedRegistrationUpload = 8320;
// Prepared request records the vault holds at most; uploads are not counted.
inline constexpr size_t kPreparedCapacity = 16;
// No vault commit or collection made for prepared records names more records than this.
inline constexpr size_t kPreparedBatch = 64;

struct PreparedRequest {
  std::string Domain;
  cspwire::ByteString EnrollmentID;
  cspwire::ByteString OfferID;
  cspwire::ByteString TranscriptHash;
  uint64_t CredentialGeneration = 0;
  cspwire::ByteString CredentialIdentifier;
  // The OPAQUE registration secret.
  cspwire::ByteString OpaqueCredential;
  cspwire::ByteString ClientCommitNonce;
  cspwire::ByteString OPRFBlind;
  cspwire::ByteString RegistrationRequest;
  cspwire::ByteString RequestHash;
  cspwire::ByteString ClientIdentity;
  cspwire::ByteString ServerIdentity;
  cspwire::ByteString Context;
  uint64_t CreatedAtMS = 0;
  cspwire::ByteString EnrollmentConsent;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &PreparedRequest::Domain),
      cspwire::Field(2, "EnrollmentID", &PreparedRequest::EnrollmentID),
      cspwire::Field(3, "OfferID", &PreparedRequest::OfferID),
      cspwire::Field(4, "TranscriptHash", &PreparedRequest::TranscriptHash),
      cspwire::Field(5, "CredentialGeneration", &PreparedRequest::CredentialGeneration),
      cspwire::Field(6, "CredentialIdentifier", &PreparedRequest::CredentialIdentifier),
      cspwire::Field(7, "OpaqueCredential", &PreparedRequest::OpaqueCredential),
      cspwire::Field(8, "ClientCommitNonce", &PreparedRequest::ClientCommitNonce),
      cspwire::Field(9, "OPRFBlind", &PreparedRequest::OPRFBlind),
      cspwire::Field(10, "RegistrationRequest", &PreparedRequest::RegistrationRequest),
      cspwire::Field(11, "RequestHash", &PreparedRequest::RequestHash),
      cspwire::Field(12, "ClientIdentity", &PreparedRequest::ClientIdentity),
      cspwire::Field(13, "ServerIdentity", &PreparedRequest::ServerIdentity),
      cspwire::Field(14, "Context", &PreparedRequest::Context),
      cspwire::Field(15, "CreatedAtMS", &PreparedRequest::CreatedAtMS),
      cspwire::Field(16, "EnrollmentConsent", &PreparedRequest::EnrollmentConsent),
  };
};

struct PreparedUpload {
  std::string Domain;
  // SHA-256 of the stored prepared request record's bytes.
  cspwire::ByteString PreparedRequestHash;
  cspwire::ByteString RegistrationResponse;
  cspwire::ByteString ResponseHash;
  cspwire::ByteString RegistrationRecord;
  cspwire::ByteString RegistrationRecordHash;
  cspwire::ByteString BindingRecord;
  cspwire::ByteString BindingRecordHash;
  cspwire::ByteString RegistrationUpload;
  cspwire::ByteString UploadHash;
  uint64_t CreatedAtMS = 0;
  cspwire::ByteString RouteSet;
  cspwire::ByteString RouteSetSHA256;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &PreparedUpload::Domain),
      cspwire::Field(2, "PreparedRequestHash", &PreparedUpload::PreparedRequestHash),
      cspwire::Field(3, "RegistrationResponse", &PreparedUpload::RegistrationResponse),
      cspwire::Field(4, "ResponseHash", &PreparedUpload::ResponseHash),
      cspwire::Field(5, "RegistrationRecord", &PreparedUpload::RegistrationRecord),
      cspwire::Field(6, "RegistrationRecordHash", &PreparedUpload::RegistrationRecordHash),
      cspwire::Field(7, "BindingRecord", &PreparedUpload::BindingRecord),
      cspwire::Field(8, "BindingRecordHash", &PreparedUpload::BindingRecordHash),
      cspwire::Field(9, "RegistrationUpload", &PreparedUpload::RegistrationUpload),
      cspwire::Field(10, "UploadHash", &PreparedUpload::UploadHash),
      cspwire::Field(11, "CreatedAtMS", &PreparedUpload::CreatedAtMS),
      cspwire::Field(12, "RouteSet", &PreparedUpload::RouteSet, cspwire::kOmitEmpty),
      cspwire::Field(13, "RouteSetSHA256", &PreparedUpload::RouteSetSHA256, cspwire::kOmitEmpty),
  };
};

// One prepared record to delete.
struct preparedRecordDeletion {
  Id recordID{};
  std::string purpose;
};

Id preparedRequestID(base::ByteSpan enrollment_id);
Id preparedUploadID(base::ByteSpan enrollment_id);

base::Status validatePreparedRequest(const PreparedRequest& request);
// `request_bytes` are the stored request record's bytes.
base::Status validatePreparedUpload(base::ByteSpan request_bytes, const PreparedRequest& request,
                                    const PreparedUpload& upload);
bool validPreparedRouteSet(base::ByteSpan route_set, base::ByteSpan digest);

// Exact decoding, then validation; on failure the destination's byte fields are wiped.
base::Status decodePreparedRequest(base::ByteSpan bytes, PreparedRequest* destination);
base::Result<base::SecureBytes> encodePreparedRequest(const PreparedRequest& request);
base::Result<base::SecureBytes> encodePreparedUpload(base::ByteSpan request_bytes,
                                                     const PreparedRequest& request,
                                                     const PreparedUpload& upload);

// Overwrite and empty every byte field; null does nothing.
void clearPreparedRequest(PreparedRequest* request);
void clearPreparedUpload(PreparedUpload* upload);

}  // namespace cspagentvault

#endif  // COMPANION_E2EE_CSPAGENTVAULT_PREPARED_RECORDS_H_
