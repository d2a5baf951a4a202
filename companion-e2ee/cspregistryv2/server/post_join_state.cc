/*
 * Checks, indexes and ages the capability records held in a registry State. Validation runs
 * inwards from the state to each record, its two attempt series, each attempt and the signed
 * response stored with it. The indexes and quota are derived data: projectPostJoinState computes
 * them from the records, rebuildPostJoinProjections stores them, and validatePostJoinState
 * computes them afresh and compares. Expiry and collection change records in place and then
 * rebuild. Lookup and insertion depend on the records staying sorted by audience, enrollment and
 * role, so code that edits the list has to keep that order and rebuild before the state is
 * validated.
 */
#include "companion-e2ee/cspregistryv2/server/post_join_state.h"

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "base/primitives/hash.h"
#include "base/recent_results.h"
#include "companion-e2ee/cspregistryv2/internal_bytes.h"
#include "companion-e2ee/cspregistryv2/operations/post_join_ticket_body.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/record_rules.h"
#include "companion-e2ee/cspregistryv2/server/internal_helpers.h"
#include "companion-e2ee/cspregistryv2/server/state.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspregistryv2 {
namespace {

using cspwire::ByteString;
using cspwire::List;
using detail::BytesLess;
using detail::Equal32;
using detail::kMaxMS;

// Leaves room for kRetireAfterMS, so that postJoinRetentionTime can add it to an accepted expiry
// without the sum passing kMaxMS.
constexpr uint64_t kMaxCapabilityExpiry = kMaxMS - kRetireAfterMS;

// Turns the less-than test into a three-way result, so that the ordering functions can move on to
// their next field when two values are equal.
int CompareBytes(base::ByteSpan a, base::ByteSpan b) {
  if (BytesLess(a, b)) return -1;
  if (BytesLess(b, a)) return 1;
  return 0;
}

int CompareText(std::string_view a, std::string_view b) {
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Absent and present-but-empty are distinct values here. The attempt states demand one or the
// other, so swapping null for empty makes a row invalid.
bool Absent(const ByteString& b) { return b.IsNull(); }
bool PresentEmpty(const ByteString& b) { return !b.IsNull() && b.empty(); }

// An encoding of zero bytes counts as a failure, like an encoding error. A record is therefore not
// charged 0 bytes, which the quota checks would refuse anyway.
template <typename T>
std::optional<size_t> MarshaledSize(const T& value) {
  auto bytes = cspwire::MarshalExact(value);
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes->size();
}

// Keeps the outer text as the message while both the outer and the inner error stay visible to
// `base::Is`.
base::Error Wrapped(const base::Error& outer, const base::Error& inner) {
  return base::Error(outer.Message(), base::Join({outer, inner}));
}

base::Status Wrap(const base::Error& outer, const base::Error& inner) {
  return base::Fail(Wrapped(outer, inner));
}

// Ties each state to the fields it may carry. The winner fields go together: all four absent, or
// all four nonzero 32-byte values, and a mixture fits no state. The final branch stands for the
// consumed-unused state because PostJoinTicketAttempt::Validate has refused unknown state names
// before calling this.
base::Status ValidateAttemptRow(const PostJoinTicketAttempt& a) {
  const bool winner_absent = Absent(a.WinnerRequestID) && Absent(a.WinnerRequestSHA256) &&
                             Absent(a.SignedResponseSHA256) && Absent(a.TicketSHA256);
  const bool winner_set = IsNonZero32(a.WinnerRequestID) && IsNonZero32(a.WinnerRequestSHA256) &&
                          IsNonZero32(a.SignedResponseSHA256) && IsNonZero32(a.TicketSHA256);
  // Nothing has been issued yet, so the response has to be present but empty. A null response is
  // refused here.
  if (a.State == kAttemptAvailable) {
    if (!winner_absent || !PresentEmpty(a.SignedResponse) || a.TicketExpiresAtMS != 0 ||
        a.TerminalAtMS != 0) {
      return base::Fail(ErrPostJoinAvailableAttempt);
    }
  } else if (a.State == kAttemptIssued) {
    // An issued attempt still holds its full response, which has to hash to the stored digest. A
    // terminal time is refused, since the attempt is still open.
    if (!winner_set || a.SignedResponse.empty() ||
        a.SignedResponse.size() > kMaxPostJoinSignedResponse || !postJoinResponseHashMatches(a) ||
        a.TicketExpiresAtMS == 0 || a.TicketExpiresAtMS > kMaxMS || a.TerminalAtMS != 0) {
      return base::Fail(ErrPostJoinIssuedAttempt);
    }
  } else if (a.State == kAttemptConsumedIssued) {
    // The response may be empty here, because advancePostJoinTime drops the bytes and keeps the
    // winner fields, the hashes and the ticket expiry. If bytes are still there they have to match
    // their hash. A null response is refused.
    if (!winner_set || a.SignedResponse.IsNull() ||
        a.SignedResponse.size() > kMaxPostJoinSignedResponse ||
        (!a.SignedResponse.empty() && !postJoinResponseHashMatches(a)) ||
        a.TicketExpiresAtMS == 0 || a.TicketExpiresAtMS > kMaxMS || a.TerminalAtMS == 0 ||
        a.TerminalAtMS > kMaxPostJoinTerminalMS) {
      return base::Fail(ErrPostJoinConsumedIssuedAttempt);
    }
  } else {
    // The capability ran out before a ticket was issued: the row looks like an available one
    // except that it has a terminal time.
    if (!winner_absent || !PresentEmpty(a.SignedResponse) || a.TicketExpiresAtMS != 0 ||
        a.TerminalAtMS == 0 || a.TerminalAtMS > kMaxPostJoinTerminalMS) {
      return base::Fail(ErrPostJoinConsumedUnusedAttempt);
    }
  }
  return base::Ok();
}

// What a stored signed response says, as far as its bytes alone decide it. Which reading failed
// is kept, so that the checks against the record fail in the order they always did.
struct DurableFacts {
  // Listed in the order the readings are made. A failure at one stage leaves the fields of later
  // stages at their defaults, so look at this value before relying on them.
  enum class Failed { kNone, kEnvelope, kBody, kSuccess, kDigest };
  std::array<uint8_t, 32> bytes_sha256{};
  Failed failed = Failed::kNone;
  std::string audience;
  ByteString request_sha256;
  ByteString registry_key_id;
  ByteString ticket_sha256;
  PostJoinRelayTicketBody ticket;
  std::array<uint8_t, 32> authority_digest{};
};

// Decodes from the outside in and stops at the first stage that fails: envelope, body, success
// result, then authority digest. It takes no record or attempt, which is what lets the result be
// shared between callers. Of the signature it looks at the length alone, 64 bytes. Any check that
// depends on a record belongs in ValidateDurableResponse, since a result stored here is reused for
// other records.
DurableFacts ReadDurableFacts(base::ByteSpan signed_response,
                              const std::array<uint8_t, 32>& bytes_sha256) {
  using Failed = DurableFacts::Failed;
  DurableFacts facts;
  facts.bytes_sha256 = bytes_sha256;
  cspwire::Envelope envelope;
  if (!cspwire::UnmarshalExact(signed_response, envelope) || envelope.Body.empty() ||
      envelope.Body.size() > kMaxResponseBodySize || envelope.Signature.size() != 64) {
    facts.failed = Failed::kEnvelope;
    return facts;
  }
  ServiceResponseBody body;
  if (!cspwire::UnmarshalExact(envelope.Body, body) || body.Domain != kServiceResponseDomain ||
      body.Version != kServiceVersion || body.Operation != kOpPostJoinRendezvousTicket ||
      body.Status != kStatusOK) {
    facts.failed = Failed::kBody;
    return facts;
  }
  // Copied before the result is decoded, because ValidateDurableResponse compares the audience and
  // request hash before it reports a failed success result.
  facts.audience = body.Audience;
  facts.request_sha256 = body.RequestSHA256;
  facts.registry_key_id = body.RegistryKeyID;
  auto decoded = decodePostJoinSuccess(body.Result);
  if (!decoded) {
    facts.failed = Failed::kSuccess;
    return facts;
  }
  facts.ticket_sha256 = decoded->Success.TicketSHA256;
  facts.ticket = std::move(decoded->TicketBody);
  auto digest = artifactAuthorityDigest(facts.ticket);
  if (!digest) {
    facts.failed = Failed::kDigest;
    return facts;
  }
  facts.authority_digest = *digest;
  return facts;
}

// Every validation of a state reads each of its durable responses again, and a request validates
// its state several times over: the readings are kept by the digest of the exact bytes, which
// decide them alone, so that each response is decoded once and only the checks against its record
// are repeated.
std::shared_ptr<const DurableFacts> DurableFactsOf(base::ByteSpan signed_response) {
  // Created on first use and not deleted, so it stays usable while other static objects are being
  // destroyed at exit.
  static auto* recent = new base::RecentResults<DurableFacts, 64>();
  const std::array<uint8_t, 32> key = primitives::Sha256(signed_response);
  if (auto known = recent->find([&](const DurableFacts& f) { return f.bytes_sha256 == key; })) {
    return known;
  }
  // Failed readings are stored too, so bytes that do not decode are not decoded again while their
  // entry is kept. The shared pointer keeps a reading alive for its holder whatever happens to the
  // entry.
  auto facts = std::make_shared<const DurableFacts>(ReadDurableFacts(signed_response, key));
  recent->add(facts);
  return facts;
}

// Compares what the response says with the record and attempt that hold it. The order decides
// which error a caller sees: with both a wrong audience and an undecodable result, the body error
// is returned. The request hash has to be the winner's, and the ticket has to repeat the attempt's
// role, generation and expiry as well as the record's identifiers and binding hashes.
base::Status ValidateDurableResponse(const PostJoinCapabilityRecord& record,
                                     const PostJoinTicketAttempt& attempt) {
  using Failed = DurableFacts::Failed;
  const std::shared_ptr<const DurableFacts> facts = DurableFactsOf(attempt.SignedResponse);
  const DurableFacts& f = *facts;
  if (f.failed == Failed::kEnvelope) return base::Fail(ErrPostJoinDurableResponse);
  if (f.failed == Failed::kBody || f.audience != record.Audience ||
      !Equal32(f.request_sha256, attempt.WinnerRequestSHA256)) {
    return base::Fail(ErrPostJoinDurableResponseBody);
  }
  if (f.failed == Failed::kSuccess) return base::Fail(ErrPostJoinDurableTicketBinding);
  const PostJoinRelayTicketBody& t = f.ticket;
  if (!Equal32(f.ticket_sha256, attempt.TicketSHA256) ||
      !Equal32(t.RegistryKeyID, f.registry_key_id) || t.Audience != record.Audience ||
      t.RouteRole != record.Role || t.RequesterRole != attempt.RequesterRole ||
      t.Generation != attempt.Generation || t.ExpiresAtMS != attempt.TicketExpiresAtMS ||
      !Equal32(t.RouteAuthorityID, record.RouteAuthorityID) ||
      !Equal32(t.CapabilitySHA256, record.CapabilitySHA256) ||
      !Equal32(t.AgentBindingSHA256, record.AgentBindingSHA256) ||
      !Equal32(t.CompanionBindingSHA256, record.CompanionBindingSHA256)) {
    return base::Fail(ErrPostJoinDurableTicketBinding);
  }
  // A digest that could not be computed is reported only here, after the ticket binding, so a
  // response with both problems gives the binding error.
  if (f.failed == Failed::kDigest ||
      !Equal32(ByteString(f.authority_digest), record.ArtifactAuthoritySHA256)) {
    return base::Fail(ErrPostJoinDurableAuthorityBinding);
  }
  return base::Ok();
}

// A record with no attempts gives true. PostJoinCapabilityRecord::Validate has refused empty
// series by the time it asks.
bool AllTerminal(const PostJoinCapabilityRecord& r) {
  for (const auto* series : {&r.EndpointAttempts, &r.ControllerAttempts}) {
    for (const PostJoinTicketAttempt& a : *series) {
      if (!a.Terminal()) return false;
    }
  }
  return true;
}

// Run before postJoinRetentionTime, which adds kPostJoinRetentionMS to each terminal time without
// a range check of its own.
bool AnyTerminalBeyondLimit(const PostJoinCapabilityRecord& r) {
  for (const auto* series : {&r.EndpointAttempts, &r.ControllerAttempts}) {
    for (const PostJoinTicketAttempt& a : *series) {
      if (a.TerminalAtMS > kMaxPostJoinTerminalMS) return true;
    }
  }
  return false;
}

// Resets the same fields that ProjectionEmpty inspects. A field added to the projection has to go
// into both, or a state without records could keep stale data unnoticed.
void ClearProjection(State& s) {
  s.PostJoinCapabilityIndex = {};
  s.PostJoinRouteAuthorityIndex = {};
  s.PostJoinEnrollmentIndex = {};
  s.PostJoinQuota = PostJoinQuotaProjection{};
}

bool ProjectionEmpty(const State& s) {
  const PostJoinQuotaProjection& q = s.PostJoinQuota;
  return s.PostJoinCapabilityIndex.empty() && s.PostJoinRouteAuthorityIndex.empty() &&
         s.PostJoinEnrollmentIndex.empty() && q.Domain.empty() && q.Records == 0 &&
         q.Bytes == 0 && q.Audiences.empty() && q.Companions.empty() && q.Agents.empty();
}

struct Totals {
  uint64_t records = 0;
  uint64_t bytes = 0;
};

}  // namespace

// The response is set to empty explicitly because the available state refuses a null one. The
// winner fields, ticket expiry and terminal time are left at their defaults. Generations start at
// 1, so a caller passing 0 gets an attempt that fails Validate.
PostJoinTicketAttempt newAvailablePostJoinAttempt(std::string_view requester_role,
                                                  uint64_t generation) {
  PostJoinTicketAttempt a;
  a.RequesterRole = std::string(requester_role);
  a.Generation = generation;
  a.State = std::string(kAttemptAvailable);
  a.SignedResponse = ByteString::Empty();
  return a;
}

// A stored digest that is absent or not 32 bytes long counts as a mismatch, and this is settled
// before any hashing is done.
bool postJoinResponseHashMatches(const PostJoinTicketAttempt& attempt) {
  if (attempt.SignedResponseSHA256.size() != 32) return false;
  auto digest = primitives::Sha256(attempt.SignedResponse);
  return base::ConstantTimeEqual(digest, attempt.SignedResponseSHA256);
}

// Checks what the attempt can show by itself: known role, generation from 1 to
// kMaxPostJoinAttempts, known state, and fields that suit the state. Limits that come from the
// record are left to validatePostJoinAttemptBinding.
base::Status PostJoinTicketAttempt::Validate() const {
  if ((RequesterRole != kRequesterEndpoint && RequesterRole != kRequesterController) ||
      Generation < 1 || Generation > kMaxPostJoinAttempts ||
      (State != kAttemptAvailable && State != kAttemptIssued && State != kAttemptConsumedIssued &&
       State != kAttemptConsumedUnused)) {
    return base::Fail(ErrPostJoinTicketAttempt);
  }
  return ValidateAttemptRow(*this);
}

// Checks an attempt against the lifetime of its record. A ticket may not outlast the capability,
// and a consumed one has to end strictly after its ticket expired. With a capability expiring at
// 5000 and a ticket at 4000, a terminal time of 4001 passes and 4000 is refused. An unused attempt
// has to end after the capability itself, so there 5001 is the first terminal time accepted.
base::Status validatePostJoinAttemptBinding(const PostJoinCapabilityRecord& record,
                                            const PostJoinTicketAttempt& attempt) {
  const bool has_ticket = attempt.State == kAttemptIssued || attempt.State == kAttemptConsumedIssued;
  if (has_ticket) {
    if (attempt.TicketExpiresAtMS > record.CapabilityExpiresAtMS ||
        (attempt.State == kAttemptConsumedIssued &&
         attempt.TicketExpiresAtMS >= attempt.TerminalAtMS)) {
      return base::Fail(ErrPostJoinAttemptLifetime);
    }
  }
  if (attempt.State == kAttemptConsumedUnused &&
      record.CapabilityExpiresAtMS >= attempt.TerminalAtMS) {
    return base::Fail(ErrPostJoinUnusedTerminal);
  }
  // Once expiry has cleared the response there is nothing left to decode, and the stored hashes
  // stand alone.
  if (has_ticket && !attempt.SignedResponse.empty()) {
    return ValidateDurableResponse(record, attempt);
  }
  return base::Ok();
}

// Requires generations to run 1, 2, 3 and so on without gaps, and each attempt but the last to be
// consumed-issued. An open or unused attempt can therefore only be the last. A consumed-issued
// generation 1 followed by an available generation 2 passes, while two available attempts fail at
// index 0 with the predecessor error.
base::Status validatePostJoinAttemptSeries(std::string_view requester_role,
                                           const List<PostJoinTicketAttempt>& attempts,
                                           const PostJoinCapabilityRecord& record) {
  if (attempts.empty() || attempts.size() > kMaxPostJoinAttempts) {
    return base::Fail(ErrPostJoinAttemptCount);
  }
  for (size_t i = 0; i < attempts.size(); ++i) {
    const PostJoinTicketAttempt& a = attempts[i];
    if (a.RequesterRole != requester_role || a.Generation != i + 1) {
      return base::Fail(ErrPostJoinAttempt);
    }
    if (auto st = a.Validate(); !st) return Wrap(ErrPostJoinAttempt, st.error());
    if (auto st = validatePostJoinAttemptBinding(record, a); !st) {
      return Wrap(ErrPostJoinAttempt, st.error());
    }
    if (i + 1 < attempts.size() && a.State != kAttemptConsumedIssued) {
      return base::Fail(ErrPostJoinAttemptPredecessor);
    }
  }
  return base::Ok();
}

// Takes the latest of the capability expiry plus kRetireAfterMS and each terminal time plus
// kPostJoinRetentionMS. The additions are unchecked, so expiry and terminal times have to be
// within their limits first, as they are at both callers. An open attempt has terminal time 0 and
// adds just the bare retention period, but callers ask only when all attempts are terminal.
uint64_t postJoinRetentionTime(const PostJoinCapabilityRecord& r) {
  uint64_t retain = r.CapabilityExpiresAtMS + kRetireAfterMS;
  for (const auto* series : {&r.EndpointAttempts, &r.ControllerAttempts}) {
    for (const PostJoinTicketAttempt& a : *series) {
      retain = std::max(retain, a.TerminalAtMS + kPostJoinRetentionMS);
    }
  }
  return retain;
}

// Checks the fixed fields first, because the series checks compare attempts with the capability
// expiry, audience and hashes of this same record.
base::Status PostJoinCapabilityRecord::Validate() const {
  auto fields_ok = [&] {
    return Domain == kPostJoinCapabilityDomain && IsRealm(Audience) &&
           IsNonZero32(RouteAuthorityID) && IsNonZero32(CapabilitySHA256) &&
           (Role == kRoutePrimaryLogin || Role == kRouteStatus2Retry) &&
           IsNonZero32(EnrollmentID) && IsNonZero32(ParentConnectionInfoID) &&
           IsNonZero32(ParentEnvelopeSHA256) && IsNonZero32(AttachmentID) &&
           IsNonZero32(EnrollmentContextSHA256) && IsNonZero32(AgentBindingSHA256) &&
           IsNonZero32(CompanionBindingSHA256) && IsNonZero32(ArtifactAuthoritySHA256) &&
           CapabilityExpiresAtMS >= 1 && CapabilityExpiresAtMS <= kMaxCapabilityExpiry;
  };
  if (!fields_ok()) return base::Fail(ErrPostJoinRecord);
  if (auto st = validatePostJoinAttemptSeries(kRequesterEndpoint, EndpointAttempts, *this); !st) {
    return Wrap(ErrPostJoinRecord, st.error());
  }
  if (auto st = validatePostJoinAttemptSeries(kRequesterController, ControllerAttempts, *this);
      !st) {
    return Wrap(ErrPostJoinRecord, st.error());
  }
  if (AnyTerminalBeyondLimit(*this)) return base::Fail(ErrPostJoinRetention);
  // The retention time is derived and has to match exactly: 0 while any attempt is open, the
  // computed time once all have ended. Code that changes an attempt has to recompute it in the
  // same step.
  const uint64_t want = AllTerminal(*this) ? postJoinRetentionTime(*this) : 0;
  if (RetainUntilMS != want) return base::Fail(ErrPostJoinRetention);
  return base::Ok();
}

// The sort order of the record list, which lookup, insertion and validatePostJoinState all share.
// Only these three fields take part, so two records with the same audience, enrollment and role
// count as duplicates however else they differ.
bool postJoinCapabilityLess(const PostJoinCapabilityRecord& a, const PostJoinCapabilityRecord& b) {
  if (int c = CompareText(a.Audience, b.Audience); c != 0) return c < 0;
  if (int c = CompareBytes(a.EnrollmentID, b.EnrollmentID); c != 0) return c < 0;
  return a.Role < b.Role;
}

bool postJoinRouteIndexLess(const PostJoinRouteAuthorityIndexEntry& a,
                            const PostJoinRouteAuthorityIndexEntry& b) {
  if (int c = CompareText(a.Audience, b.Audience); c != 0) return c < 0;
  return BytesLess(a.RouteAuthorityID, b.RouteAuthorityID);
}

bool postJoinEnrollmentIndexLess(const PostJoinEnrollmentIndexEntry& a,
                                 const PostJoinEnrollmentIndexEntry& b) {
  if (int c = CompareText(a.Audience, b.Audience); c != 0) return c < 0;
  return BytesLess(a.EnrollmentID, b.EnrollmentID);
}

// The two records of one enrollment may differ in role and route authority, so those fields are
// left out. Everything compared here has to be the same in both.
bool postJoinEnrollmentTupleMatches(const PostJoinEnrollmentIndexEntry& e,
                                    const PostJoinCapabilityRecord& r) {
  return e.Audience == r.Audience && Equal32(e.EnrollmentID, r.EnrollmentID) &&
         Equal32(e.ParentConnectionInfoID, r.ParentConnectionInfoID) &&
         Equal32(e.ParentEnvelopeSHA256, r.ParentEnvelopeSHA256) &&
         Equal32(e.AttachmentID, r.AttachmentID) &&
         Equal32(e.EnrollmentContextSHA256, r.EnrollmentContextSHA256) &&
         Equal32(e.AgentBindingSHA256, r.AgentBindingSHA256) &&
         Equal32(e.CompanionBindingSHA256, r.CompanionBindingSHA256) &&
         Equal32(e.ArtifactAuthoritySHA256, r.ArtifactAuthoritySHA256);
}

// The strict order does two jobs: it fixes one canonical arrangement and rules out listing the
// same binding twice.
base::Status validatePostJoinBindingQuotas(const List<PostJoinBindingQuota>& list,
                                           uint64_t record_limit, uint64_t byte_limit) {
  for (size_t i = 0; i < list.size(); ++i) {
    const PostJoinBindingQuota& q = list[i];
    if (!IsNonZero32(q.BindingSHA256) || q.Records < 1 || q.Records > record_limit ||
        q.Bytes < 1 || q.Bytes > byte_limit ||
        (i > 0 && !BytesLess(list[i - 1].BindingSHA256, q.BindingSHA256))) {
      return base::Fail(ErrPostJoinBindingQuota);
    }
  }
  return base::Ok();
}

// Demands at least one record and one byte, so a projection of an empty list cannot pass. This is
// why rebuildPostJoinProjections and validatePostJoinState treat a state without records
// separately.
base::Status validatePostJoinQuota(const PostJoinQuotaProjection& q) {
  if (q.Domain != kPostJoinQuotaDomain || q.Records < 1 || q.Records > kMaxPostJoinRecords ||
      q.Bytes < 1 || q.Bytes > kMaxPostJoinBytes) {
    return base::Fail(ErrPostJoinGlobalQuota);
  }
  for (size_t i = 0; i < q.Audiences.size(); ++i) {
    const PostJoinAudienceQuota& a = q.Audiences[i];
    if (!IsRealm(a.Audience) || a.Records < 1 || a.Records > kMaxPostJoinAudienceRecords ||
        a.Bytes < 1 || a.Bytes > kMaxPostJoinAudienceBytes ||
        (i > 0 && !(q.Audiences[i - 1].Audience < a.Audience))) {
      return base::Fail(ErrPostJoinAudienceQuota);
    }
  }
  TW_RETURN_IF_ERROR(validatePostJoinBindingQuotas(q.Companions, kMaxPostJoinCompanionRecords,
                                                   kMaxPostJoinCompanionBytes));
  return validatePostJoinBindingQuotas(q.Agents, kMaxPostJoinAgentRecords, kMaxPostJoinAgentBytes);
}

namespace {

// The map yields each audience once in ascending order, which is the arrangement
// validatePostJoinQuota requires.
List<PostJoinAudienceQuota> audienceQuotaValues(const std::map<std::string, Totals>& totals) {
  std::vector<PostJoinAudienceQuota> out;
  for (const auto& [audience, t] : totals) {
    out.push_back({.Audience = audience, .Records = t.records, .Bytes = t.bytes});
  }
  return List<PostJoinAudienceQuota>(std::move(out));
}

List<PostJoinBindingQuota> bindingQuotaValues(const std::map<base::Bytes, Totals>& totals) {
  std::vector<PostJoinBindingQuota> out;
  for (const auto& [digest, t] : totals) {
    out.push_back({.BindingSHA256 = ByteString(digest), .Records = t.records, .Bytes = t.bytes});
  }
  return List<PostJoinBindingQuota>(std::move(out));
}

base::Bytes Key(const ByteString& b) { return base::Bytes(b.begin(), b.end()); }

}  // namespace

// Builds the indexes and quota in one pass over the records, without changing any state. It
// expects records already in canonical order, because the capability index keeps the order of its
// input while the other two indexes are sorted at the end. It fails on a repeated route authority
// within an audience, on records of one enrollment that disagree, on a repeated role, and on a
// total over its limit.
base::Result<PostJoinProjection> projectPostJoinState(
    const List<PostJoinCapabilityRecord>& records) {
  Totals all;
  std::map<std::string, Totals> audiences;
  std::map<base::Bytes, Totals> companions;
  std::map<base::Bytes, Totals> agents;
  std::vector<PostJoinCapabilityIndexEntry> capability_index;
  std::vector<PostJoinRouteAuthorityIndexEntry> route_index;
  std::vector<PostJoinEnrollmentIndexEntry> enrollment_index;
  std::set<base::Bytes> route_keys;
  std::map<base::Bytes, size_t> enrollment_positions;

  for (const PostJoinCapabilityRecord& r : records) {
    std::optional<size_t> size = MarshaledSize(r);
    if (!size) return base::Fail(ErrPostJoinRecordCharge);
    // Each record is charged in full to four totals. Two records of 700 and 900 bytes with the
    // same audience but different agents give 2 records and 1600 bytes overall and for the
    // audience, and 1 record with 700 and 900 bytes for the agents. The pointers stay valid
    // because inserting into a std::map does not move its elements.
    for (Totals* t : {&all, &audiences[r.Audience], &companions[Key(r.CompanionBindingSHA256)],
                      &agents[Key(r.AgentBindingSHA256)]}) {
      t->records += 1;
      t->bytes += *size;
    }
    capability_index.push_back({.Audience = r.Audience,
                                .EnrollmentID = r.EnrollmentID,
                                .Role = r.Role,
                                .RouteAuthorityID = r.RouteAuthorityID});

    base::Bytes route_key(r.Audience.begin(), r.Audience.end());
    // The zero byte marks where the audience ends, so that an audience without zero bytes cannot
    // run into the identifier and produce the key of another pair.
    route_key.push_back(0);
    route_key.insert(route_key.end(), r.RouteAuthorityID.begin(), r.RouteAuthorityID.end());
    if (!route_keys.insert(route_key).second) {
      return base::Fail(ErrPostJoinRouteAuthorityCollision);
    }
    route_index.push_back({.Audience = r.Audience,
                           .EnrollmentID = r.EnrollmentID,
                           .Role = r.Role,
                           .RouteAuthorityID = r.RouteAuthorityID});

    base::Bytes enrollment_key(r.Audience.begin(), r.Audience.end());
    enrollment_key.push_back(0);
    enrollment_key.insert(enrollment_key.end(), r.EnrollmentID.begin(), r.EnrollmentID.end());
    // Maps an enrollment to its place in enrollment_index. The first record of an enrollment adds
    // an entry, and the second finds the same position and fills in its own role. Positions are
    // kept instead of pointers because the vector may move its entries as it grows.
    auto [it, added] = enrollment_positions.try_emplace(enrollment_key, enrollment_index.size());
    if (added) {
      enrollment_index.push_back({.Audience = r.Audience,
                                  .EnrollmentID = r.EnrollmentID,
                                  .ParentConnectionInfoID = r.ParentConnectionInfoID,
                                  .ParentEnvelopeSHA256 = r.ParentEnvelopeSHA256,
                                  .AttachmentID = r.AttachmentID,
                                  .EnrollmentContextSHA256 = r.EnrollmentContextSHA256,
                                  .AgentBindingSHA256 = r.AgentBindingSHA256,
                                  .CompanionBindingSHA256 = r.CompanionBindingSHA256,
                                  .ArtifactAuthoritySHA256 = r.ArtifactAuthoritySHA256});
    }
    PostJoinEnrollmentIndexEntry& entry = enrollment_index[it->second];
    // Holds trivially for the record that created the entry. It matters for later ones, which have
    // to carry the same parent, attachment and binding values.
    if (!postJoinEnrollmentTupleMatches(entry, r)) {
      return base::Fail(ErrPostJoinEnrollmentTuple);
    }
    if (r.Role == kRoutePrimaryLogin) {
      // A slot that is already filled means a second record with the same role for this
      // enrollment, which is refused instead of overwriting the first route authority.
      if (!entry.PrimaryRouteAuthorityID.IsNull()) {
        return base::Fail(ErrPostJoinPrimaryDuplicate);
      }
      entry.PrimaryRouteAuthorityID = r.RouteAuthorityID;
    } else if (r.Role == kRouteStatus2Retry) {
      if (!entry.RetryRouteAuthorityID.IsNull()) return base::Fail(ErrPostJoinRetryDuplicate);
      entry.RetryRouteAuthorityID = r.RouteAuthorityID;
    }
  }

  // Sorting has to wait until the loop is done, because enrollment_positions refers to places in
  // the unsorted vector.
  std::sort(route_index.begin(), route_index.end(), postJoinRouteIndexLess);
  std::sort(enrollment_index.begin(), enrollment_index.end(), postJoinEnrollmentIndexLess);
  PostJoinProjection out;
  out.CapabilityIndex = List<PostJoinCapabilityIndexEntry>(std::move(capability_index));
  out.RouteAuthorityIndex = List<PostJoinRouteAuthorityIndexEntry>(std::move(route_index));
  out.EnrollmentIndex = List<PostJoinEnrollmentIndexEntry>(std::move(enrollment_index));
  out.Quota.Domain = std::string(kPostJoinQuotaDomain);
  out.Quota.Records = all.records;
  out.Quota.Bytes = all.bytes;
  out.Quota.Audiences = audienceQuotaValues(audiences);
  out.Quota.Companions = bindingQuotaValues(companions);
  out.Quota.Agents = bindingQuotaValues(agents);
  if (auto st = validatePostJoinQuota(out.Quota); !st) {
    return base::Fail(Wrapped(ErrPostJoinQuotaExceeded, st.error()));
  }
  return out;
}

// Computes the whole projection before storing any of it, so a failure leaves the previous indexes
// and quota untouched. An empty record list clears them instead.
base::Status rebuildPostJoinProjections(State* state) {
  if (state == nullptr) return base::Fail(ErrPostJoinStateUnavailable);
  if (state->PostJoinCapabilities.empty()) {
    ClearProjection(*state);
    return base::Ok();
  }
  TW_ASSIGN_OR_RETURN(PostJoinProjection p, projectPostJoinState(state->PostJoinCapabilities));
  state->PostJoinCapabilityIndex = std::move(p.CapabilityIndex);
  state->PostJoinRouteAuthorityIndex = std::move(p.RouteAuthorityIndex);
  state->PostJoinEnrollmentIndex = std::move(p.EnrollmentIndex);
  state->PostJoinQuota = std::move(p.Quota);
  return base::Ok();
}

// Needs a configured and valid relay trust, a nonzero artifact update hash, and valid endpoint ID
// sets for both registry and relay.
bool postJoinTrustComplete(const State& s) {
  if (!s.RelayTrust.Configured() || !s.RelayTrust.Validate() ||
      !IsNonZero32(s.RelayTrust.ArtifactUpdateSHA256)) {
    return false;
  }
  return validateServiceEndpointIDs(s.RegistryEndpointIDs, ErrRegistryEndpointSet).has_value() &&
         validateServiceEndpointIDs(s.RelayEndpointIDs, ErrRelayEndpointSet).has_value();
}


// With an all-zero currentSecurityNodeID the full check applies. Otherwise the relay endpoint IDs
// are not looked at, while the other conditions stay the same.
bool currentPostJoinTrustComplete(const State& s) {
  if (base::AllZero(s.currentSecurityNodeID)) return postJoinTrustComplete(s);
  return s.RelayTrust.Configured() && s.RelayTrust.Validate() &&
         IsNonZero32(s.RelayTrust.ArtifactUpdateSHA256) &&
         validateServiceEndpointIDs(s.RegistryEndpointIDs, ErrRegistryEndpointSet).has_value();
}

// Goes from cheap checks to costly ones: trust, list sizes, each record, ticket times, then the
// full projection. The records have to be checked before the projection, which relies on their
// order and does not validate their fields.
base::Status validatePostJoinState(const State& s) {
  const List<PostJoinCapabilityRecord>& records = s.PostJoinCapabilities;
  // Without records the trust settings are not examined, but leftover index or quota data is still
  // an error.
  if (records.empty()) {
    if (!ProjectionEmpty(s)) return base::Fail(ErrPostJoinEmptyProjection);
    return base::Ok();
  }
  // A state built for one request on PostgreSQL rows carries no Relay endpoint IDs: it trusts
  // only the security node the request binds, so its records need the rest of the trust alone.
  const bool rows_trusted = s.RelayEndpointIDs.empty() && s.RelayTrust.Configured() &&
                            s.RelayTrust.Validate() &&
                            IsNonZero32(s.RelayTrust.ArtifactUpdateSHA256) &&
                            validateServiceEndpointIDs(s.RegistryEndpointIDs,
                                                       ErrRegistryEndpointSet)
                                .has_value();
  // The second form requires the relay list to be empty, so a list that is present but invalid
  // does not get through by that route.
  if (!postJoinTrustComplete(s) && !rows_trusted) {
    return base::Fail(ErrPostJoinTrustUnavailable);
  }
  // Both the capability and the route authority index hold one entry for each record. Enrollments
  // can have fewer, because a primary and a retry record share one entry.
  if (records.size() > kMaxPostJoinRecords ||
      s.PostJoinCapabilityIndex.size() != records.size() ||
      s.PostJoinRouteAuthorityIndex.size() != records.size() ||
      s.PostJoinEnrollmentIndex.size() > records.size()) {
    return base::Fail(ErrPostJoinStateQuotaOrIndex);
  }
  for (size_t i = 0; i < records.size(); ++i) {
    if (auto st = records[i].Validate(); !st) return Wrap(ErrPostJoinRecords, st.error());
    // Strict order between neighbours also excludes two records with the same audience, enrollment
    // and role.
    if (i > 0 && !postJoinCapabilityLess(records[i - 1], records[i])) {
      return base::Fail(ErrPostJoinRecords);
    }
  }
  for (const PostJoinCapabilityRecord& r : records) {
    for (const auto* series : {&r.EndpointAttempts, &r.ControllerAttempts}) {
      for (const PostJoinTicketAttempt& a : *series) {
        if (a.State == kAttemptIssued && a.TicketExpiresAtMS <= s.WrittenAtMS) {
          return base::Fail(ErrPostJoinIssuedNotFuture);
        }
      }
    }
  }
  // Stored indexes and totals are not taken at their word: they have to equal what the records
  // yield now. A change to a record without a rebuild therefore fails here, even if just its
  // encoded size changed.
  auto fresh = projectPostJoinState(records);
  if (!fresh) return Wrap(ErrPostJoinProjectionMismatch, fresh.error());
  if (!canonicalEqual(fresh->CapabilityIndex, s.PostJoinCapabilityIndex) ||
      !canonicalEqual(fresh->RouteAuthorityIndex, s.PostJoinRouteAuthorityIndex) ||
      !canonicalEqual(fresh->EnrollmentIndex, s.PostJoinEnrollmentIndex) ||
      !canonicalEqual(fresh->Quota, s.PostJoinQuota)) {
    return base::Fail(ErrPostJoinProjectionMismatch);
  }
  return base::Ok();
}

// Closes attempts whose time has passed and updates retention to match. Returns true if at least
// one record changed. A time of 0 or beyond kMaxPostJoinTerminalMS changes nothing, so each
// terminal time written here is within the limit.
bool advancePostJoinTime(State& state, uint64_t now_ms) {
  if (now_ms == 0 || now_ms > kMaxPostJoinTerminalMS || state.PostJoinCapabilities.empty()) {
    return false;
  }
  bool changed = false;
  for (PostJoinCapabilityRecord& r : state.PostJoinCapabilities.Mutable()) {
    // Kept for putting the record back as it was when a terminal time already stored in it is
    // beyond the limit. Such a record is skipped whole, without counting as changed.
    PostJoinCapabilityRecord before = r;
    bool record_changed = false;
    for (auto* series : {&r.EndpointAttempts, &r.ControllerAttempts}) {
      if (series->IsNull()) continue;
      for (PostJoinTicketAttempt& a : series->Mutable()) {
        // The comparison is strict to agree with validatePostJoinAttemptBinding, which wants the
        // terminal time to be later than the expiry. A ticket expiring at 1000 is left alone at
        // 1000 and closed at 1001, with 1001 as its terminal time.
        const bool expire_ticket = a.State == kAttemptIssued && a.TicketExpiresAtMS < now_ms;
        const bool expire_unused =
            a.State == kAttemptAvailable && r.CapabilityExpiresAtMS < now_ms;
        if (!expire_ticket && !expire_unused) continue;
        a.State = std::string(expire_ticket ? kAttemptConsumedIssued : kAttemptConsumedUnused);
        // Drops the response bytes but leaves the winner fields and hashes of an issued attempt in
        // place. The value has to be empty and not null, since both consumed states refuse null.
        a.SignedResponse = ByteString::Empty();
        a.TerminalAtMS = now_ms;
        record_changed = true;
      }
    }
    if (AnyTerminalBeyondLimit(r)) {
      r = std::move(before);
      continue;
    }
    // Computed even if no attempt changed just now, so a retention time that does not fit the
    // attempts is also corrected and reported as a change.
    const uint64_t retain = AllTerminal(r) ? postJoinRetentionTime(r) : 0;
    if (retain != r.RetainUntilMS) {
      r.RetainUntilMS = retain;
      record_changed = true;
    }
    changed = changed || record_changed;
  }
  // Records are charged by encoded size, so clearing responses and setting terminal times alters
  // the quota bytes even though the number of records stays the same.
  if (changed) (void)rebuildPostJoinProjections(&state);
  return changed;
}

// Removes records whose retention has run out. A retention time of 0 marks a record with an open
// attempt, which is kept at any time. A record retained until 5000 is still there at 5000 and goes
// at 5001. Erasing keeps the order of the rest, so no new sort is needed.
void collectRetiredPostJoin(State& state, uint64_t now_ms) {
  if (now_ms == 0 || now_ms > kMaxMS || state.PostJoinCapabilities.IsNull()) return;
  std::vector<PostJoinCapabilityRecord>& items = state.PostJoinCapabilities.Mutable();
  items.erase(std::remove_if(items.begin(), items.end(),
                             [&](const PostJoinCapabilityRecord& r) {
                               return r.RetainUntilMS != 0 && r.RetainUntilMS < now_ms;
                             }),
              items.end());
  // Puts the list back to its default value when the last record goes. The rebuild that follows
  // then clears the indexes and quota.
  if (items.empty()) state.PostJoinCapabilities = {};
  (void)rebuildPostJoinProjections(&state);
}

// The records' byte strings own their storage, so a copy is a deep one that keeps absent and
// empty byte strings apart.
List<PostJoinCapabilityRecord> clonePostJoinCapabilities(
    const List<PostJoinCapabilityRecord>& records) {
  return records;
}

List<PostJoinTicketAttempt> clonePostJoinAttempts(const List<PostJoinTicketAttempt>& attempts) {
  return attempts;
}

// Binary search, so the records have to be in postJoinCapabilityLess order. The search key fills
// in just the three fields which that order reads. The returned position refers to the list as
// passed in and goes stale when a record is inserted or removed.
std::optional<FoundPostJoinCapability> findPostJoinCapability(
    const List<PostJoinCapabilityRecord>& records, std::string_view audience,
    base::ByteSpan enrollment_id, std::string_view route_role) {
  PostJoinCapabilityRecord key;
  key.Audience = std::string(audience);
  key.EnrollmentID = ByteString(enrollment_id);
  key.Role = std::string(route_role);
  // lower_bound gives the first record not less than the key, which may be a different, larger
  // one. The second comparison tells a match from a mere neighbour.
  auto it = std::lower_bound(records.begin(), records.end(), key, postJoinCapabilityLess);
  if (it == records.end() || postJoinCapabilityLess(key, *it)) return std::nullopt;
  return FoundPostJoinCapability{.record = *it,
                                 .position = static_cast<size_t>(it - records.begin())};
}

// Returns a new list and leaves the given one as it is. The input has to be sorted already. A
// record whose key is present is still inserted, beside the old one, and the strict order check in
// validatePostJoinState then refuses the list. Indexes and quota are not touched, so the caller
// has to rebuild them after storing the result.
List<PostJoinCapabilityRecord> insertPostJoinCapability(
    const List<PostJoinCapabilityRecord>& records, const PostJoinCapabilityRecord& record) {
  std::vector<PostJoinCapabilityRecord> items(records.begin(), records.end());
  auto it = std::lower_bound(items.begin(), items.end(), record, postJoinCapabilityLess);
  items.insert(it, record);
  return List<PostJoinCapabilityRecord>(std::move(items));
}

// Blanks the attempts and the retention time on copies and compares the rest, so two records are
// equal here if they differ only in how far their attempts have progressed. A field added to the
// record is compared too, unless it is blanked here as well.
bool postJoinRecordStaticEqual(const PostJoinCapabilityRecord& a,
                               const PostJoinCapabilityRecord& b) {
  PostJoinCapabilityRecord ca = a;
  PostJoinCapabilityRecord cb = b;
  for (PostJoinCapabilityRecord* r : {&ca, &cb}) {
    r->EndpointAttempts = {};
    r->ControllerAttempts = {};
    r->RetainUntilMS = 0;
  }
  return canonicalEqual(ca, cb);
}

}  // namespace cspregistryv2
