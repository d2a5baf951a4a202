/*
 * Reads and writes lines on a connected socket for a thread that may block. Received bytes collect
 * in a buffer; readLine takes a line from it or has waitReadable poll the socket together with an
 * eventfd. That eventfd lets close() and an expiring clock deadline interrupt the poll from
 * another thread. Buffered text is wiped once it is used.
 */
#include "companion-e2ee/cmd/tw-link/owner/waiter_pipe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "base/bytes.h"
#include "streaming-worker/continuous/io_deadline.h"

namespace twlink {

waiterPipe::waiterPipe(int fd, std::string received, continuous::Clock& clock)
    : fd_(fd), buffer_(std::move(received)), clock_(clock), wake_(eventfd(0, EFD_CLOEXEC)) {}

// Only the eventfd is closed here, because the socket descriptor belongs to the server.
waiterPipe::~waiterPipe() {
  base::Wipe(buffer_);
  if (wake_ >= 0) ::close(wake_);
}

// The flag is set before the shutdown and the wake-up, so a reader that either of them rouses
// finds it set.
void waiterPipe::close() {
  closed_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  const uint64_t one = 1;
  if (wake_ >= 0) (void)::write(wake_, &one, sizeof(one));
}

// Returns true when the socket has something to report, false on close, poll failure or expiry;
// only expiry sets timed_out.
bool waiterPipe::waitReadable(std::optional<int64_t> due, bool& timed_out) {
  timed_out = false;
  // Declared first, so that the deadline whose expiry sets it goes before it.
  std::atomic<bool> expired{false};
  continuous::IoDeadline deadline;
  if (due) {
    base::Result<int64_t> now = clock_.Now();
    const std::chrono::nanoseconds left{now ? *due - *now : 0};
    deadline = continuous::IoDeadline::After(clock_, left, [this, &expired] {
      expired = true;
      const uint64_t one = 1;
      if (wake_ >= 0) (void)::write(wake_, &one, sizeof(one));
    });
  }
  for (;;) {
    if (closed_) return false;
    if (expired) {
      timed_out = true;
      return false;
    }
    int timeout_ms = -1;
    // A deadline with a steady time point bounds the poll itself; without one, the callback's
    // write to the eventfd ends the wait.
    if (std::optional<continuous::IoDeadline::TimePoint> at = deadline.SteadyPoint()) {
      const auto left = continuous::SteadyTimeLeft(*at);
      if (left <= std::chrono::nanoseconds{}) {
        timed_out = true;
        return false;
      }
      // Rounded up, so that 0.4 ms left polls for 1 ms; rounding down would give 0 and spin until
      // the deadline.
      timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd fds[2] = {{.fd = fd_, .events = POLLIN}, {.fd = wake_, .events = POLLIN}};
    const int ready = ::poll(fds, wake_ >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0 && errno != EINTR) return false;
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      // Reading resets the eventfd's counter; otherwise each later poll would return at once.
      uint64_t count = 0;
      (void)::read(wake_, &count, sizeof(count));
    }
    // Hang-up and error events count as readable too, so that recv reports them.
    if (ready > 0 && fds[0].revents != 0) return true;
  }
}

waiterPipe::Read waiterPipe::readLine(std::string& line, size_t limit,
                                      std::optional<std::chrono::nanoseconds> within) {
  // The deadline is fixed once, so a peer that sends a byte at a time cannot extend it.
  std::optional<int64_t> due;
  if (within) {
    base::Result<int64_t> at = clock_.After(*within);
    due = at ? *at : 0;
  }
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      // The limit excludes the line feed: with a limit of 4, "abcd" and its line feed pass, while
      // five bytes without one fail below.
      if (end > limit) return Read::kFailed;
      line.assign(buffer_, 0, end);
      base::Wipe(buffer_.data(), end + 1);
      buffer_.erase(0, end + 1);
      return Read::kLine;
    }
    if (buffer_.size() > limit) return Read::kFailed;
    bool timed_out = false;
    if (!waitReadable(due, timed_out)) return timed_out ? Read::kTimeout : Read::kFailed;
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof(chunk), MSG_DONTWAIT);
    // Readiness may prove false, so the non-blocking recv goes back to waiting under the same
    // deadline.
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return Read::kFailed;
    buffer_.append(chunk, static_cast<size_t>(n));
    base::Wipe(chunk, sizeof(chunk));
  }
}

void waiterPipe::write(std::string_view bytes) {
  while (!bytes.empty() && !closed_) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // The full send buffer is waited out without a deadline; the shutdown in close() ends this
    // wait as well.
    if (n < 0 && errno == EAGAIN) {
      pollfd out{.fd = fd_, .events = POLLOUT};
      if (::poll(&out, 1, -1) < 0 && errno != EINTR) return;
      continue;
    }
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace twlink
