#include "companion-e2ee/cspregistryv2/server/post_join_operation.h"

#include <utility>
#include <vector>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistryv2/post_join_ticket.h"
#include "companion-e2ee/cspregistryv2/service_response.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2 {
namespace {

using cspwire::ByteString;
using cspwire::List;

bool Same(const ByteString& a, const ByteString& b) {
  return a.size() == b.size() && base::ConstantTimeEqual(a, b);
}

List<PostJoinTicketAttempt>* SeriesOf(PostJoinCapabilityRecord& r, std::string_view role) {
  if (role == kRequesterEndpoint) return &r.EndpointAttempts;
  if (role == kRequesterController) return &r.ControllerAttempts;
  return nullptr;
}

}  // namespace

base::Result<PostJoinCapabilityRecord> newPostJoinCapabilityRecord(
    const csppostjoin::RegistryCapabilityProjection& capability) {
  TW_ASSIGN_OR_RETURN(csppostjoin::Digest authority,
                      csppostjoin::ArtifactServiceAuthorityDigest(capability.Authority));
  const csppostjoin::RouteCapabilityBody& b = capability.Body;
  PostJoinCapabilityRecord r;
  r.Domain = std::string(kPostJoinCapabilityDomain);
  r.Audience = b.Audience.text();
  r.RouteAuthorityID = b.RouteAuthorityID;
  r.CapabilitySHA256 = ByteString(capability.Digest);
  r.Role = b.Role;
  r.EnrollmentID = b.EnrollmentID;
  r.ParentConnectionInfoID = b.ParentConnectionInfoID;
  r.ParentEnvelopeSHA256 = b.ParentEnvelopeSHA256;
  r.AttachmentID = b.AttachmentID;
  r.EnrollmentContextSHA256 = b.EnrollmentContextSHA256;
  r.AgentBindingSHA256 = b.AgentBindingSHA256;
  r.CompanionBindingSHA256 = b.CompanionBindingSHA256;
  r.ArtifactAuthoritySHA256 = ByteString(authority);
  r.EndpointAttempts =
      List<PostJoinTicketAttempt>({newAvailablePostJoinAttempt(kRequesterEndpoint, 1)});
  r.ControllerAttempts =
      List<PostJoinTicketAttempt>({newAvailablePostJoinAttempt(kRequesterController, 1)});
  r.CapabilityExpiresAtMS = b.ExpiresAtMS;
  r.RetainUntilMS = 0;
  if (!r.Validate()) return base::Fail(ErrPostJoinRecord);
  return r;
}

base::Result<PostJoinAttemptChoice> selectPostJoinAttempt(const PostJoinCapabilityRecord& record,
                                                          std::string_view requester_role,
                                                          uint64_t now_ms) {
  PostJoinAttemptChoice choice{record, 0};
  List<PostJoinTicketAttempt>* series = SeriesOf(choice.record, requester_role);
  if (series == nullptr || series->empty()) return base::Fail(ErrPostJoinAttemptUnavailable);
  const PostJoinTicketAttempt& last = (*series)[series->size() - 1];
  if (last.State == kAttemptAvailable) {
    choice.generation = last.Generation;
  } else if (last.State == kAttemptConsumedIssued && last.TicketExpiresAtMS < now_ms &&
             series->size() < kMaxPostJoinAttempts && now_ms < record.CapabilityExpiresAtMS) {
    choice.generation = series->size() + 1;
    series->Mutable().push_back(newAvailablePostJoinAttempt(requester_role, choice.generation));
  } else {
    return base::Fail(ErrPostJoinAttemptUnavailable);
  }
  if (now_ms >= record.CapabilityExpiresAtMS) return base::Fail(ErrPostJoinAttemptUnavailable);
  return choice;
}

bool artifactAuthorityMatchesCurrentTrust(const csppostjoin::ArtifactServiceAuthority& a,
                                          const State& state) {
  const RelayTrustState& t = state.RelayTrust;
  if (!t.Configured() || a.Audience.text() != t.Audience ||
      a.ArtifactRootEpoch != t.ArtifactRootEpoch ||
      a.RegistryBundleRevision != t.RegistryBundleRevision ||
      a.ServiceManifestRevision != t.ServiceManifestRevision ||
      !Same(a.ArtifactRootKeyID, t.ArtifactRootKeyID) ||
      !Same(a.ArtifactUpdateSHA256, t.ArtifactUpdateSHA256) ||
      !Same(a.RegistryBundleSHA256, t.RegistryBundleSHA256) ||
      !Same(a.PreferredRegistryKeyID, t.PreferredRegistryKeyID) ||
      !Same(a.ServiceManifestSHA256, t.ServiceManifestSHA256)) {
    return false;
  }
  bool registry_endpoint = false;
  for (const ByteString& id : state.RegistryEndpointIDs) {
    registry_endpoint = registry_endpoint || (id.size() == 32 && Same(id, a.RegistryEndpointID));
  }
  return registry_endpoint && currentRelayEndpointTrusted(a.RelayEndpointID, state);
}

base::Status finalizePostJoinIssue(State* state, base::ByteSpan signed_response,
                                   const postJoinIssueContext* context,
                                   const ServiceRequest& request) {
  if (state == nullptr || context == nullptr) return base::Fail(ErrPostJoinIssueContext);
  PostJoinCapabilityRecord record = context->record;
  auto stored = findPostJoinCapability(state->PostJoinCapabilities, record.Audience,
                                       record.EnrollmentID, record.Role);
  if (stored && !postJoinRecordStaticEqual(stored->record, record)) {
    return base::Fail(ErrPostJoinCapabilityChanged);
  }
  List<PostJoinTicketAttempt>* series = SeriesOf(record, context->requesterRole);
  if (series == nullptr || series->IsNull() || series->size() != context->generation ||
      context->generation == 0) {
    return base::Fail(ErrPostJoinAttemptChanged);
  }
  PostJoinTicketAttempt& attempt = series->Mutable().back();
  if (attempt.State != kAttemptAvailable || attempt.Generation != context->generation) {
    return base::Fail(ErrPostJoinAttemptUnavailable);
  }
  cspwire::Envelope envelope;
  ServiceResponseBody body;
  if (!cspwire::UnmarshalExact(signed_response, envelope) ||
      !cspwire::UnmarshalExact(envelope.Body, body) || body.Status != kStatusOK ||
      body.Operation != kOpPostJoinRendezvousTicket) {
    return base::Fail(ErrPostJoinResponse);
  }
  attempt.State = std::string(kAttemptIssued);
  attempt.WinnerRequestID = request.RequestID;
  attempt.WinnerRequestSHA256 = body.RequestSHA256;
  attempt.SignedResponseSHA256 = ByteString(primitives::Sha256(signed_response));
  attempt.TicketSHA256 = ByteString(context->ticketSHA256);
  attempt.TicketExpiresAtMS = context->ticketExpiry;
  attempt.SignedResponse = ByteString(signed_response);

  State copy = cloneState(*state);
  copy.currentSecurityNodeID = state->currentSecurityNodeID;
  if (stored) {
    copy.PostJoinCapabilities.Mutable()[stored->position] = std::move(record);
  } else {
    copy.PostJoinCapabilities = insertPostJoinCapability(copy.PostJoinCapabilities, record);
  }
  if (!rebuildPostJoinProjections(&copy) || !copy.Validate()) {
    return base::Fail(ErrPostJoinIssuedState);
  }
  state->PostJoinCapabilities = std::move(copy.PostJoinCapabilities);
  state->PostJoinCapabilityIndex = std::move(copy.PostJoinCapabilityIndex);
  state->PostJoinRouteAuthorityIndex = std::move(copy.PostJoinRouteAuthorityIndex);
  state->PostJoinEnrollmentIndex = std::move(copy.PostJoinEnrollmentIndex);
  state->PostJoinQuota = std::move(copy.PostJoinQuota);
  return base::Ok();
}

}  // namespace cspregistryv2
