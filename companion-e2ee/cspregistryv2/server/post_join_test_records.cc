/*
 * Builds post-Join sample data whose digests agree with one another, using repeated-byte fillers
 * where no real value is needed. A test starts from a trust state, makes a record, optionally
 * replaces one of its attempts with an issued or consumed one built from that same record, and
 * inserts the record into the state last. Results of fallible helpers are dereferenced without a
 * check, so arguments must be ones those helpers accept.
 */
#include "companion-e2ee/cspregistryv2/server/post_join_test_records.h"

#include <string>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspregistrytrust/registry_trust_bundle.h"
#include "companion-e2ee/cspregistryv2/operations/post_join_ticket_body.h"
#include "companion-e2ee/cspregistryv2/test_records.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspregistryv2::testing {

State PostJoinTrustState(base::ByteSpan registry_public) {
  State s = *NewState({std::string(kRealm)}, kNowMS);
  RelayTrustState& t = s.RelayTrust;
  t.Domain = std::string(kRelayTrustDomain);
  t.Audience = std::string(kAudience);
  t.ArtifactRootEpoch = 1;
  // Each filler below uses its own byte, so a test that compares two of these fields sees a
  // mismatch if they are swapped.
  t.ArtifactRootKeyID = Filled(32, 0x38);
  t.ServiceManifestRevision = 3;
  t.ServiceManifestSHA256 = Filled(32, 0x3B);
  t.RegistryBundleRevision = 2;
  t.RegistryBundleSHA256 = Filled(32, 0x3C);
  t.PreferredRegistryPublicKey = cspwire::ByteString(registry_public);
  // Derived from the same audience and key as the fields above, so key and key ID agree. A test
  // that replaces the public key has to derive this ID again.
  t.PreferredRegistryKeyID = *cspregistrytrust::RegistrySigningKeyID(kAudience, registry_public);
  t.ArtifactUpdateSHA256 = Filled(32, 0x39);
  s.RegistryEndpointIDs = cspwire::List<cspwire::ByteString>({Filled(32, 0x3E)});
  s.RelayEndpointIDs = cspwire::List<cspwire::ByteString>({Filled(32, 0x3D)});
  return s;
}

State TrustState() {
  // The seed is fixed, and Ed25519 derives the public key from it deterministically, so the trust
  // state carries the same key on every run.
  auto key = *primitives::Ed25519PublicKeyFromSeed(base::Bytes(32, 0x11));
  return PostJoinTrustState(key);
}

PostJoinCapabilityRecord SamplePostJoinRecord(uint8_t enrollment, uint8_t route_authority,
                                              std::string_view route_role) {
  // The record borrows its digests from this body. Neither `enrollment` nor `route_authority` is
  // passed to it, so those two arguments change only the record's own ID fields.
  PostJoinRelayTicketBody ticket =
      SamplePostJoinTicketBody(Filled(32, 0x30), "endpoint", route_role);
  PostJoinCapabilityRecord r;
  r.Domain = std::string(kPostJoinCapabilityDomain);
  r.Audience = std::string(kAudience);
  r.RouteAuthorityID = Filled(32, route_authority);
  r.CapabilitySHA256 = ticket.CapabilitySHA256;
  r.Role = std::string(route_role);
  r.EnrollmentID = Filled(32, enrollment);
  r.ParentConnectionInfoID = Filled(32, 0x51);
  r.ParentEnvelopeSHA256 = Filled(32, 0x52);
  r.AttachmentID = Filled(32, 0x53);
  r.EnrollmentContextSHA256 = Filled(32, 0x54);
  r.AgentBindingSHA256 = ticket.AgentBindingSHA256;
  r.CompanionBindingSHA256 = ticket.CompanionBindingSHA256;
  // Computed from the ticket body rather than filled, because binding a verified capability
  // compares this field with a recomputed authority digest.
  r.ArtifactAuthoritySHA256 = *artifactAuthorityDigest(ticket);
  r.EndpointAttempts = cspwire::List<PostJoinTicketAttempt>(
      {newAvailablePostJoinAttempt(kRequesterEndpoint, 1)});
  r.ControllerAttempts = cspwire::List<PostJoinTicketAttempt>(
      {newAvailablePostJoinAttempt(kRequesterController, 1)});
  r.CapabilityExpiresAtMS = kSampleCapabilityExpiresMS;
  return r;
}

// Works from the inside out: ticket, ticket envelope, success result, response body, response
// envelope. Each layer embeds the exact bytes of the one before, so a changed field means
// rebuilding everything after it.
PostJoinTicketAttempt SampleIssuedAttempt(const PostJoinCapabilityRecord& record,
                                          std::string_view requester_role, uint64_t generation,
                                          uint64_t ticket_expires_ms) {
  const base::Bytes key_id = Filled(32, 0x30);
  PostJoinRelayTicketBody t = SamplePostJoinTicketBody(key_id, requester_role, record.Role);
  // These fields are overwritten from the record so that the ticket still matches when a test has
  // altered the record first.
  t.Audience = record.Audience;
  t.RouteAuthorityID = record.RouteAuthorityID;
  t.CapabilitySHA256 = record.CapabilitySHA256;
  t.AgentBindingSHA256 = record.AgentBindingSHA256;
  t.CompanionBindingSHA256 = record.CompanionBindingSHA256;
  t.Generation = generation;
  t.ExpiresAtMS = ticket_expires_ms;
  // Gives the ticket a 30-second life: an expiry of 1700000060000 is issued at 1700000030000. The
  // subtraction is unsigned, so the expiry must be at least 30000.
  t.IssuedAtMS = ticket_expires_ms - 30000;
  // The signature is 64 filler bytes, as is the one on the response below, so neither envelope
  // would pass a real signature check.
  cspwire::Envelope ticket{*cspwire::MarshalExact(t), Filled(64, 0x71)};
  base::Bytes signed_ticket = *cspwire::MarshalExact(ticket);
  PostJoinRendezvousSuccess success{std::string(kPostJoinSuccessDomain), kPostJoinVersion,
                                    signed_ticket, primitives::Sha256(signed_ticket)};
  ServiceRequest request = SampleRequest(kOpPostJoinRendezvousTicket);
  // Set before the response body is built from the request, whose digest the attempt later copies
  // from that body.
  request.Audience = record.Audience;
  ServiceResponseBody body = SampleResponseBody(request, key_id);
  body.Result = *cspwire::MarshalExact(success);
  cspwire::Envelope response{*cspwire::MarshalExact(body), Filled(64, 0x72)};
  base::Bytes signed_response = *cspwire::MarshalExact(response);

  PostJoinTicketAttempt a;
  a.RequesterRole = std::string(requester_role);
  a.Generation = generation;
  a.State = std::string(kAttemptIssued);
  a.WinnerRequestID = request.RequestID;
  a.WinnerRequestSHA256 = body.RequestSHA256;
  // Hashes the whole response envelope, signature included, while the ticket digest covers only
  // the inner ticket envelope.
  a.SignedResponseSHA256 = primitives::Sha256(signed_response);
  a.TicketSHA256 = success.TicketSHA256;
  a.SignedResponse = signed_response;
  a.TicketExpiresAtMS = ticket_expires_ms;
  return a;
}

PostJoinTicketAttempt SampleConsumedIssuedAttempt(const PostJoinCapabilityRecord& record,
                                                  std::string_view requester_role,
                                                  uint64_t generation, uint64_t ticket_expires_ms,
                                                  uint64_t terminal_ms) {
  PostJoinTicketAttempt a = SampleIssuedAttempt(record, requester_role, generation,
                                                ticket_expires_ms);
  a.State = std::string(kAttemptConsumedIssued);
  // Only the bytes go; the response and ticket digests stay and still identify what was issued.
  a.SignedResponse = cspwire::ByteString::Empty();
  a.TerminalAtMS = terminal_ms;
  return a;
}

base::Status AddPostJoinRecord(State& state, const PostJoinCapabilityRecord& record) {
  // The list is replaced before the projections are rebuilt from the state, and the returned
  // status is that of the rebuild.
  state.PostJoinCapabilities = insertPostJoinCapability(state.PostJoinCapabilities, record);
  return rebuildPostJoinProjections(&state);
}

}  // namespace cspregistryv2::testing
