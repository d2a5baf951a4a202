/*
 * Defines the record of one enrolment, the shorter reference made from it, and the calls that
 * check, digest and order them. Each struct has a table of numbered fields that fixes its
 * encoding, and a candidate's digest is the hash of that encoding, so a change to the struct or
 * its table changes the digest. A candidate is validated whenever it is digested, referenced or
 * sorted.
 */
#ifndef COMPANION_E2EE_CSPRECONCILE_CANDIDATE_H_
#define COMPANION_E2EE_CSPRECONCILE_CANDIDATE_H_

// One prepared enrolment whose outcome the agent does not know, as the agent stored it; how a
// request names it (its reference and digest); and the one canonical order of a list of them.

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/csppostjoin/record_rules.h"
#include "companion-e2ee/cspwire/cbor.h"

namespace cspreconcile {

using csppostjoin::Digest;

// Limit in bytes on one encoded candidate. Digesting and evidence building both apply it, so a
// candidate that has a digest also passes the size check for evidence.
inline constexpr size_t kCandidateBound = 24576;
// Sixteen references, each four 32-byte names and a count of at most 8 bytes, come to 16 * 136 =
// 2176 bytes before CBOR framing, within the 8192 of a request.
inline constexpr size_t kMaxCandidates = 16;

inline const base::Error& ErrCandidate =
    base::Sentinel("prepared reconciliation candidate rejected");
inline const base::Error& ErrCandidateBatch =
    base::Sentinel("prepared reconciliation candidate batch rejected");

// A default-constructed value is invalid: its counts are 0 and its byte strings empty, and
// validateCandidate refuses both.
struct Candidate {
  cspwire::ByteString EnrollmentID;
  uint64_t CredentialGeneration = 0;
  cspwire::ByteString CredentialIdentifier;
  cspwire::ByteString LoginHandle;
  cspwire::ByteString OfferID;
  cspwire::ByteString EnrollmentTranscriptHash;
  cspwire::ByteString AttachmentID;
  // 16 bytes, where the other identifiers here have 32.
  cspwire::ByteString BootGeneration;
  uint64_t ServerSetupGeneration = 0;
  cspwire::ByteString ServerSetupID;
  cspwire::ByteString ClientCommitNonce;
  cspwire::ByteString ConsentRecordHash;
  cspwire::ByteString EffectiveGrantDigest;
  // This hash and the two after it are 64 bytes long; a 32-byte value is refused.
  cspwire::ByteString RegistrationRequestHash;
  cspwire::ByteString ResponseHash;
  cspwire::ByteString RegistrationRecordHash;
  cspwire::ByteString BindingRecordHash;
  cspwire::ByteString UploadHash;
  cspwire::ByteString PreparedRequestSHA256;
  cspwire::ByteString PreparedUploadSHA256;
  // The last three fields vary in length: 1 to 2048, 1 to 6144 and 1 to 9216 bytes.
  cspwire::ByteString EnrollmentContext;
  cspwire::ByteString PreparedBindingContext;
  cspwire::ByteString RouteSet;

  using T = Candidate;
  // The numbers are the map keys in the encoding. Renumbering, adding or dropping one changes the
  // encoded bytes, and with them the digest by which a request names the candidate.
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "EnrollmentID", &T::EnrollmentID),
      cspwire::Field(2, "CredentialGeneration", &T::CredentialGeneration),
      cspwire::Field(3, "CredentialIdentifier", &T::CredentialIdentifier),
      cspwire::Field(4, "LoginHandle", &T::LoginHandle),
      cspwire::Field(5, "OfferID", &T::OfferID),
      cspwire::Field(6, "EnrollmentTranscriptHash", &T::EnrollmentTranscriptHash),
      cspwire::Field(7, "AttachmentID", &T::AttachmentID),
      cspwire::Field(8, "BootGeneration", &T::BootGeneration),
      cspwire::Field(9, "ServerSetupGeneration", &T::ServerSetupGeneration),
      cspwire::Field(10, "ServerSetupID", &T::ServerSetupID),
      cspwire::Field(11, "ClientCommitNonce", &T::ClientCommitNonce),
      cspwire::Field(12, "ConsentRecordHash", &T::ConsentRecordHash),
      cspwire::Field(13, "EffectiveGrantDigest", &T::EffectiveGrantDigest),
      cspwire::Field(14, "RegistrationRequestHash", &T::RegistrationRequestHash),
      cspwire::Field(15, "ResponseHash", &T::ResponseHash),
      cspwire::Field(16, "RegistrationRecordHash", &T::RegistrationRecordHash),
      cspwire::Field(17, "BindingRecordHash", &T::BindingRecordHash),
      cspwire::Field(18, "UploadHash", &T::UploadHash),
      cspwire::Field(19, "PreparedRequestSHA256", &T::PreparedRequestSHA256),
      cspwire::Field(20, "PreparedUploadSHA256", &T::PreparedUploadSHA256),
      cspwire::Field(21, "EnrollmentContext", &T::EnrollmentContext),
      cspwire::Field(22, "PreparedBindingContext", &T::PreparedBindingContext),
      cspwire::Field(23, "RouteSet", &T::RouteSet),
  };
};

// The names stand beside the digest as separate copies, so a reference can disagree with its own
// digest; ValidateCandidateBatch therefore compares each of them.
struct CandidateReference {
  // Inside this struct the name Digest means this field, not the csppostjoin type.
  cspwire::ByteString Digest;
  cspwire::ByteString EnrollmentID;
  uint64_t CredentialGeneration = 0;
  cspwire::ByteString CredentialIdentifier;
  cspwire::ByteString LoginHandle;

  using T = CandidateReference;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Digest", &T::Digest),
      cspwire::Field(2, "EnrollmentID", &T::EnrollmentID),
      cspwire::Field(3, "CredentialGeneration", &T::CredentialGeneration),
      cspwire::Field(4, "CredentialIdentifier", &T::CredentialIdentifier),
      cspwire::Field(5, "LoginHandle", &T::LoginHandle),
  };
};

base::Status validateCandidate(const Candidate& candidate);
// SHA-256 over the exact encoding of a valid candidate.
base::Result<Digest> CandidateDigest(const Candidate& candidate);
base::Result<CandidateReference> candidateReference(const Candidate& candidate);
// Keeps the order given and checks neither count, order nor duplicates; an empty input gives an
// empty list.
base::Result<std::vector<CandidateReference>> candidateReferences(
    std::span<const Candidate> candidates);

// -1, 0 or 1: by generation, then enrolment identifier, then digest, bytes compared unsigned.
int compareCandidateReferences(const CandidateReference& a, const CandidateReference& b);

// 1 to 16 valid candidates whose references strictly ascend.
base::Status validateCanonicalCandidates(std::span<const Candidate> candidates);
// Sorts in place; fails when the sorted list is not canonical (two equal candidates among them).
base::Status SortCandidatesCanonical(std::vector<Candidate>& candidates);

}  // namespace cspreconcile

#endif  // COMPANION_E2EE_CSPRECONCILE_CANDIDATE_H_
