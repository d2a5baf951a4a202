/*
 * Runs a complete login between an agent and a test Companion over two connected descriptors, a
 * Unix socket pair or loopback TCP. The agent side works on the calling thread, the Companion on a
 * second one that is joined before the result is judged. Success leaves a channel to be taken,
 * failure a text, and the Companion's end stays with the pair.
 */
#include "companion-e2ee/cspapplication/logged_in_pair.h"

#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/io.h"
#include "companion-e2ee/cspjoinruntime/fake_connection.h"
#include "companion-e2ee/csploginflow/test_fixture.h"
#include "companion-e2ee/csploginruntime/login_runtime.h"
#include "testing/companion/login/companion_login.h"
#include "testing/companion/login/serve_login.h"

namespace cspapplication::testing {

// The Companion is made from the world, so it is declared second and destroyed first.
struct LoggedInPair::Login {
  csploginflow::testing::World world;
  std::unique_ptr<companionlogin::CompanionLogin> companion;
};

LoggedInPair::LoggedInPair() : login_(std::make_unique<Login>()) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) {
    failure_ = "socketpair failed";
    return;
  }
  LogIn();
}

LoggedInPair::LoggedInPair(Unconnected) : login_(std::make_unique<Login>()) {}

std::unique_ptr<LoggedInPair> LoggedInPair::OverLoopbackTcp() {
  std::unique_ptr<LoggedInPair> pair(new LoggedInPair(Unconnected{}));
  if (!LoopbackTcpPair(pair->fds_)) {
    pair->failure_ = "loopback TCP connection failed";
    return pair;
  }
  pair->LogIn();
  return pair;
}

void LoggedInPair::LogIn() {
  using csploginflow::testing::kNowMS;
  login_->companion = login_->world.companion().BeginLogin({.now_ms = kNowMS});
  auto client = csploginflow::NewClient(login_->world.Config());
  if (!client) {
    failure_ = client.error().Message();
    return;
  }
  base::Status served = base::Ok();
  std::thread companion([&] {
    base::FdReader reader(fds_[1]);
    base::FdWriter writer(fds_[1]);
    served = companionlogin::ServeLogin(*login_->companion, reader, writer);
    // Lets an agent still waiting for an answer see the end of the stream; otherwise RunAgent
    // might not return.
    if (!served) ::shutdown(fds_[1], SHUT_WR);
  });
  cspjoinruntime::FakeConnection connection(fds_[0]);
  auto channel = csploginruntime::RunAgent(&connection, client->get(), std::chrono::seconds(0),
                                           [] { return csploginflow::testing::AtMS(kNowMS); });
  // The same in the other direction: without it the join below could wait for a Companion that is
  // still reading.
  if (!channel) ::shutdown(fds_[0], SHUT_RDWR);
  companion.join();
  // `served` may be read only after the join. If both sides failed, the agent's error is the one
  // reported.
  if (!channel) {
    failure_ = channel.error().Message();
  } else if (!served) {
    failure_ = served.error().Message();
  } else {
    channel_ = std::move(*channel);
    ok_ = true;
  }
}

LoggedInPair::~LoggedInPair() {
  // Once taken, the descriptor is the connection's, and closing it here as well could hit a reused
  // number.
  if (!connection_taken_ && fds_[0] >= 0) ::close(fds_[0]);
  if (fds_[1] >= 0) ::close(fds_[1]);
}

std::unique_ptr<Connection> LoggedInPair::TakeConnection() {
  connection_taken_ = true;
  return std::make_unique<SocketConnection>(fds_[0]);
}

companionlogin::CompanionChannel& LoggedInPair::companion_channel() {
  return *login_->companion->Channel();
}

void LoggedInPair::ShutdownCompanion() { ::shutdown(fds_[1], SHUT_WR); }

}  // namespace cspapplication::testing
