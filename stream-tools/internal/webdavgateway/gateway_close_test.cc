// The ordered close under parallel load: every admitted request must be counted out on every
// way it can end (answered, abandoned mid-body, cut off by the close), or the close would wait
// for a count that never reaches zero.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "stream-tools/internal/webdavgateway/write_test_support.h"

namespace webdavgateway {
namespace {

class GatewayCloseTest : public WritableShareTest {};

TEST_F(GatewayCloseTest, CloseUnderParallelLoadFinishes) {
  tree_.Write("share/gross.bin", std::string(3 << 20, 'g'));
  tree_.Mkdir("share/ordner");
  Start();
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back([&, i] {
      int round = 0;
      while (!stop.load()) {
        RawConnection c(port_);
        std::string name = "/ordner/f" + std::to_string(i) + "-" + std::to_string(round++);
        switch (i % 4) {
          case 0:  // keep-alive: several requests on one connection
            c.Send(RequestText("GET", "/gross.bin", {}, ""));
            c.Send(RequestText("PROPFIND", "/ordner", {{"Depth", "1"}}, ""));
            break;
          case 1:
            c.Send(RequestText("PUT", name, {}, std::string(70000, 'p')));
            break;
          case 2:  // a body that never completes: the close must cut it off
            c.Send(RequestText("PUT", name, {{"Content-Length", "1000000"}}, "anfang"));
            break;
          case 3:
            c.Send(RequestText("LOCK", name, {},
                               "<?xml version=\"1.0\"?><D:lockinfo xmlns:D=\"DAV:\"><D:lockscope>"
                               "<D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype>"
                               "</D:lockinfo>"));
            break;
        }
        if (c.Read()) ++answered;
      }
    });
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (answered.load() < 200 && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
  }
  base::Status closed = gateway_->closeWithin(std::chrono::seconds(15));
  EXPECT_TRUE(closed.has_value()) << closed.error().Message();
  EXPECT_TRUE(gateway_->Done().Done());
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_GE(answered.load(), 200);
  for (const auto& [path, content] : Tree()) {
    EXPECT_EQ(path.find(".tw-write-"), std::string::npos) << "stage left behind: " << path;
  }
}

}  // namespace
}  // namespace webdavgateway
