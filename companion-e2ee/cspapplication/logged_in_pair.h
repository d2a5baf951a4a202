#ifndef COMPANION_E2EE_CSPAPPLICATION_LOGGED_IN_PAIR_H_
#define COMPANION_E2EE_CSPAPPLICATION_LOGGED_IN_PAIR_H_

// A Link application client's starting point for tests: a socket pair on which a real login
// against the test Companion has just finished, leaving the agent's secure channel and the
// Companion's end of it. Built with the tests only, beside the test Companion.

#include <memory>
#include <string>

#include "companion-e2ee/cspapplication/test_support.h"
#include "companion-e2ee/csplogin/secure_channel.h"
#include "testing/companion/login/companion_channel.h"

namespace cspapplication::testing {

class LoggedInPair {
 public:
  // Over a socket pair.
  LoggedInPair();
  // Over one TCP connection on the loopback interface.
  static std::unique_ptr<LoggedInPair> OverLoopbackTcp();
  ~LoggedInPair();
  LoggedInPair(const LoggedInPair&) = delete;
  LoggedInPair& operator=(const LoggedInPair&) = delete;

  // False when the login failed; the message says why.
  bool ok() const { return ok_; }
  const std::string& failure() const { return failure_; }

  // The agent's end, once each.
  std::unique_ptr<Connection> TakeConnection();
  std::unique_ptr<csplogin::SecureChannel> TakeChannel() { return std::move(channel_); }
  // The Companion's end.
  companionlogin::CompanionChannel& companion_channel();
  int companion_fd() const { return fds_[1]; }
  // Ends the Companion's sending side, as a Companion going away.
  void ShutdownCompanion();

 private:
  struct Login;
  struct Unconnected {};
  explicit LoggedInPair(Unconnected);
  // Logs in over the two connected ends in fds_.
  void LogIn();
  std::unique_ptr<Login> login_;
  int fds_[2] = {-1, -1};
  bool connection_taken_ = false;
  std::unique_ptr<csplogin::SecureChannel> channel_;
  bool ok_ = false;
  std::string failure_;
};

}  // namespace cspapplication::testing

#endif  // COMPANION_E2EE_CSPAPPLICATION_LOGGED_IN_PAIR_H_
