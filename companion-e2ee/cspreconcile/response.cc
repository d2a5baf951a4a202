/*
 * Checks a signed reconciliation response against the request it answers and hands back its body
 * only when the two agree. VerifyResponse opens the signed bytes, decodes the body and passes it
 * to validateResponseBody, which compares the echoed request values, decodes both head snapshots
 * and then holds each outcome against the candidate at the same index and the active graph of the
 * later head. The order matters: counts are compared before anything is indexed, and the heads
 * must be accepted before their contents can judge an outcome.
 */
#include "companion-e2ee/cspreconcile/response.h"

#include <algorithm>

#include "companion-e2ee/csppostjoin/record_rules.h"
#include "companion-e2ee/cspreconcile/signed_body.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspreconcile {

namespace {

using csppostjoin::NonZero;
using csppostjoin::Same;
using csppostjoin::ValidCount;

// Empty stands for a reference that was left out and passes; anything else meets the same check as
// a required 32-byte field.
bool Optional32(base::ByteSpan bytes) { return bytes.empty() || NonZero(bytes, 32); }

bool Equal(base::ByteSpan a, base::ByteSpan b) {
  // The size test has to come first: this form of std::equal reads b for as long as a lasts, so a
  // shorter b would be read past its end.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

// The result refers either into outcome or to a static empty graph, so outcome must outlive it.
const ActiveGraph& ActiveOf(const Outcome& outcome) {
  static const ActiveGraph kNone;
  return outcome.Active ? *outcome.Active : kNone;
}

base::Status validateOutcome(const Outcome& outcome, const CandidateReference& reference,
                             uint64_t closed_through, const ActiveGraph& after_active) {
  // Position alone pairs an outcome with its candidate, so the digest has to confirm the pair; two
  // outcomes with different digests that were swapped fail here.
  if (!Equal(outcome.CandidateDigest, reference.Digest)) {
    return base::Fail(ErrOutcomeSubstitution);
  }
  const ActiveGraph& active = ActiveOf(outcome);
  if (outcome.State == kStatePendingCleared || outcome.State == kStateNotApplied) {
    // A candidate that was not applied carries no graph, and its generation must already be
    // closed: with closed_through 7, generation 7 passes and 8 fails.
    if (!emptyActiveGraph(active) || reference.CredentialGeneration > closed_through) {
      return base::Fail(ErrTerminalOutcome);
    }
    return base::Ok();
  }
  if (outcome.State == kStateActiveCommitted) {
    // The outcome's graph must be complete, fit the candidate and equal the active graph in the
    // later head. With candidates of generations 8 and 9 and generation 9 active in that head,
    // only the second can be reported as committed.
    if (!validateActiveGraph(active) || active.Generation != reference.CredentialGeneration ||
        !Same(active.EnrollmentID, reference.EnrollmentID) ||
        !Same(active.CredentialIdentifier, reference.CredentialIdentifier) ||
        !Same(active.LoginHandle, reference.LoginHandle) ||
        !sameActiveGraph(active, after_active)) {
      return base::Fail(ErrActiveOutcome);
    }
    return base::Ok();
  }
  return base::Fail(ErrOutcomeState);
}

}  // namespace

bool emptyActiveGraph(const ActiveGraph& g) {
  // Has to test every field of ActiveGraph: one that is missed could ride along in an outcome that
  // says nothing was applied.
  return g.Generation == 0 && g.CredentialIdentifier.empty() && g.LoginHandle.empty() &&
         g.EnrollmentID.empty() && g.AttachmentID.empty() && g.BootGeneration.empty() &&
         g.ConsentRecordID.empty() && g.AuditRecordID.empty() && g.BindingRecordHash.empty() &&
         g.ChannelSlotID.empty() && g.RegistrationRecordID.empty() && g.BindingRecordID.empty() &&
         g.ReceiptRecordID.empty() && g.AttachmentStateID.empty();
}

base::Status validateActiveGraph(const ActiveGraph& g) {
  // The Optional32 fields are the same ones kFields marks kOmitEmpty. Keep the two in step, or a
  // field that may be absent on the wire is refused here.
  const bool ok = ValidCount(g.Generation) && NonZero(g.CredentialIdentifier, 32) &&
                  NonZero(g.LoginHandle, 32) && NonZero(g.EnrollmentID, 32) &&
                  NonZero(g.AttachmentID, 32) && NonZero(g.BootGeneration, 16) &&
                  Optional32(g.ConsentRecordID) && Optional32(g.AuditRecordID) &&
                  NonZero(g.BindingRecordHash, 32) && NonZero(g.ChannelSlotID, 32) &&
                  Optional32(g.RegistrationRecordID) && Optional32(g.BindingRecordID) &&
                  Optional32(g.ReceiptRecordID) && Optional32(g.AttachmentStateID);
  if (!ok) return base::Fail(ErrActiveGraph);
  return base::Ok();
}

bool sameActiveGraph(const ActiveGraph& a, const ActiveGraph& b) {
  // A graph that cannot be encoded equals nothing, not even itself.
  auto ea = cspwire::MarshalExact(a);
  auto eb = cspwire::MarshalExact(b);
  return ea && eb && Equal(*ea, *eb);
}

// Copies without validating, so the result can be empty or incomplete; validateOutcome validates
// the outcome's own graph before it compares the two.
ActiveGraph activeGraphFromCredential(const cspcredentialhead::Graph& graph) {
  ActiveGraph active;
  csppostjoin::CopySameNamedFields(graph, active);
  return active;
}

base::Result<cspcredentialhead::Graph> CredentialGraph(const ActiveGraph& graph) {
  if (!validateActiveGraph(graph)) return base::Fail(ErrCredentialGraph);
  cspcredentialhead::Graph out;
  csppostjoin::CopySameNamedFields(graph, out);
  return out;
}

base::Result<cspcredentialhead::Head> decodeHeadSnapshot(const HeadSnapshot& snapshot,
                                                         bool allow_unstored) {
  const bool unstored = snapshot.RecordGeneration == 0;
  // Generation 0 and an empty digest must occur together: generation 0 with a digest fails, and so
  // does generation 3 without one.
  if (snapshot.Head.empty() || snapshot.Head.size() > kHeadBound ||
      unstored != snapshot.CommittedDigest.empty() || (unstored && !allow_unstored) ||
      (!unstored && !NonZero(snapshot.CommittedDigest, 32))) {
    return base::Fail(ErrHeadSnapshot);
  }
  auto head = cspcredentialhead::Decode(snapshot.Head);
  if (!head) return base::Fail(ErrHeadSnapshot);
  // Encoding the decoded head again must give back the very same bytes, so a head that decodes but
  // is written in another form is refused.
  auto again = cspcredentialhead::Encode(*head);
  if (!again || !Equal(*again, snapshot.Head)) return base::Fail(ErrHeadSnapshot);
  return head;
}

base::Status validateResponseBody(const ResponseBody& body, continuous::WallTime now,
                                  const RequestBody& request, base::ByteSpan request_sha256) {
  if (body.Domain != kResponseDomain || body.Version != 1 || body.Kind != kResponseKind ||
      !NonZero(body.TranscriptHash, 32) || !NonZero(body.Challenge, 32) ||
      !NonZero(body.RequestSHA256, 32) || !NonZero(body.AgentFingerprint, 32) ||
      !NonZero(body.CompanionFingerprint, 32) ||
      !validWindow(body.IssuedAtMS, body.DeadlineMS, now)) {
    return base::Fail(ErrResponseBody);
  }
  // The deadline must equal the request's, so a response cannot extend it. Equal counts also keep
  // request.Candidates[i] in range in the loop below. Each Same call stands left of &&, so it runs
  // even after an earlier mismatch.
  bool echo = body.DeadlineMS == request.DeadlineMS &&
              body.Outcomes.size() == request.Candidates.size() && request_sha256.size() == 32;
  echo = Same(body.TranscriptHash, request.TranscriptHash) && echo;
  echo = Same(body.Challenge, request.Challenge) && echo;
  echo = Same(body.AgentFingerprint, request.AgentFingerprint) && echo;
  echo = Same(body.CompanionFingerprint, request.CompanionFingerprint) && echo;
  echo = Same(body.RequestSHA256, request_sha256) && echo;
  if (!echo) return base::Fail(ErrResponseBody);

  TW_ASSIGN_OR_RETURN(cspcredentialhead::Head before, decodeHeadSnapshot(body.HeadBefore, true));
  auto after = decodeHeadSnapshot(body.HeadAfter, false);
  // The record generation must grow: 0 to 1 and 4 to 5 pass, 5 to 5 fails. ClosedThrough must
  // repeat the later head's value because validateOutcome relies on it. Each Matches call gets the
  // head's own realm, so the last comparison is what ties the two realms together.
  if (!after || body.HeadBefore.RecordGeneration >= body.HeadAfter.RecordGeneration ||
      body.ClosedThrough != after->ClosedThroughGeneration ||
      !after->Matches(after->Realm, body.AgentFingerprint, body.CompanionFingerprint) ||
      !before.Matches(before.Realm, body.AgentFingerprint, body.CompanionFingerprint) ||
      before.Realm != after->Realm) {
    return base::Fail(ErrHeadProof);
  }

  const ActiveGraph after_active = activeGraphFromCredential(after->Active);
  for (size_t i = 0; i < body.Outcomes.size(); ++i) {
    TW_RETURN_IF_ERROR(
        validateOutcome(body.Outcomes[i], request.Candidates[i], body.ClosedThrough, after_active));
  }
  return base::Ok();
}

base::Result<ResponseBody> VerifyResponse(base::ByteSpan signed_response, continuous::WallTime now,
                                          base::ByteSpan companion_public_key,
                                          const RequestBody& request,
                                          base::ByteSpan request_sha256) {
  if (!continuous::UsableUnixMS(now)) return base::Fail(ErrResponse);
  auto opened = openSignedBody(signed_response, companion_public_key, kResponseBound, ErrResponse);
  if (!opened) return base::Fail(ErrResponse);
  ResponseBody body;
  // UnmarshalExact fills body, so it must stand left of the ||; validation then runs only on a
  // body that was decoded in full.
  if (!cspwire::UnmarshalExact(opened->Body, body) ||
      !validateResponseBody(body, now, request, request_sha256)) {
    return base::Fail(ErrResponse);
  }
  return body;
}

}  // namespace cspreconcile
