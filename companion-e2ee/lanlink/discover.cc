/*
 * Runs the querying side: checks the arguments, sends one query and reads datagrams until one is
 * accepted or the wait ends. Two clocks take part: the wall clock dates the query and judges the
 * descriptor, the continuous clock measures the wait. Once the timeout exists, each way out calls
 * cancel.
 */
#include <sys/socket.h>

#include <cerrno>

#include "base/encoding.h"
#include "base/fd_wait.h"
#include "base/io.h"
#include "base/random.h"
#include "companion-e2ee/lanlink/datagram.h"
#include "companion-e2ee/lanlink/discovery.h"
#include "companion-e2ee/lanlink/udp.h"
#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/unix_ms.h"

namespace lanlink {

base::Result<Descriptor> Discover(const base::Context& ctx, std::string_view target,
                                  base::ByteSpan key, int max_datagram_bytes,
                                  std::chrono::nanoseconds lifetime, continuous::WallClock* clock,
                                  continuous::Clock* continuous_clock) {
  if (key.size() < 32 || key.size() > 128) return base::Fail(ErrKeySize);
  if (target.empty()) return base::Fail(ErrTargetRequired);
  if (clock == nullptr) clock = &continuous::SystemWallClock();
  std::shared_ptr<continuous::Clock> system;
  if (continuous_clock == nullptr) {
    system = continuous::SystemClock();
    continuous_clock = system.get();
  }
  if (max_datagram_bytes <= 0) max_datagram_bytes = 8192;
  if (max_datagram_bytes < 1024 || max_datagram_bytes > 65536) {
    return base::Fail(ErrDatagramBound);
  }
  if (lifetime <= std::chrono::nanoseconds::zero()) lifetime = std::chrono::seconds(5);
  // Answer refuses a query that expires more than ten seconds ahead, so a longer lifetime could
  // not be answered.
  if (lifetime > std::chrono::seconds(10)) return base::Fail(ErrQueryLifetime);
  auto to = resolveIPv4(target);
  if (!to) return base::Fail(to.error());
  sockaddr_in any{};
  any.sin_family = AF_INET;
  auto socket = listenUDP(any);
  if (!socket) return base::Fail(socket.error());
  // The wait ends with the lifetime or with the caller's context, whichever comes first.
  auto [wait, cancel] = continuous::WithTimeout(*continuous_clock, ctx, lifetime);

  base::Bytes nonce_bytes(kNonceBytes);
  if (auto ok = base::SystemRandom().Fill(nonce_bytes); !ok) {
    cancel();
    return base::Fail(ok.error());
  }
  const std::string nonce = base::Base64UrlEncode(nonce_bytes);
  // A lifetime of 5 s at 1777629600000 gives the expiry 1777629605000.
  const int64_t expires_at_ms =
      continuous::UnixMS(clock->Now()) +
      std::chrono::duration_cast<std::chrono::milliseconds>(lifetime).count();
  const std::string query = EncodeQuery(key, nonce, expires_at_ms);
  const size_t max = static_cast<size_t>(max_datagram_bytes);
  auto fail = [&](base::Error err) -> base::Result<Descriptor> {
    cancel();
    return base::Fail(std::move(err));
  };
  if (query.size() > max) return fail(ErrQueryTooLarge);
  if (sendto(socket->get(), query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&*to),
             sizeof(*to)) < 0) {
    return fail(base::Wrap("write udp: %w", base::ErrnoError(errno)));
  }
  // recv cuts a datagram to the buffer without an error. The spare byte shows it: with a bound of
  // 8192, a count of 8193 means too long.
  std::string buffer(max + 1, '\0');
  for (;;) {
    if (!base::WaitReadable(wait, socket->get())) return fail(ErrNotFound);
    ssize_t n = recv(socket->get(), buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return fail(base::Wrap("read udp: %w", base::ErrnoError(errno)));
    }
    if (static_cast<size_t>(n) > max) continue;
    auto descriptor =
        AcceptResponse(key, std::string_view(buffer.data(), static_cast<size_t>(n)), nonce);
    // Stray or unauthentic datagrams are skipped, so they do not end the wait for the real answer.
    if (!descriptor) continue;
    // An authentic answer is final: if its descriptor is no longer valid, that error is returned
    // instead of waiting for another one.
    if (auto valid = descriptor->Validate(clock->Now()); !valid) return fail(valid.error());
    cancel();
    return *descriptor;
  }
}

}  // namespace lanlink
