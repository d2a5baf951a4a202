/*
 * Computes the digest of the artifact service authority that a post-Join ticket body pins, and
 * copies and wipes such bodies. ForEachByteField is the one list of byte fields behind both the
 * copy and the wipe, so a byte field added to the record must be added there too. Own gives a
 * single field its own buffer, for the copy and for the authority record alike.
 */
#include "companion-e2ee/cspregistryv2/operations/post_join_ticket_body.h"

#include "base/bytes.h"
#include "companion-e2ee/csppostjoin/context_records.h"

namespace cspregistryv2 {

namespace {

// The byte fields of a ticket body, keys 4, 5, 6, 9 to 13, 15 to 17, 20, 22 to 26.
template <typename Body, typename F>
void ForEachByteField(Body& b, F&& f) {
  f(b.RegistryKeyID);
  f(b.ProofSHA256);
  f(b.CapabilitySHA256);
  f(b.RouteAuthorityID);
  f(b.RouteHandle);
  f(b.AgentBindingSHA256);
  f(b.CompanionBindingSHA256);
  f(b.RetryReleaseSHA256);
  f(b.ArtifactRootKeyID);
  f(b.ArtifactUpdateSHA256);
  f(b.ArtifactBuildID);
  f(b.ServiceManifestSHA256);
  f(b.RegistryBundleSHA256);
  f(b.RelayEndpointID);
  f(b.RegistryEndpointID);
  f(b.PreparedBindingContextSHA256);
  f(b.TicketID);
}

// Null is carried over as null, because an absent field and an empty one are different values to
// the record rules.
cspwire::ByteString Own(const cspwire::ByteString& field) {
  if (field.IsNull()) return cspwire::ByteString::Null();
  return cspwire::ByteString(base::ByteSpan(field.data(), field.size()));
}

}  // namespace

base::Result<std::array<uint8_t, 32>> artifactAuthorityDigest(const PostJoinRelayTicketBody& t) {
  if (!t.Validate()) return base::Fail(ErrPostJoinTicketAuthority);
  csppostjoin::ArtifactServiceAuthority a;
  a.Domain = std::string(csppostjoin::kArtifactServiceAuthorityDomain);
  a.Audience = cspidentity::Realm(t.Audience);
  a.ArtifactRootEpoch = t.ArtifactRootEpoch;
  a.ArtifactRootKeyID = Own(t.ArtifactRootKeyID);
  a.ArtifactUpdateSHA256 = Own(t.ArtifactUpdateSHA256);
  a.ArtifactBuildID = Own(t.ArtifactBuildID);
  a.ArtifactChannel = t.ArtifactChannel;
  a.RegistryBundleRevision = t.RegistryBundleRevision;
  a.RegistryBundleSHA256 = Own(t.RegistryBundleSHA256);
  a.PreferredRegistryKeyID = Own(t.RegistryKeyID);
  a.ServiceManifestRevision = t.ServiceManifestRevision;
  a.ServiceManifestSHA256 = Own(t.ServiceManifestSHA256);
  a.RegistryEndpointID = Own(t.RegistryEndpointID);
  a.RelayEndpointID = Own(t.RelayEndpointID);
  return csppostjoin::ArtifactServiceAuthorityDigest(a);
}

PostJoinRelayTicketBody clonePostJoinRelayTicketBody(const PostJoinRelayTicketBody& body) {
  PostJoinRelayTicketBody copy = body;
  // The assignment above brings over the other fields. Replacing each byte field here makes the
  // result independent of how ByteString itself copies.
  ForEachByteField(copy, [](cspwire::ByteString& field) { field = Own(field); });
  return copy;
}

void clearPostJoinRelayTicketBody(PostJoinRelayTicketBody* body) {
  if (body == nullptr) return;
  ForEachByteField(*body, [](cspwire::ByteString& field) {
    // The zeros must be written before the reset below, which by itself would let go of the
    // buffers with their bytes intact. A null field has nothing to overwrite.
    if (!field.IsNull()) base::Wipe(field.Mutable());
  });
  *body = PostJoinRelayTicketBody();
}

}  // namespace cspregistryv2
