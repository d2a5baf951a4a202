#include "companion-e2ee/csplinkruntime/product_relay_stream.h"

#include <chrono>
#include <utility>

#include "streaming-worker/continuous/io_deadline.h"
#include "streaming-worker/continuous/wall_clock.h"

namespace csplinkruntime {
namespace {

namespace asio = boost::asio;

// How long a loop may take to run dry once nothing holds its streams.
constexpr std::chrono::seconds kLoopDrainBound{5};

// A connection together with the loop it lives on.
class loopConnection final : public cspcarrier::Connection {
 public:
  loopConnection(std::shared_ptr<productRelayLoop> loop, productStream inner)
      : loop_(std::move(loop)), inner_(std::move(inner)) {}
  ~loopConnection() override {
    if (!inner_) return;
    (void)inner_->Close();
    if (loop_->onLoop()) {
      inner_.reset();
      return;
    }
    (void)loop_->Run([](productStream owned) -> cspcarrier::Task<base::Result<bool>> {
      owned.reset();
      co_return true;
    }(std::move(inner_)));
  }

  cspcarrier::Executor executor() override { return inner_->executor(); }
  cspcarrier::Task<base::IoResult> Read(base::MutableByteSpan out) override {
    co_return co_await inner_->Read(out);
  }
  cspcarrier::Task<base::IoResult> Write(base::ByteSpan data) override {
    co_return co_await inner_->Write(data);
  }
  cspcarrier::Task<base::Status> CloseWrite() override { co_return co_await inner_->CloseWrite(); }
  base::Status Close() override { return inner_->Close(); }
  std::optional<cspcarrier::Address> LocalAddress() override { return inner_->LocalAddress(); }
  std::optional<cspcarrier::Address> RemoteAddress() override { return inner_->RemoteAddress(); }
  base::Status SetReadDeadline(std::optional<cspcarrier::TimePoint> d) override {
    return inner_->SetReadDeadline(d);
  }
  base::Status SetWriteDeadline(std::optional<cspcarrier::TimePoint> d) override {
    return inner_->SetWriteDeadline(d);
  }

 private:
  std::shared_ptr<productRelayLoop> loop_;
  productStream inner_;
};

template <typename T>
T runOn(cspcarrier::Connection& stream, cspcarrier::Task<T> task, T interrupted) {
  try {
    return asio::co_spawn(stream.executor(), std::move(task), asio::use_future).get();
  } catch (const std::exception&) {
    return interrupted;
  }
}

}  // namespace

productRelayLoop::productRelayLoop()
    : guard_(asio::make_work_guard(io_)), runner_(base::Context::Background()) {
  started_ = static_cast<bool>(runner_.Start([this](const base::Context&) { io_.run(); }));
}

productRelayLoop::~productRelayLoop() {
  guard_.reset();
  if (!runner_.Stop(kLoopDrainBound)) io_.stop();
}

base::Result<productStream> openOnRelayLoop(
    const std::function<cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>>()>& open) {
  auto loop = std::make_shared<productRelayLoop>();
  TW_ASSIGN_OR_RETURN(cspcarrier::ConnectionPtr connection, loop->Run(open()));
  if (!connection) return base::Fail(ErrRelayLoop);
  return productStream(std::make_shared<loopConnection>(std::move(loop), std::move(connection)));
}

base::Result<productStream> openStreamOnRelayLoop(
    const std::function<cspcarrier::Task<base::Result<productStream>>()>& open) {
  auto loop = std::make_shared<productRelayLoop>();
  TW_ASSIGN_OR_RETURN(productStream stream, loop->Run(open()));
  if (!stream) return base::Fail(ErrRelayLoop);
  return productStream(std::make_shared<loopConnection>(std::move(loop), std::move(stream)));
}

productBlockingStream::productBlockingStream(productStream stream, continuous::Clock* clock)
    : stream_(std::move(stream)), clock_(clock) {}

productBlockingStream::~productBlockingStream() { clearDeadline(); }

base::IoResult productBlockingStream::Read(base::MutableByteSpan out) {
  if (expired_) return {0, cspcarrier::ErrTimeout};
  return runOn(*stream_, stream_->Read(out), base::IoResult{0, cspcarrier::ErrClosed});
}

base::IoResult productBlockingStream::Write(base::ByteSpan data) {
  if (expired_) return {0, cspcarrier::ErrTimeout};
  return runOn(*stream_, stream_->Write(data), base::IoResult{0, cspcarrier::ErrClosed});
}

base::Status productBlockingStream::CloseWrite() {
  return runOn(*stream_, stream_->CloseWrite(), base::Status(base::Fail(cspcarrier::ErrClosed)));
}

void productBlockingStream::Close() {
  clearDeadline();
  (void)stream_->Close();
}

void productBlockingStream::clearDeadline() {
  std::optional<base::Subscription> watch;
  base::CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    watch = std::move(deadlineWatch_);
    deadlineWatch_.reset();
    cancel = std::move(deadlineCancel_);
    deadlineCancel_ = nullptr;
  }
  // Unregistered before its context is cancelled, so clearing never counts as passing.
  watch.reset();
  if (cancel) cancel();
}

base::Status productBlockingStream::SetDeadline(continuous::WallTime deadline) {
  clearDeadline();
  if (deadline == continuous::WallTime()) return base::Ok();
  if (clock_ == nullptr) return base::Fail(cspcarrier::ErrTimeout);
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
      deadline - continuous::SystemWallClock().Now());
  if (left <= std::chrono::nanoseconds::zero()) {
    expired_ = true;
    (void)stream_->Close();
    return base::Ok();
  }
  auto [ctx, cancel] = continuous::WithTimeout(*clock_, base::Context::Background(), left);
  std::lock_guard lock(mu_);
  deadlineCancel_ = std::move(cancel);
  deadlineWatch_.emplace(ctx.OnDone([this] {
    expired_ = true;
    (void)stream_->Close();
  }));
  return base::Ok();
}

}  // namespace csplinkruntime
