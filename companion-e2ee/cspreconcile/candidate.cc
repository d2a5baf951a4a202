/*
 * Checks stored candidates, reduces each to a short reference and puts lists of them into one
 * order. Everything rests on the digest: it is taken only after the field checks pass, the
 * reference carries it, and the comparison falls back on it last. The sort and the list check both
 * build references first, so one invalid candidate fails the whole list, and they replace that
 * candidate's error with the batch error. No state is kept between calls.
 */
#include "companion-e2ee/cspreconcile/candidate.h"

#include <algorithm>
#include <utility>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspreconcile {

namespace {

using csppostjoin::NonZero;
using csppostjoin::ValidCount;

bool Sized(base::ByteSpan bytes, size_t max) { return !bytes.empty() && bytes.size() <= max; }

// A span that is a prefix of the other sorts first, so the first 31 bytes of an identifier come
// before all 32.
int CompareBytes(base::ByteSpan a, base::ByteSpan b) {
  if (std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end())) return -1;
  if (std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end())) return 1;
  return 0;
}

}  // namespace

// Fixed-size fields must have exactly the given length and not be all zero; the three variable
// ones need at least one byte. One error covers all fields, so a caller cannot tell which failed.
base::Status validateCandidate(const Candidate& c) {
  const bool ok = NonZero(c.EnrollmentID, 32) && ValidCount(c.CredentialGeneration) &&
                  NonZero(c.CredentialIdentifier, 32) && NonZero(c.LoginHandle, 32) &&
                  NonZero(c.OfferID, 32) && NonZero(c.EnrollmentTranscriptHash, 32) &&
                  NonZero(c.AttachmentID, 32) && NonZero(c.BootGeneration, 16) &&
                  ValidCount(c.ServerSetupGeneration) && NonZero(c.ServerSetupID, 32) &&
                  NonZero(c.ClientCommitNonce, 32) && NonZero(c.ConsentRecordHash, 32) &&
                  NonZero(c.EffectiveGrantDigest, 32) && NonZero(c.RegistrationRequestHash, 64) &&
                  NonZero(c.ResponseHash, 64) && NonZero(c.RegistrationRecordHash, 64) &&
                  NonZero(c.BindingRecordHash, 32) && NonZero(c.UploadHash, 32) &&
                  NonZero(c.PreparedRequestSHA256, 32) && NonZero(c.PreparedUploadSHA256, 32) &&
                  Sized(c.EnrollmentContext, 2048) && Sized(c.PreparedBindingContext, 6144) &&
                  Sized(c.RouteSet, 9216);
  if (!ok) return base::Fail(ErrCandidate);
  return base::Ok();
}

base::Result<Digest> CandidateDigest(const Candidate& candidate) {
  TW_RETURN_IF_ERROR(validateCandidate(candidate));
  base::SecureBytes encoded;
  // The field checks already hold the byte strings to 448 + 16 + 192 + 17408 = 18064 bytes, which
  // leaves 6512 of the bound for CBOR framing and the two counts.
  if (!cspwire::MarshalExactTo(candidate, encoded) || encoded.size() > kCandidateBound) {
    return base::Fail(ErrCandidate);
  }
  // The secure buffer zeroes the encoding when it goes.
  return primitives::Sha256(encoded);
}

base::Result<CandidateReference> candidateReference(const Candidate& candidate) {
  TW_ASSIGN_OR_RETURN(Digest digest, CandidateDigest(candidate));
  CandidateReference reference;
  reference.Digest = base::ByteSpan(digest);
  reference.EnrollmentID = candidate.EnrollmentID;
  reference.CredentialGeneration = candidate.CredentialGeneration;
  reference.CredentialIdentifier = candidate.CredentialIdentifier;
  reference.LoginHandle = candidate.LoginHandle;
  return reference;
}

base::Result<std::vector<CandidateReference>> candidateReferences(
    std::span<const Candidate> candidates) {
  std::vector<CandidateReference> references;
  references.reserve(candidates.size());
  for (const Candidate& candidate : candidates) {
    TW_ASSIGN_OR_RETURN(CandidateReference reference, candidateReference(candidate));
    references.push_back(std::move(reference));
  }
  return references;
}

int compareCandidateReferences(const CandidateReference& a, const CandidateReference& b) {
  if (a.CredentialGeneration != b.CredentialGeneration) {
    return a.CredentialGeneration < b.CredentialGeneration ? -1 : 1;
  }
  if (int c = CompareBytes(a.EnrollmentID, b.EnrollmentID); c != 0) return c;
  return CompareBytes(a.Digest, b.Digest);
}

base::Status validateCanonicalCandidates(std::span<const Candidate> candidates) {
  if (candidates.empty() || candidates.size() > kMaxCandidates) {
    return base::Fail(ErrCandidateBatch);
  }
  auto references = candidateReferences(candidates);
  if (!references) return base::Fail(ErrCandidateBatch);
  // Starting at 1 lets a single candidate pass. Equal neighbours compare as 0 and fail too, so the
  // order is strict.
  for (size_t i = 1; i < references->size(); ++i) {
    if (compareCandidateReferences((*references)[i - 1], (*references)[i]) >= 0) {
      return base::Fail(ErrCandidateBatch);
    }
  }
  return base::Ok();
}

base::Status SortCandidatesCanonical(std::vector<Candidate>& candidates) {
  // Each reference is computed once and kept beside its candidate, because making one encodes and
  // hashes the whole candidate; the sort then compares only references.
  std::vector<std::pair<CandidateReference, Candidate>> keyed;
  keyed.reserve(candidates.size());
  for (const Candidate& candidate : candidates) {
    auto reference = candidateReference(candidate);
    if (!reference) return base::Fail(ErrCandidateBatch);
    keyed.emplace_back(std::move(*reference), candidate);
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    return compareCandidateReferences(a.first, b.first) < 0;
  });
  // Until here a failure leaves the caller's list as it was. From here on the list is sorted, even
  // when the final check refuses it.
  for (size_t i = 0; i < keyed.size(); ++i) candidates[i] = std::move(keyed[i].second);
  return validateCanonicalCandidates(candidates);
}

}  // namespace cspreconcile
