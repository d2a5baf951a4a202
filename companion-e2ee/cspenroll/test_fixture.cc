/*
 * Plays the agent's side of an enrolment against a real CompanionEnrollment, for use in tests.
 * SampleAgent() makes an agent from a seed byte, and Enroll() takes it through consent, request,
 * response, upload, receipt and acknowledgement, checking each message as it goes. The first
 * failure ends the run with an error, so a returned EnrollmentRun has passed each check up to that
 * point.
 */
#include "companion-e2ee/cspenroll/test_fixture.h"

#include <cstdlib>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspenroll/enrollment_profile.h"
#include "companion-e2ee/cspidentity/public_id.h"
#include "companion-e2ee/cspjoin/join_profile.h"
#include "companion-e2ee/cspopaque/registration.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspenroll::testing {

namespace {

// Aborts on a malformed ID, since the text comes from the test's own setup and not from the
// exchange.
cspidentity::PublicID ParseID(const std::string& text) {
  auto id = cspidentity::ParsePublicID(text);
  if (!id) std::abort();
  return *id;
}

}  // namespace

// The same seed gives the same keys and join values, and different seeds give agents that differ
// in them. Sums are cut to one byte: seed 1 fills OfferID with 0x10, and seed 0xF5 gives 0x104,
// stored as 0x04.
Agent SampleAgent(const companionlogin::LoginCompanion& companion, uint8_t seed) {
  Agent a;
  auto keys = primitives::Ed25519KeyPairFromSeed(base::Bytes(32, seed));
  if (!keys) std::abort();
  a.keys = *keys;
  a.realm = companion.identity().Realm;
  // A reference into the agent being built, so the assignments below fill its join context
  // directly.
  companionlogin::JoinContext& j = a.join;
  j.TranscriptHash.fill(static_cast<uint8_t>(0x70 + seed));
  j.OfferID.fill(static_cast<uint8_t>(0x0F + seed));
  j.EffectiveGrantDigest.fill(0xE6);
  j.Realm = a.realm;
  // The public ID and display name are not set in this function; they come from Agent's own
  // initial values.
  j.AgentPublicID = a.public_id;
  j.AgentDisplayName = a.display_name;
  j.AgentPublicKey = a.keys.public_key;
  // Derived from the generated public key, so that key must already be set.
  j.AgentFingerprint = *cspjoin::JoinFingerprint(a.keys.public_key);
  j.AgentConfirmationKey =
      base::SecretArray<32>(base::Bytes(32, static_cast<uint8_t>(0xA0 + seed)));
  return a;
}

// The enrolment is advanced by calls that must keep this order: Consent(), AcceptRequest(),
// AcceptUpload(), AcceptAck().
base::Result<EnrollmentRun> Enroll(const companionlogin::LoginCompanion& companion,
                                   companionlogin::CompanionEnrollment& enrollment,
                                   const Agent& agent, bool post_join, base::RandomSource& random,
                                   bool stop_before_ack) {
  EnrollmentRun run;
  TW_ASSIGN_OR_RETURN(run.consent_bytes, enrollment.Consent());
  TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(run.consent_bytes, run.consent));
  const EnrollmentConsent& consent = run.consent;
  // Built from the consent just decoded, so the consent's check against it tests the binding's own
  // form. The same binding is used for both OPAQUE steps below.
  run.binding = {base::ToBytes(consent.ClientIdentity), base::ToBytes(consent.ServerIdentity),
                 base::ToBytes(consent.Context), base::ToBytes(consent.CredentialIdentifier)};
  TW_RETURN_IF_ERROR(consent.Validate(run.binding));
  TW_RETURN_IF_ERROR(consent.ValidateRouteSetProfile(post_join));

  TW_ASSIGN_OR_RETURN(auto prepared, cspopaque::RegistrationRequestPrepared(agent.credential, {},
                                                                            run.binding, random));
  // Kept because finalizing needs the blind that made this request; another blind would not fit
  // the response.
  run.blind = prepared.Blind;
  run.request = MakeRequest(consent, prepared.Request);
  // Checked before sending, so a mistake in the agent's own message shows here and not as a
  // refusal by the Companion.
  TW_RETURN_IF_ERROR(run.request.Validate(consent));
  TW_ASSIGN_OR_RETURN(run.request_bytes, cspwire::MarshalExact(run.request));

  TW_ASSIGN_OR_RETURN(run.response_bytes, enrollment.AcceptRequest(run.request_bytes));
  TW_RETURN_IF_ERROR(cspwire::UnmarshalExact(run.response_bytes, run.response));
  TW_RETURN_IF_ERROR(run.response.Validate(run.request));
  TW_RETURN_IF_ERROR(run.response.ValidateRouteSetProfile(consent, post_join));

  TW_ASSIGN_OR_RETURN(auto finalized, cspopaque::RegistrationFinalizePrepared(
                                          run.response.OpaqueResponse, agent.credential, run.blind,
                                          run.binding, random));
  run.client_commit_nonce.resize(32);
  TW_RETURN_IF_ERROR(random.Fill(run.client_commit_nonce));
  // Filled by position: realm, then agent before companion for the IDs, names and fingerprints.
  // The upload's checks do not compare these with the join data, so a swap could pass them.
  const Parties parties{agent.realm,
                        ParseID(agent.public_id).value(),
                        ParseID(companion.identity().PublicID).value(),
                        agent.display_name,
                        companion.identity().DisplayName,
                        base::ToBytes(agent.join.AgentFingerprint),
                        base::ToBytes(*cspjoin::JoinFingerprint(companion.PublicKey()))};
  const OpaqueBindingRecord record =
      MakeBindingRecord(consent, parties, finalized.Record, run.client_commit_nonce);
  run.upload = MakeUpload(consent, run.request, run.response, finalized.Record, record);
  // Keeps the record as decoded from the upload's bytes, not the one built above, so the run holds
  // what a receiver would read.
  TW_ASSIGN_OR_RETURN(run.binding_record, run.upload.Validate(consent, run.request, run.response));
  TW_RETURN_IF_ERROR(run.upload.ValidateRouteSetProfile(consent, run.binding_record, post_join));
  TW_ASSIGN_OR_RETURN(run.upload_bytes, cspwire::MarshalExact(run.upload));

  TW_ASSIGN_OR_RETURN(run.receipt_bytes, enrollment.AcceptUpload(run.upload_bytes));
  // The signature is verified first, under the Companion's public key; only then are the body's
  // own rules and its route set hash checked.
  TW_ASSIGN_OR_RETURN(run.receipt,
                      VerifyAuthorizedReceipt(run.receipt_bytes, companion.PublicKey()));
  TW_RETURN_IF_ERROR(run.receipt.Body.Validate());
  TW_RETURN_IF_ERROR(run.receipt.Body.ValidateRouteSetProfile(consent.RouteSetSHA256, post_join));
  // Made from the receipt's hash and the agent's confirmation key, so it can be encoded only once
  // the receipt has been accepted.
  TW_ASSIGN_OR_RETURN(run.ack_bytes, EncodeAuthorizedAck(consent.TranscriptHash, run.receipt.Hash,
                                                         agent.join.AgentConfirmationKey));
  // With stop_before_ack the encoded acknowledgement is still in the run, so a test can deliver it
  // later, alter it or leave it out.
  if (!stop_before_ack) TW_RETURN_IF_ERROR(enrollment.AcceptAck(run.ack_bytes));
  return run;
}

}  // namespace cspenroll::testing
