#ifndef COMPANION_E2EE_CSPCARRIER_FAKE_CONNECTION_H_
#define COMPANION_E2EE_CSPCARRIER_FAKE_CONNECTION_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "companion-e2ee/cspcarrier/connection.h"

namespace cspcarrier {

// An in-memory connection for tests and fuzzers of what dials, checks and reads connections:
// reads hand out the bytes it was given, at most `chunk` at a time, and then end the stream; writes
// are kept; the remote address is what the test says, and the test can see whether it was closed
// (the flag outlives the connection).
class FakeConnection final : public Connection {
 public:
  FakeConnection(Executor executor, std::optional<Address> remote, base::Bytes input = {},
                 size_t chunk = SIZE_MAX)
      : executor_(std::move(executor)),
        remote_(std::move(remote)),
        input_(std::move(input)),
        chunk_(chunk == 0 ? 1 : chunk) {}

  const std::shared_ptr<std::atomic<bool>>& closed() const { return closed_; }
  // Every Close call, the repeated ones too.
  const std::shared_ptr<std::atomic<int>>& closes() const { return closes_; }
  // Close fails with `err` (the connection is closed all the same).
  void FailClose(base::Error err) { close_error_ = std::move(err); }

  Executor executor() override { return executor_; }
  const base::Bytes& written() const { return written_; }

  Task<base::IoResult> Read(base::MutableByteSpan out) override {
    if (*closed_) co_return base::IoResult{0, ErrClosed};
    if (out.empty()) co_return base::IoResult{};
    size_t n = std::min({out.size(), chunk_, input_.size() - read_});
    if (n == 0) co_return base::IoResult{0, base::ErrEOF};
    std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(read_), n, out.begin());
    read_ += n;
    co_return base::IoResult{static_cast<int64_t>(n)};
  }
  Task<base::IoResult> Write(base::ByteSpan data) override {
    if (*closed_) co_return base::IoResult{0, ErrClosed};
    written_.insert(written_.end(), data.begin(), data.end());
    co_return base::IoResult{static_cast<int64_t>(data.size())};
  }
  Task<base::Status> CloseWrite() override { co_return base::Ok(); }
  base::Status Close() override {
    *closed_ = true;
    closes_->fetch_add(1);
    if (close_error_) return base::Fail(*close_error_);
    return base::Ok();
  }
  std::optional<Address> LocalAddress() override { return std::nullopt; }
  std::optional<Address> RemoteAddress() override { return remote_; }
  base::Status SetReadDeadline(std::optional<TimePoint>) override { return base::Ok(); }
  base::Status SetWriteDeadline(std::optional<TimePoint>) override { return base::Ok(); }

 private:
  Executor executor_;
  std::optional<Address> remote_;
  base::Bytes input_;
  size_t chunk_;
  size_t read_ = 0;
  base::Bytes written_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> closes_ = std::make_shared<std::atomic<int>>(0);
  std::optional<base::Error> close_error_;
};

}  // namespace cspcarrier

#endif  // COMPANION_E2EE_CSPCARRIER_FAKE_CONNECTION_H_
