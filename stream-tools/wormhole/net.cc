/*
 * Gives blocking TCP dialing, listening, reading and writing that another thread or a context can
 * interrupt. The sockets are non-blocking: a call tries its operation first and, when the kernel
 * has nothing ready, sleeps in PollTwo on the socket and a wake pipe. Stopping writes one byte to
 * that pipe, and for connections and listeners also sets an atomic flag that is tested before each
 * attempt. The rest lists the host's IPv4 addresses and keeps the process-wide transit settings
 * under a mutex.
 */
#include "stream-tools/wormhole/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "base/host_port.h"

namespace wormhole {
namespace {

bool MakePipe(base::UniqueFd& r, base::UniqueFd& w) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  r.Reset(fds[0]);
  w.Reset(fds[1]);
  return true;
}

// Nothing reads this byte back, so the pipe stays readable and every later poll on it returns at
// once too. The write result can be ignored: a full pipe is already readable.
void Wake(const base::UniqueFd& w) {
  char c = 1;
  (void)!write(w.get(), &c, 1);
}

// Waits for `events` on `fd` or the wake pipe, up to `timeout_ms` (-1 forever). Returns 1 when
// ready, 0 when woken, -1 on timeout.
int PollTwo(int fd, short events, int wake, int timeout_ms) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    int n = poll(p, 2, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return -1;
    // The wake pipe is tested first, so a stop wins even when the socket is ready as well.
    if (p[1].revents) return 0;
    return 1;
  }
}

std::mutex platform_mu;
// Callers must hold platform_mu while they use the reference. The object is never deleted, so it
// stays usable during static destruction.
TransitPlatform& PlatformSlot() {
  static TransitPlatform* platform = [] {
    auto* p = new TransitPlatform();
    p->local_addresses = HostIPv4Addresses;
    return p;
  }();
  return *platform;
}

}  // namespace

TcpConn::TcpConn(base::UniqueFd fd) : fd_(std::move(fd)) {
  // A constructor has no error to return, and without the pipe a blocked call could not be woken.
  if (!MakePipe(wake_read_, wake_write_)) std::abort();
  int flags = fcntl(fd_.get(), F_GETFL);
  // Accepted sockets arrive in blocking mode; Read and Write need EAGAIN in order to reach the
  // interruptible poll.
  fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  int one = 1;
  setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

TcpConn::~TcpConn() = default;

// The exchange lets only the first call act. The descriptor stays open until destruction, so a
// thread still inside recv or send cannot hit a reused descriptor number. The flag is set before
// the wake, so a woken thread finds it set.
void TcpConn::Shutdown() {
  if (shut_.exchange(true)) return;
  ::shutdown(fd_.get(), SHUT_RDWR);
  Wake(wake_write_);
}

bool TcpConn::WaitReady(short events) {
  if (shut_.load()) return false;
  return PollTwo(fd_.get(), events, wake_read_.get(), -1) == 1 && !shut_.load();
}

base::IoResult TcpConn::Read(base::MutableByteSpan out) {
  // A zero-length recv returns 0, which would be mistaken for end of stream below.
  if (out.empty()) return {};
  for (;;) {
    if (shut_.load()) return {0, ErrConnClosed};
    ssize_t n = ::recv(fd_.get(), out.data(), out.size(), 0);
    if (n > 0) return {n, std::nullopt};
    if (n == 0) return {0, base::ErrEOF};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {0, base::ErrnoError(errno)};
    if (!WaitReady(POLLIN)) return {0, ErrConnClosed};
  }
}

// A partial send advances `done`: if 60 of 100 bytes are taken, the next send starts at offset 60
// with 40 left. On failure the result still carries the count already handed to the kernel.
base::IoResult TcpConn::Write(base::ByteSpan data) {
  size_t done = 0;
  while (done < data.size()) {
    if (shut_.load()) return {static_cast<int64_t>(done), ErrConnClosed};
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a process-wide
    // SIGPIPE.
    ssize_t n = ::send(fd_.get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return {static_cast<int64_t>(done), base::ErrnoError(errno)};
    }
    if (!WaitReady(POLLOUT)) return {static_cast<int64_t>(done), ErrConnClosed};
  }
  return {static_cast<int64_t>(done), std::nullopt};
}

base::Status TcpConn::ReadFull(base::MutableByteSpan out) {
  base::IoResult r = base::ReadFull(*this, out);
  if (r.err) return base::Fail(*r.err);
  return base::Ok();
}

base::Subscription TcpConn::CloseWhenDone(const base::Context& ctx) {
  // The callback holds a bare `this`, so the subscription must end before the connection is
  // destroyed.
  return ctx.OnDone([this] { Shutdown(); });
}

// Tries the resolved addresses in order and returns the first that connects. A failed address is
// only remembered in `last`, which is reported once the list runs out; a context that ends stops
// the whole dial.
base::Result<TcpConnPtr> DialTcp(const base::Context& ctx, const std::string& address) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  TW_ASSIGN_OR_RETURN(base::HostPort host_port, base::SplitHostPort(address));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(host_port.port);
  int rc = getaddrinfo(host_port.host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return base::Fail("dial tcp " + address + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
  base::UniqueFd wake_r, wake_w;
  if (!MakePipe(wake_r, wake_w)) return base::Fail(base::ErrnoError(errno));
  // Declared after wake_w, so it is destroyed before the pipe the callback writes to.
  auto sub = ctx.OnDone([&wake_w] { Wake(wake_w); });
  std::optional<base::Error> last;
  for (addrinfo* ai = list; ai; ai = ai->ai_next) {
    base::UniqueFd fd(socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      last = base::ErrnoError(errno);
      continue;
    }
    if (connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 && errno != EINPROGRESS) {
      last = base::Error("dial tcp " + address + ": " + base::ErrnoError(errno).Message());
      continue;
    }
    int ready = PollTwo(fd.get(), POLLOUT, wake_r.get(), -1);
    // With no timeout, anything but 1 means the context woke the poll.
    if (ready != 1) {
      sub.Reset();
      return base::Fail(ctx.Err().value_or(base::ErrCanceled));
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // POLLOUT reports that the connect attempt has finished, not that it worked; the outcome is in
    // SO_ERROR.
    getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (soerr != 0) {
      last = base::Error("dial tcp " + address + ": " + base::ErrnoError(soerr).Message());
      continue;
    }
    return std::make_unique<TcpConn>(std::move(fd));
  }
  return base::Fail(last.value_or(base::Error("dial tcp " + address + ": no address")));
}

base::Result<std::unique_ptr<TcpListener>> TcpListener::Listen(const std::string& host) {
  std::unique_ptr<TcpListener> l(new TcpListener());
  if (!MakePipe(l->wake_read_, l->wake_write_)) return base::Fail(base::ErrnoError(errno));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST accepts only address literals, so listening never waits for a name lookup.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(host.c_str(), "0", &hints, &list);
  if (rc != 0) return base::Fail(std::string("listen tcp: ") + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> owned(list, freeaddrinfo);
  base::UniqueFd fd(socket(list->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return base::Fail(base::ErrnoError(errno));
  int one = 1;
  setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(fd.get(), list->ai_addr, list->ai_addrlen) != 0 || listen(fd.get(), 64) != 0) {
    return base::Fail("listen tcp: " + base::ErrnoError(errno).Message());
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Port "0" made the kernel choose, so the real port can be learned only after bind.
  getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  l->port_ = ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                            : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  l->fd_ = std::move(fd);
  return l;
}

TcpListener::~TcpListener() = default;

void TcpListener::Close() {
  if (shut_.exchange(true)) return;
  Wake(wake_write_);
}

// The listening socket is non-blocking, so a connection that vanishes between poll and accept4
// leads back to poll rather than to a stuck accept. Connections aborted by the peer while queued
// are skipped.
base::Result<TcpConnPtr> TcpListener::Accept() {
  for (;;) {
    if (shut_.load()) return base::Fail(ErrConnClosed);
    int fd = accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return std::make_unique<TcpConn>(base::UniqueFd(fd));
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(base::ErrnoError(errno));
    if (PollTwo(fd_.get(), POLLIN, wake_read_.get(), -1) != 1) return base::Fail(ErrConnClosed);
  }
}

// Keeps the order in which the interfaces report addresses, with `seen` dropping repeats. A failed
// lookup gives an empty list, the same as a host with no usable address.
std::vector<std::string> HostIPv4Addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  std::set<std::string> seen;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr) continue;
    in_addr v4{};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      v4 = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* a6 = &reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
      if (!IN6_IS_ADDR_V4MAPPED(a6)) continue;
      memcpy(&v4, a6->s6_addr + 12, 4);
    } else {
      continue;
    }
    if ((ntohl(v4.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v4, text, sizeof text);
    if (seen.insert(text).second) out.push_back(text);
  }
  freeifaddrs(list);
  return out;
}

// Returns a copy, so callers run local_addresses without the lock, and a later SetTransitPlatform
// does not change what they hold.
TransitPlatform CurrentTransitPlatform() {
  std::lock_guard lock(platform_mu);
  return PlatformSlot();
}

void SetTransitPlatform(TransitPlatform platform) {
  std::lock_guard lock(platform_mu);
  PlatformSlot() = std::move(platform);
}

}  // namespace wormhole
