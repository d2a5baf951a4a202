#ifndef TESTING_COMPANION_PROGRAM_LOGIN_SIDE_H_
#define TESTING_COMPANION_PROGRAM_LOGIN_SIDE_H_

// The lab Companion's login side on plain streams: a loopback listener whose every connection is
// served blocking, on a worker of its own, over the connection's socket. A Mobile carries the
// Companion's login stream inside its own session, and what comes out of that tunnel at the
// Mobile's end is such a plain stream.

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "base/tcp_server.h"

namespace labcompanion {

class LoginSide {
 public:
  // `serve` gets the socket in blocking mode, which is closed after it returns, and the
  // connection's context, which ends when the side goes; what it returns goes to `report`.
  using Serve = std::function<base::Status(int fd, const base::Context& ctx)>;
  static base::Result<std::unique_ptr<LoginSide>> Listen(
      std::string_view address, Serve serve, std::function<void(const base::Status&)> report);
  // Ends every connection and waits for them.
  ~LoginSide();
  LoginSide(const LoginSide&) = delete;
  LoginSide& operator=(const LoginSide&) = delete;

  // "host:port" with the port the system chose.
  const std::string& address() const { return server_->address(); }

 private:
  explicit LoginSide(std::unique_ptr<base::TcpServer> server) : server_(std::move(server)) {}
  std::unique_ptr<base::TcpServer> server_;
};

}  // namespace labcompanion

#endif  // TESTING_COMPANION_PROGRAM_LOGIN_SIDE_H_
