#ifndef COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_STATE_H_
#define COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_STATE_H_

// The Registry's memory of the post-Join route capabilities it has issued tickets for: one record
// per (audience, enrollment, route role), each with one short series of ticket attempts per
// requester role. An attempt only moves forward ("available" → "issued" → "consumed_issued", or
// "available" → "consumed_unused"), so at most one ticket per requester role is outstanding and at
// most four are ever issued for one capability. The indexes and quotas kept beside the records are
// derived from them and must always equal a fresh derivation.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace cspregistryv2 {

struct State;
struct PostJoinRelayTicketBody;

inline constexpr std::string_view kPostJoinCapabilityDomain =
    "TW post-Join Registry capability state v1";
inline constexpr std::string_view kRequesterEndpoint = "endpoint";
inline constexpr std::string_view kRequesterController = "controller";
inline constexpr std::string_view kAttemptAvailable = "available";
inline constexpr std::string_view kAttemptIssued = "issued";
inline constexpr std::string_view kAttemptConsumedIssued = "consumed_issued";
inline constexpr std::string_view kAttemptConsumedUnused = "consumed_unused";

inline constexpr size_t kMaxPostJoinAttempts = 4;
inline constexpr size_t kMaxPostJoinSignedResponse = 7168;
// How long a record outlives its last terminal attempt: 395 days.
inline constexpr uint64_t kPostJoinRetentionMS = 34128000000;
// The latest terminal time, so that the retention time stays within the clock's range.
inline constexpr uint64_t kMaxPostJoinTerminalMS = continuous::kMaxUnixMS - kPostJoinRetentionMS;

inline constexpr size_t kMaxPostJoinRecords = 4096;
inline constexpr size_t kMaxPostJoinBytes = 8388608;
inline constexpr size_t kMaxPostJoinAudienceRecords = 1024;
inline constexpr size_t kMaxPostJoinAudienceBytes = 2097152;
inline constexpr size_t kMaxPostJoinCompanionRecords = 128;
inline constexpr size_t kMaxPostJoinCompanionBytes = 262144;
inline constexpr size_t kMaxPostJoinAgentRecords = 64;
inline constexpr size_t kMaxPostJoinAgentBytes = 131072;

inline const base::Error& ErrPostJoinRecord = base::Sentinel("post-Join capability record rejected");
inline const base::Error& ErrPostJoinRetention =
    base::Sentinel("post-Join capability retention rejected");
inline const base::Error& ErrPostJoinAttemptCount = base::Sentinel("post-Join attempt count rejected");
inline const base::Error& ErrPostJoinAttempt = base::Sentinel("post-Join attempt rejected");
inline const base::Error& ErrPostJoinAttemptPredecessor =
    base::Sentinel("post-Join attempt generation predecessor rejected");
inline const base::Error& ErrPostJoinTicketAttempt =
    base::Sentinel("post-Join ticket attempt rejected");
inline const base::Error& ErrPostJoinIssuedAttempt =
    base::Sentinel("post-Join issued attempt rejected");
inline const base::Error& ErrPostJoinAvailableAttempt =
    base::Sentinel("post-Join available attempt rejected");
inline const base::Error& ErrPostJoinConsumedUnusedAttempt =
    base::Sentinel("post-Join consumed-unused attempt rejected");
inline const base::Error& ErrPostJoinConsumedIssuedAttempt =
    base::Sentinel("post-Join consumed-issued attempt rejected");
inline const base::Error& ErrPostJoinAttemptLifetime =
    base::Sentinel("post-Join attempt lifetime rejected");
inline const base::Error& ErrPostJoinUnusedTerminal =
    base::Sentinel("post-Join unused attempt terminal time rejected");
inline const base::Error& ErrPostJoinDurableResponse =
    base::Sentinel("post-Join durable response rejected");
inline const base::Error& ErrPostJoinDurableResponseBody =
    base::Sentinel("post-Join durable response body rejected");
inline const base::Error& ErrPostJoinDurableTicketBinding =
    base::Sentinel("post-Join durable ticket binding rejected");
inline const base::Error& ErrPostJoinDurableAuthorityBinding =
    base::Sentinel("post-Join durable authority binding rejected");
inline const base::Error& ErrPostJoinEmptyProjection =
    base::Sentinel("post-Join empty state projection rejected");
inline const base::Error& ErrPostJoinTrustUnavailable =
    base::Sentinel("post-Join current service trust unavailable");
inline const base::Error& ErrPostJoinStateQuotaOrIndex =
    base::Sentinel("post-Join state quota or index rejected");
inline const base::Error& ErrPostJoinRecords = base::Sentinel("post-Join capability records rejected");
inline const base::Error& ErrPostJoinIssuedNotFuture =
    base::Sentinel("post-Join issued attempt was not future at commit");
inline const base::Error& ErrPostJoinProjectionMismatch =
    base::Sentinel("post-Join state projection mismatch");
inline const base::Error& ErrPostJoinRecordCharge = base::Sentinel("post-Join record charge rejected");
inline const base::Error& ErrPostJoinRouteAuthorityCollision =
    base::Sentinel("post-Join route authority collision");
inline const base::Error& ErrPostJoinEnrollmentTuple =
    base::Sentinel("post-Join enrollment tuple mismatch");
inline const base::Error& ErrPostJoinPrimaryDuplicate =
    base::Sentinel("post-Join primary role duplicate");
inline const base::Error& ErrPostJoinRetryDuplicate = base::Sentinel("post-Join retry role duplicate");
inline const base::Error& ErrPostJoinQuotaExceeded = base::Sentinel("post-Join quota exceeded");
inline const base::Error& ErrPostJoinGlobalQuota = base::Sentinel("post-Join global quota rejected");
inline const base::Error& ErrPostJoinAudienceQuota =
    base::Sentinel("post-Join audience quota rejected");
inline const base::Error& ErrPostJoinBindingQuota = base::Sentinel("post-Join binding quota rejected");
inline const base::Error& ErrPostJoinStateUnavailable = base::Sentinel("post-Join state unavailable");

// One ticket attempt. Byte fields keep absent (null) apart from present but empty.
struct PostJoinTicketAttempt {
  std::string RequesterRole;
  uint64_t Generation = 0;
  std::string State;
  cspwire::ByteString WinnerRequestID;
  cspwire::ByteString WinnerRequestSHA256;
  cspwire::ByteString SignedResponseSHA256;
  cspwire::ByteString TicketSHA256;
  cspwire::ByteString SignedResponse;
  uint64_t TicketExpiresAtMS = 0;
  uint64_t TerminalAtMS = 0;

  using T = PostJoinTicketAttempt;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "RequesterRole", &T::RequesterRole),
      cspwire::Field(2, "Generation", &T::Generation),
      cspwire::Field(3, "State", &T::State),
      cspwire::Field(4, "WinnerRequestID", &T::WinnerRequestID),
      cspwire::Field(5, "WinnerRequestSHA256", &T::WinnerRequestSHA256),
      cspwire::Field(6, "SignedResponseSHA256", &T::SignedResponseSHA256),
      cspwire::Field(7, "TicketSHA256", &T::TicketSHA256),
      cspwire::Field(8, "SignedResponse", &T::SignedResponse),
      cspwire::Field(9, "TicketExpiresAtMS", &T::TicketExpiresAtMS),
      cspwire::Field(10, "TerminalAtMS", &T::TerminalAtMS),
  };

  base::Status Validate() const;
  bool Terminal() const { return State == kAttemptConsumedIssued || State == kAttemptConsumedUnused; }
};

// A fresh "available" attempt of `generation` for `requester_role`.
PostJoinTicketAttempt newAvailablePostJoinAttempt(std::string_view requester_role,
                                                  uint64_t generation);

struct PostJoinCapabilityRecord {
  std::string Domain;
  std::string Audience;
  cspwire::ByteString RouteAuthorityID;
  cspwire::ByteString CapabilitySHA256;
  std::string Role;
  cspwire::ByteString EnrollmentID;
  cspwire::ByteString ParentConnectionInfoID;
  cspwire::ByteString ParentEnvelopeSHA256;
  cspwire::ByteString AttachmentID;
  cspwire::ByteString EnrollmentContextSHA256;
  cspwire::ByteString AgentBindingSHA256;
  cspwire::ByteString CompanionBindingSHA256;
  cspwire::ByteString ArtifactAuthoritySHA256;
  cspwire::List<PostJoinTicketAttempt> EndpointAttempts;
  cspwire::List<PostJoinTicketAttempt> ControllerAttempts;
  uint64_t CapabilityExpiresAtMS = 0;
  uint64_t RetainUntilMS = 0;

  using T = PostJoinCapabilityRecord;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Audience", &T::Audience),
      cspwire::Field(3, "RouteAuthorityID", &T::RouteAuthorityID),
      cspwire::Field(4, "CapabilitySHA256", &T::CapabilitySHA256),
      cspwire::Field(5, "Role", &T::Role),
      cspwire::Field(6, "EnrollmentID", &T::EnrollmentID),
      cspwire::Field(7, "ParentConnectionInfoID", &T::ParentConnectionInfoID),
      cspwire::Field(8, "ParentEnvelopeSHA256", &T::ParentEnvelopeSHA256),
      cspwire::Field(9, "AttachmentID", &T::AttachmentID),
      cspwire::Field(10, "EnrollmentContextSHA256", &T::EnrollmentContextSHA256),
      cspwire::Field(11, "AgentBindingSHA256", &T::AgentBindingSHA256),
      cspwire::Field(12, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      cspwire::Field(13, "ArtifactAuthoritySHA256", &T::ArtifactAuthoritySHA256),
      cspwire::Field(14, "EndpointAttempts", &T::EndpointAttempts),
      cspwire::Field(15, "ControllerAttempts", &T::ControllerAttempts),
      cspwire::Field(16, "CapabilityExpiresAtMS", &T::CapabilityExpiresAtMS),
      cspwire::Field(17, "RetainUntilMS", &T::RetainUntilMS),
  };

  base::Status Validate() const;
};

// The key of one record, as both the record-order index and the route authority index hold it;
// the two differ only in their CBOR key numbers, which follow each index's sort order.
template <bool kByRouteAuthority>
struct PostJoinRecordKeyEntry {
  std::string Audience;
  cspwire::ByteString EnrollmentID;
  std::string Role;
  cspwire::ByteString RouteAuthorityID;

  using T = PostJoinRecordKeyEntry;
  static constexpr auto kFields = [] {
    if constexpr (kByRouteAuthority) {
      return cspwire::Fields{
          cspwire::Field(1, "Audience", &T::Audience),
          cspwire::Field(2, "RouteAuthorityID", &T::RouteAuthorityID),
          cspwire::Field(3, "EnrollmentID", &T::EnrollmentID),
          cspwire::Field(4, "Role", &T::Role),
      };
    } else {
      return cspwire::Fields{
          cspwire::Field(1, "Audience", &T::Audience),
          cspwire::Field(2, "EnrollmentID", &T::EnrollmentID),
          cspwire::Field(3, "Role", &T::Role),
          cspwire::Field(4, "RouteAuthorityID", &T::RouteAuthorityID),
      };
    }
  }();
};

// One per record, in record order.
using PostJoinCapabilityIndexEntry = PostJoinRecordKeyEntry<false>;
// One per record, ascending by (audience, route authority ID).
using PostJoinRouteAuthorityIndexEntry = PostJoinRecordKeyEntry<true>;

struct PostJoinEnrollmentIndexEntry {
  std::string Audience;
  cspwire::ByteString EnrollmentID;
  cspwire::ByteString ParentConnectionInfoID;
  cspwire::ByteString ParentEnvelopeSHA256;
  cspwire::ByteString AttachmentID;
  cspwire::ByteString EnrollmentContextSHA256;
  cspwire::ByteString AgentBindingSHA256;
  cspwire::ByteString CompanionBindingSHA256;
  cspwire::ByteString ArtifactAuthoritySHA256;
  // Absent while the enrollment has no record of that route role.
  cspwire::ByteString PrimaryRouteAuthorityID;
  cspwire::ByteString RetryRouteAuthorityID;

  using T = PostJoinEnrollmentIndexEntry;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Audience", &T::Audience),
      cspwire::Field(2, "EnrollmentID", &T::EnrollmentID),
      cspwire::Field(3, "ParentConnectionInfoID", &T::ParentConnectionInfoID),
      cspwire::Field(4, "ParentEnvelopeSHA256", &T::ParentEnvelopeSHA256),
      cspwire::Field(5, "AttachmentID", &T::AttachmentID),
      cspwire::Field(6, "EnrollmentContextSHA256", &T::EnrollmentContextSHA256),
      cspwire::Field(7, "AgentBindingSHA256", &T::AgentBindingSHA256),
      cspwire::Field(8, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      cspwire::Field(9, "ArtifactAuthoritySHA256", &T::ArtifactAuthoritySHA256),
      cspwire::Field(10, "PrimaryRouteAuthorityID", &T::PrimaryRouteAuthorityID),
      cspwire::Field(11, "RetryRouteAuthorityID", &T::RetryRouteAuthorityID),
  };
};

inline constexpr std::string_view kPostJoinQuotaDomain = "TW post-Join Registry quota projection v1";

struct PostJoinAudienceQuota {
  std::string Audience;
  uint64_t Records = 0;
  uint64_t Bytes = 0;

  using T = PostJoinAudienceQuota;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Audience", &T::Audience),
      cspwire::Field(2, "Records", &T::Records),
      cspwire::Field(3, "Bytes", &T::Bytes),
  };
};

struct PostJoinBindingQuota {
  cspwire::ByteString BindingSHA256;
  uint64_t Records = 0;
  uint64_t Bytes = 0;

  using T = PostJoinBindingQuota;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "BindingSHA256", &T::BindingSHA256),
      cspwire::Field(2, "Records", &T::Records),
      cspwire::Field(3, "Bytes", &T::Bytes),
  };
};

// The post-Join totals; always written, as six zero or empty values while there are no records.
struct PostJoinQuotaProjection {
  std::string Domain;
  uint64_t Records = 0;
  uint64_t Bytes = 0;
  cspwire::List<PostJoinAudienceQuota> Audiences;
  cspwire::List<PostJoinBindingQuota> Companions;
  cspwire::List<PostJoinBindingQuota> Agents;

  using T = PostJoinQuotaProjection;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Records", &T::Records),
      cspwire::Field(3, "Bytes", &T::Bytes),
      cspwire::Field(4, "Audiences", &T::Audiences),
      cspwire::Field(5, "Companions", &T::Companions),
      cspwire::Field(6, "Agents", &T::Agents),
  };
};

struct PostJoinProjection {
  cspwire::List<PostJoinCapabilityIndexEntry> CapabilityIndex;
  cspwire::List<PostJoinRouteAuthorityIndexEntry> RouteAuthorityIndex;
  cspwire::List<PostJoinEnrollmentIndexEntry> EnrollmentIndex;
  PostJoinQuotaProjection Quota;
};

base::Status validatePostJoinAttemptSeries(std::string_view requester_role,
                                           const cspwire::List<PostJoinTicketAttempt>& attempts,
                                           const PostJoinCapabilityRecord& record);
base::Status validatePostJoinAttemptBinding(const PostJoinCapabilityRecord& record,
                                            const PostJoinTicketAttempt& attempt);
bool postJoinResponseHashMatches(const PostJoinTicketAttempt& attempt);
// The time until which a record whose attempts are all terminal is kept.
uint64_t postJoinRetentionTime(const PostJoinCapabilityRecord& record);

// The state's trust is complete enough to issue post-Join tickets under: valid Relay trust with
// an artifact update digest, and valid Registry and Relay endpoint sets.
bool postJoinTrustComplete(const State& state);
// The same for one request: once it bound a security node, the Relay set is not consulted.
bool currentPostJoinTrustComplete(const State& state);

// Part of the validation of a whole state.
base::Status validatePostJoinState(const State& state);
// The indexes and quotas derived from `records` (in state order).
base::Result<PostJoinProjection> projectPostJoinState(
    const cspwire::List<PostJoinCapabilityRecord>& records);
// Replaces the derived data of `state`; on failure leaves it as it was.
base::Status rebuildPostJoinProjections(State* state);
// Moves attempts whose ticket or capability has expired before `now_ms` to their terminal state.
bool advancePostJoinTime(State& state, uint64_t now_ms);
// Drops the records whose retention ended before `now_ms`.
void collectRetiredPostJoin(State& state, uint64_t now_ms);

base::Status validatePostJoinQuota(const PostJoinQuotaProjection& projection);
base::Status validatePostJoinBindingQuotas(const cspwire::List<PostJoinBindingQuota>& list,
                                           uint64_t record_limit, uint64_t byte_limit);

bool postJoinEnrollmentTupleMatches(const PostJoinEnrollmentIndexEntry& entry,
                                    const PostJoinCapabilityRecord& record);
bool postJoinCapabilityLess(const PostJoinCapabilityRecord& a, const PostJoinCapabilityRecord& b);
bool postJoinRouteIndexLess(const PostJoinRouteAuthorityIndexEntry& a,
                            const PostJoinRouteAuthorityIndexEntry& b);
bool postJoinEnrollmentIndexLess(const PostJoinEnrollmentIndexEntry& a,
                                 const PostJoinEnrollmentIndexEntry& b);

// Both encode in the exact encoding and the encodings are equal.
template <typename A>
bool canonicalEqual(const A& a, const A& b) {
  auto ea = cspwire::MarshalExact(a);
  auto eb = cspwire::MarshalExact(b);
  return ea && eb && *ea == *eb;
}

cspwire::List<PostJoinCapabilityRecord> clonePostJoinCapabilities(
    const cspwire::List<PostJoinCapabilityRecord>& records);
cspwire::List<PostJoinTicketAttempt> clonePostJoinAttempts(
    const cspwire::List<PostJoinTicketAttempt>& attempts);

struct FoundPostJoinCapability {
  PostJoinCapabilityRecord record;
  size_t position = 0;
};
std::optional<FoundPostJoinCapability> findPostJoinCapability(
    const cspwire::List<PostJoinCapabilityRecord>& records, std::string_view audience,
    base::ByteSpan enrollment_id, std::string_view route_role);
cspwire::List<PostJoinCapabilityRecord> insertPostJoinCapability(
    const cspwire::List<PostJoinCapabilityRecord>& records, const PostJoinCapabilityRecord& record);
// Equal apart from the attempts and the retention time.
bool postJoinRecordStaticEqual(const PostJoinCapabilityRecord& a,
                               const PostJoinCapabilityRecord& b);

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_SERVER_POST_JOIN_STATE_H_
