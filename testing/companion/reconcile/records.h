/*
 * Declares the plain structs that cspwire encodes and decodes, each with a static kFields table
 * tying a number and a name to a member. The records nest by bytes as well as by type: a request
 * blob decodes to a SignedRecord, whose Body decodes in a second step to a RequestRecord with its
 * list of references. WriteBlob cuts a blob into FragmentRecords and ReadBlob joins them again.
 * The structs hold no logic, so ranges, sizes and label values are checked by the code that reads
 * them.
 */
#ifndef TESTING_COMPANION_RECONCILE_RECORDS_H_
#define TESTING_COMPANION_RECONCILE_RECORDS_H_

// The Companion's own declarations of the prepared-reconciliation records: the agent's request,
// its references and candidate evidence, the candidate, and the Companion's response with its
// head snapshots, outcomes and active graphs. Written out again on purpose from the protocol's
// tables, so that a test of the agent's checks against these records does not compare the
// agent's code with itself.

#include <cstdint>
#include <optional>
#include <string>

#include "companion-e2ee/cspwire/cbor.h"

namespace companionreconcile {

using cspwire::ByteString;
using cspwire::Field;

namespace labels {
inline constexpr char kRequest[] = "TW prepared reconciliation request v1";
inline constexpr char kRequestKind[] = "prepared_reconciliation_request";
inline constexpr char kEvidence[] = "TW prepared reconciliation evidence v1";
inline constexpr char kEvidenceKind[] = "prepared_reconciliation_evidence";
inline constexpr char kResponse[] = "TW prepared reconciliation response v1";
inline constexpr char kResponseKind[] = "prepared_reconciliation_response";
// WriteBlob sets this as the Domain of each fragment, whatever the blob holds, and ReadBlob
// refuses any other value. What tells the blobs apart is the fragment's Kind, which is the short
// "request", "evidence" or "response" and not one of the kind labels above.
inline constexpr char kFragment[] = "TW prepared reconciliation fragment v1";
}  // namespace labels

namespace states {
// OutcomeRecord::State is a plain string, so its type does not confine it to these values; code
// that reads a state has to compare it.
inline constexpr char kPendingCleared[] = "PENDING_CLEARED";
inline constexpr char kNotApplied[] = "DEFINITELY_NOT_APPLIED";
inline constexpr char kActiveCommitted[] = "ACTIVE_COMMITTED";
}  // namespace states

// Body and signature; the signature covers the body bytes alone.
struct SignedRecord {
  // Body stays as encoded bytes, so the signature can be checked over exactly what arrived,
  // without encoding the record again.
  ByteString Body, Signature;
  static constexpr cspwire::Fields kFields{
      Field(1, "Body", &SignedRecord::Body),
      Field(2, "Signature", &SignedRecord::Signature),
  };
};

struct ReferenceRecord {
  ByteString Digest, EnrollmentID;
  uint64_t CredentialGeneration = 0;
  ByteString CredentialIdentifier, LoginHandle;

  using T = ReferenceRecord;
  // Digest takes number 1, so the four members shared with CandidateRecord sit one higher here:
  // EnrollmentID is 2 in this table and 1 in that one.
  static constexpr cspwire::Fields kFields{
      Field(1, "Digest", &T::Digest),
      Field(2, "EnrollmentID", &T::EnrollmentID),
      Field(3, "CredentialGeneration", &T::CredentialGeneration),
      Field(4, "CredentialIdentifier", &T::CredentialIdentifier),
      Field(5, "LoginHandle", &T::LoginHandle),
  };
};

struct RequestRecord {
  std::string Domain;
  uint64_t Version = 0;
  std::string Kind;
  ByteString TranscriptHash, Challenge;
  uint64_t IssuedAtMS = 0, DeadlineMS = 0;
  ByteString AgentFingerprint, CompanionFingerprint;
  // ServeReconciliation reads one evidence blob for each entry, so a request with three references
  // is followed by three blobs, and an empty list by none.
  cspwire::List<ReferenceRecord> Candidates;

  using T = RequestRecord;
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &T::Domain),
      Field(2, "Version", &T::Version),
      Field(3, "Kind", &T::Kind),
      Field(4, "TranscriptHash", &T::TranscriptHash),
      Field(5, "Challenge", &T::Challenge),
      Field(6, "IssuedAtMS", &T::IssuedAtMS),
      Field(7, "DeadlineMS", &T::DeadlineMS),
      Field(8, "AgentFingerprint", &T::AgentFingerprint),
      Field(9, "CompanionFingerprint", &T::CompanionFingerprint),
      Field(10, "Candidates", &T::Candidates),
  };
};

struct EvidenceRecord {
  std::string Domain;
  uint64_t Version = 0;
  std::string Kind;
  // Candidate is a byte string and not a nested record, so decoding the evidence yields the
  // candidate's bytes unchanged, ready to be hashed or decoded on their own.
  ByteString RequestSHA256, Candidate;

  using T = EvidenceRecord;
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &T::Domain),       Field(2, "Version", &T::Version),
      Field(3, "Kind", &T::Kind),           Field(4, "RequestSHA256", &T::RequestSHA256),
      Field(5, "Candidate", &T::Candidate),
  };
};

struct CandidateRecord {
  ByteString EnrollmentID;
  uint64_t CredentialGeneration = 0;
  // BootGeneration is a byte string despite its name, unlike the two integer generations in this
  // record.
  ByteString CredentialIdentifier, LoginHandle, OfferID, EnrollmentTranscriptHash, AttachmentID,
      BootGeneration;
  uint64_t ServerSetupGeneration = 0;
  ByteString ServerSetupID, ClientCommitNonce, ConsentRecordHash, EffectiveGrantDigest,
      RegistrationRequestHash, ResponseHash, RegistrationRecordHash, BindingRecordHash, UploadHash,
      PreparedRequestSHA256, PreparedUploadSHA256, EnrollmentContext, PreparedBindingContext,
      RouteSet;

  using T = CandidateRecord;
  // Nearly all members have the same type, so the compiler accepts two swapped member pointers;
  // number, name and pointer have to be kept in step by hand.
  static constexpr cspwire::Fields kFields{
      Field(1, "EnrollmentID", &T::EnrollmentID),
      Field(2, "CredentialGeneration", &T::CredentialGeneration),
      Field(3, "CredentialIdentifier", &T::CredentialIdentifier),
      Field(4, "LoginHandle", &T::LoginHandle),
      Field(5, "OfferID", &T::OfferID),
      Field(6, "EnrollmentTranscriptHash", &T::EnrollmentTranscriptHash),
      Field(7, "AttachmentID", &T::AttachmentID),
      Field(8, "BootGeneration", &T::BootGeneration),
      Field(9, "ServerSetupGeneration", &T::ServerSetupGeneration),
      Field(10, "ServerSetupID", &T::ServerSetupID),
      Field(11, "ClientCommitNonce", &T::ClientCommitNonce),
      Field(12, "ConsentRecordHash", &T::ConsentRecordHash),
      Field(13, "EffectiveGrantDigest", &T::EffectiveGrantDigest),
      Field(14, "RegistrationRequestHash", &T::RegistrationRequestHash),
      Field(15, "ResponseHash", &T::ResponseHash),
      Field(16, "RegistrationRecordHash", &T::RegistrationRecordHash),
      Field(17, "BindingRecordHash", &T::BindingRecordHash),
      Field(18, "UploadHash", &T::UploadHash),
      Field(19, "PreparedRequestSHA256", &T::PreparedRequestSHA256),
      Field(20, "PreparedUploadSHA256", &T::PreparedUploadSHA256),
      Field(21, "EnrollmentContext", &T::EnrollmentContext),
      Field(22, "PreparedBindingContext", &T::PreparedBindingContext),
      Field(23, "RouteSet", &T::RouteSet),
  };
};

struct ActiveGraphRecord {
  uint64_t Generation = 0;
  ByteString CredentialIdentifier, LoginHandle, EnrollmentID, AttachmentID, BootGeneration,
      ConsentRecordID, AuditRecordID, BindingRecordHash, ChannelSlotID, RegistrationRecordID,
      BindingRecordID, ReceiptRecordID, AttachmentStateID;

  using T = ActiveGraphRecord;
  // Six of the identifiers may be left out when empty. Each entry states its own number, so
  // BindingRecordHash remains 9 even when 7 and 8 are absent.
  static constexpr cspwire::Fields kFields{
      Field(1, "Generation", &T::Generation),
      Field(2, "CredentialIdentifier", &T::CredentialIdentifier),
      Field(3, "LoginHandle", &T::LoginHandle),
      Field(4, "EnrollmentID", &T::EnrollmentID),
      Field(5, "AttachmentID", &T::AttachmentID),
      Field(6, "BootGeneration", &T::BootGeneration),
      Field(7, "ConsentRecordID", &T::ConsentRecordID, cspwire::kOmitEmpty),
      Field(8, "AuditRecordID", &T::AuditRecordID, cspwire::kOmitEmpty),
      Field(9, "BindingRecordHash", &T::BindingRecordHash),
      Field(10, "ChannelSlotID", &T::ChannelSlotID),
      Field(11, "RegistrationRecordID", &T::RegistrationRecordID, cspwire::kOmitEmpty),
      Field(12, "BindingRecordID", &T::BindingRecordID, cspwire::kOmitEmpty),
      Field(13, "ReceiptRecordID", &T::ReceiptRecordID, cspwire::kOmitEmpty),
      Field(14, "AttachmentStateID", &T::AttachmentStateID, cspwire::kOmitEmpty),
  };
};

struct OutcomeRecord {
  ByteString CandidateDigest;
  std::string State;
  // Starts without a value, and kOmitEmpty then leaves number 3 out; test it before use, because
  // dereferencing an empty optional is undefined behaviour.
  std::optional<ActiveGraphRecord> Active;

  using T = OutcomeRecord;
  static constexpr cspwire::Fields kFields{
      Field(1, "CandidateDigest", &T::CandidateDigest),
      Field(2, "State", &T::State),
      Field(3, "Active", &T::Active, cspwire::kOmitEmpty),
  };
};

struct HeadSnapshotRecord {
  ByteString Head;
  uint64_t RecordGeneration = 0;
  ByteString CommittedDigest;

  using T = HeadSnapshotRecord;
  // Only CommittedDigest is marked kOmitEmpty, so a snapshot with an empty digest carries just
  // numbers 1 and 2.
  static constexpr cspwire::Fields kFields{
      Field(1, "Head", &T::Head),
      Field(2, "RecordGeneration", &T::RecordGeneration),
      Field(3, "CommittedDigest", &T::CommittedDigest, cspwire::kOmitEmpty),
  };
};

struct ResponseRecord {
  std::string Domain;
  uint64_t Version = 0;
  std::string Kind;
  ByteString TranscriptHash, Challenge, RequestSHA256;
  HeadSnapshotRecord HeadBefore, HeadAfter;
  uint64_t ClosedThrough = 0, IssuedAtMS = 0, DeadlineMS = 0;
  ByteString AgentFingerprint, CompanionFingerprint;
  cspwire::List<OutcomeRecord> Outcomes;

  using T = ResponseRecord;
  // RequestSHA256 and the head snapshots push the later numbers away from those of RequestRecord:
  // IssuedAtMS is 6 there and 10 here, DeadlineMS 7 there and 11 here.
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &T::Domain),
      Field(2, "Version", &T::Version),
      Field(3, "Kind", &T::Kind),
      Field(4, "TranscriptHash", &T::TranscriptHash),
      Field(5, "Challenge", &T::Challenge),
      Field(6, "RequestSHA256", &T::RequestSHA256),
      Field(7, "HeadBefore", &T::HeadBefore),
      Field(8, "HeadAfter", &T::HeadAfter),
      Field(9, "ClosedThrough", &T::ClosedThrough),
      Field(10, "IssuedAtMS", &T::IssuedAtMS),
      Field(11, "DeadlineMS", &T::DeadlineMS),
      Field(12, "AgentFingerprint", &T::AgentFingerprint),
      Field(13, "CompanionFingerprint", &T::CompanionFingerprint),
      Field(14, "Outcomes", &T::Outcomes),
  };
};

// One fragment of a blob on the reconciliation Join's transport.
struct FragmentRecord {
  std::string Domain;
  uint64_t Version = 0;
  std::string Kind;
  // RequestSHA256 is the same across one exchange, the response's fragments included. In the
  // fragments of the request itself it equals BlobSHA256, since both are then the digest of the
  // request blob.
  ByteString RequestSHA256, BlobSHA256;
  // TotalBytes is the size of the whole blob, not of this payload, and Index runs from 0 to Count
  // - 1. A blob of 30000 bytes has Count 3, with payloads of 12288, 12288 and 5424 bytes.
  uint64_t TotalBytes = 0, Index = 0, Count = 0;
  ByteString Payload;

  using T = FragmentRecord;
  static constexpr cspwire::Fields kFields{
      Field(1, "Domain", &T::Domain),
      Field(2, "Version", &T::Version),
      Field(3, "Kind", &T::Kind),
      Field(4, "RequestSHA256", &T::RequestSHA256),
      Field(5, "BlobSHA256", &T::BlobSHA256),
      Field(6, "TotalBytes", &T::TotalBytes),
      Field(7, "Index", &T::Index),
      Field(8, "Count", &T::Count),
      Field(9, "Payload", &T::Payload),
  };
};

}  // namespace companionreconcile

#endif  // TESTING_COMPANION_RECONCILE_RECORDS_H_
