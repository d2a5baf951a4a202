#ifndef TESTING_NATIVESTREAM_SERVER_PROCESS_H_
#define TESTING_NATIVESTREAM_SERVER_PROCESS_H_

// A server program run by a test (openssl s_server and the like) that says where it listens on
// its standard output.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testing/nativestream/child_process.h"

namespace nativestream {

// Only a server that hangs reaches it: a python3 peer starting on two cores beside a loaded test run
// took more than 20 s to print its port.
inline constexpr std::chrono::milliseconds kServerBound(60000);

// A server program that prints `marker` followed by its port (say "port N", or openssl's
// "ACCEPT 127.0.0.1:N") once it listens.
struct ServerProcess {
  std::unique_ptr<ChildProcess> child;
  uint16_t port = 0;

  // Starts the program and waits for its port; false when it did not say one within the bound.
  bool Launch(std::vector<std::string> argv, const std::string& marker) {
    auto started = ChildProcess::Start({.argv = std::move(argv), .env = EnvironmentWith({})});
    if (!started) return false;
    child = std::move(*started);
    if (!child->WaitForStdout(
            [&](const std::string& out) {
              auto at = out.find(marker);
              return at != std::string::npos && out.find('\n', at) != std::string::npos;
            },
            kServerBound)) {
      return false;
    }
    std::string out = child->Stdout();
    port = static_cast<uint16_t>(std::stoi(out.substr(out.find(marker) + marker.size())));
    return true;
  }

  // Waits until the program has printed `text`.
  bool Printed(const std::string& text) {
    return child->WaitForStdout(
        [&](const std::string& out) { return out.find(text) != std::string::npos; },
        kServerBound);
  }
};

}  // namespace nativestream

#endif  // TESTING_NATIVESTREAM_SERVER_PROCESS_H_
