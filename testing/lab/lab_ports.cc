#include "testing/lab/lab_ports.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/context.h"
#include "base/fd_wait.h"

namespace labports {
namespace {

// Below the default by this much, the servers win the processor from ordinary work at once.
constexpr int kRaise = 10;

std::string Named(std::span<const uint16_t> ports) {
  std::string named = ports.size() == 1 ? "port " : "ports ";
  for (size_t i = 0; i < ports.size(); ++i) {
    if (i > 0) named += i + 1 == ports.size() ? " and " : ", ";
    named += "127.0.0.1:" + std::to_string(ports[i]);
  }
  return named;
}

std::string Seconds(std::chrono::seconds s) { return std::to_string(s.count()) + " s"; }

// The lock file. A lock needs no more than reading, which every user of the machine may, however
// the file's maker left its mode; and it is made with O_EXCL only, since where the kernel protects
// files in sticky folders an O_CREAT open of a file that another user made is refused.
base::Result<base::UniqueFd> OpenLockFile() {
  for (int tries = 0; tries < 2; ++tries) {
    base::UniqueFd fd(::open(kLockPath, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.valid()) return fd;
    if (errno != ENOENT) break;
    fd = base::UniqueFd(
        ::open(kLockPath, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.valid()) return fd;
    if (errno != EEXIST) break;
  }
  return base::Fail(std::string("the lab's ports lock ") + kLockPath +
                    " cannot be opened: " + std::strerror(errno));
}

// Whether `fd` holds the lock once the holder let it go, within `bound`. flock itself waits
// without a bound, so a child waits in it on the descriptor that both share: what the child takes
// is held by this descriptor too, and a child that waited too long is ended.
base::Result<bool> AwaitLock(int fd, std::chrono::seconds bound, const base::Context& parent) {
  const pid_t waiter = ::fork();
  if (waiter < 0) return base::Fail(std::string("fork: ") + std::strerror(errno));
  if (waiter == 0) _exit(::flock(fd, LOCK_EX) == 0 ? 0 : 1);
  auto [ctx, cancel] = base::Context::WithTimeout(parent, bound);
  const base::Status ended = base::WaitChildExit(ctx, waiter);
  cancel();
  if (!ended) ::kill(waiter, SIGKILL);
  int status = 0;
  while (::waitpid(waiter, &status, 0) < 0 && errno == EINTR) {
  }
  // Also when the waiter was ended just as it took the lock.
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0;
}

}  // namespace

bool IsLabPort(uint16_t port) { return port == kRegistryPort || port == kRelayPort; }

base::Result<std::chrono::seconds> WaitBound() {
  const char* given = std::getenv(kWaitSetting);
  if (given == nullptr || *given == '\0') return kWait;
  const std::string_view text(given);
  int64_t seconds = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > 86400) {
    return base::Fail(std::string(kWaitSetting) + " must be whole seconds from 0 to 86400");
  }
  return std::chrono::seconds(seconds);
}

base::Result<std::unique_ptr<PortsLock>> PortsLock::Take(
    std::span<const uint16_t> ports, const std::function<void(std::string_view)>& waiting,
    const base::Context& ctx) {
  TW_ASSIGN_OR_RETURN(const std::chrono::seconds bound, WaitBound());
  TW_ASSIGN_OR_RETURN(base::UniqueFd fd, OpenLockFile());
  std::unique_ptr<PortsLock> lock(new PortsLock(std::move(fd)));
  if (::flock(lock->fd(), LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno != EWOULDBLOCK) {
    return base::Fail(std::string("the lab's ports lock ") + kLockPath +
                      " cannot be taken: " + std::strerror(errno));
  }
  const std::string named = Named(ports);
  if (waiting) {
    waiting("the lab's " + named + (ports.size() == 1 ? " is" : " are") +
            " held by another program; waiting up to " + Seconds(bound) + " for " + kLockPath);
  }
  TW_ASSIGN_OR_RETURN(const bool held, AwaitLock(lock->fd(), bound, ctx));
  if (held) return lock;
  if (ctx.Done()) return base::Fail("the wait for the lab's " + named + " ended");
  return base::Fail("the lab's " + named + (ports.size() == 1 ? " is" : " are") +
                    " in use by another program: it held " + kLockPath + " for all of " +
                    Seconds(bound));
}

ServerPriority::ServerPriority() {
  const auto thread = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  before_ = ::getpriority(PRIO_PROCESS, thread);
  if (errno != 0) {
    raised_ = base::Fail(std::string("the priority cannot be read: ") + std::strerror(errno));
    return;
  }
  if (::setpriority(PRIO_PROCESS, thread, std::max(before_ - kRaise, -20)) != 0) {
    raised_ = base::Fail(std::string("raising the priority is not permitted here: ") +
                         std::strerror(errno));
  }
}

ServerPriority::~ServerPriority() {
  if (raised_) {
    (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), before_);
  }
}

}  // namespace labports
