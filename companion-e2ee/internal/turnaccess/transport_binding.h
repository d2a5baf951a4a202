#ifndef COMPANION_E2EE_INTERNAL_TURNACCESS_TRANSPORT_BINDING_H_
#define COMPANION_E2EE_INTERNAL_TURNACCESS_TRANSPORT_BINDING_H_

#include <openssl/ssl.h>

#include <string_view>

#include "base/result.h"
#include "companion-e2ee/internal/turnaccess/grant.h"

namespace turnaccess {

inline constexpr std::string_view kMediaAccessALPN = "tw-media-access/1";
inline constexpr std::string_view kTransportBindingLabel = "EXPORTER-TW-Media-Session-Admission-v1";

// The 32 bytes that tie a session permit to one media access TLS 1.3 connection: keying material
// exported without context. ErrAdmissionRejected unless the handshake is complete, the version is
// TLS 1.3 and the negotiated protocol is "tw-media-access/1".
base::Result<Bytes32> SessionTransportBinding(SSL* connection);

}  // namespace turnaccess

#endif  // COMPANION_E2EE_INTERNAL_TURNACCESS_TRANSPORT_BINDING_H_
