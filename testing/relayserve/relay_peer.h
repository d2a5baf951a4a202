#ifndef TESTING_RELAYSERVE_RELAY_PEER_H_
#define TESTING_RELAYSERVE_RELAY_PEER_H_

// What relay tests use to reach a relay server: the relay runner started as a program, and a
// blocking loopback client whose reads fail after a generous bound instead of hanging a test.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "testing/nativestream/child_process.h"

namespace relayserve {

// How long a read waits before a test counts it as a hang.
inline constexpr std::chrono::milliseconds kBound{20000};

// One TCP connection to a relay.
class Peer {
 public:
  // Connects to host:port, from `source` (a loopback address) when given.
  static base::Result<std::unique_ptr<Peer>> Connect(const std::string& host, uint16_t port,
                                                     const std::string& source = "");
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Send(base::ByteSpan bytes);
  bool Send(std::string_view text) { return Send(base::AsBytes(text)); }
  // Exactly `n` bytes, or what arrived before the stream ended or the bound passed.
  base::Bytes Read(size_t n, std::chrono::milliseconds bound = kBound);
  // One line with its LF, or what arrived before the stream ended.
  std::string ReadLine(std::chrono::milliseconds bound = kBound);
  // Everything until the relay closes the stream; false when the bound passed first.
  bool ReadToEnd(base::Bytes* out = nullptr, std::chrono::milliseconds bound = kBound);
  // Ends this side's sending.
  void CloseWrite();
  // Waits until the relay has read every byte this peer sent to `relay_port`, as the kernel's
  // receive queue of the relay's socket shows; false when the bound passed.
  bool WaitRelayHasRead(uint16_t relay_port, std::chrono::milliseconds bound = kBound);
  int fd() const { return fd_; }

 private:
  explicit Peer(int fd) : fd_(fd) {}
  int fd_;
};

// The tw-relay-serve program started by a test.
class RelayProcess {
 public:
  static base::Result<std::unique_ptr<RelayProcess>> Start(std::vector<std::string> args = {});
  ~RelayProcess();

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  base::Result<std::unique_ptr<Peer>> Connect(const std::string& source = "") const {
    return Peer::Connect(host_, port_, source);
  }
  // Steps the runner's fake clock and waits until every wait in the relay has seen it.
  bool Advance(std::chrono::milliseconds by);
  // Sends one command line and returns the first reply line that begins with `reply` (without
  // its LF), or empty when none came within the bound.
  std::string Ask(std::string_view command, std::string_view reply);
  // Closes standard input, which starts the drain, and waits until the relay says "draining".
  bool BeginStop();
  // Closes standard input (unless BeginStop did) and returns the exit status.
  int Stop(std::chrono::milliseconds bound = kBound);

 private:
  std::unique_ptr<nativestream::ChildProcess> child_;
  std::string host_;
  uint16_t port_ = 0;
  size_t advances_ = 0;
  bool stdin_closed_ = false;
};

}  // namespace relayserve

#endif  // TESTING_RELAYSERVE_RELAY_PEER_H_
