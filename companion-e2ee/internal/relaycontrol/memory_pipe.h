#ifndef COMPANION_E2EE_INTERNAL_RELAYCONTROL_MEMORY_PIPE_H_
#define COMPANION_E2EE_INTERNAL_RELAYCONTROL_MEMORY_PIPE_H_

// Two connected in-memory connections on one executor, for tests of what runs over a control
// connection: what one end writes the other reads; closing either end ends the other's reads.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

#include "companion-e2ee/cspcarrier/connection.h"

namespace relaycontrol::testing {

using Chunks =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, base::Bytes)>;

class MemoryConnection final : public cspcarrier::Connection {
 public:
  MemoryConnection(cspcarrier::Executor executor, std::shared_ptr<Chunks> in,
                   std::shared_ptr<Chunks> out)
      : executor_(std::move(executor)), in_(std::move(in)), out_(std::move(out)) {}
  ~MemoryConnection() override { (void)Close(); }

  cspcarrier::Executor executor() override { return executor_; }
  cspcarrier::Task<base::IoResult> Read(base::MutableByteSpan out) override {
    if (closed_) co_return base::IoResult{0, cspcarrier::ErrClosed};
    if (out.empty()) co_return base::IoResult{};
    if (pos_ == buffer_.size()) {
      auto [ec, chunk] = co_await in_->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (closed_) co_return base::IoResult{0, cspcarrier::ErrClosed};
      if (ec) co_return base::IoResult{0, base::ErrEOF};
      buffer_ = std::move(chunk);
      pos_ = 0;
    }
    size_t n = std::min(out.size(), buffer_.size() - pos_);
    std::copy_n(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    co_return base::IoResult{static_cast<int64_t>(n)};
  }
  cspcarrier::Task<base::IoResult> Write(base::ByteSpan data) override {
    if (closed_ || !out_->try_send(boost::system::error_code(), base::ToBytes(data))) {
      co_return base::IoResult{0, cspcarrier::ErrClosed};
    }
    co_return base::IoResult{static_cast<int64_t>(data.size())};
  }
  cspcarrier::Task<base::Status> CloseWrite() override {
    out_->close();
    co_return base::Ok();
  }
  base::Status Close() override {
    if (closed_.exchange(true)) return base::Ok();
    out_->close();
    in_->close();
    return base::Ok();
  }
  std::optional<cspcarrier::Address> LocalAddress() override { return std::nullopt; }
  std::optional<cspcarrier::Address> RemoteAddress() override { return std::nullopt; }
  base::Status SetReadDeadline(std::optional<cspcarrier::TimePoint>) override { return base::Ok(); }
  base::Status SetWriteDeadline(std::optional<cspcarrier::TimePoint>) override { return base::Ok(); }

 private:
  cspcarrier::Executor executor_;
  std::shared_ptr<Chunks> in_;
  std::shared_ptr<Chunks> out_;
  base::Bytes buffer_;
  size_t pos_ = 0;
  std::atomic<bool> closed_ = false;
};

inline std::pair<cspcarrier::ConnectionPtr, cspcarrier::ConnectionPtr> MemoryPair(
    cspcarrier::Executor executor) {
  auto a_to_b = std::make_shared<Chunks>(executor, 1024);
  auto b_to_a = std::make_shared<Chunks>(executor, 1024);
  return {std::make_unique<MemoryConnection>(executor, b_to_a, a_to_b),
          std::make_unique<MemoryConnection>(executor, a_to_b, b_to_a)};
}

}  // namespace relaycontrol::testing

#endif  // COMPANION_E2EE_INTERNAL_RELAYCONTROL_MEMORY_PIPE_H_
