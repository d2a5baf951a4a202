/*
 * Derives 32 bytes from a finished TLS 1.3 connection for use as a permit's TransportBinding. Both
 * ends of the connection export the same value, while another connection yields a different one.
 */
#include "companion-e2ee/internal/turnaccess/transport_binding.h"

#include "base/bytes.h"

namespace turnaccess {

base::Result<Bytes32> SessionTransportBinding(SSL* connection) {
  if (connection == nullptr || SSL_is_init_finished(connection) != 1 ||
      SSL_version(connection) != TLS1_3_VERSION) {
    return base::Fail(ErrAdmissionRejected);
  }
  const unsigned char* protocol = nullptr;
  unsigned int protocol_size = 0;
  SSL_get0_alpn_selected(connection, &protocol, &protocol_size);
  // The pointer stays null when no protocol was agreed, and the name has no terminating NUL, so
  // its length is passed along.
  if (protocol == nullptr ||
      std::string_view(reinterpret_cast<const char*>(protocol), protocol_size) != kMediaAccessALPN) {
    return base::Fail(ErrAdmissionRejected);
  }
  base::SecretArray<32> exported;
  if (SSL_export_keying_material(connection, exported.data(), exported.size(),
                                 kTransportBindingLabel.data(), kTransportBindingLabel.size(),
                                 nullptr, 0, 0) != 1) {
    return base::Fail(ErrAdmissionRejected);
  }
  Bytes32 binding;
  std::copy(exported.data(), exported.data() + 32, binding.begin());
  // An all-zero binding would be refused by the permit checks.
  if (base::AllZero(binding)) return base::Fail(ErrAdmissionRejected);
  return binding;
}

}  // namespace turnaccess
