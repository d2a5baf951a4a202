/*
 * Fills the records of a binding with fixed sample values, then encodes them and derives the
 * credential identifier from the encodings, so repeated calls describe the same binding.
 */
#include "companion-e2ee/cspopaque/test_fixture.h"

#include "companion-e2ee/cspwire/exact.h"

namespace cspopaque::testing {

namespace {

cspwire::ByteString Filled(uint8_t value) { return base::Bytes(32, value); }

}  // namespace

BindingParts SampleParts() {
  BindingParts p;
  // The parties share a realm but carry different fill bytes, 0xA1 and 0xC1, which keeps their
  // encodings apart.
  p.client = {std::string(kClientIdentityDomain), "tarnwick.test", Filled(0xA1)};
  p.server = {std::string(kServerIdentityDomain), "tarnwick.test", Filled(0xC1)};
  p.context.Domain = kContextDomain;
  p.context.Profile = kProfile;
  p.context.Suite = kSuite;
  p.context.ClientRole = kClientRole;
  p.context.ServerRole = kServerRole;
  p.context.Realm = "tarnwick.test";
  p.context.CredentialGeneration = 1;
  p.context.EnrollmentTranscript = Filled(0x7E);
  p.context.ServerSetupGeneration = 1;
  p.context.ServerSetupID = Filled(0x5E);
  return p;
}

Binding Encode(const BindingParts& parts) {
  Binding b;
  b.ClientIdentity = *cspwire::MarshalExact(parts.client);
  b.ServerIdentity = *cspwire::MarshalExact(parts.server);
  b.Context = *cspwire::MarshalExact(parts.context);
  // Comes last because it covers all three encodings; changing one of them afterwards leaves the
  // identifier stale.
  const auto id = CredentialIdentifierFor(b.ClientIdentity, b.ServerIdentity, b.Context);
  b.CredentialIdentifier.assign(id.begin(), id.end());
  return b;
}

}  // namespace cspopaque::testing
