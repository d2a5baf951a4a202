#ifndef COMPANION_E2EE_CSPCONNECTIONINFO_CONNECTION_INFO_H_
#define COMPANION_E2EE_CSPCONNECTIONINFO_CONNECTION_INFO_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/result.h"
#include "companion-e2ee/cspconnectioninfo/service_routing_manifest.h"
#include "companion-e2ee/cspidentity/binding.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "companion-e2ee/cspwire/envelope.h"

namespace cspconnectioninfo {

inline constexpr std::string_view kConnectionInfoDomain =
    "TW phone-free Link connection information v1";
inline constexpr std::string_view kConnectionInfoProfile = "link_join_v1";
inline constexpr std::string_view kServiceManifestReferenceDomain =
    "TW service manifest reference v1";
inline constexpr std::string_view kRegistryTrustReferenceDomain = "TW Registry trust reference v1";
inline constexpr std::string_view kCopyTextPrefix = "TW-LINK-JOIN-1:";
inline constexpr std::string_view kMediaRelayUnavailable = "unavailable";

inline constexpr size_t kMaxCopyPayloadSize = 32768;
inline constexpr size_t kMaxConnectionEnvelopeSize = 24576;
inline constexpr size_t kMaxConnectionBodySize = 23552;
inline constexpr uint64_t kMaxConnectionLifetimeMS = 300000;
inline constexpr size_t kMaxProducerProductReleaseSize = 4096;
inline constexpr size_t kMaxConnectionNodeStatementSize = 4096;
// How far ahead of the receipt time a connection information may have been issued, and how far
// the wall clock may step back below the greatest time seen while it stays fresh.
inline constexpr uint64_t kConnectionClockSkewMS = 120000;

inline const base::Error& ErrCopyPrefix =
    base::Sentinel("phone-free connection copy prefix rejected");
inline const base::Error& ErrCopyAlphabet =
    base::Sentinel("phone-free connection copy alphabet rejected");
inline const base::Error& ErrCopyEncoding =
    base::Sentinel("phone-free connection copy encoding rejected");
inline const base::Error& ErrConnectionEnvelope =
    base::Sentinel("phone-free connection envelope rejected");
inline const base::Error& ErrConnectionSignature =
    base::Sentinel("phone-free connection signature rejected");
inline const base::Error& ErrConnectionBody = base::Sentinel("phone-free connection body rejected");
inline const base::Error& ErrConnectionReferences =
    base::Sentinel("phone-free connection references rejected");
inline const base::Error& ErrConnectionTrustRoots =
    base::Sentinel("phone-free connection trust roots disagree");
inline const base::Error& ErrConnectionSignedUpdate =
    base::Sentinel("phone-free connection signed update rejected");
inline const base::Error& ErrConnectionBodySize =
    base::Sentinel("phone-free connection body size rejected");
inline const base::Error& ErrConnectionReceiptTime =
    base::Sentinel("phone-free connection receipt time rejected");
inline const base::Error& ErrServiceManifestReference =
    base::Sentinel("connection service manifest reference rejected");
inline const base::Error& ErrRegistryTrustReference =
    base::Sentinel("connection Registry trust reference rejected");
inline const base::Error& ErrEndpointReference =
    base::Sentinel("connection endpoint reference rejected");

// Names the service routing manifest that the connection information carries.
struct ServiceManifestReference {
  std::string Domain;
  std::string Audience;
  uint64_t RootEpoch = 0;
  cspwire::ByteString RootKeyID;
  uint64_t ManifestRevision = 0;
  cspwire::ByteString ManifestSHA256;

  using T = ServiceManifestReference;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Audience", &T::Audience),
      cspwire::Field(3, "RootEpoch", &T::RootEpoch),
      cspwire::Field(4, "RootKeyID", &T::RootKeyID),
      cspwire::Field(5, "ManifestRevision", &T::ManifestRevision),
      cspwire::Field(6, "ManifestSHA256", &T::ManifestSHA256),
  };

  base::Status validate() const;
};

// Names the Registry bundle update that the connection information carries.
struct RegistryTrustReference {
  std::string Domain;
  std::string Audience;
  uint64_t RootEpoch = 0;
  cspwire::ByteString RootKeyID;
  uint64_t BundleRevision = 0;
  cspwire::ByteString BundleSHA256;
  cspwire::ByteString PreferredKeyID;

  using T = RegistryTrustReference;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Audience", &T::Audience),
      cspwire::Field(3, "RootEpoch", &T::RootEpoch),
      cspwire::Field(4, "RootKeyID", &T::RootKeyID),
      cspwire::Field(5, "BundleRevision", &T::BundleRevision),
      cspwire::Field(6, "BundleSHA256", &T::BundleSHA256),
      cspwire::Field(7, "PreferredKeyID", &T::PreferredKeyID),
  };

  base::Status validate() const;
};

// Names a fixed service endpoint by its identifier.
struct ServiceEndpointReference {
  cspwire::ByteString EndpointID;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "EndpointID", &ServiceEndpointReference::EndpointID),
  };

  base::Status validate() const;
};

struct OptionalMediaRelay {
  std::string Status;
  std::string Address;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Status", &OptionalMediaRelay::Status),
      cspwire::Field(2, "Address", &OptionalMediaRelay::Address, cspwire::kOmitEmpty),
  };
};

// What a Companion hands a controller so that it can be reached without a phone: its binding, the
// root-signed routing and Registry material, the endpoints to use and a route handle, valid for
// at most five minutes. The Companion signs it; a person copies it as one line of text.
struct Body {
  std::string Domain;
  uint64_t Version = 0;
  std::string Profile;
  cspwire::ByteString ConnectionInfoID;
  uint64_t IssuedAtMS = 0;
  uint64_t ExpiresAtMS = 0;
  cspidentity::Binding Companion;
  ServiceManifestReference ServiceManifest;
  ServiceEndpointReference RelayEndpoint;
  cspwire::ByteString RouteHandle;
  ServiceEndpointReference RegistryEndpoint;
  RegistryTrustReference RegistryTrust;
  ServiceRoutingManifestEnvelope ManifestEnvelope;
  RegistryBundleUpdateEnvelope RegistryBundleEnvelope;
  cspwire::ByteString ProducerArtifactBuildID;
  std::string ProducerArtifactChannel;
  cspwire::ByteString ProducerProductRelease;
  OptionalMediaRelay MediaRelay;
  cspwire::ByteString SecurityNodeStatement;

  using T = Body;
  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &T::Domain),
      cspwire::Field(2, "Version", &T::Version),
      cspwire::Field(3, "Profile", &T::Profile),
      cspwire::Field(4, "ConnectionInfoID", &T::ConnectionInfoID),
      cspwire::Field(5, "IssuedAtMS", &T::IssuedAtMS),
      cspwire::Field(6, "ExpiresAtMS", &T::ExpiresAtMS),
      cspwire::Field(7, "Companion", &T::Companion),
      cspwire::Field(8, "ServiceManifest", &T::ServiceManifest),
      cspwire::Field(9, "RelayEndpoint", &T::RelayEndpoint),
      cspwire::Field(10, "RouteHandle", &T::RouteHandle),
      cspwire::Field(11, "RegistryEndpoint", &T::RegistryEndpoint),
      cspwire::Field(12, "RegistryTrust", &T::RegistryTrust),
      cspwire::Field(13, "ManifestEnvelope", &T::ManifestEnvelope),
      cspwire::Field(14, "RegistryBundleEnvelope", &T::RegistryBundleEnvelope),
      cspwire::Field(15, "ProducerArtifactBuildID", &T::ProducerArtifactBuildID),
      cspwire::Field(16, "ProducerArtifactChannel", &T::ProducerArtifactChannel),
      cspwire::Field(17, "ProducerProductRelease", &T::ProducerProductRelease),
      cspwire::Field(18, "MediaRelay", &T::MediaRelay),
      cspwire::Field(19, "SecurityNodeStatement", &T::SecurityNodeStatement, cspwire::kOmitEmpty),
  };

  // Every field rule and the agreement of the two references; the first failing group of rules
  // decides the error.
  base::Status ValidateStructure() const;
  // ValidateStructure, then whether the body is acceptable when received at `receipt_ms`: issued
  // at most 120 s after it and not expired before it. Validity in time fails with a
  // ClockValidityError, which the user is shown.
  base::Status ValidateReceipt(uint64_t receipt_ms) const;
};

// The signed form of a Body: the exact body bytes and the Companion's signature over the domain
// label, a zero byte and those bytes.
using Envelope = cspwire::Envelope;

struct DecodedCopy {
  Envelope envelope;
  Body body;
};

// The envelope of a copy text and its body, whose structure and Companion signature were checked.
// Validity in time is not judged here.
base::Result<DecodedCopy> DecodeCopy(std::string_view copy_text);

// Decodes the body bytes of an envelope, checks its structure and verifies the signature by the
// key of the body's own Companion binding.
base::Result<Body> Verify(base::ByteSpan body, base::ByteSpan signature);

// A body the caller may keep and change without touching `body`.
Body cloneBody(const Body& body);

}  // namespace cspconnectioninfo

#endif  // COMPANION_E2EE_CSPCONNECTIONINFO_CONNECTION_INFO_H_
