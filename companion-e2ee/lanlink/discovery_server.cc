/*
 * Starts, runs and stops the responder. StartDiscovery fills in defaults, checks the limits and
 * binds before the task starts; respond then takes one datagram at a time through the size check,
 * the rate table and Answer, and sends back only a successful answer. Close marks the server
 * closed, stops the task and then closes the socket, while WaitError sleeps until a failure, a
 * close or the end of its context.
 */
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "base/fd_wait.h"
#include "base/io.h"
#include "companion-e2ee/lanlink/datagram.h"
#include "companion-e2ee/lanlink/discovery.h"
#include "companion-e2ee/lanlink/udp.h"

namespace lanlink {
namespace {

constexpr int kDefaultDatagramBytes = 8192;
constexpr int kDefaultQueriesPerMinute = 120;
constexpr std::chrono::seconds kRateWindow{60};

}  // namespace

base::Result<std::unique_ptr<DiscoveryServer>> StartDiscovery(DiscoveryServerConfig config) {
  const size_t key = config.AuthenticationKey.size();
  if (key < 32 || key > 128) return base::Fail(ErrKeySize);
  if (config.Clock == nullptr) config.Clock = &continuous::SystemWallClock();
  if (auto valid = config.Descriptor.Validate(config.Clock->Now()); !valid) {
    return base::Fail(valid.error());
  }
  if (config.MaxDatagramBytes <= 0) config.MaxDatagramBytes = kDefaultDatagramBytes;
  if (config.MaxDatagramBytes < 1024 || config.MaxDatagramBytes > 65536) {
    return base::Fail(ErrDatagramBound);
  }
  if (config.MaxQueriesPerMinute <= 0) config.MaxQueriesPerMinute = kDefaultQueriesPerMinute;
  if (config.MaxQueriesPerMinute > 10000) return base::Fail(ErrRateBound);
  if (config.BindAddress.empty()) config.BindAddress = kDefaultBindAddress;
  auto address = resolveIPv4(config.BindAddress);
  if (!address) return base::Fail(address.error());
  const uint32_t ip = ntohl(address->sin_addr.s_addr);
  // The wildcard is tested first because its top byte is 0, not 127, and the next line would
  // report it as a non-loopback address.
  if (ip == INADDR_ANY && !config.AllowLANBind) return base::Fail(ErrWildcardBind);
  if ((ip >> 24) != 127 && !config.AllowLANBind) return base::Fail(ErrNonLoopbackBind);
  auto socket = listenUDP(*address);
  if (!socket) return base::Fail(socket.error());

  std::unique_ptr<DiscoveryServer> server(new DiscoveryServer(std::move(config)));
  server->socket_ = std::move(*socket);
  // Port 0 lets the kernel choose, so the real port is read back from the socket.
  sockaddr_in bound{};
  socklen_t length = sizeof(bound);
  getsockname(server->socket_.get(), reinterpret_cast<sockaddr*>(&bound), &length);
  server->addr_ = addressText(bound);
  DiscoveryServer* self = server.get();
  // Started last, since respond reads the socket and the configuration without a lock.
  if (auto started =
          server->runner_.Start([self](const base::Context& ctx) { self->respond(ctx); });
      !started) {
    return base::Fail(started.error());
  }
  return server;
}

DiscoveryServer::~DiscoveryServer() { (void)Close(); }

bool DiscoveryServer::allow(const std::string& source, continuous::WallTime now) {
  std::lock_guard lock(mu_);
  auto found = rates_.find(source);
  if (found == rates_.end() && rates_.size() >= kRateTableSweep) {
    std::erase_if(rates_,
                  [now](const auto& entry) { return now - entry.second.start >= kRateWindow; });
  }
  Window& window = rates_[source];
  // The window is fixed, not sliding: opened at 0 s, it still counts at 59 s and starts anew at 60
  // s. Refused queries neither count nor extend it.
  if (found == rates_.end() || now - window.start >= kRateWindow) window = Window{now, 0};
  if (window.count >= config_.MaxQueriesPerMinute) return false;
  ++window.count;
  return true;
}

size_t DiscoveryServer::rateSourcesForTesting() {
  std::lock_guard lock(mu_);
  return rates_.size();
}

void DiscoveryServer::respond(const base::Context& ctx) {
  const size_t max = static_cast<size_t>(config_.MaxDatagramBytes);
  std::string buffer(max + 1, '\0');
  std::optional<base::Error> failure;
  for (;;) {
    if (!base::WaitReadable(ctx, socket_.get())) break;
    sockaddr_in source{};
    socklen_t length = sizeof(source);
    ssize_t n = recvfrom(socket_.get(), buffer.data(), buffer.size(), 0,
                         reinterpret_cast<sockaddr*>(&source), &length);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      failure = base::Wrap("read udp: %w", base::ErrnoError(errno));
      break;
    }
    if (static_cast<size_t>(n) > max) continue;
    // Read once per datagram and only after the size check, so the rate window and the query's
    // expiry are judged at the same instant.
    const continuous::WallTime now = config_.Clock->Now();
    // Charged before authentication, so malformed and forged queries use up their source's
    // allowance too.
    if (!allow(hostText(source), now)) continue;
    auto answer =
        Answer(config_.AuthenticationKey, std::string_view(buffer.data(), static_cast<size_t>(n)),
               config_.Descriptor, now);
    // Answers keep to the same bound as queries, as a querier with that setting drops longer ones.
    if (!answer || answer->size() > max) continue;
    (void)sendto(socket_.get(), answer->data(), answer->size(), 0,
                 reinterpret_cast<const sockaddr*>(&source), length);
  }
  std::lock_guard lock(mu_);
  // A read error after Close has begun is not reported as a failure.
  if (!closed_ && failure && !stop_error_) stop_error_ = failure;
  cv_.notify_all();
}

std::optional<base::Error> DiscoveryServer::WaitError(const base::Context& ctx) {
  // Registered before the lock is taken and dropped after it is released: the callback takes the
  // lock itself, and dropping the subscription waits for a callback under way.
  base::Subscription wake = ctx.OnDone([this] {
    // The context ends without holding mu_. Taking the lock before notifying keeps the wakeup from
    // falling between a waiter's check and its sleep.
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stop_error_ || closed_ || ctx.Done(); });
  return stop_error_;
}

base::Status DiscoveryServer::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    // Set before the task is stopped, so that respond sees it; the lock is released first because
    // respond takes it on its way out.
    closed_ = true;
    cv_.notify_all();
  }
  (void)runner_.Stop(base::JobRunner::kStopBound);
  if (socket_.Close() != 0 && errno != EBADF) {
    return base::Fail(base::Wrap("close udp: %w", base::ErrnoError(errno)));
  }
  return base::Ok();
}

}  // namespace lanlink
