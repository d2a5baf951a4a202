/*
 * Builds whole enrolment chains by running the test Companion against a sample agent, assembles
 * the agent's prepared request and upload from the messages exchanged, and drives whole logins.
 * Make has a route set signed over the consent when asked, runs the enrolment, then applies the
 * caller's edits around the digest steps. One process-wide Enrolments holds the Companion, the
 * agent's keys and the random source, so successive chains share identities and draw from the same
 * source. LogIn hands each side's answer to the other and stops at the first error.
 */
#include "companion-e2ee/cspagentvault/prepared_fixture.h"

#include <cstdlib>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspagentvault/internal_fixture.h"
#include "companion-e2ee/csppostjoin/test_fixture.h"
#include "companion-e2ee/cspwire/exact.h"
#include "testing/companion/login/companion_enrollment.h"
#include "testing/companion/postjoin/post_join_signer.h"

namespace cspagentvault::testing {
namespace {

using detail::Must;

// The binding's fingerprint must hold at least 32 bytes, because copy_n reads that many without
// looking at its size.
companionpostjoin::Party PartyOf(const cspidentity::Binding& b) {
  companionpostjoin::Party p;
  p.public_id = b.PublicID.value();
  p.display_name = b.DisplayName;
  std::copy_n(b.Fingerprint.begin(), 32, p.fingerprint.begin());
  return p;
}

// The Companion's plan for one consent: the post-Join scenario's parent and authority, this
// consent's enrolment and bindings, signed with the Companion's own identity key.
base::Bytes SignedRouteSetFor(const companionlogin::Consent& c, const cspidentity::Binding& agent,
                              const cspidentity::Binding& companion,
                              base::ByteSpan companion_seed) {
  // The scenario is built once and never freed. Each call edits its own copy, so the values of one
  // consent do not carry over into the next route set.
  static const companionpostjoin::Issue* base_issue =
      new companionpostjoin::Issue(csppostjoin::testing::MakeScenario().issue);
  companionpostjoin::Issue issue = *base_issue;
  auto& e = issue.enrollment;
  e.JoinTranscriptSHA256 = c.TranscriptHash;
  e.EnrollmentID = c.EnrollmentID;
  e.ConsentRecordSHA256 = c.ConsentRecordHash;
  e.EffectiveGrantSHA256 = c.EffectiveGrantDigest;
  // The digests cover the exact wire encoding of each binding, so they match only for a reader
  // that hashes the same encoding.
  e.AgentBindingSHA256 = primitives::Sha256(Must(cspwire::MarshalExact(agent), "agent binding"));
  e.CompanionBindingSHA256 =
      primitives::Sha256(Must(cspwire::MarshalExact(companion), "Companion binding"));
  issue.binding = companionpostjoin::PreparedBindingOf(c, agent.Realm.text(), PartyOf(agent),
                                                       PartyOf(companion));
  // Plan reads the issue, so the enrolment fields and the binding must be in place before this
  // call. One signer then signs both the primary and the retry capability.
  const companionpostjoin::Capabilities caps = companionpostjoin::Plan(issue);
  const companionpostjoin::PostJoinSigner signer(companion_seed);
  return signer.RouteSet(signer.SignCapability(caps.primary), signer.SignCapability(caps.retry));
}

}  // namespace

cspvault::WallTime AtMS(uint64_t ms) { return cspvault::WallTime(std::chrono::milliseconds(ms)); }

Enrolments& Enrolments::Get() {
  // The object is never deleted, so the references its accessors give out and the hook that
  // captures `this` in Make stay valid until the program ends.
  static Enrolments* enrolments = new Enrolments();
  return *enrolments;
}

Enrolments::Enrolments() {
  // The Companion comes first because the agent, both bindings and the other Companion's binding
  // are all derived from it.
  companion_ =
      std::make_unique<companionlogin::LoginCompanion>(companion::CompanionIdentity{}, random_);
  agent_ = cspenroll::testing::SampleAgent(*companion_, 3);
  agent_binding_ = csploginflow::testing::AgentBindingOf(agent_);
  companion_binding_ = csploginflow::testing::CompanionBindingOf(*companion_);
  other_companion_ = detail::OtherCompanionBinding(*companion_);
}

Chain Enrolments::Make(const ChainOptions& options) {
  // The enrolment runs at 1700000195000; the request record is dated 1700000198000 and the upload
  // record 1700000199000, so the times rise in the order of the steps.
  companionlogin::EnrollmentOptions enrollment_options{.now_ms = kChainNowMS - 5000,
                                                       .route_set = options.route_set,
                                                       .credential_generation = options.generation,
                                                       .edit_receipt = options.edit_receipt};
  if (options.signed_route_set) {
    // The route set covers the consent's own transcript and hashes, so it can be signed only once
    // the consent exists. The hook sets the bytes and their digest together, because a new route
    // set with the old digest would not match.
    enrollment_options.edit_consent = [this](companionlogin::Consent& consent) {
      const base::Bytes route_set = SignedRouteSetFor(consent, agent_binding_, companion_binding_,
                                                      companion_->identity().KeySeed);
      consent.RouteSet = route_set;
      consent.RouteSetSHA256 = primitives::Sha256(route_set);
    };
  }
  // Each signed chain stands for an enrolment after a Join of its own, so its transcript, and
  // with it the credential identifier, is its own.
  cspenroll::testing::Agent agent = agent_;
  // Only the local copy of the agent gets the new transcript hash and offer identifier. The shared
  // agent_ keeps its values, so chains without a signed route set still start from the same Join.
  if (options.signed_route_set) {
    if (!random_.Fill(agent.join.TranscriptHash) || !random_.Fill(agent.join.OfferID)) std::abort();
  }
  auto enrollment = companion_->BeginEnrollment(agent.join, std::move(enrollment_options));
  Chain c;
  c.run = Must(
      cspenroll::testing::Enroll(*companion_, *enrollment, agent,
                                 !options.route_set.empty() || options.signed_route_set, random_,
                                 /*stop_before_ack=*/true),
      "enrolment");
  const cspenroll::EnrollmentConsent& consent = c.run.consent;
  std::copy(consent.EnrollmentID.begin(), consent.EnrollmentID.end(), c.enrollment_id.begin());

  PreparedRequest& r = c.request;
  r.Domain = std::string(kPreparedRequestDomain);
  r.EnrollmentID = consent.EnrollmentID;
  r.OfferID = consent.OfferID;
  r.TranscriptHash = consent.TranscriptHash;
  r.CredentialGeneration = consent.CredentialGeneration;
  r.CredentialIdentifier = consent.CredentialIdentifier;
  r.OpaqueCredential = agent.credential;
  r.ClientCommitNonce = c.run.client_commit_nonce;
  r.OPRFBlind = cspwire::ByteString(base::ByteSpan(c.run.blind));
  r.RegistrationRequest = c.run.request.OpaqueRequest;
  r.RequestHash = c.run.request.RequestHash;
  r.ClientIdentity = consent.ClientIdentity;
  r.ServerIdentity = consent.ServerIdentity;
  r.Context = consent.Context;
  r.CreatedAtMS = kRequestCreatedMS;
  r.EnrollmentConsent = c.run.consent_bytes;
  // The edit comes before the encoding, so request_bytes and the request hash taken from them
  // below describe the edited request.
  if (options.edit_request) options.edit_request(r);
  c.request_bytes = Must(cspwire::MarshalExact(r), "prepared request");

  PreparedUpload& u = c.upload;
  u.Domain = std::string(kPreparedUploadDomain);
  u.PreparedRequestHash = primitives::Sha256(c.request_bytes);
  u.RegistrationResponse = c.run.response.OpaqueResponse;
  u.RegistrationRecord = c.run.upload.RegistrationRecord;
  u.BindingRecord = c.run.upload.BindingRecord;
  u.RegistrationUpload = c.run.upload_bytes;
  u.CreatedAtMS = kUploadCreatedMS;
  u.RouteSet = c.run.response.RouteSet;
  // Digests are computed before the edit. An edit_upload that changes a covered field therefore
  // leaves its digest stale unless the edit calls Rehash itself.
  Rehash(u);
  if (options.edit_upload) options.edit_upload(u);
  return c;
}

const csppostjoin::PreparedRouteSet& PostJoinRouteSet() {
  // The scenario is prepared on the first call only, at the scenario's own time. Later calls
  // return the same object, which is never freed.
  static const csppostjoin::PreparedRouteSet* routes = [] {
    const csppostjoin::testing::Scenario s = csppostjoin::testing::MakeScenario();
    return new csppostjoin::PreparedRouteSet(
        Must(csppostjoin::prepareReceivedRouteSet(s.consent, s.agent, s.companion, s.snapshot,
                                                  s.d.Now()),
             "route set"));
  }();
  return *routes;
}

// The response and the registration record use SHA-512 (64 bytes), the other fields SHA-256 (32
// bytes). An empty route set gets an empty digest, not the hash of zero bytes. PreparedRequestHash
// is left alone, since it covers the request and not the upload.
void Rehash(PreparedUpload& u) {
  u.ResponseHash = primitives::Sha512(u.RegistrationResponse);
  u.RegistrationRecordHash = primitives::Sha512(u.RegistrationRecord);
  u.BindingRecordHash = primitives::Sha256(u.BindingRecord);
  u.UploadHash = primitives::Sha256(u.RegistrationUpload);
  u.RouteSetSHA256 = u.RouteSet.empty() ? cspwire::ByteString::Empty()
                                        : cspwire::ByteString(primitives::Sha256(u.RouteSet));
}

base::Status LogIn(companionlogin::LoginCompanion& companion, csploginflow::Client& client,
                   companionlogin::LoginOptions options) {
  // The time is read before the options are moved into BeginLogin, so that the client's intent and
  // the Companion use the same clock value.
  const uint64_t now_ms = options.now_ms;
  auto run = companion.BeginLogin(std::move(options));
  TW_ASSIGN_OR_RETURN(base::Bytes intent, client.BuildIntent(AtMS(now_ms)));
  TW_ASSIGN_OR_RETURN(base::Bytes offer, run->AcceptIntent(intent));
  TW_ASSIGN_OR_RETURN(base::Bytes ke1, client.AcceptOffer(offer));
  TW_ASSIGN_OR_RETURN(base::Bytes ke2, run->AcceptKE1(ke1));
  TW_ASSIGN_OR_RETURN(csploginflow::ClientOpaqueOutput out, client.ConsumeKE2(ke2));
  TW_RETURN_IF_ERROR(run->AcceptKE3(out.KE3));
  TW_ASSIGN_OR_RETURN(base::Bytes companion_bind, run->AcceptAgentBind(out.AgentBind));
  TW_ASSIGN_OR_RETURN(base::Bytes finished, client.ReceiveCompanionBind(companion_bind));
  // One finished message brings two answers, and their order matters: the reconciliation goes to
  // the client first, then the ready message, which yields the acknowledgement.
  TW_ASSIGN_OR_RETURN(auto answers, run->AcceptAgentFinished(finished));
  TW_RETURN_IF_ERROR(client.ReceiveReconciliation(answers[0]));
  TW_ASSIGN_OR_RETURN(base::Bytes ack, client.ReceiveReady(answers[1]));
  TW_ASSIGN_OR_RETURN(base::Bytes committed, run->AcceptAgentAck(ack));
  // The channel is dropped; callers learn only that the client accepted the committed message.
  TW_ASSIGN_OR_RETURN(auto channel, client.ReceiveCommitted(committed));
  return base::Ok();
}

base::Status LogIn(companionlogin::LoginCompanion& companion, csploginflow::Client& client,
                   uint64_t now_ms) {
  return LogIn(companion, client, companionlogin::LoginOptions{.now_ms = now_ms});
}

}  // namespace cspagentvault::testing
