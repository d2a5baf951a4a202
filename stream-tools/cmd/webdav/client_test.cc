/*
 * Checks the time limits of Client::call without real waiting: a listening socket that never
 * replies stalls the call, and a fake clock is moved to just before and then onto the deadline.
 */
#include "stream-tools/cmd/webdav/client.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "gtest/gtest.h"
#include "streaming-worker/continuous/fake_clock.h"

namespace webdav {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// A service that takes the connection (the kernel accepts it) and never answers.
class SilentService {
 public:
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. Nothing calls
  // accept: the listen backlog completes the connection, so the client's connect and write succeed
  // and it stalls on the answer.
  SilentService() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&addr), size), 0);
    EXPECT_EQ(listen(fd_, 4), 0);
    EXPECT_EQ(getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size), 0);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentService() { close(fd_); }
  uint16_t port() const { return port_; }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// The 20 s of a call and the 40 s of a gateway wait are kept on the clock handed in.
TEST(ClientTest, ACallWhoseAnswerStallsEndsAtTheDeadlineOfTheClockHandedIn) {
  for (const auto& [method, bound] :
       {std::pair{"readOnlyShares", seconds(20)}, std::pair{"webdavWait", seconds(40)}}) {
    SCOPED_TRACE(method);
    SilentService service;
    auto clock = std::make_shared<continuous::FakeClock>();
    const Client client(ServiceAddress{.url = "http://127.0.0.1:" + std::to_string(service.port()),
                                       .port = service.port(),
                                       .token = std::string(32, 't')},
                        {}, clock);
    // The call blocks its thread, so it runs on another one while this thread moves the clock.
    auto called = std::async(
        std::launch::async, [&] { return client.call(base::Context(), "local", method, nullptr); });
    // Advancing is right only after the call has registered its timer; an earlier step would not
    // count towards the deadline.
    ASSERT_TRUE(clock->WaitForPending({bound}));
    clock->Advance(bound - nanoseconds(1));
    // At 19.999999999 s of the 20 s limit the call must still be running; the next nanosecond ends
    // it.
    EXPECT_EQ(called.wait_for(seconds(0)), std::future_status::timeout);
    clock->Advance(nanoseconds(1));
    base::Status status = called.get();
    ASSERT_FALSE(status);
    EXPECT_TRUE(status.error().SameAs(ErrServiceUnreachable)) << status.error().Message();
  }
}

}  // namespace
}  // namespace webdav
