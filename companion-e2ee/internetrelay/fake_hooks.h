#ifndef COMPANION_E2EE_INTERNETRELAY_FAKE_HOOKS_H_
#define COMPANION_E2EE_INTERNETRELAY_FAKE_HOOKS_H_

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <mutex>
#include <string>

#include "companion-e2ee/internetrelay/hooks.h"

namespace internetrelay {

// What a fake hook saw, for the test thread to wait on.
class HookRecord {
 public:
  void Add(std::string line, base::Bytes bytes) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    bytes_.push_back(std::move(bytes));
    cv_.notify_all();
  }
  // Waits (at most 20 s, a hang) until `n` connections were seen.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
  }
  std::string Line(size_t i) {
    std::lock_guard lock(mu_);
    return lines_.at(i);
  }
  base::Bytes Bytes(size_t i) {
    std::lock_guard lock(mu_);
    return bytes_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<base::Bytes> bytes_;
};

// A Registry service that reads `request_size` bytes behind the line and answers "REGISTRY" and
// LF.
class FakeRegistryService : public RegistryService {
 public:
  explicit FakeRegistryService(size_t request_size) : request_size_(request_size) {}
  boost::asio::awaitable<base::Status> ServePreparedConnection(std::shared_ptr<Conn> conn,
                                                               std::string line, int64_t) override {
    base::Bytes request(request_size_);
    if (auto st = co_await conn->ReadFull(request); !st) co_return st;
    record.Add(std::move(line), std::move(request));
    co_return co_await conn->Write(base::AsBytes("REGISTRY\n"));
  }
  HookRecord record;

 private:
  size_t request_size_;
};

// A control handler that reads `size` bytes, records them and then holds the connection until
// the client ends it.
class FakeControlHandler : public ControlHandler {
 public:
  explicit FakeControlHandler(size_t size) : size_(size) {}
  boost::asio::awaitable<base::Status> HandleConnection(base::Context,
                                                        std::shared_ptr<Conn> conn) override {
    base::Bytes got(size_);
    if (auto st = co_await conn->ReadFull(got); !st) co_return st;
    record.Add("", std::move(got));
    uint8_t rest[256];
    while (co_await conn->ReadSome(rest)) {
    }
    co_return base::Ok();
  }
  HookRecord record;

 private:
  size_t size_;
};

}  // namespace internetrelay

#endif  // COMPANION_E2EE_INTERNETRELAY_FAKE_HOOKS_H_
