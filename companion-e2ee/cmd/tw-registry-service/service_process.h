#ifndef COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_SERVICE_PROCESS_H_
#define COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_SERVICE_PROCESS_H_

// tw-registry-service run as a process of its own, for the tests and benchmarks that start
// several front ends, kill one or outlive one: its port is read from the line the program prints
// once it listens.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "testing/nativestream/child_process.h"

namespace twregistryservice::testing {

class ServiceProcess {
 public:
  // Runs `executable` with `args` in the environment `env` ("NAME=value" each) and waits up to
  // `bound` for its "listening on HOST:PORT" line.
  static base::Result<std::unique_ptr<ServiceProcess>> Start(const std::string& executable,
                                                             std::vector<std::string> args,
                                                             std::vector<std::string> env,
                                                             std::chrono::milliseconds bound);
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  uint16_t port() const { return port_; }
  pid_t pid() const { return child_->pid(); }
  // SIGKILL, and the wait for its end.
  void Kill();
  // SIGTERM; the exit status, or minus the signal that ended it (killed after `bound`).
  int Stop(std::chrono::milliseconds bound);
  std::string Stderr() { return child_->Stderr(); }

 private:
  explicit ServiceProcess(std::unique_ptr<nativestream::ChildProcess> child)
      : child_(std::move(child)) {}

  std::unique_ptr<nativestream::ChildProcess> child_;
  uint16_t port_ = 0;
};

}  // namespace twregistryservice::testing

#endif  // COMPANION_E2EE_CMD_TW_REGISTRY_SERVICE_SERVICE_PROCESS_H_
