#ifndef COMPANION_E2EE_CSPRECONCILE_REQUEST_H_
#define COMPANION_E2EE_CSPRECONCILE_REQUEST_H_

// The agent's signed question to the Companion over a fresh Join: which of these prepared
// enrolments did you commit? One request names every candidate by reference in the canonical
// order; one evidence message per candidate carries its full content; both are signed over their
// body bytes alone by the agent's identity key. Also the time window that the Companion's response
// shares. Pure functions.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspreconcile/candidate.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "streaming-worker/continuous/clock.h"

namespace cspreconcile {

inline constexpr std::string_view kRequestDomain = "TW prepared reconciliation request v1";
inline constexpr std::string_view kRequestKind = "prepared_reconciliation_request";
inline constexpr std::string_view kEvidenceDomain = "TW prepared reconciliation evidence v1";
inline constexpr std::string_view kEvidenceKind = "prepared_reconciliation_evidence";

inline constexpr size_t kRequestBound = 8192;
inline constexpr size_t kEvidenceBound = 28672;
inline constexpr uint64_t kMaxWindowMS = 300000;
inline constexpr uint64_t kMaxIssueAheadMS = 30000;
inline constexpr std::chrono::nanoseconds kMaxRequestLifetime = std::chrono::seconds(300);

inline const base::Error& ErrRequest = base::Sentinel("prepared reconciliation request rejected");
inline const base::Error& ErrEvidence = base::Sentinel("prepared reconciliation evidence rejected");
inline const base::Error& ErrRequestBody =
    base::Sentinel("prepared reconciliation request body rejected");
inline const base::Error& ErrCandidateReference =
    base::Sentinel("prepared reconciliation candidate reference rejected");
inline const base::Error& ErrDuplicateCandidate =
    base::Sentinel("duplicate prepared reconciliation candidate");
inline const base::Error& ErrCandidateOrder =
    base::Sentinel("noncanonical prepared reconciliation candidate order");

struct RequestBody {
  std::string Domain;
  uint64_t Version = 0;
  std::string Kind;
  cspwire::ByteString TranscriptHash;
  cspwire::ByteString Challenge;
  uint64_t IssuedAtMS = 0;
  uint64_t DeadlineMS = 0;
  cspwire::ByteString AgentFingerprint;
  cspwire::ByteString CompanionFingerprint;
  cspwire::List<CandidateReference> Candidates;

  using T = RequestBody;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Kind", &T::Kind),
      cspwire::Field(4, "TranscriptHash", &T::TranscriptHash),
      cspwire::Field(5, "Challenge", &T::Challenge),
      cspwire::Field(6, "IssuedAtMS", &T::IssuedAtMS),
      cspwire::Field(7, "DeadlineMS", &T::DeadlineMS),
      cspwire::Field(8, "AgentFingerprint", &T::AgentFingerprint),
      cspwire::Field(9, "CompanionFingerprint", &T::CompanionFingerprint),
      cspwire::Field(10, "Candidates", &T::Candidates),
  };
};

struct CandidateEvidenceBody {
  std::string Domain;
  uint64_t Version = 0;
  std::string Kind;
  cspwire::ByteString RequestSHA256;
  cspwire::ByteString Candidate;

  using T = CandidateEvidenceBody;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Kind", &T::Kind),
      cspwire::Field(4, "RequestSHA256", &T::RequestSHA256),
      cspwire::Field(5, "Candidate", &T::Candidate),
  };
};

struct NewRequestResult {
  base::Bytes SignedRequest;
  Digest RequestSHA256{};
};

struct VerifiedRequest {
  RequestBody Body;
  Digest RequestSHA256{};
};

// The window that a request and a response share: `now` usable, 0 < issued < deadline, at most
// 300000 ms between them, the deadline not before now's millisecond and the issue time at most
// 30 s after it.
bool validWindow(uint64_t issued_at_ms, uint64_t deadline_ms, continuous::WallTime now);

base::Status validateRequestBody(const RequestBody& body, continuous::WallTime now);

base::Result<NewRequestResult> NewRequest(std::span<const Candidate> candidates,
                                          continuous::WallTime now,
                                          std::chrono::nanoseconds lifetime,
                                          base::ByteSpan agent_secret_key,
                                          base::ByteSpan transcript_hash, base::ByteSpan challenge,
                                          base::ByteSpan agent_fingerprint,
                                          base::ByteSpan companion_fingerprint);

base::Result<VerifiedRequest> VerifyRequest(base::ByteSpan signed_request, continuous::WallTime now,
                                            base::ByteSpan agent_public_key,
                                            base::ByteSpan transcript_hash,
                                            base::ByteSpan agent_fingerprint,
                                            base::ByteSpan companion_fingerprint);

base::Result<base::Bytes> NewCandidateEvidence(const Candidate& candidate,
                                               base::ByteSpan request_sha256,
                                               base::ByteSpan agent_secret_key);

// The vault's candidate list against the request it sent, position by position.
base::Status ValidateCandidateBatch(std::span<const Candidate> candidates,
                                    const RequestBody& request);

}  // namespace cspreconcile

#endif  // COMPANION_E2EE_CSPRECONCILE_REQUEST_H_
