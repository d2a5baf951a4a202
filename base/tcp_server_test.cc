#include "base/tcp_server.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/asio_context.h"

namespace base {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Client {
  explicit Client(uint16_t port, const char* host = "127.0.0.1") : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::make_address(host), port));
  }
  void Send(std::string_view text) { asio::write(socket, asio::buffer(text)); }
  // Everything until the server closes the connection.
  std::string ReadToEnd() {
    std::string out;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(out), ec);
    return out;
  }
  asio::io_context io;
  tcp::socket socket;
};

// Reads one byte and answers with what it names: "e" echoes, "t" throws, "w" answers the thread
// that a worker call ran on, compared with the I/O thread.
asio::awaitable<void> Serve(TcpServer* server, tcp::socket& socket, Context ctx) {
  char c;
  auto [ec, n] = co_await UnderContext(
      ctx, [&](auto token) { return asio::async_read(socket, asio::buffer(&c, 1), token); });
  if (ec) co_return;
  std::string answer;
  if (c == 't') throw std::runtime_error("broken request");
  if (c == 'e') answer = "e";
  if (c == 'w') {
    auto io_thread = std::this_thread::get_id();
    auto worker = co_await server->workers().Run([] { return std::this_thread::get_id(); });
    answer = worker != io_thread && std::this_thread::get_id() == io_thread ? "other" : "same";
    try {
      co_await server->workers().Run([]() -> int { throw std::runtime_error("x"); });
    } catch (const std::runtime_error&) {
      answer += "+caught";
    }
  }
  co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
}

TEST(TcpServerTest, AFaultEndsOnlyItsConnection) {
  std::promise<Error> fault;
  auto server = TcpServer::ListenLoopback({.fault = [&](const Error& e) { fault.set_value(e); }});
  ASSERT_TRUE(server);
  TcpServer* s = server->get();
  s->Start([s](tcp::socket& socket, Context ctx) { return Serve(s, socket, std::move(ctx)); });

  Client broken(s->port());
  broken.Send("t");
  EXPECT_EQ(broken.ReadToEnd(), "");
  EXPECT_EQ(fault.get_future().get().Message(), "connection failed: broken request");

  Client next(s->port());
  next.Send("e");
  EXPECT_EQ(next.ReadToEnd(), "e");
}

TEST(TcpServerTest, WorkersRunOffTheIoThreadAndRethrow) {
  auto server = TcpServer::ListenLoopback({.workers = 2});
  ASSERT_TRUE(server);
  TcpServer* s = server->get();
  s->Start([s](tcp::socket& socket, Context ctx) { return Serve(s, socket, std::move(ctx)); });
  Client client(s->port());
  client.Send("w");
  EXPECT_EQ(client.ReadToEnd(), "other+caught");
}

TEST(TcpServerTest, CloseEndsWaitingConnectionsThroughTheirContexts) {
  auto server = TcpServer::ListenLoopback({});
  ASSERT_TRUE(server);
  TcpServer* s = server->get();
  std::promise<void> reading;
  std::promise<Status> ended;
  s->Start([&](tcp::socket& socket, Context ctx) -> asio::awaitable<void> {
    char c;
    reading.set_value();
    auto [ec, n] = co_await UnderContext(
        ctx, [&](auto token) { return asio::async_read(socket, asio::buffer(&c, 1), token); });
    ended.set_value(AsioStatus(ctx, ec, "read"));
  });
  Client client(s->port());
  reading.get_future().wait();
  EXPECT_EQ(s->open_connections(), 1);
  s->Close();
  Status status = ended.get_future().get();
  ASSERT_FALSE(status);
  EXPECT_TRUE(Is(status.error(), ErrCanceled));
  EXPECT_EQ(client.ReadToEnd(), "");
  server->reset();
}

TEST(TcpServerTest, WaitIdleWaitsForOpenConnectionsOrItsContext) {
  auto server = TcpServer::ListenLoopback({});
  ASSERT_TRUE(server);
  TcpServer* s = server->get();
  EXPECT_TRUE(s->WaitIdle(Context::Background())) << "idle before any connection";
  std::promise<void> reading;
  s->Start([&](tcp::socket& socket, Context ctx) -> asio::awaitable<void> {
    char c;
    reading.set_value();
    (void)co_await UnderContext(
        ctx, [&](auto token) { return asio::async_read(socket, asio::buffer(&c, 1), token); });
  });
  Client client(s->port());
  reading.get_future().wait();

  auto [given_up, give_up] = Context::WithCancel(Context::Background());
  std::promise<Status> waited;
  std::thread waiter([&, ctx = given_up] { waited.set_value(s->WaitIdle(ctx)); });
  give_up();
  waiter.join();
  Status status = waited.get_future().get();
  ASSERT_FALSE(status) << "the connection is still open";
  EXPECT_TRUE(Is(status.error(), ErrCanceled));
  EXPECT_EQ(s->open_connections(), 1);

  // The connection's read ends with the client's byte, and so does the wait.
  client.Send("x");
  EXPECT_TRUE(s->WaitIdle(Context::Background()));
  EXPECT_EQ(s->open_connections(), 0);
}

TEST(TcpServerTest, ListensOnTheAddressGiven) {
  auto server = TcpServer::Listen("127.0.0.2:0", {.loopback_only = false});
  ASSERT_TRUE(server) << server.error().Message();
  TcpServer* s = server->get();
  EXPECT_EQ(s->address(), "127.0.0.2:" + std::to_string(s->port()));
  std::promise<std::string> local;
  s->Start([&](tcp::socket& socket, Context ctx) {
    local.set_value(socket.local_endpoint().address().to_string());
    return Serve(s, socket, std::move(ctx));
  });
  Client client(s->port(), "127.0.0.2");
  client.Send("e");
  EXPECT_EQ(client.ReadToEnd(), "e");
  EXPECT_EQ(local.get_future().get(), "127.0.0.2");
}

TEST(TcpServerTest, RefusesAnAddressItCannotListenOn) {
  struct Case {
    const char* address;
    const char* error;
  };
  for (const Case& c : {
           Case{"127.0.0.1", "listen: address 127.0.0.1: missing port in address"},
           Case{"127.0.0.1:65536", "listen: address 127.0.0.1:65536: port must be 0 to 65535"},
           Case{"[::1:80", "listen: address [::1:80: missing ']' in address"},
           Case{"relay.example:80", "listen: address relay.example:80: host must be an IP address"},
           Case{":80", "listen: address :80: host must be an IP address"},
           // Under loopback_only only the plain forms of a loopback address count.
           Case{"[::ffff:127.0.0.2]:0",
                "listen: address [::ffff:127.0.0.2]:0: not a loopback address"},
       }) {
    auto server = TcpServer::Listen(c.address, {});
    ASSERT_FALSE(server) << c.address;
    EXPECT_EQ(server.error().Message(), c.error);
  }
}

TEST(TcpServerTest, TheAdmissionHookRefusesBeforeTheConnectionRuns) {
  std::vector<TcpServer::Peer> peers;  // touched only on the accepting strand, read after Close
  std::promise<Error> fault;
  int served = 0;
  TcpServer::Settings settings{.fault = [&](const Error& e) { fault.set_value(e); }};
  settings.admit = [&](const TcpServer::Peer& peer) -> Status {
    peers.push_back(peer);
    if (peers.size() == 1) return Fail("too many from this source");
    if (peers.size() == 2) throw std::runtime_error("rate table unreadable");
    return Ok();
  };
  auto server = TcpServer::ListenLoopback(std::move(settings));
  ASSERT_TRUE(server);
  TcpServer* s = server->get();
  s->Start([&](tcp::socket& socket, Context ctx) {
    ++served;
    return Serve(s, socket, std::move(ctx));
  });

  Client refused(s->port());
  const uint16_t refused_port = refused.socket.local_endpoint().port();
  // Nothing is sent on the refused ones: data left unread would make the close a reset.
  EXPECT_EQ(refused.ReadToEnd(), "");
  Client thrown(s->port());
  EXPECT_EQ(thrown.ReadToEnd(), "");
  EXPECT_EQ(fault.get_future().get().Message(), "admission failed: rate table unreadable");
  Client admitted(s->port());
  admitted.Send("e");
  EXPECT_EQ(admitted.ReadToEnd(), "e");

  server->reset();
  EXPECT_EQ(served, 1);
  ASSERT_EQ(peers.size(), 3u);
  EXPECT_EQ(peers[0].address, "127.0.0.1");
  EXPECT_EQ(peers[0].port, refused_port);
}

}  // namespace
}  // namespace base
