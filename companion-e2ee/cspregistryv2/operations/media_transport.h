#ifndef COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_MEDIA_TRANSPORT_H_
#define COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_MEDIA_TRANSPORT_H_

#include <string>
#include <string_view>

#include "base/result.h"
#include "companion-e2ee/cspwire/cbor.h"
#include "streaming-worker/continuous/clock.h"

namespace cspregistryv2 {

inline constexpr std::string_view kMediaTransportDomain = "TW Registry Media TLS transport v1";
inline constexpr std::string_view kMediaAccessALPN = "tw-media-access/1";
inline constexpr size_t kMaxMediaTLSName = 253;
inline constexpr size_t kMaxMediaCertificate = 4096;

inline const base::Error& ErrMediaConfigurationRejected =
    base::Sentinel("Media Relay credential configuration rejected");

// The result of "media_transport": how to reach the Registry's media access TLS service behind
// the media tunnel, pinned to one certificate.
struct MediaTransportDescription {
  std::string Domain;
  std::string TLSName;
  std::string ALPN;
  cspwire::ByteString Certificate;
  std::string RecommendedNode;

  static constexpr cspwire::Fields kFields{
      cspwire::Field(1, "Domain", &MediaTransportDescription::Domain),
      cspwire::Field(2, "TLSName", &MediaTransportDescription::TLSName),
      cspwire::Field(3, "ALPN", &MediaTransportDescription::ALPN),
      cspwire::Field(4, "Certificate", &MediaTransportDescription::Certificate),
      cspwire::Field(5, "RecommendedNode", &MediaTransportDescription::RecommendedNode,
                     cspwire::kOmitEmpty),
  };

  // ErrMediaConfigurationRejected unless the fields follow their rules and the certificate is an
  // X.509 certificate valid at `now`, for TLSName, with the server-authentication usage.
  base::Status ValidateAt(continuous::WallTime now) const;
};

}  // namespace cspregistryv2

#endif  // COMPANION_E2EE_CSPREGISTRYV2_OPERATIONS_MEDIA_TRANSPORT_H_
