#include "companion-e2ee/internetrelay/relay_v2.h"

#include "base/encoding.h"
#include "base/primitives/hash.h"
#include "companion-e2ee/csppostjoin/status2_records.h"
#include "companion-e2ee/cspproductadmission/relay_acknowledgement.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/exact.h"
#include "companion-e2ee/internetrelay/frame.h"
#include "companion-e2ee/internetrelay/wire.h"

namespace internetrelay {

namespace {

struct InitialPairKey {
  std::string Domain;
  cspwire::ByteString ConnectionInfoID;
  cspwire::ByteString RouteHandle;
  cspwire::ByteString ServiceManifestSHA256;
  cspwire::ByteString RelayEndpointID;
  cspwire::ByteString CompanionBindingSHA256;

  using T = InitialPairKey;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "ConnectionInfoID", &T::ConnectionInfoID),
      cspwire::Field(3, "RouteHandle", &T::RouteHandle),
      cspwire::Field(4, "ServiceManifestSHA256", &T::ServiceManifestSHA256),
      cspwire::Field(5, "RelayEndpointID", &T::RelayEndpointID),
      cspwire::Field(6, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
  };
};

struct PostJoinPairKey {
  std::string Domain;
  cspwire::ByteString RouteAuthorityID;
  cspwire::ByteString RouteHandle;
  std::string RouteRole;
  cspwire::ByteString CapabilitySHA256;
  cspwire::ByteString AgentBindingSHA256;
  cspwire::ByteString CompanionBindingSHA256;
  uint64_t ArtifactRootEpoch = 0;
  cspwire::ByteString ArtifactRootKeyID;
  cspwire::ByteString ArtifactUpdateSHA256;
  cspwire::ByteString ArtifactBuildID;
  std::string ArtifactChannel;
  uint64_t ManifestRevision = 0;
  cspwire::ByteString ManifestSHA256;
  uint64_t RegistryBundleRevision = 0;
  cspwire::ByteString RegistryBundleSHA256;
  cspwire::ByteString RelayEndpointID;
  cspwire::ByteString RegistryEndpointID;
  uint64_t Generation = 0;

  using T = PostJoinPairKey;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "RouteAuthorityID", &T::RouteAuthorityID),
      cspwire::Field(3, "RouteHandle", &T::RouteHandle),
      cspwire::Field(4, "RouteRole", &T::RouteRole),
      cspwire::Field(5, "CapabilitySHA256", &T::CapabilitySHA256),
      cspwire::Field(6, "AgentBindingSHA256", &T::AgentBindingSHA256),
      cspwire::Field(7, "CompanionBindingSHA256", &T::CompanionBindingSHA256),
      cspwire::Field(8, "ArtifactRootEpoch", &T::ArtifactRootEpoch),
      cspwire::Field(9, "ArtifactRootKeyID", &T::ArtifactRootKeyID),
      cspwire::Field(10, "ArtifactUpdateSHA256", &T::ArtifactUpdateSHA256),
      cspwire::Field(11, "ArtifactBuildID", &T::ArtifactBuildID),
      cspwire::Field(12, "ArtifactChannel", &T::ArtifactChannel),
      cspwire::Field(13, "ManifestRevision", &T::ManifestRevision),
      cspwire::Field(14, "ManifestSHA256", &T::ManifestSHA256),
      cspwire::Field(15, "RegistryBundleRevision", &T::RegistryBundleRevision),
      cspwire::Field(16, "RegistryBundleSHA256", &T::RegistryBundleSHA256),
      cspwire::Field(17, "RelayEndpointID", &T::RelayEndpointID),
      cspwire::Field(18, "RegistryEndpointID", &T::RegistryEndpointID),
      cspwire::Field(19, "Generation", &T::Generation),
  };
};

template <typename Key>
base::Result<std::string> relayV2PairHandle(const Key& key) {
  base::Result<base::Bytes> encoded = cspwire::MarshalExact(key);
  if (!encoded) return base::Fail(ErrRelayV2PairKey);
  const std::array<uint8_t, 32> digest = primitives::Sha256(*encoded);
  base::Wipe(*encoded);
  return "v2:" + base::Base64UrlEncode(digest);
}

}  // namespace

base::Result<std::array<uint8_t, 32>> decodeRelayV2Route(std::string_view field) {
  std::optional<base::Bytes> route = base::Base64UrlDecode(field);
  std::array<uint8_t, 32> out{};
  const bool ok = route && route->size() == 32 && base::Base64UrlEncode(*route) == field &&
                  !base::AllZero(*route);
  if (ok) std::copy(route->begin(), route->end(), out.begin());
  if (route) base::Wipe(*route);
  if (!ok) return base::Fail(ErrRelayV2Route);
  return out;
}

std::array<uint8_t, 32> relayV2Transcript(std::string_view line,
                                          std::initializer_list<base::ByteSpan> framed) {
  base::SecureBytes input(line.begin(), line.end());
  input.push_back('\n');
  for (base::ByteSpan object : framed) input.insert(input.end(), object.begin(), object.end());
  return primitives::Sha256(input);
}

base::Bytes framedObject(base::ByteSpan object) {
  uint8_t prefix[kFrameLengthSize];
  PutFrameLength(static_cast<uint32_t>(object.size()), prefix);
  base::Bytes out(prefix, prefix + kFrameLengthSize);
  out.insert(out.end(), object.begin(), object.end());
  return out;
}

base::Result<std::string> initialRelayV2PairHandle(
    const cspregistryv2::RelayRegistrationTicketBody& body) {
  InitialPairKey key;
  key.Domain = "TW Relay v2 pair key v1";
  key.ConnectionInfoID = body.ConnectionInfoID;
  key.RouteHandle = body.RouteHandle;
  key.ServiceManifestSHA256 = body.ServiceManifestSHA256;
  key.RelayEndpointID = body.RelayEndpointID;
  key.CompanionBindingSHA256 = body.CompanionBindingSHA256;
  return relayV2PairHandle(key);
}

base::Result<std::string> postJoinRelayV2PairHandle(
    const cspregistryv2::PostJoinRelayTicketBody& body) {
  PostJoinPairKey key;
  key.Domain = "TW post-Join Relay pair key v1";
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
  return relayV2PairHandle(key);
}

std::array<uint8_t, 32> relayV2CompletionIdentity(std::string_view label, base::ByteSpan ticket,
                                                  base::ByteSpan transcript,
                                                  base::ByteSpan challenge) {
  const std::array<uint8_t, 32> ticket_digest = primitives::Sha256(ticket);
  base::SecureBytes input(label.begin(), label.end());
  input.push_back(0);
  input.insert(input.end(), transcript.begin(), transcript.end());
  input.insert(input.end(), challenge.begin(), challenge.end());
  input.insert(input.end(), ticket_digest.begin(), ticket_digest.end());
  return primitives::Sha256(input);
}

base::Result<base::Bytes> boundRelayV2Acknowledgement(base::ByteSpan product_acknowledgement,
                                                      RelayV2Authority& authority,
                                                      std::string_view label,
                                                      base::ByteSpan ticket,
                                                      base::ByteSpan transcript,
                                                      base::ByteSpan challenge) {
  if (product_acknowledgement.empty() ||
      base::AsText(product_acknowledgement) == kPlainAcknowledgement) {
    return base::ToBytes(base::AsBytes(kPlainAcknowledgement));
  }
  const std::array<uint8_t, 32> completion =
      relayV2CompletionIdentity(label, ticket, transcript, challenge);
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
  if (ack == kPlainAcknowledgement) {
    line = "WAITING\n";
  } else if (ack.starts_with("OK ") && ack.ends_with('\n')) {
    line = "WAITING " + std::string(ack.substr(3));
  } else {
    base::Wipe(*encoded);
    return base::Fail(ErrPostJoinAcknowledgement);
  }
  base::Bytes wire(line.begin(), line.end());
  base::Bytes framed = framedObject(*encoded);
  wire.insert(wire.end(), framed.begin(), framed.end());
  base::Wipe(*encoded);
  base::Wipe(framed);
  return wire;
}

}  // namespace internetrelay
