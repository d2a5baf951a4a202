#ifndef TESTING_LAB_LAB_PORTS_H_
#define TESTING_LAB_LAB_PORTS_H_

// The lab's fixed loopback ports, which the lab deployment and the link package's embedded texts
// name, and the one lock of them on this machine. Whatever listens on them (tw-lab-servers, a
// test's Registry on the Registry port) holds the lock for as long as it does, so that a lab, a
// test run and the benchmarks beside each other take turns instead of failing to listen.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace labports {

inline constexpr uint16_t kRegistryPort = 7441;
inline constexpr uint16_t kRelayPort = 7442;
// In /tmp, where every user of the machine finds the same file, and locks it with reading alone.
inline constexpr char kLockPath[] = "/tmp/tw-lab-ports.lock";
// How long a second user waits for the holder before it gives up: a lab or a test program holds
// the ports for a few minutes at most. The setting, in whole seconds, replaces it.
inline constexpr std::chrono::seconds kWait{300};
inline constexpr char kWaitSetting[] = "TW_LAB_PORTS_WAIT_SECONDS";

bool IsLabPort(uint16_t port);

// The bound of a wait for the lock: the setting when it is given, else kWait.
base::Result<std::chrono::seconds> WaitBound();

class PortsLock {
 public:
  // Takes the lock before `ports` are listened on. When another program holds it, `waiting` is
  // told so once, and the lock is waited for within WaitBound(); then the failure is "the lab's
  // port 127.0.0.1:7441 is in use by another program: ...", naming each of `ports`. The end of
  // `ctx` ends the wait early.
  static base::Result<std::unique_ptr<PortsLock>> Take(
      std::span<const uint16_t> ports, const std::function<void(std::string_view)>& waiting = {},
      const base::Context& ctx = base::Context::Background());

  // The lock's descriptor, for a child that listens on the ports itself: a child that holds it
  // keeps the lock for as long as it runs, also when its starter has ended before it.
  int fd() const { return fd_.get(); }

 private:
  explicit PortsLock(base::UniqueFd fd) : fd_(std::move(fd)) {}
  base::UniqueFd fd_;
};

// Raises the calling thread's scheduling priority while it lives, for the servers that it starts
// meanwhile and that must answer within a run window whatever else the machine runs (the
// Registry refuses a request it did not start within 200 ms). Raising needs the privilege to; a
// thread without it keeps its priority, and Raised() says why.
class ServerPriority {
 public:
  ServerPriority();
  ~ServerPriority();
  ServerPriority(const ServerPriority&) = delete;
  ServerPriority& operator=(const ServerPriority&) = delete;

  const base::Status& Raised() const { return raised_; }

 private:
  int before_ = 0;
  base::Status raised_;
};

}  // namespace labports

#endif  // TESTING_LAB_LAB_PORTS_H_
