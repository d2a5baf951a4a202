/*
 * Runs a LocalServer against a real socket in a temporary directory. The fixture binds and
 * listens, Adopt takes the descriptor, and a blocking client talks to a coroutine that echoes one
 * byte and then waits. That wait keeps the connection open until Close ends it.
 */
#include "base/local_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdlib>
#include <string>

#include "base/asio_context.h"

namespace base {
namespace {

namespace asio = boost::asio;
using local = asio::local::stream_protocol;

struct LocalServerTest : ::testing::Test {
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char dir[] = "/tmp/tw-local-server-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/s.sock";
  }
  // The socket file goes first, since rmdir removes only an empty directory.
  void TearDown() override {
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  UniqueFd Listen() {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // copy adds no terminating NUL; the zeroed `addr` and the byte held back here supply it.
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    return fd;
  }
  std::string dir_, path_;
};

// Echoes one byte, then waits for the end of its context or of the stream.
asio::awaitable<void> EchoThenWait(local::socket& socket, Context ctx) {
  char c;
  auto [ec, n] = co_await UnderContext(
      ctx, [&](auto token) { return asio::async_read(socket, asio::buffer(&c, 1), token); });
  if (ec) co_return;
  // This write throws on failure, while the reads around it hand their error back as a value.
  co_await asio::async_write(socket, asio::buffer(&c, 1), asio::use_awaitable);
  (void)co_await UnderContext(
      ctx, [&](auto token) { return asio::async_read(socket, asio::buffer(&c, 1), token); });
}

TEST_F(LocalServerTest, ServesAConnectionAndCloseEndsIt) {
  auto server = LocalServer::Adopt(Listen(), {});
  ASSERT_TRUE(server) << server.error().Message();
  (*server)->Start(EchoThenWait);

  asio::io_context io;
  local::socket client(io);
  client.connect(local::endpoint(path_));
  asio::write(client, asio::buffer("x", 1));
  char got = 0;
  asio::read(client, asio::buffer(&got, 1));
  EXPECT_EQ(got, 'x');
  EXPECT_EQ((*server)->open_connections(), 1);

  (*server)->Close();
  boost::system::error_code ec;
  // Blocks until the server side closes, so end of stream here shows that Close reached a
  // coroutine still waiting in its second read.
  asio::read(client, asio::buffer(&got, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE((*server)->WaitIdle(Context::Background()));
  EXPECT_EQ((*server)->open_connections(), 0);
}

TEST_F(LocalServerTest, ADescriptorThatIsNoLocalListenerIsRefused) {
  EXPECT_FALSE(LocalServer::Adopt(UniqueFd(), {}));
  // The listener is good here; the worker count alone causes the refusal.
  EXPECT_FALSE(LocalServer::Adopt(Listen(), {.workers = 0}));
}

}  // namespace
}  // namespace base
