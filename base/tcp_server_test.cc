#include "base/tcp_server.h"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/asio_context.h"

namespace base {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Client {
  explicit Client(uint16_t port) : socket(io) {
    socket.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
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

}  // namespace
}  // namespace base
