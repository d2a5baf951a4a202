/*
 * Checks an agent's signed reconciliation request with its evidence, and builds the signed answer.
 * Respond first runs Check, which verifies signatures, the time window, the candidates' order and
 * each evidence's tie to its candidate; then it sets an outcome per candidate from the heads in
 * the Answer, applies the changes the Answer asks for, and signs last. Candidates, evidence and
 * decoded records share one index throughout. A Responder keeps only its keys and expectations, so
 * calls do not affect one another.
 */
#include "testing/companion/reconcile/reconcile_responder.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/companion/reconcile/internal_bytes.h"

namespace companionreconcile {

namespace {

using detail::Equal;

// Every failed check gives this one error, so a caller cannot tell from it which check refused.
const base::Error& kRefused = base::Sentinel("test Companion: reconciliation refused");

// A record that cannot be encoded ends the process, so callers have no error to handle.
template <typename T>
base::Bytes Encode(const T& record) {
  auto encoded = cspwire::MarshalExact(record);
  if (!encoded) std::abort();
  return *encoded;
}

// Exactly `size` bytes with at least one that is not zero, so an all-zero field counts as unset.
bool Filled(base::ByteSpan bytes, size_t size) {
  return bytes.size() == size &&
         std::any_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b != 0; });
}

// The body of a signed record whose signature verifies over the body alone.
std::optional<base::Bytes> Open(base::ByteSpan signed_bytes, base::ByteSpan key, size_t bound) {
  SignedRecord record;
  // The size bound is tested before decoding, so oversized input is never parsed, and the
  // signature length is tested before the signature is verified.
  if (signed_bytes.empty() || signed_bytes.size() > bound ||
      !cspwire::UnmarshalExact(signed_bytes, record) || record.Signature.size() != 64 ||
      !primitives::Ed25519Verify(key, record.Body, record.Signature)) {
    return std::nullopt;
  }
  return base::ToBytes(record.Body);
}

// Testing issued < deadline first keeps the unsigned subtraction from wrapping. With now_ms at
// 1000000, a request issued at 1030000 with deadline 1330000 just passes; issued at 1030001 it is
// refused, and so is one whose deadline is 999999.
bool InWindow(uint64_t issued, uint64_t deadline, uint64_t now_ms) {
  return issued != 0 && issued < deadline && deadline - issued <= 300000 && deadline >= now_ms &&
         issued <= now_ms + 30000;
}

// Strict order by generation, then enrollment ID, then digest. Two equal references are before
// each other in neither direction, which is how Check refuses a repeat.
bool Before(const ReferenceRecord& a, const ReferenceRecord& b) {
  if (a.CredentialGeneration != b.CredentialGeneration) {
    return a.CredentialGeneration < b.CredentialGeneration;
  }
  const auto ea = base::ToBytes(a.EnrollmentID), eb = base::ToBytes(b.EnrollmentID);
  if (ea != eb) return ea < eb;
  return base::ToBytes(a.Digest) < base::ToBytes(b.Digest);
}

bool Present(const cspcredentialhead::Graph& g) { return g.Generation != 0; }

// The digest covers the same encoded bytes that the snapshot carries, so the two agree.
HeadSnapshotRecord Snapshot(const cspcredentialhead::Head& head, uint64_t generation) {
  HeadSnapshotRecord snapshot;
  snapshot.Head = HeadBytes(head);
  snapshot.RecordGeneration = generation;
  // The Companion's store commits a head by its digest; a head never stored has none.
  if (generation != 0) snapshot.CommittedDigest = base::ByteSpan(primitives::Sha256(snapshot.Head));
  return snapshot;
}

}  // namespace

ActiveGraphRecord GraphRecordOf(const cspcredentialhead::Graph& g) {
  ActiveGraphRecord r;
  r.Generation = g.Generation;
  r.CredentialIdentifier = g.CredentialIdentifier;
  r.LoginHandle = g.LoginHandle;
  r.EnrollmentID = g.EnrollmentID;
  r.AttachmentID = g.AttachmentID;
  r.BootGeneration = g.BootGeneration;
  r.ConsentRecordID = g.ConsentRecordID;
  r.AuditRecordID = g.AuditRecordID;
  r.BindingRecordHash = g.BindingRecordHash;
  r.ChannelSlotID = g.ChannelSlotID;
  r.RegistrationRecordID = g.RegistrationRecordID;
  r.BindingRecordID = g.BindingRecordID;
  r.ReceiptRecordID = g.ReceiptRecordID;
  r.AttachmentStateID = g.AttachmentStateID;
  return r;
}

base::Bytes HeadBytes(const cspcredentialhead::Head& head) {
  auto encoded = cspcredentialhead::Encode(head);
  if (!encoded) std::abort();
  return *encoded;
}

Responder::Responder(base::ByteSpan companion_secret, base::ByteSpan agent_public_key,
                     Expectation expect)
    : agent_public_key_(base::ToBytes(agent_public_key)), expect_(std::move(expect)) {
  // A 64-byte Ed25519 secret key begins with its 32-byte seed, so either form gives the same pair.
  // The min keeps first() within a shorter input.
  const base::ByteSpan seed = companion_secret.first(std::min<size_t>(companion_secret.size(), 32));
  auto keys = primitives::Ed25519KeyPairFromSeed(seed);
  if (!keys) std::abort();
  keys_ = *keys;
}

base::Result<Verdicts> Responder::Check(base::ByteSpan request,
                                        std::span<const base::Bytes> evidence,
                                        uint64_t now_ms) const {
  Verdicts v;
  auto body = Open(request, agent_public_key_, 8192);
  if (!body || !cspwire::UnmarshalExact(*body, v.request)) return base::Fail(kRefused);
  const RequestRecord& r = v.request;
  // The request must belong to this Join and name 1 to 16 candidates, with as many evidence
  // messages as candidates; the loops below index both lists by the same position and rely on
  // that.
  if (r.Domain != labels::kRequest || r.Version != 1 || r.Kind != labels::kRequestKind ||
      !Equal(r.TranscriptHash, expect_.transcript_hash) || !Filled(r.Challenge, 32) ||
      !Equal(r.AgentFingerprint, expect_.agent_fingerprint) ||
      !Equal(r.CompanionFingerprint, expect_.companion_fingerprint) ||
      !InWindow(r.IssuedAtMS, r.DeadlineMS, now_ms) || r.Candidates.empty() ||
      r.Candidates.size() > 16 || evidence.size() != r.Candidates.size()) {
    return base::Fail(kRefused);
  }
  // One set holds all four names of all candidates, so a value may not recur even in another role:
  // a login handle equal to an earlier candidate's digest is refused.
  std::set<base::Bytes> seen;
  for (size_t i = 0; i < r.Candidates.size(); ++i) {
    const ReferenceRecord& ref = r.Candidates[i];
    for (base::ByteSpan name : {ref.Digest.span(), ref.EnrollmentID.span(),
                                ref.CredentialIdentifier.span(), ref.LoginHandle.span()}) {
      if (!Filled(name, 32) || !seen.insert(base::ToBytes(name)).second) {
        return base::Fail(kRefused);
      }
    }
    // Generation 0 marks an absent graph in a head, so no candidate may carry it. Each candidate
    // must also come strictly after the one before it: generations 3, 5 pass, while 5, 3 are
    // refused.
    if (ref.CredentialGeneration == 0 || (i > 0 && !Before(r.Candidates[i - 1], ref))) {
      return base::Fail(kRefused);
    }
  }

  // The hash covers the whole signed request, signature included, so evidence made for another
  // signing of the same body does not match.
  const auto request_sha256 = primitives::Sha256(request);
  for (size_t i = 0; i < evidence.size(); ++i) {
    auto evidence_body = Open(evidence[i], agent_public_key_, 28672);
    EvidenceRecord e;
    if (!evidence_body || !cspwire::UnmarshalExact(*evidence_body, e) ||
        e.Domain != labels::kEvidence || e.Version != 1 || e.Kind != labels::kEvidenceKind ||
        !Equal(e.RequestSHA256, request_sha256) || e.Candidate.size() > 24576) {
      return base::Fail(kRefused);
    }
    const ReferenceRecord& ref = r.Candidates[i];
    CandidateRecord c;
    // The digest ties the candidate bytes to the signed reference at the same position. The
    // decoded fields are then compared too, so a reference cannot describe its candidate wrongly.
    if (!Equal(primitives::Sha256(e.Candidate), ref.Digest) ||
        !cspwire::UnmarshalExact(e.Candidate, c) || !Equal(c.EnrollmentID, ref.EnrollmentID) ||
        c.CredentialGeneration != ref.CredentialGeneration ||
        !Equal(c.CredentialIdentifier, ref.CredentialIdentifier) ||
        !Equal(c.LoginHandle, ref.LoginHandle)) {
      return base::Fail(kRefused);
    }
    // Appended in request order, so position i here is r.Candidates[i]; Respond pairs them that
    // way.
    v.candidates.push_back(std::move(c));
  }
  return v;
}

base::Result<base::Bytes> Responder::Respond(base::ByteSpan request,
                                             std::span<const base::Bytes> evidence, uint64_t now_ms,
                                             const Answer& answer) const {
  TW_ASSIGN_OR_RETURN(Verdicts v, Check(request, evidence, now_ms));
  const RequestRecord& r = v.request;
  ResponseRecord response;
  response.Domain = labels::kResponse;
  response.Version = 1;
  response.Kind = labels::kResponseKind;
  response.TranscriptHash = r.TranscriptHash;
  response.Challenge = r.Challenge;
  response.RequestSHA256 = base::ByteSpan(primitives::Sha256(request));
  response.HeadBefore = Snapshot(answer.before, answer.before_generation);
  // The signed sum allows a negative move: 4 with a move of -1 gives 3. The after head's bytes
  // stay as they are, but a sum of 0 makes Snapshot leave out the committed digest.
  response.HeadAfter =
      Snapshot(answer.after, static_cast<uint64_t>(static_cast<int64_t>(answer.after_generation) +
                                                   answer.move_after_generation));
  response.ClosedThrough = answer.after.ClosedThroughGeneration;
  response.IssuedAtMS = answer.issued_at_ms != 0 ? answer.issued_at_ms : r.IssuedAtMS;
  response.DeadlineMS = r.DeadlineMS;
  response.AgentFingerprint = r.AgentFingerprint;
  response.CompanionFingerprint = r.CompanionFingerprint;

  // Committed when the after head holds the candidate's credential as its active one; cleared
  // when the before head held it pending; otherwise it was never applied.
  std::vector<OutcomeRecord> outcomes;
  for (size_t i = 0; i < v.candidates.size(); ++i) {
    const CandidateRecord& c = v.candidates[i];
    OutcomeRecord outcome;
    outcome.CandidateDigest = r.Candidates[i].Digest;
    const auto& active = answer.after.Active;
    const auto& pending = answer.before.Pending;
    // The active test comes first, so a candidate pending before and active after counts as
    // committed. For a candidate of generation 5 pending before, an after head active at 5 with
    // its enrollment ID gives kActiveCommitted; one active at 4 gives kPendingCleared, because the
    // pending test compares the enrollment ID alone.
    if (Present(active) && Equal(active.EnrollmentID, c.EnrollmentID) &&
        active.Generation == c.CredentialGeneration) {
      outcome.State = states::kActiveCommitted;
      outcome.Active = GraphRecordOf(active);
    } else if (Present(pending) && Equal(pending.EnrollmentID, c.EnrollmentID)) {
      outcome.State = states::kPendingCleared;
    } else {
      outcome.State = states::kNotApplied;
    }
    outcomes.push_back(std::move(outcome));
  }
  // Reversal precedes the state text, whose position therefore counts in the reversed list: with
  // three outcomes, position 0 is then the last candidate's. A position past the end changes
  // nothing.
  if (answer.reverse_outcomes) std::reverse(outcomes.begin(), outcomes.end());
  if (answer.state_text && answer.state_text->first < outcomes.size()) {
    outcomes[answer.state_text->first].State = answer.state_text->second;
  }
  response.Outcomes = std::move(outcomes);
  if (answer.edit) answer.edit(response);

  // Encoded after the edit, so the signature covers whatever the edit changed. An edit that leaves
  // the record impossible to encode aborts.
  const base::Bytes body = Encode(response);
  // A copy, so signing with another key leaves the Companion's own pair and PublicKey() unchanged.
  primitives::Ed25519KeyPair signer = keys_;
  if (!answer.signing_key.empty()) {
    const base::ByteSpan key = answer.signing_key;
    auto other = primitives::Ed25519KeyPairFromSeed(key.first(std::min<size_t>(key.size(), 32)));
    if (!other) std::abort();
    signer = *other;
  }
  // The signature is over the encoded body alone, the same form Open verifies on the agent's
  // records.
  auto signature = primitives::Ed25519Sign(signer.secret_key, body);
  if (!signature) std::abort();
  SignedRecord signed_response;
  signed_response.Body = body;
  signed_response.Signature = base::ByteSpan(*signature);
  return Encode(signed_response);
}

}  // namespace companionreconcile
