/*
 * Decides whether a stored or received binding may be used, going from form to meaning to
 * derivation: sizes and exact decoding first, then the fixed strings and cross-checks between the
 * three parts, then the credential identifier recomputed from the raw bytes. Each stage relies on
 * the one before it and has its own error.
 */
#include "companion-e2ee/cspopaque/binding.h"

#include <algorithm>

#include "base/primitives/hash.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/cspwire/label.h"
#include "companion-e2ee/cspwire/text.h"

namespace cspopaque {

namespace {

// Zero, the default of an unset field, is no generation; the upper limit keeps values within a
// signed 64-bit integer.
bool ValidGeneration(uint64_t generation) {
  return generation != 0 && generation <= kMaxGeneration;
}

}  // namespace

bool validRealm(std::string_view realm) { return cspwire::validText(realm, 1, 128); }

CredentialIdentifierBytes CredentialIdentifierFor(base::ByteSpan client_identity,
                                                  base::ByteSpan server_identity,
                                                  base::ByteSpan context) {
  primitives::Sha512Hasher hasher;
  hasher.Update(base::AsBytes(kCredentialIdLabel));
  // The zero byte marks the end of the label; leaving it out gives another identifier.
  const uint8_t zero = 0;
  hasher.Update({&zero, 1});
  hasher.Update(client_identity);
  hasher.Update(server_identity);
  hasher.Update(context);
  const auto digest = hasher.Final();
  CredentialIdentifierBytes id;
  // Keeps the first 32 of the digest's 64 bytes.
  std::copy_n(digest.begin(), id.size(), id.begin());
  return id;
}

base::Status Binding::Validate() const {
  auto bounded = [](const base::Bytes& part, size_t max) {
    return !part.empty() && part.size() <= max;
  };
  PartyIdentity client, server;
  // The member Context hides the type of that name in here, so the struct keyword is needed.
  struct Context context;
  if (!bounded(ClientIdentity, kMaxIdentitySize) || !bounded(ServerIdentity, kMaxIdentitySize) ||
      !bounded(Context, kMaxContextSize) || !cspwire::UnmarshalExact(ClientIdentity, client) ||
      !cspwire::UnmarshalExact(ServerIdentity, server) ||
      !cspwire::UnmarshalExact(Context, context)) {
    return base::Fail(ErrBindingEncoding);
  }
  if (client.Domain != kClientIdentityDomain || server.Domain != kServerIdentityDomain ||
      context.Domain != kContextDomain || context.Profile != kProfile || context.Suite != kSuite ||
      context.ClientRole != kClientRole || context.ServerRole != kServerRole ||
      !validRealm(client.Realm)) {
    return base::Fail(ErrBindingSemantics);
  }
  // Only the client's realm was checked for form above; equality extends that check to the other
  // two.
  if (client.Realm != server.Realm || client.Realm != context.Realm ||
      client.Fingerprint.size() != 32 || server.Fingerprint.size() != 32 ||
      !ValidGeneration(context.CredentialGeneration) ||
      !ValidGeneration(context.ServerSetupGeneration) ||
      context.EnrollmentTranscript.size() != 32 || context.ServerSetupID.size() != 32) {
    return base::Fail(ErrBindingSemantics);
  }
  // Hashes the bytes as held, not a re-encoding of the decoded structs.
  const CredentialIdentifierBytes expected =
      CredentialIdentifierFor(ClientIdentity, ServerIdentity, Context);
  if (!base::ConstantTimeEqual(expected, CredentialIdentifier)) {
    return base::Fail(ErrCredentialIdentifierMismatch);
  }
  return base::Ok();
}

}  // namespace cspopaque
