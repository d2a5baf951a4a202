#ifndef COMPANION_E2EE_INTERNETRELAY_LISTENER_H_
#define COMPANION_E2EE_INTERNETRELAY_LISTENER_H_

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace internetrelay {

// A listening TCP socket that a relay server accepts from. Its owner closes it, which ends the
// server's accept loop; the server never closes it.
class Listener {
 public:
  // Listens on "host:port" ("[v6]:port" for IPv6); a port of 0 takes a free one. Only loopback
  // addresses unless `allow_non_loopback` is given.
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view address,
                                                        bool allow_non_loopback = false);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // "127.0.0.1:PORT".
  const std::string& Address() const { return address_; }
  bool IPv6() const { return ipv6_; }
  int fd() const { return fd_; }
  // Idempotent; wakes an accept that waits on this socket. Any thread.
  void Close();

 private:
  Listener(int fd, std::string address, bool ipv6)
      : fd_(fd), address_(std::move(address)), ipv6_(ipv6) {}
  int fd_;
  std::string address_;
  bool ipv6_;
  std::atomic<bool> closed_{false};
};

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_LISTENER_H_
