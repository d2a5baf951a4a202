/*
 * Builds the signed request and the evidence messages, and checks a received request or a
 * candidate list against what was asked. NewRequest turns candidates into references and a body,
 * passes that body through the same validateRequestBody that VerifyRequest uses, then encodes,
 * signs and hashes it. NewCandidateEvidence takes that hash to tie one full candidate to one
 * request, so the request has to exist first. The body check has an error for each kind of fault,
 * but both NewRequest and VerifyRequest turn them into ErrRequest.
 */
#include "companion-e2ee/cspreconcile/request.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspreconcile/signed_body.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspreconcile {

namespace {

using csppostjoin::NonZero;
using csppostjoin::Same;
using csppostjoin::ValidCount;

bool Fingerprints(const RequestBody& body) {
  return NonZero(body.TranscriptHash, 32) && NonZero(body.Challenge, 32) &&
         NonZero(body.AgentFingerprint, 32) && NonZero(body.CompanionFingerprint, 32);
}

}  // namespace

bool validWindow(uint64_t issued_at_ms, uint64_t deadline_ms, continuous::WallTime now) {
  const auto now_ms = continuous::UsableUnixMS(now);
  // The order of the tests matters: now_ms is read only once it is known to hold a value, and
  // issued < deadline comes before the subtraction, which would wrap round on unsigned values.
  // With now at 1700000000000, an issue time of 1700000030000 passes and 1700000030001 fails.
  return now_ms && issued_at_ms != 0 && issued_at_ms < deadline_ms &&
         deadline_ms - issued_at_ms <= kMaxWindowMS && deadline_ms >= *now_ms &&
         issued_at_ms <= *now_ms + kMaxIssueAheadMS;
}

base::Status validateRequestBody(const RequestBody& body, continuous::WallTime now) {
  if (body.Domain != kRequestDomain || body.Version != 1 || body.Kind != kRequestKind ||
      !Fingerprints(body) || !validWindow(body.IssuedAtMS, body.DeadlineMS, now)) {
    return base::Fail(ErrRequestBody);
  }
  if (body.Candidates.empty() || body.Candidates.size() > kMaxCandidates) {
    return base::Fail(ErrRequestBody);
  }
  // Every name here is 32 bytes (checked first), so the keys are fixed-size arrays; comparing
  // vectors instead makes g++ 12 warn falsely (-Wstringop-overread).
  using Key = std::array<uint8_t, 32>;
  // Copies 32 bytes without looking at the length, so it may be called only after the NonZero
  // checks below have passed for that reference.
  auto key = [](base::ByteSpan bytes) {
    Key k;
    std::copy_n(bytes.begin(), k.size(), k.begin());
    return k;
  };
  std::set<Key> digests, enrollments, credentials, handles;
  for (size_t i = 0; i < body.Candidates.size(); ++i) {
    const CandidateReference& r = body.Candidates[i];
    if (!NonZero(r.Digest, 32) || !NonZero(r.EnrollmentID, 32) ||
        !NonZero(r.CredentialIdentifier, 32) || !NonZero(r.LoginHandle, 32) ||
        !ValidCount(r.CredentialGeneration)) {
      return base::Fail(ErrCandidateReference);
    }
    // Four separate sets: a reference repeats when any one of its four names does.
    const bool new_digest = digests.insert(key(r.Digest)).second;
    const bool new_enrollment = enrollments.insert(key(r.EnrollmentID)).second;
    const bool new_credential = credentials.insert(key(r.CredentialIdentifier)).second;
    const bool new_handle = handles.insert(key(r.LoginHandle)).second;
    // Tested before the order, so a repeated neighbour is reported as a duplicate and not as a
    // wrong order. It also means that the order check below never gets as far as comparing
    // digests, since enrolment identifiers already differ.
    if (!new_digest || !new_enrollment || !new_credential || !new_handle) {
      return base::Fail(ErrDuplicateCandidate);
    }
    if (i > 0 && compareCandidateReferences(body.Candidates[i - 1], r) >= 0) {
      return base::Fail(ErrCandidateOrder);
    }
  }
  return base::Ok();
}

base::Result<NewRequestResult> NewRequest(std::span<const Candidate> candidates,
                                          continuous::WallTime now,
                                          std::chrono::nanoseconds lifetime,
                                          base::ByteSpan agent_secret_key,
                                          base::ByteSpan transcript_hash, base::ByteSpan challenge,
                                          base::ByteSpan agent_fingerprint,
                                          base::ByteSpan companion_fingerprint) {
  const auto now_ms = continuous::UsableUnixMS(now);
  const int64_t now_ns = now.time_since_epoch().count();
  // The lifetime is known to be positive and at most 300 s before it is subtracted from the int64
  // maximum, so the overflow test cannot itself overflow.
  if (!now_ms || lifetime < std::chrono::nanoseconds(1) || lifetime > kMaxRequestLifetime ||
      now_ns > std::numeric_limits<int64_t>::max() - lifetime.count() ||
      agent_secret_key.size() != 64 || !NonZero(transcript_hash, 32) || !NonZero(challenge, 32) ||
      !NonZero(agent_fingerprint, 32) || !NonZero(companion_fingerprint, 32) ||
      !validateCanonicalCandidates(candidates)) {
    return base::Fail(ErrRequest);
  }
  RequestBody body;
  body.Domain = kRequestDomain;
  body.Version = 1;
  body.Kind = kRequestKind;
  body.TranscriptHash = transcript_hash;
  body.Challenge = challenge;
  body.IssuedAtMS = *now_ms;
  // The sum is made in nanoseconds and then cut to milliseconds. At 0.4 ms past a millisecond, a
  // lifetime of 0.5 ms ends at 0.9 ms, in the same millisecond as the issue time, and the body
  // check refuses the empty window.
  body.DeadlineMS = static_cast<uint64_t>((now_ns + lifetime.count()) / 1000000);
  body.AgentFingerprint = agent_fingerprint;
  body.CompanionFingerprint = companion_fingerprint;
  auto references = candidateReferences(candidates);
  if (!references) return base::Fail(ErrRequest);
  body.Candidates = std::move(*references);
  // Refuses what the canonical list check lets through: two candidates with different digests that
  // share an enrolment, credential or login handle.
  if (!validateRequestBody(body, now)) return base::Fail(ErrRequest);

  base::SecureBytes body_bytes;
  if (!cspwire::MarshalExactTo(body, body_bytes) || body_bytes.size() > kRequestBound) {
    return base::Fail(ErrRequest);
  }
  TW_ASSIGN_OR_RETURN(base::Bytes signed_request,
                      signBody(body_bytes, agent_secret_key, kRequestBound, ErrRequest));
  NewRequestResult result;
  // Taken over the whole signed message, signature included, as VerifyRequest does, so both sides
  // arrive at the same value.
  result.RequestSHA256 = primitives::Sha256(signed_request);
  result.SignedRequest = std::move(signed_request);
  return result;
}

base::Result<VerifiedRequest> VerifyRequest(base::ByteSpan signed_request, continuous::WallTime now,
                                            base::ByteSpan agent_public_key,
                                            base::ByteSpan transcript_hash,
                                            base::ByteSpan agent_fingerprint,
                                            base::ByteSpan companion_fingerprint) {
  if (!continuous::UsableUnixMS(now)) return base::Fail(ErrRequest);
  auto opened = openSignedBody(signed_request, agent_public_key, kRequestBound, ErrRequest);
  if (!opened) return base::Fail(ErrRequest);
  VerifiedRequest verified;
  // Only the bytes that openSignedBody returned under the agent's key are decoded, and nothing is
  // handed to the caller until the body and the expected values have been checked.
  if (!cspwire::UnmarshalExact(opened->Body, verified.Body) ||
      !validateRequestBody(verified.Body, now)) {
    return base::Fail(ErrRequest);
  }
  bool expected = transcript_hash.size() == 32 && agent_fingerprint.size() == 32 &&
                  companion_fingerprint.size() == 32;
  // Same stands to the left of &&, so all three comparisons run even when an earlier one has
  // failed.
  expected = Same(verified.Body.TranscriptHash, transcript_hash) && expected;
  expected = Same(verified.Body.AgentFingerprint, agent_fingerprint) && expected;
  expected = Same(verified.Body.CompanionFingerprint, companion_fingerprint) && expected;
  if (!expected) return base::Fail(ErrRequest);
  verified.RequestSHA256 = primitives::Sha256(signed_request);
  return verified;
}

base::Result<base::Bytes> NewCandidateEvidence(const Candidate& candidate,
                                               base::ByteSpan request_sha256,
                                               base::ByteSpan agent_secret_key) {
  if (agent_secret_key.size() != 64 || !NonZero(request_sha256, 32) ||
      !validateCandidate(candidate)) {
    return base::Fail(ErrEvidence);
  }
  base::SecureBytes candidate_bytes;
  if (!cspwire::MarshalExactTo(candidate, candidate_bytes) ||
      candidate_bytes.size() > kCandidateBound) {
    return base::Fail(ErrEvidence);
  }
  CandidateEvidenceBody body;
  body.Domain = kEvidenceDomain;
  body.Version = 1;
  body.Kind = kEvidenceKind;
  body.RequestSHA256 = request_sha256;
  // The candidate travels as its encoded bytes, the same bytes that CandidateDigest hashes, so
  // SHA-256 of this field equals the digest in the request's reference.
  body.Candidate = base::ByteSpan(candidate_bytes);
  base::SecureBytes body_bytes;
  TW_RETURN_IF_ERROR(cspwire::MarshalExactTo(body, body_bytes));
  return signBody(body_bytes, agent_secret_key, kEvidenceBound, ErrEvidence);
}

base::Status ValidateCandidateBatch(std::span<const Candidate> candidates,
                                    const RequestBody& request) {
  const auto& references = request.Candidates;
  // Equal sizes have to be established first, because the loop indexes both lists with one
  // counter.
  if (candidates.size() != references.size() || candidates.empty() ||
      candidates.size() > kMaxCandidates) {
    return base::Fail(ErrCandidateBatch);
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    auto digest = CandidateDigest(candidates[i]);
    const CandidateReference& r = references[i];
    // The digest covers the whole candidate, but the reference's other fields are copies of their
    // own. A matching digest beside an altered login handle still fails. The digest result is
    // tested before it is read.
    if (!digest || r.Digest.size() != 32 || !Same(r.Digest, *digest) ||
        r.CredentialGeneration != candidates[i].CredentialGeneration ||
        !Same(r.EnrollmentID, candidates[i].EnrollmentID) ||
        !Same(r.CredentialIdentifier, candidates[i].CredentialIdentifier) ||
        !Same(r.LoginHandle, candidates[i].LoginHandle)) {
      return base::Fail(ErrCandidateBatch);
    }
  }
  return base::Ok();
}

}  // namespace cspreconcile
