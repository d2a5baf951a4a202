#ifndef TESTING_RAWHTTP_HOSTILE_CLIENT_H_
#define TESTING_RAWHTTP_HOSTILE_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/rawhttp/raw_connection.h"

namespace rawhttp {

// Requests that a local client without any right may send to a loopback server. `head` is a
// request line with its first header lines, each ending in CRLF, without the blank line.
std::string OversizedField(std::string_view head);    // one field of 70,000 bytes
std::string OversizedBlock(std::string_view head);    // 1,000 short fields, 90 KB together
std::string EndlessHeader(std::string_view head);     // a megabyte of fields, never ended
std::string MegabyteRequestLine();                    // a request target of a megabyte
std::string NotHttp();                                // a TLS hello and binary bytes
std::string OversizedTrailer(std::string_view head);  // a chunked body, one 70,000-byte trailer
// A header announcing 1,000 body bytes, followed by ten of them.
std::string AnnouncedBody(std::string_view head);

// What the client does after sending its bytes.
enum class Then {
  kRead,              // waits for the answer
  kHalfCloseAndRead,  // ends its sending half, then waits for the answer
  kClose,             // goes away mid-request
};

// One hostile request and the status that a server answers it with.
struct HostileCase {
  std::string name, bytes;
  Then then;
  int status;
};

// The hostile requests every local server meets, each starting with `head`. Headers over the
// server's bound are answered 431; `body_refusal` is the status of a request whose body ended
// early or broke the read bounds (0: the connection ends without an answer).
std::vector<HostileCase> HostileCases(std::string_view head, int body_refusal);

// Sends `bytes` on a fresh connection and does `then`: the status answered, 0 when the server
// ended the connection without one (or the client went away), -1 when it could not connect.
int Exchange(uint16_t port, std::string_view bytes, Then then);

// `count` connections that each sent `bytes` and wait, open, for their answer.
std::vector<std::unique_ptr<RawConnection>> Crowd(uint16_t port, int count, std::string_view bytes);

}  // namespace rawhttp

#endif  // TESTING_RAWHTTP_HOSTILE_CLIENT_H_
