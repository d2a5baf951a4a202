/*
 * Extracts the server name from a TLS ClientHello that arrives piece by piece. The reader
 * alternates between a record header and that record's body, keeping both for replay but only
 * bodies in the handshake buffer. Once that buffer holds the length the message announces, the
 * whole message is parsed in one pass and the reader is done.
 */
#include "companion-e2ee/internal/relaywire/client_hello.h"

namespace relaywire {

namespace {

// Does no bounds check, so callers first make sure that `at + 1` is inside the span.
size_t Be16(base::ByteSpan b, size_t at) { return size_t{b[at]} << 8 | size_t{b[at + 1]}; }

}  // namespace

base::Result<std::string> ClientHelloServerName(base::ByteSpan m) {
  // 39 is 4 + 2 + 32 + 1, so `m[38]` can be read below.
  if (m.size() < 39 || m[0] != 1) return base::Fail(ErrClientHelloRejected);
  // Header (4), version (2) and random (32) come before the session identifier's length.
  size_t at = 38;
  // Each skip may land past the end, so the next length is bounds-checked before it is read. A
  // 32-byte session identifier moves `at` from 38 to 71.
  at += 1 + size_t{m[at]};
  if (at + 2 > m.size()) return base::Fail(ErrClientHelloRejected);
  at += 2 + Be16(m, at);
  if (at + 1 > m.size()) return base::Fail(ErrClientHelloRejected);
  at += 1 + size_t{m[at]};
  if (at + 2 > m.size()) return base::Fail(ErrClientHelloRejected);
  const size_t extensions_length = Be16(m, at);
  at += 2;
  if (at + extensions_length > m.size()) return base::Fail(ErrClientHelloRejected);
  base::ByteSpan ext = m.subspan(at, extensions_length);
  while (ext.size() >= 4) {
    const size_t type = Be16(ext, 0);
    const size_t length = Be16(ext, 2);
    if (4 + length > ext.size()) return base::Fail(ErrClientHelloRejected);
    base::ByteSpan data = ext.subspan(4, length);
    ext = ext.subspan(4 + length);
    if (type != 0) continue;
    // The list must hold exactly one host name: for "h.example" the data is 14 bytes, the list
    // length 12 and the host length 9.
    if (data.size() < 5 || Be16(data, 0) != data.size() - 2 || data[2] != 0) {
      return base::Fail(ErrClientHelloRejected);
    }
    const size_t host_length = Be16(data, 3);
    if (host_length == 0 || host_length != data.size() - 5) {
      return base::Fail(ErrClientHelloRejected);
    }
    return std::string(base::AsText(data.subspan(5)));
  }
  return base::Fail(ErrClientHelloRejected);
}

base::Status ClientHelloReader::Take(base::ByteSpan bytes) {
  // `done_` is tested too, because an empty span would match the `want_` of 0 left after
  // completion.
  if (done_ || bytes.size() != want_) return base::Fail(ErrClientHelloRejected);
  if (!in_body_) {
    const size_t length = Be16(bytes, 3);
    // The body's length counts towards the limit here, before the caller is asked to read it.
    if (bytes[0] != 22 || length == 0 ||
        records_.size() + kTlsRecordHeaderSize + length > kMaxClientHelloBytes) {
      return base::Fail(ErrClientHelloRejected);
    }
    base::Append(records_, bytes);
    want_ = length;
    in_body_ = true;
    return base::Ok();
  }
  base::Append(records_, bytes);
  base::Append(handshake_, bytes);
  in_body_ = false;
  want_ = kTlsRecordHeaderSize;
  if (handshake_.size() >= 4) {
    if (handshake_[0] != 1) return base::Fail(ErrClientHelloRejected);
    const size_t message_size =
        4 + (size_t{handshake_[1]} << 16 | size_t{handshake_[2]} << 8 | size_t{handshake_[3]});
    if (message_size > kMaxClientHelloBytes) return base::Fail(ErrClientHelloRejected);
    // The message may end inside a record; `first` drops the surplus from parsing, while
    // `records_` keeps it.
    if (handshake_.size() >= message_size) {
      TW_ASSIGN_OR_RETURN(server_name_,
                          ClientHelloServerName(base::ByteSpan(handshake_).first(message_size)));
      done_ = true;
      want_ = 0;
      return base::Ok();
    }
  }
  // No further record may begin once 64 KiB have been read.
  if (records_.size() >= kMaxClientHelloBytes) return base::Fail(ErrClientHelloRejected);
  return base::Ok();
}

}  // namespace relaywire
