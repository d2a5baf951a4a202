#ifndef TESTING_LAB_LAB_TEST_UTIL_H_
#define TESTING_LAB_LAB_TEST_UTIL_H_

// What the lab's tests share: a lab deployment of loopback ports of the test's own, so that the
// lab's fixed ports stay free, and tw-lab-servers started on it.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "testing/nativestream/child_process.h"
#include "testing/nativestream/reserved_port.h"

namespace labtest {

// A start of the sanitized servers on a loaded machine takes its time.
inline constexpr std::chrono::seconds kBound{240};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct OwnPortsLab {
  nativestream::ReservedPort registry, relay;
  std::string deployment;

  // tw-lab-deployment into `dir`/deployment; false when it failed or no port could be had.
  bool MakeDeployment(const std::string& dir) {
    if (registry.port() == 0 || relay.port() == 0) return false;
    deployment = dir + "/deployment";
    const std::string make = std::string(TW_LAB_DEPLOYMENT_EXECUTABLE) + " -out " + deployment +
                             " -registry-port " + std::to_string(registry.port()) +
                             " -relay-port " + std::to_string(relay.port());
    return std::system(make.c_str()) == 0;
  }
  // tw-lab-servers on it, with the options `extra` before the directory; null when it did not
  // start.
  std::unique_ptr<nativestream::ChildProcess> StartServers(std::vector<std::string> extra = {}) {
    nativestream::ChildOptions options;
    options.argv = {TW_LAB_SERVERS_EXECUTABLE, "-relay-port", std::to_string(relay.port())};
    options.argv.insert(options.argv.end(), extra.begin(), extra.end());
    options.argv.push_back(deployment);
    options.env = nativestream::EnvironmentWith({});
    registry.Release();
    relay.Release();
    auto started = nativestream::ChildProcess::Start(options);
    return started ? std::move(*started) : nullptr;
  }
  std::string PasswordFile() const { return deployment + "/servers/companion-password"; }
};

}  // namespace labtest

#endif  // TESTING_LAB_LAB_TEST_UTIL_H_
