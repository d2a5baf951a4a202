/*
 * Accepts plain TCP connections and hands each one as a raw blocking descriptor to the caller's
 * serve function. The server's coroutine takes the socket over, runs serve on a worker so that the
 * single I/O thread stays free, then closes the descriptor and passes the result on.
 */
#include "testing/companion/program/login_side.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace labcompanion {
namespace {

namespace asio = boost::asio;

// Clears O_NONBLOCK and keeps the other flags. Left set, a read with no data waiting would fail
// with EAGAIN instead of blocking.
bool Blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0;
}

}  // namespace

base::Result<std::unique_ptr<LoginSide>> LoginSide::Listen(
    std::string_view address, Serve serve, std::function<void(const base::Status&)> report) {
  TW_ASSIGN_OR_RETURN(std::unique_ptr<base::TcpServer> server,
                      base::TcpServer::Listen(address, {.io_threads = 1, .workers = 2}));
  // The handler holds a plain pointer, since the owning one moves into the LoginSide below; the
  // server itself stays at the same address.
  base::TcpServer* raw = server.get();
  server->Start([raw, serve = std::move(serve), report = std::move(report)](
                    asio::ip::tcp::socket& socket, base::Context ctx) -> asio::awaitable<void> {
    // The socket leaves the server's hands, so its end is the work's own.
    const int fd = socket.release();
    auto work = [&serve, fd, ctx] {
      if (!Blocking(fd)) return base::Status(base::Fail("login side: socket unusable"));
      // A blocked read ends when the side goes.
      base::Subscription stop = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
      return serve(fd, ctx);
    };
    // The coroutine resumes only after the work has returned, also when Blocking failed, so the
    // descriptor is closed on both paths and never while serve is using it.
    const base::Status served = co_await raw->workers().Run(std::move(work));
    ::close(fd);
    if (report) report(served);
  });
  return std::unique_ptr<LoginSide>(new LoginSide(std::move(server)));
}

LoginSide::~LoginSide() { server_.reset(); }

}  // namespace labcompanion
