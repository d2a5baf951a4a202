/*
 * Builds a ClientHello from the inside out: the extensions and the body are filled in buffers of
 * their own, because the lengths written in front of them are known only once they are complete.
 * The message can then be cut into TLS records, and a small record size spreads it over several.
 */
#include "companion-e2ee/internal/relaywire/test_client_hello.h"

#include <algorithm>

namespace relaywire {

namespace {
void Put16(base::Bytes& out, size_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
}  // namespace

base::Bytes TestClientHelloMessage(std::string_view server_name) {
  base::Bytes body = {0x03, 0x03};
  body.insert(body.end(), 32, 0x5a);      // random
  body.push_back(0);                      // session identifier
  Put16(body, 2);                         // cipher suites
  body.insert(body.end(), {0x13, 0x01});  // TLS_AES_128_GCM_SHA256
  body.insert(body.end(), {0x01, 0x00});  // compression: null
  base::Bytes extensions;
  Put16(extensions, 0x000a);  // supported groups
  Put16(extensions, 4);
  Put16(extensions, 2);
  Put16(extensions, 0x001d);
  Put16(extensions, 0x0000);  // server name
  // The lengths nest: a name of n bytes gains a type byte and two length bytes (n + 3), and the
  // list length adds two more (n + 5). For 10 bytes the fields hold 15, 13 and 10.
  Put16(extensions, server_name.size() + 5);
  Put16(extensions, server_name.size() + 3);
  extensions.push_back(0);
  Put16(extensions, server_name.size());
  base::Append(extensions, base::AsBytes(server_name));
  Put16(body, extensions.size());
  base::Append(body, extensions);
  base::Bytes message = {0x01, static_cast<uint8_t>(body.size() >> 16),
                         static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  base::Append(message, body);
  return message;
}

base::Bytes TestHandshakeRecords(base::ByteSpan message, size_t record_size) {
  base::Bytes records;
  // `record_size` must be above zero for `at` to advance. Ten bytes cut at 4 give records of 4, 4
  // and 2; an empty message gives none.
  for (size_t at = 0; at < message.size(); at += record_size) {
    const size_t n = std::min(record_size, message.size() - at);
    records.insert(records.end(), {22, 0x03, 0x01});
    Put16(records, n);
    base::Append(records, message.subspan(at, n));
  }
  return records;
}

}  // namespace relaywire
