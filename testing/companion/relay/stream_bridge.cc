/*
 * Copies bytes between a blocking stream and the near end of a socket pair, with one thread for
 * each direction. The stream's end shows up at the far end as end of file, and the far end's
 * closing ends the stream through the callback.
 */
#include "testing/companion/relay/stream_bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <utility>

namespace companionrelay {

StreamBridge::StreamBridge(base::Reader& reader, base::Writer& writer,
                           std::function<void()> close_stream)
    : close_stream_(std::move(close_stream)) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  const int near = fds_[1];
  in_ = std::thread([&reader, near] {
    std::array<uint8_t, 16384> buffer{};
    for (;;) {
      const base::IoResult r = reader.Read(buffer);
      if (r.count <= 0 && !r.err) break;
      // A read may deliver bytes together with an error; they are sent on before the loop ends.
      const size_t got = r.count > 0 ? static_cast<size_t>(r.count) : 0;
      size_t sent = 0;
      while (sent < got) {
        // Without MSG_NOSIGNAL a closed far end would raise SIGPIPE and could kill the process.
        const ssize_t n = ::send(near, buffer.data() + sent, got - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
      if (r.err) break;
    }
    (void)::shutdown(near, SHUT_WR);
  });
  out_ = std::thread([this, &writer, near] {
    std::array<uint8_t, 16384> buffer{};
    for (;;) {
      const ssize_t n = ::read(near, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (writer.Write(base::ByteSpan(buffer.data(), static_cast<size_t>(n))).err) break;
    }
    close_stream_();
  });
}

StreamBridge::~StreamBridge() {
  // Both calls must precede the joins, as they release threads blocked on the socket or the
  // stream.
  if (fds_[1] >= 0) (void)::shutdown(fds_[1], SHUT_RDWR);
  if (close_stream_) close_stream_();
  if (in_.joinable()) in_.join();
  if (out_.joinable()) out_.join();
  for (int fd : fds_) {
    if (fd >= 0) (void)::close(fd);
  }
}

}  // namespace companionrelay
