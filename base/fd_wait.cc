#include "base/fd_wait.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

#include "base/io.h"
#include "base/unique_fd.h"

namespace base {

Status WaitReadable(const Context& ctx, int fd) {
  if (ctx.Done()) return Fail(*ctx.Err());
  pollfd fds[2] = {{fd, POLLIN, 0}, {-1, POLLIN, 0}};
  UniqueFd wake;
  Subscription woken;
  if (ctx.CanEnd()) {
    wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake.valid()) return Fail(ErrnoError(errno));
    fds[1].fd = wake.get();
    // The descriptor outlives the subscription: `woken` is reset before `wake` closes.
    woken = ctx.OnDone([w = wake.get()] {
      const uint64_t one = 1;
      (void)!write(w, &one, sizeof one);
    });
  }
  for (;;) {
    const int n = poll(fds, ctx.CanEnd() ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError(errno));
    }
    // A stop is taken before data that came with it: the owner is going away.
    if (ctx.Done()) return Fail(*ctx.Err());
    if (fds[0].revents != 0) return Ok();
  }
}

Status WaitChildExit(const Context& ctx, pid_t pid) {
  UniqueFd process(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!process.valid()) return Fail(ErrnoError(errno));
  // A process descriptor turns readable once the process has exited.
  return WaitReadable(ctx, process.get());
}

}  // namespace base
