/*
 * Derives the values and reply bytes of a relay v2 registration from data the server already
 * holds. Two functions turn an admitted ticket body into a pair handle, a third ties a product
 * acknowledgement to one registration, and the last turns an acknowledgement and an admitted
 * post-join body into the bytes a waiting endpoint reads. They keep no state between calls.
 */
#include "companion-e2ee/internetrelay/relay_v2.h"

#include "companion-e2ee/csppostjoin/status2_records.h"
#include "companion-e2ee/cspproductadmission/relay_acknowledgement.h"
#include "companion-e2ee/internal/relaywire/wire.h"

namespace internetrelay {

// The body's Role stays out of the key, so a controller and an endpoint whose bodies agree in
// these five fields arrive at the same handle.
base::Result<std::string> initialRelayV2PairHandle(
    const cspregistryv2::RelayRegistrationTicketBody& body) {
  relaywire::InitialPairKey key;
  key.ConnectionInfoID = body.ConnectionInfoID;
  key.RouteHandle = body.RouteHandle;
  key.ServiceManifestSHA256 = body.ServiceManifestSHA256;
  key.RelayEndpointID = body.RelayEndpointID;
  key.CompanionBindingSHA256 = body.CompanionBindingSHA256;
  return relaywire::relayV2PairHandle(std::move(key));
}

// RequesterRole is left out because it differs between the two sides, while RouteRole is part of
// the key and must agree. A field added here splits sides whose bodies differ in it.
base::Result<std::string> postJoinRelayV2PairHandle(
    const cspregistryv2::PostJoinRelayTicketBody& body) {
  relaywire::PostJoinPairKey key;
  key.RouteAuthorityID = body.RouteAuthorityID;
  key.RouteHandle = body.RouteHandle;
  key.RouteRole = body.RouteRole;
  key.CapabilitySHA256 = body.CapabilitySHA256;
  key.AgentBindingSHA256 = body.AgentBindingSHA256;
  key.CompanionBindingSHA256 = body.CompanionBindingSHA256;
  key.ArtifactRootEpoch = body.ArtifactRootEpoch;
  key.ArtifactRootKeyID = body.ArtifactRootKeyID;
  key.ArtifactUpdateSHA256 = body.ArtifactUpdateSHA256;
  key.ArtifactBuildID = body.ArtifactBuildID;
  key.ArtifactChannel = body.ArtifactChannel;
  key.ManifestRevision = body.ServiceManifestRevision;
  key.ManifestSHA256 = body.ServiceManifestSHA256;
  key.RegistryBundleRevision = body.RegistryBundleRevision;
  key.RegistryBundleSHA256 = body.RegistryBundleSHA256;
  key.RelayEndpointID = body.RelayEndpointID;
  key.RegistryEndpointID = body.RegistryEndpointID;
  key.Generation = body.Generation;
  return relaywire::relayV2PairHandle(std::move(key));
}

base::Result<base::Bytes> boundRelayV2Acknowledgement(base::ByteSpan product_acknowledgement,
                                                      RelayV2Authority& authority,
                                                      std::string_view label,
                                                      base::ByteSpan ticket,
                                                      base::ByteSpan transcript,
                                                      base::ByteSpan challenge) {
  // Both forms of the plain case return here, so the authority is not asked for a signature.
  if (product_acknowledgement.empty() ||
      base::AsText(product_acknowledgement) == relaywire::kPlainAcknowledgement) {
    return base::ToBytes(base::AsBytes(relaywire::kPlainAcknowledgement));
  }
  // The challenge and the transcript go into the identity, which ties the acknowledgement to this
  // one registration.
  const std::array<uint8_t, 32> completion =
      relaywire::relayCompletionIdentity(label, ticket, transcript, challenge);
  // The two authority classes are unrelated bases, so this casts across the object and gives null
  // unless its concrete class implements both.
  if (auto* bound = dynamic_cast<BoundRelayV2Authority*>(&authority)) {
    return bound->BoundRelayProductAcknowledgement(completion, product_acknowledgement);
  }
  return cspproductadmission::BindRelayAcknowledgement(
      product_acknowledgement,
      [&authority](base::ByteSpan digest) {
        return authority.SignRelayProductAcknowledgement(digest);
      },
      completion);
}

base::Result<base::Bytes> postJoinRelayV2WaitingWire(
    uint64_t route_expires_at_ms, uint64_t waiting_at_ms, base::ByteSpan acknowledgement,
    const cspregistryv2::PostJoinRelayTicketBody& body) {
  csppostjoin::WaitingObservation observation;
  observation.Domain = std::string(csppostjoin::kWaitingObservationDomain);
  observation.Version = 1;
  observation.RouteAuthorityID = body.RouteAuthorityID;
  observation.RouteHandle = body.RouteHandle;
  observation.Role = body.RouteRole;
  observation.CapabilitySHA256 = body.CapabilitySHA256;
  observation.CompanionBindingSHA256 = body.CompanionBindingSHA256;
  observation.EffectGeneration = body.Generation;
  observation.WaitingAtMS = waiting_at_ms;
  observation.RouteExpiresAtMS = route_expires_at_ms;
  base::Result<base::Bytes> encoded = csppostjoin::EncodeWaitingObservation(observation);
  if (!encoded) return base::Fail(ErrPostJoinWaitingObservation);
  const std::string_view ack = base::AsText(acknowledgement);
  std::string line;
  if (ack == relaywire::kPlainAcknowledgement) {
    line = "WAITING\n";
  } else if (ack.starts_with("OK ") && ack.ends_with('\n')) {
    // Dropping the three characters of "OK " keeps the newline: "OK abc\n" becomes "WAITING
    // abc\n".
    line = "WAITING " + std::string(ack.substr(3));
  } else {
    // The encoded observation is wiped on this path too, as it is below once the wire holds its
    // own copy.
    base::Wipe(*encoded);
    return base::Fail(ErrPostJoinAcknowledgement);
  }
  base::Bytes wire(line.begin(), line.end());
  base::Bytes framed = relaywire::framedObject(*encoded);
  wire.insert(wire.end(), framed.begin(), framed.end());
  base::Wipe(*encoded);
  base::Wipe(framed);
  return wire;
}

}  // namespace internetrelay
