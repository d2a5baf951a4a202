/*
 * Builds service requests, carries each one over a TCP connection of its own and unpacks the
 * reply. Bytes from EncodedRequest go out through Exchange, ResponseOf cuts the signed response
 * out of the frame that came back, and OkBody decodes that down to its body. RegisterAndLookUp
 * runs the same steps but leaves the transport to the caller's `send`. Failures on the way turn
 * into empty bytes or no value, so a refused connection and a silent program look alike to the
 * caller.
 */
#include "companion-e2ee/cmd/tw-registry-service/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "base/random.h"
#include "companion-e2ee/cspregistryv2/identity_challenge.h"
#include "companion-e2ee/cspregistryv2/identity_claims.h"
#include "companion-e2ee/cspregistryv2/server/service.h"
#include "companion-e2ee/cspregistryv2/service_request.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/unix_ms.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace twregistryservice::testing {

namespace v2 = cspregistryv2;

base::Bytes RandomBytes(size_t n) {
  base::Bytes out(n);
  (void)base::SystemRandom().Fill(out);
  return out;
}

base::Bytes EncodedRequest(std::string_view audience, std::string_view operation,
                           base::ByteSpan payload, uint64_t issued_ms) {
  v2::ServiceRequest r;
  r.Domain = std::string(v2::kServiceRequestDomain);
  r.Version = v2::kServiceVersion;
  r.Operation = std::string(operation);
  r.Audience = std::string(audience);
  r.RequestID = cspwire::ByteString(RandomBytes(32));
  r.Payload = cspwire::ByteString(base::Bytes(payload.begin(), payload.end()));
  r.IssuedAtMS = issued_ms;
  r.ExpiresAtMS = r.IssuedAtMS + 30000;
  return *v2::EncodeRequest(r);
}

namespace {

// The common body of Exchange and ExchangeWithLine. The caller may pass a null `sent`; otherwise
// it is set only if the connection was made.
base::Bytes ExchangeOpenedWith(uint16_t port, std::string_view opening_line, base::ByteSpan request,
                               uint32_t host, std::chrono::steady_clock::time_point* sent) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  // The limit holds for each recv, not for the whole exchange: a program that keeps sending a
  // little within every 10 s is read to its end.
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  // Only the low 24 bits of `host` count, under a fixed first octet of 127: host 258 gives
  // 127.0.1.2.
  local.sin_addr.s_addr = htonl((127u << 24) | (host & 0xFFFFFFu));
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  base::Bytes out;
  // Binding before connecting is what fixes the source address the program sees. The local port
  // stays 0, so the kernel picks a free one and one address can be used again.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0) {
    std::string wire(opening_line);
    const size_t n = request.size();
    // The request length goes ahead of it as four bytes, highest first: 300 bytes are announced as
    // 00 00 01 2C.
    wire += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
             static_cast<char>(n)};
    wire.append(request.begin(), request.end());
    if (sent != nullptr) *sent = std::chrono::steady_clock::now();
    // MSG_NOSIGNAL turns a connection the program has already closed into a failed send instead of
    // a SIGPIPE that would end the test. A partial send counts as failed too, and nothing is read
    // after it.
    if (::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(wire.size())) {
      uint8_t buf[16384];
      for (;;) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        // Zero is the program's close, a negative result a timeout or an error. What arrived
        // before is returned in either case, so the caller has to judge whether it is a complete
        // frame.
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
      }
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

base::Bytes Exchange(uint16_t port, base::ByteSpan request, uint32_t host,
                     std::chrono::steady_clock::time_point* sent) {
  return ExchangeOpenedWith(port, "TW-REGISTRY/2 client " + std::string(64, 'c') + "\n", request,
                            host, sent);
}

base::Bytes ExchangeWithLine(uint16_t port, std::string_view opening_line, base::ByteSpan request,
                             uint32_t host) {
  return ExchangeOpenedWith(port, opening_line, request, host, nullptr);
}

base::Bytes ResponseOf(base::ByteSpan frame) {
  // A reply frame has one fixed size whatever it carries, so a reply cut short is turned away
  // here.
  if (frame.size() != v2::kReplyFrameSize) return {};
  // Bytes 2 and 3 hold the response length, high byte first: 01 2C is 300, and the response is
  // then bytes 4 to 303. The rest of the frame is dropped.
  const size_t length = (size_t{frame[2]} << 8) | frame[3];
  // A length past the frame is no reply, not a read beyond it.
  if (length + 4 > frame.size()) return {};
  const base::ByteSpan response = frame.subspan(4, length);
  return base::Bytes(response.begin(), response.end());
}

std::optional<v2::ServiceResponseBody> OkBody(base::ByteSpan response) {
  v2::ServiceResponse envelope;
  v2::ServiceResponseBody body;
  // Two layers are decoded in order, the envelope and then the body inside it, and the status is
  // looked at only when both decoded exactly.
  if (response.empty() || !cspwire::UnmarshalExact(response, envelope) ||
      !cspwire::UnmarshalExact(envelope.Body, body) || body.Status != v2::kStatusOK) {
    return std::nullopt;
  }
  return body;
}

int RegisterAndLookUp(std::string_view audience, const v2::testing::TestIdentity& who,
                      const Send& send) {
  // Reads the clock for each request rather than once for the round, so a slow early answer does
  // not use up the 30 s of a later request.
  auto ok = [&](std::string_view operation,
                base::ByteSpan payload) -> std::optional<v2::ServiceResponseBody> {
    const uint64_t now = continuous::UnixMSOrZero(continuous::SystemWallClock().Now());
    return OkBody(send(EncodedRequest(audience, operation, payload, now)));
  };
  // Asks for a challenge naming the action and the identity. The register and lookup steps each
  // fetch their own and sign the one they got.
  auto challenge = [&](std::string_view action) -> std::optional<v2::IdentityChallenge> {
    const v2::ChallengeRequest asked{who.binding.Realm, std::string(action), who.binding.PublicID};
    auto body = ok(v2::kOpChallenge, *cspwire::MarshalExact(asked));
    v2::IdentityChallenge issued;
    if (!body || !cspwire::UnmarshalExact(body->Result, issued)) return std::nullopt;
    return issued;
  };
  auto registering = challenge(v2::kActionRegister);
  if (!registering) return 0;
  auto claim = v2::SignClaim(*registering, who.binding, who.key.secret_key);
  // One request has been answered by now, the first challenge. A claim that cannot be signed ends
  // the round with the same count as a refused commit.
  if (!claim || !ok(v2::kOpCommit, *cspwire::MarshalExact(*claim))) return 1;
  auto looking = challenge(v2::kActionLookup);
  if (!looking) return 2;
  // `who` stands on both sides of the lookup: it asks for the binding it has just registered.
  auto lookup = v2::SignLookup(*looking, who.binding, who.binding, who.key.secret_key);
  if (!lookup || !ok(v2::kOpLookup, *cspwire::MarshalExact(*lookup))) return 3;
  return 4;
}

base::Bytes Repeat(uint16_t port, base::ByteSpan request, uint32_t host) {
  base::Bytes again;
  // The same bytes go out each time, request ID included, which is what makes this a repeat and
  // not a new request. There is no pause between attempts, and a program that accepts but stays
  // silent costs up to 10 s for each.
  for (int attempt = 0; attempt < 100 && again.empty(); ++attempt) {
    again = ResponseOf(Exchange(port, request, host));
  }
  return again;
}

}  // namespace twregistryservice::testing
