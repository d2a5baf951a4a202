/*
 * Builds one enrolment from constants and keeps both the parsed messages and their encodings as
 * fuzz seeds. The messages are made in protocol order because each draws on earlier ones: the
 * response copies the request's hash, the upload wraps the binding record, and the receipt copies
 * hashes from the consent, record and upload. Build() runs once, on the first FixedContext() call.
 */
#include "companion-e2ee/cspenroll/fuzz_inputs.h"

#include <cstdlib>

#include "base/primitives/ed25519.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/cspenroll/authorized_receipt.h"
#include "companion-e2ee/cspenroll/enrollment_profile.h"
#include "companion-e2ee/cspenroll/opaque_binding_record.h"
#include "companion-e2ee/cspenroll/registration_upload.h"
#include "companion-e2ee/cspenroll/test_messages.h"
#include "companion-e2ee/cspopaque/test_fixture.h"
#include "companion-e2ee/cspwire/envelope.h"
#include "companion-e2ee/cspwire/exact.h"

namespace cspenroll::fuzzing {

namespace {

// Unwraps a result or aborts, so a failing step cannot leave a seed silently empty.
template <typename T>
T Must(base::Result<T> result) {
  if (!result) std::abort();
  return std::move(*result);
}

// Shared by the headers set below, since the Validate() methods compare a message's transcript
// hash with that of the consent or request.
const base::Bytes kTranscriptHash(32, 0x7E);

Context Build() {
  Context x;
  x.binding = cspopaque::testing::SampleBinding();
  // The fixed seed gives the same key pair on every run, so the receipt signed below verifies
  // under the public key stored here.
  const auto companion = Must(primitives::Ed25519KeyPairFromSeed(base::Bytes(32, 0x0C)));
  x.companion_public_key = base::ToBytes(companion.public_key);

  EnrollmentConsent& c = x.consent;
  internal::SetHeader(c, kConsentKind, kTranscriptHash);
  c.OfferID = base::Bytes(32, 0x0F);
  c.EnrollmentID = base::Bytes(32, 0xE1);
  c.CredentialGeneration = 1;
  // Taken from the sample binding, like the identities and context below, because the consent is
  // validated against that binding.
  c.CredentialIdentifier = x.binding.CredentialIdentifier;
  c.ConsentRecordHash = base::Bytes(32, 0xC0);
  c.EffectiveGrantDigest = base::Bytes(32, 0xE6);
  c.BootGeneration = base::Bytes(16, 0xB0);
  c.ClientIdentity = x.binding.ClientIdentity;
  c.ServerIdentity = x.binding.ServerIdentity;
  c.Context = x.binding.Context;
  c.LoginHandle = base::Bytes(32, 0x4A);
  c.ServerSetupGeneration = 1;
  c.ServerSetupID = base::Bytes(32, 0x5E);
  c.RouteSet = base::Bytes(48, 0x52);
  c.RouteSetSHA256 = primitives::Sha256(c.RouteSet);

  RegistrationRequest& q = x.request;
  q = testing::MakeRequest(c, base::Bytes(32, 0x0A));

  RegistrationResponse& s = x.response;
  internal::SetHeader(s, kResponseKind, kTranscriptHash);
  testing::NameConsent(s, c);
  s.RequestHash = q.RequestHash;
  s.OpaqueResponse = base::Bytes(64, 0x0B);
  s.ResponseHash = primitives::Sha512(s.OpaqueResponse);
  s.RouteSet = c.RouteSet;
  s.RouteSetSHA256 = c.RouteSetSHA256;

  // RegistrationUpload::Validate accepts exactly 192 bytes. The same bytes go into the binding
  // record and the upload, whose record hashes must agree.
  const base::Bytes registration_record(192, 0x0D);
  const testing::Parties parties{"tarnwick.test",
                                 271828182,
                                 482913705,
                                 "Agent-7",
                                 "Test-Companion",
                                 base::Bytes(32, 0xA1),
                                 base::Bytes(32, 0xC1)};
  const OpaqueBindingRecord b =
      testing::MakeBindingRecord(c, parties, registration_record, base::Bytes(32, 0xCC));
  const RegistrationUpload u = testing::MakeUpload(c, q, s, registration_record, b);

  AuthorizedReceiptBody r;
  internal::SetHeader(r, kReceiptKind, kTranscriptHash);
  testing::NameConsent(r, c);
  r.RegistrationRecordHash = b.RegistrationRecordHash;
  r.BindingRecordHash = u.BindingRecordHash;
  r.ConsentRecordHash = c.ConsentRecordHash;
  r.EffectiveGrantDigest = c.EffectiveGrantDigest;
  r.AttachmentID = base::Bytes(32, 0xA7);
  r.AuthorizedAtMS = 1700000000000;
  r.ClientCommitNonce = b.ClientCommitNonce;
  r.LoginHandle = c.LoginHandle;
  r.ServerSetupGeneration = c.ServerSetupGeneration;
  r.ServerSetupID = c.ServerSetupID;
  r.RouteSetSHA256 = c.RouteSetSHA256;

  x.seeds[kConsent] = Must(cspwire::MarshalExact(c));
  x.seeds[kRequest] = Must(cspwire::MarshalExact(q));
  x.seeds[kResponse] = Must(cspwire::MarshalExact(s));
  // Copied from the upload instead of encoded again, so this seed is the very byte string that
  // BindingRecordHash covers.
  x.seeds[kBindingRecord] = base::ToBytes(u.BindingRecord);
  x.seeds[kUpload] = Must(cspwire::MarshalExact(u));
  // Works from the inside out: encode the body, sign those bytes, then encode the signed envelope.
  x.seeds[kReceipt] = Must(cspwire::MarshalExact(Must(
      cspwire::SignEnvelope(kReceiptLabel, Must(cspwire::MarshalExact(r)), companion.secret_key))));
  return x;
}

}  // namespace

const Context& FixedContext() {
  // Initialised once, even with concurrent callers, and never deleted, so the reference stays
  // valid through process exit.
  static const Context* context = new Context(Build());
  return *context;
}

}  // namespace cspenroll::fuzzing
