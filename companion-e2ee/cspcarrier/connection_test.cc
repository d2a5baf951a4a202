#include "companion-e2ee/cspcarrier/connection.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "companion-e2ee/cspcarrier/clock_deadline.h"
#include "companion-e2ee/cspcarrier/fake_connection.h"
#include "companion-e2ee/cspcarrier/gathered_write.h"
#include "companion-e2ee/cspcarrier/test_support.h"
#include "companion-e2ee/cspcarrier/websocket.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace cspcarrier {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A TCP connection of ours with a plain socket as its peer.
class CarrierTcpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(peer_io_, {asio::ip::make_address("127.0.0.1"), 0});
    auto dialed = RunTask(
        io_, DialTcp(base::Context::Background(),
                     {asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()}));
    ASSERT_TRUE(dialed);
    conn_ = std::move(*dialed);
    acceptor.accept(peer_);
  }

  asio::io_context io_;
  asio::io_context peer_io_;
  tcp::socket peer_{peer_io_};
  ConnectionPtr conn_;
};

TEST_F(CarrierTcpTest, BytesTravelBothWaysAndCloseWriteEndsTheStream) {
  EXPECT_EQ(conn_->RemoteAddress(), peer_.local_endpoint());
  EXPECT_EQ(conn_->LocalAddress(), peer_.remote_endpoint());
  asio::write(peer_, asio::buffer("abc", 3));
  uint8_t got[3];
  ASSERT_TRUE(RunTask(io_, ReadFull(*conn_, got)));
  EXPECT_EQ(std::string(got, got + 3), "abc");

  const uint8_t out[] = {'x', 'y'};
  auto wrote = RunTask(io_, conn_->Write(out));
  EXPECT_EQ(wrote.count, 2);
  ASSERT_TRUE(RunTask(io_, conn_->CloseWrite()));
  ASSERT_TRUE(RunTask(io_, conn_->CloseWrite()));
  std::string rest;
  boost::system::error_code ec;
  asio::read(peer_, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(rest, "xy");
  EXPECT_EQ(ec, asio::error::eof);
  auto after = RunTask(io_, conn_->Write(out));
  ASSERT_TRUE(after.err);
  EXPECT_TRUE(base::Is(*after.err, ErrClosed));

  peer_.close();
  auto end = RunTask(io_, conn_->Read(got));
  EXPECT_EQ(end.count, 0);
  ASSERT_TRUE(end.err);
  EXPECT_TRUE(base::Is(*end.err, base::ErrEOF));
}

// Two pieces go out as the one buffer they would be joined into, a piece larger than the socket
// takes at once among them; a carrier that is not TCP gets no gathered write.
TEST_F(CarrierTcpTest, AGatheredWriteSendsTheHeadThenTheBody) {
  const base::Bytes head = {0, 0x30, 0, 0};
  base::Bytes body(3 << 20);
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
  base::Bytes got(head.size() + body.size());
  std::thread reader([&] {
    boost::system::error_code ec;
    asio::read(peer_, asio::buffer(got), ec);
  });
  auto gathered = GatheredTcpWrite(*conn_, head, body);
  ASSERT_TRUE(gathered);
  const base::IoResult wrote = RunTask(io_, std::move(*gathered));
  reader.join();
  EXPECT_FALSE(wrote.err);
  EXPECT_EQ(wrote.count, static_cast<int64_t>(got.size()));
  base::Bytes joined = head;
  base::Append(joined, body);
  EXPECT_EQ(got, joined);

  ASSERT_TRUE(RunTask(io_, conn_->CloseWrite()));
  const base::IoResult after = RunTask(io_, std::move(*GatheredTcpWrite(*conn_, head, body)));
  ASSERT_TRUE(after.err);
  EXPECT_TRUE(base::Is(*after.err, ErrClosed));

  FakeConnection fake(io_.get_executor(), std::nullopt);
  EXPECT_FALSE(GatheredTcpWrite(fake, head, body));
}

// The socket of this process whose local end is `local`, found among the open descriptors.
int SocketAt(const tcp::endpoint& local) {
  DIR* fds = opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(fds)) {
    const int fd = atoi(entry->d_name);
    sockaddr_in address{};
    socklen_t size = sizeof(address);
    if (fd <= 2 || fd == dirfd(fds) ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
        address.sin_family != AF_INET) {
      continue;
    }
    if (ntohs(address.sin_port) == local.port()) found = fd;
  }
  closedir(fds);
  return found;
}

// A dead peer is noticed: the connection probes after 30 s of silence, every 30 s.
TEST_F(CarrierTcpTest, TheConnectionKeepsAliveEvery30Seconds) {
  ASSERT_TRUE(conn_->LocalAddress());
  const int fd = SocketAt(*conn_->LocalAddress());
  ASSERT_GE(fd, 0);
  int on = 0, idle = 0, interval = 0;
  socklen_t size = sizeof(int);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &size), 0);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &size), 0);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, &size), 0);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 30);
  EXPECT_EQ(interval, 30);
}

TEST_F(CarrierTcpTest, ADeadlineEndsABlockedReadAndRefusesTheNext) {
  uint8_t got[1];
  ASSERT_TRUE(
      conn_->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
  auto blocked = RunTask(io_, conn_->Read(got));
  ASSERT_TRUE(blocked.err);
  EXPECT_TRUE(base::Is(*blocked.err, ErrTimeout));
  auto next = RunTask(io_, conn_->Read(got));
  ASSERT_TRUE(next.err);
  EXPECT_TRUE(base::Is(*next.err, ErrTimeout));
  // A cleared deadline lets reads through again.
  ASSERT_TRUE(conn_->SetReadDeadline(std::nullopt));
  asio::write(peer_, asio::buffer("z", 1));
  auto read = RunTask(io_, conn_->Read(got));
  EXPECT_EQ(read.count, 1);
  EXPECT_FALSE(read.err);

  const uint8_t out[] = {1};
  ASSERT_TRUE(conn_->SetWriteDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
  auto late = RunTask(io_, conn_->Write(out));
  ASSERT_TRUE(late.err);
  EXPECT_TRUE(base::Is(*late.err, ErrTimeout));
}

TEST_F(CarrierTcpTest, TheEndOfABoundContextClosesABlockedRead) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  base::Subscription bound = CloseWhenDone(ctx, *conn_);
  uint8_t got[1];
  // The peer's first byte is the signal to end the context from another thread.
  std::thread ender([&, cancel = cancel] {
    uint8_t first;
    asio::read(peer_, asio::buffer(&first, 1));
    cancel();
  });
  auto read = RunTask(io_, [&]() -> Task<base::IoResult> {
    const uint8_t poke[] = {7};
    co_await conn_->Write(poke);
    co_return co_await conn_->Read(got);
  }());
  ender.join();
  ASSERT_TRUE(read.err);
  EXPECT_TRUE(base::Is(*read.err, ErrClosed));
  EXPECT_TRUE(conn_->Close());
  std::string rest;
  boost::system::error_code ec;
  asio::read(peer_, asio::dynamic_buffer(rest), ec);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(CarrierTcpTest, ADeadlineOnASteppedClockClosesABlockedReadAtItsTime) {
  continuous::FakeClock clock;
  auto deadline = SetDeadlineAfter(*conn_, Deadlines::kRead, clock, std::chrono::seconds(10));
  ASSERT_TRUE(deadline);
  std::optional<base::IoResult> read;
  uint8_t got[1];
  io_.restart();
  asio::co_spawn(
      io_, [&]() -> Task<void> { read = co_await conn_->Read(got); }, asio::detached);
  io_.poll();
  clock.Advance(std::chrono::seconds(9));
  io_.poll();
  EXPECT_FALSE(read);
  clock.Advance(std::chrono::seconds(1));
  io_.run();
  ASSERT_TRUE(read && read->err);
  EXPECT_TRUE(base::Is(*read->err, ErrClosed));
}

TEST_F(CarrierTcpTest, ADeadlineTakenOnAClockKeepsTheSoonerOne) {
  const TimePoint past = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  const uint8_t out[] = {1};
  uint8_t got[1];
  struct Case {
    const char* name;
    std::shared_ptr<continuous::Clock> clock;
    std::chrono::nanoseconds d;
    std::optional<TimePoint> sooner;
  };
  const Case cases[] = {
      {"real time, passed", continuous::SystemClock(), -std::chrono::seconds(1), std::nullopt},
      {"real time, sooner passed", continuous::SystemClock(), std::chrono::hours(1), past},
      {"stepped, sooner passed", std::make_shared<continuous::FakeClock>(), std::chrono::hours(1),
       past},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto deadline = SetDeadlineAfter(*conn_, Deadlines::kBoth, *c.clock, c.d, c.sooner);
    ASSERT_TRUE(deadline);
    auto read = RunTask(io_, conn_->Read(got));
    ASSERT_TRUE(read.err);
    EXPECT_TRUE(base::Is(*read.err, ErrTimeout));
    auto write = RunTask(io_, conn_->Write(out));
    ASSERT_TRUE(write.err);
    EXPECT_TRUE(base::Is(*write.err, ErrTimeout));
  }
  // The write deadline alone leaves reads through.
  auto deadline = SetDeadlineAfter(*conn_, Deadlines::kWrite, *continuous::SystemClock(),
                                   std::chrono::hours(1), past);
  ASSERT_TRUE(conn_->SetReadDeadline(std::nullopt));
  asio::write(peer_, asio::buffer("z", 1));
  auto read = RunTask(io_, conn_->Read(got));
  EXPECT_EQ(read.count, 1);
  EXPECT_TRUE(base::Is(*RunTask(io_, conn_->Write(out)).err, ErrTimeout));
}

TEST(CarrierDeadlineTest, TheOwnersWriteDeadlineMayOnlyBeShortened) {
  const TimePoint t = TimePoint() + std::chrono::hours(1);
  const TimePoint earlier = t - std::chrono::milliseconds(5);
  const TimePoint later = t + std::chrono::seconds(1);
  struct Case {
    std::optional<TimePoint> owned, library, effective;
  } cases[] = {
      {t, later, t}, {t, std::nullopt, t},         {t, earlier, earlier},
      {t, t, t},     {std::nullopt, later, later}, {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(EffectiveWriteDeadline(c.owned, c.library), c.effective);
}

}  // namespace
}  // namespace cspcarrier
