#ifndef COMPANION_E2EE_CMD_TW_LINK_TRANSFER_MOBILE_TRANSFER_DESCRIPTOR_H_
#define COMPANION_E2EE_CMD_TW_LINK_TRANSFER_MOBILE_TRANSFER_DESCRIPTOR_H_

// What a Mobile hands back when it has prepared a file transfer over its own HTTPS endpoint: the
// resource, its sizes and digests, the one certificate the endpoint presents and a bearer token.
// The descriptor comes from the remote side, so every member is checked before anything is
// dialled or written.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/jsonrecord/record.h"
#include "base/result.h"

namespace twlink {

struct mobileTransferAuthorization {
  std::string scheme;
  std::string token;
  std::string placement;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("scheme", &mobileTransferAuthorization::scheme),
      jsonrecord::Member("token", &mobileTransferAuthorization::token),
      jsonrecord::Member("placement", &mobileTransferAuthorization::placement),
  };
};

struct mobileTransferProtection {
  std::string profile;
  int64_t version = 0;
  bool e2ee = false;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("profile", &mobileTransferProtection::profile),
      jsonrecord::Member("version", &mobileTransferProtection::version),
      jsonrecord::Member("e2ee", &mobileTransferProtection::e2ee),
  };
};

struct mobileTransferDescriptor {
  std::string TransferRef;
  std::string Direction;
  std::string State;
  std::string URL;
  std::string Method;
  int64_t PlainSize = -1;
  std::string PlainSHA256;
  int64_t TransportSize = -1;
  std::string TransportSHA256;
  std::string SuggestedFilename;
  int64_t MaxChunkBytes = 0;
  std::string CertificateSHA256;
  std::string CertificatePEM;
  std::string SPKIPin;
  mobileTransferAuthorization Authorization;
  mobileTransferProtection Protection;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("transfer_id", &mobileTransferDescriptor::TransferRef),
      jsonrecord::Member("direction", &mobileTransferDescriptor::Direction),
      jsonrecord::Member("state", &mobileTransferDescriptor::State),
      jsonrecord::Member("resource_url", &mobileTransferDescriptor::URL),
      jsonrecord::Member("method", &mobileTransferDescriptor::Method),
      jsonrecord::Member("plaintext_size", &mobileTransferDescriptor::PlainSize),
      jsonrecord::Member("plaintext_sha256", &mobileTransferDescriptor::PlainSHA256),
      jsonrecord::Member("transport_size", &mobileTransferDescriptor::TransportSize),
      jsonrecord::Member("transport_sha256", &mobileTransferDescriptor::TransportSHA256),
      jsonrecord::Member("suggested_filename", &mobileTransferDescriptor::SuggestedFilename),
      jsonrecord::Member("max_chunk_bytes", &mobileTransferDescriptor::MaxChunkBytes),
      jsonrecord::Member("tls_certificate_sha256", &mobileTransferDescriptor::CertificateSHA256),
      jsonrecord::Member("tls_certificate_pem", &mobileTransferDescriptor::CertificatePEM),
      jsonrecord::Member("tls_spki_pin", &mobileTransferDescriptor::SPKIPin),
      jsonrecord::Member("authorization", &mobileTransferDescriptor::Authorization),
      jsonrecord::Member("content_protection", &mobileTransferDescriptor::Protection),
  };
};

inline constexpr int64_t kMobileTransferMaxSize = 1073741824;
inline constexpr int64_t kMobileTransferMaxChunk = 8388608;

inline const base::Error& ErrMobileTransferDescriptor =
    base::Sentinel("mobile transfer descriptor rejected");

// The first descriptor among the result's candidates (the value itself, then its member
// `result`) that names `method`, `direction` and `state` and passes every check.
base::Result<mobileTransferDescriptor> decodeMobileTransferDescriptor(std::string_view result,
                                                                      std::string_view method,
                                                                      std::string_view direction,
                                                                      std::string_view state);

// Whether sizes and digests say that the bytes on the wire are the file itself, the only
// protection this side supports.
bool supportedMobileProtection(const mobileTransferDescriptor& descriptor);

// The lower-cased extension of a suggested name when it is short and plain, else ".bin".
std::string boundedMobileTransferSuffix(std::string_view name);

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_TRANSFER_MOBILE_TRANSFER_DESCRIPTOR_H_
