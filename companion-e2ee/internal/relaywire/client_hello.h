#ifndef COMPANION_E2EE_INTERNAL_RELAYWIRE_CLIENT_HELLO_H_
#define COMPANION_E2EE_INTERNAL_RELAYWIRE_CLIENT_HELLO_H_

// Reading a TLS ClientHello that the relay never answers: only far enough to learn the server
// name, keeping the records exactly as read so that they can be replayed to whoever serves the
// connection.

#include <cstddef>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace relaywire {

inline constexpr size_t kMaxClientHelloBytes = 65536;
inline constexpr size_t kTlsRecordHeaderSize = 5;

inline const base::Error& ErrClientHelloRejected = base::Sentinel("TLS client hello rejected");

// The server name of one complete ClientHello handshake message (its 4-byte header included).
base::Result<std::string> ClientHelloServerName(base::ByteSpan message);

// Reassembles a ClientHello from TLS records. The caller reads exactly `Want()` bytes and hands
// them to `Take`, until `Done()` or a failure; the reader itself does no I/O.
class ClientHelloReader {
 public:
  size_t Want() const { return want_; }
  // Fails on a record that is no handshake record, an empty record, records beyond 64 KiB, or a
  // handshake message that is no ClientHello.
  base::Status Take(base::ByteSpan bytes);
  bool Done() const { return done_; }
  const std::string& ServerName() const { return server_name_; }
  // The records exactly as read, headers included.
  const base::Bytes& Records() const { return records_; }

 private:
  size_t want_ = kTlsRecordHeaderSize;
  bool in_body_ = false;
  bool done_ = false;
  base::Bytes records_;
  base::Bytes handshake_;
  std::string server_name_;
};

}  // namespace relaywire

#endif  // COMPANION_E2EE_INTERNAL_RELAYWIRE_CLIENT_HELLO_H_
