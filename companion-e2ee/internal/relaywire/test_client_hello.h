#ifndef COMPANION_E2EE_INTERNAL_RELAYWIRE_TEST_CLIENT_HELLO_H_
#define COMPANION_E2EE_INTERNAL_RELAYWIRE_TEST_CLIENT_HELLO_H_

#include <cstddef>
#include <string_view>

#include "base/bytes.h"

namespace relaywire {

// A small TLS 1.2 ClientHello handshake message naming `server_name`, with one extension before
// the server name so that skipping is exercised.
base::Bytes TestClientHelloMessage(std::string_view server_name);

// `message` cut into handshake records of at most `record_size` bytes each.
base::Bytes TestHandshakeRecords(base::ByteSpan message, size_t record_size);

}  // namespace relaywire

#endif  // COMPANION_E2EE_INTERNAL_RELAYWIRE_TEST_CLIENT_HELLO_H_
