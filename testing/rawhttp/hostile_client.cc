/*
 * Builds malformed, oversized or unfinished HTTP requests as plain strings and plays them against
 * a loopback server. HostileCases pairs each string with what the client does next and the status
 * expected, in the terms Exchange returns, so a test can loop over the cases and compare. Crowd
 * holds many such connections open at once.
 */
#include "testing/rawhttp/hostile_client.h"

namespace rawhttp {

std::string OversizedField(std::string_view head) {
  return std::string(head) + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n";
}

std::string OversizedBlock(std::string_view head) {
  std::string out(head);
  for (int i = 0; i < 1000; ++i) {
    // Counting from 1000 keeps each number at four digits, so each line has 92 bytes and the block
    // 92,000; no single field is long.
    out += "X-Pad-" + std::to_string(1000 + i) + ": " + std::string(78, 'p') + "\r\n";
  }
  return out + "\r\n";
}

std::string EndlessHeader(std::string_view head) {
  // Lines of 66 bytes are added until the text reaches 1,048,576 bytes. It ends after a whole line
  // but without the blank line, so the header stays incomplete.
  std::string out(head);
  while (out.size() < (1u << 20)) out += "X-More: " + std::string(56, 'm') + "\r\n";
  return out;
}

std::string MegabyteRequestLine() {
  return "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n";
}

std::string NotHttp() {
  // The explicit length is needed because the literal holds zero bytes, at which a plain C string
  // would end.
  std::string out("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  // 131 is odd, so 256 steps pass through each byte value once, and 512 steps twice.
  for (int i = 0; i < 512; ++i) out.push_back(static_cast<char>((i * 131 + 7) & 0xff));
  return out + "\r\n\r\n";
}

std::string OversizedTrailer(std::string_view head) {
  // The body itself is tiny and valid, one chunk of one byte; the size lies in the trailer after
  // the closing zero chunk.
  return std::string(head) +
         "Transfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-Trailer: " + std::string(70000, 't') +
         "\r\n\r\n";
}

std::string AnnouncedBody(std::string_view head) {
  return std::string(head) + "Content-Length: 1000\r\n\r\n0123456789";
}

std::vector<HostileCase> HostileCases(std::string_view head, int body_refusal) {
  // Where the client half-closes, the server sees the end of input and need not wait for more
  // bytes.
  return {
      {"oversized field", OversizedField(head), Then::kRead, 431},
      {"oversized header block", OversizedBlock(head), Then::kRead, 431},
      {"header that never ends", EndlessHeader(head), Then::kRead, 431},
      {"megabyte request line", MegabyteRequestLine(), Then::kRead, 431},
      {"not HTTP", NotHttp(), Then::kHalfCloseAndRead, 0},
      {"oversized trailer", OversizedTrailer(head), Then::kHalfCloseAndRead, body_refusal},
      {"body announced, never sent", AnnouncedBody(head), Then::kHalfCloseAndRead, body_refusal},
      {"closed mid-request", std::string(head.substr(0, 20)), Then::kClose, 0},
  };
}

int Exchange(uint16_t port, std::string_view bytes, Then then) {
  RawConnection c(port);
  if (!c.connected()) return -1;
  // A server that stops reading early may reset the connection: whatever it answered before
  // is still read below.
  (void)c.Send(bytes);
  // Nothing is read, so 0 here says nothing about the server's answer.
  if (then == Then::kClose) return 0;
  if (then == Then::kHalfCloseAndRead) c.ShutdownWrite();
  std::optional<Reply> r = c.Read();
  return r ? r->result_int() : 0;
}

std::vector<std::unique_ptr<RawConnection>> Crowd(uint16_t port, int count,
                                                  std::string_view bytes) {
  std::vector<std::unique_ptr<RawConnection>> out;
  for (int i = 0; i < count; ++i) {
    // A connection that fails still takes its place, so the result has `count` entries; callers
    // check connected() themselves.
    out.push_back(std::make_unique<RawConnection>(port));
    (void)out.back()->Send(bytes);
  }
  return out;
}

}  // namespace rawhttp
