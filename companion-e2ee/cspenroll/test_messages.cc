/*
 * Fills in the agent's registration request, binding record and upload by copying fields from a
 * consent and from the messages before them. The functions chain: the request's hash and the
 * binding record both go into the upload, so a test must pass the same consent and registration
 * record throughout for the hashes to agree. Nothing is validated here, which lets a test build a
 * message that a check should refuse.
 */
#include "companion-e2ee/cspenroll/test_messages.h"

#include "base/primitives/hash.h"
#include "companion-e2ee/cspenroll/enrollment_profile.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspenroll::testing {

RegistrationRequest MakeRequest(const EnrollmentConsent& consent, base::ByteSpan opaque_request) {
  RegistrationRequest r;
  internal::SetHeader(r, kRequestKind, consent.TranscriptHash);
  NameConsent(r, consent);
  r.OpaqueRequest = opaque_request;
  // SHA-512 over the raw OPAQUE request; MakeUpload copies this value rather than computing it
  // again.
  r.RequestHash = primitives::Sha512(opaque_request);
  return r;
}

OpaqueBindingRecord MakeBindingRecord(const EnrollmentConsent& c, const Parties& parties,
                                      base::ByteSpan registration_record,
                                      base::ByteSpan client_commit_nonce) {
  OpaqueBindingRecord b;
  b.Domain = kBindingRecordDomain;
  b.Profile = kProfile;
  b.Suite = kSuite;
  b.EnrollmentID = c.EnrollmentID;
  b.OfferID = c.OfferID;
  // Realm and the two public IDs are wrapped in their identity types; the names and fingerprints
  // go in as given.
  b.Realm = cspidentity::Realm(parties.realm);
  b.AgentPublicID = cspidentity::PublicID(parties.agent_id);
  b.CompanionPublicID = cspidentity::PublicID(parties.companion_id);
  b.AgentDisplayName = parties.agent_name;
  b.CompanionDisplayName = parties.companion_name;
  b.AgentFingerprint = parties.agent_fingerprint;
  b.CompanionFingerprint = parties.companion_fingerprint;
  b.CredentialGeneration = c.CredentialGeneration;
  b.CredentialIdentifier = c.CredentialIdentifier;
  b.ClientIdentity = c.ClientIdentity;
  b.ServerIdentity = c.ServerIdentity;
  b.Context = c.Context;
  b.TranscriptHash = c.TranscriptHash;
  b.BootGeneration = c.BootGeneration;
  b.ConsentRecordHash = c.ConsentRecordHash;
  b.EffectiveGrantDigest = c.EffectiveGrantDigest;
  // MakeUpload hashes its own registration_record argument the same way, so different bytes there
  // give an upload whose two record hashes disagree.
  b.RegistrationRecordHash = primitives::Sha512(registration_record);
  b.ClientCommitNonce = client_commit_nonce;
  b.LoginHandle = c.LoginHandle;
  b.ServerSetupGeneration = c.ServerSetupGeneration;
  b.ServerSetupID = c.ServerSetupID;
  b.RouteSetSHA256 = c.RouteSetSHA256;
  return b;
}

RegistrationUpload MakeUpload(const EnrollmentConsent& consent, const RegistrationRequest& request,
                              const RegistrationResponse& response,
                              base::ByteSpan registration_record,
                              const OpaqueBindingRecord& binding_record) {
  RegistrationUpload u;
  internal::SetHeader(u, kUploadKind, consent.TranscriptHash);
  NameConsent(u, consent);
  u.RequestHash = request.RequestHash;
  u.ResponseHash = response.ResponseHash;
  u.RegistrationRecord = registration_record;
  u.RegistrationRecordHash = primitives::Sha512(registration_record);
  u.BindingRecord = *cspwire::MarshalExact(binding_record);
  // Hashes the encoded bytes just stored, so it has to follow the encoding. This hash is SHA-256,
  // while the registration record's is SHA-512.
  u.BindingRecordHash = primitives::Sha256(u.BindingRecord);
  // Taken from the binding record, so upload and record carry the same nonce.
  u.ClientCommitNonce = binding_record.ClientCommitNonce;
  u.RouteSetSHA256 = consent.RouteSetSHA256;
  return u;
}

}  // namespace cspenroll::testing
