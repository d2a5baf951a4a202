#ifndef COMPANION_E2EE_CSPJOINRUNTIME_TEST_SUPPORT_H_
#define COMPANION_E2EE_CSPJOINRUNTIME_TEST_SUPPORT_H_

// What the runtime tests over socket pairs share.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/io.h"
#include "base/result.h"
#include "companion-e2ee/cspjoinruntime/fake_connection.h"

namespace cspjoinruntime::testing {

// A peer that closes its end makes a write fail instead of killing the test program. Each
// program that includes this ignores the signal before its tests start; a variable of this file
// only, since an inline one would not be initialised where nothing reads it.
namespace {
const bool kPipeSignalIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
}  // namespace

// A step's outcome as the tests compare it: "ok", or the refusal's text.
inline std::string Text(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

// The grant digest the agent's joins ask for.
inline const std::array<uint8_t, 32> kGrant = [] {
  std::array<uint8_t, 32> g;
  g.fill(0xE6);
  return g;
}();

// One socket pair: the agent's connection on one end, the Companion's thread on the other.
class Wire {
 public:
  Wire() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    connection_ = std::make_unique<FakeConnection>(fds_[0]);
  }
  ~Wire() {
    Finish();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  FakeConnection& connection() { return *connection_; }
  // The agent's end, for a connection that closes it.
  int agent_fd() const { return fds_[0]; }
  void Serve(std::function<base::Status(base::Reader&, base::Writer&)> peer) {
    thread_ = std::thread([this, peer] {
      base::FdReader reader(fds_[1]);
      base::FdWriter writer(fds_[1]);
      status_ = peer(reader, writer);
      // The agent never waits for a Companion that stopped.
      ::shutdown(fds_[1], SHUT_WR);
    });
  }
  // The agent is done: a Companion still reading learns it, and its outcome is in.
  const base::Status& Finish() {
    ::shutdown(fds_[0], SHUT_WR);
    if (thread_.joinable()) thread_.join();
    return status_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::unique_ptr<FakeConnection> connection_;
  std::thread thread_;
  base::Status status_ = base::Ok();
};

}  // namespace cspjoinruntime::testing

#endif  // COMPANION_E2EE_CSPJOINRUNTIME_TEST_SUPPORT_H_
