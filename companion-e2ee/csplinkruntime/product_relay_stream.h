#ifndef COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_RELAY_STREAM_H_
#define COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_RELAY_STREAM_H_

// The relay streams of a product connection and the blocking runs above them. A relay channel is
// an event-loop connection, while Join, enrolment, Login and the Link application client read and
// write from their own threads; so each relay stream lives on an event loop of its own, which
// stays until the last holder of the stream lets it go, and the runs see the stream through a
// blocking view whose operations run on that loop.

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/job_runner.h"
#include "base/result.h"
#include "companion-e2ee/cspapplication/client.h"
#include "companion-e2ee/cspcarrier/connection.h"
#include "companion-e2ee/cspjoinruntime/connection.h"
#include "companion-e2ee/csplinkruntime/product_connection_attempt.h"
#include "streaming-worker/continuous/clock.h"

namespace csplinkruntime {

inline const base::Error& ErrRelayLoop = base::Sentinel("portable Link Relay stream interrupted");

// One event loop on a thread of its own; its destruction lets the loop run dry and joins it.
class productRelayLoop {
 public:
  productRelayLoop();
  ~productRelayLoop();
  productRelayLoop(const productRelayLoop&) = delete;
  productRelayLoop& operator=(const productRelayLoop&) = delete;

  bool running() const { return started_; }
  cspcarrier::Executor executor() { return io_.get_executor(); }
  bool onLoop() { return io_.get_executor().running_in_this_thread(); }

  // Runs `task` on the loop and waits for it; never from the loop's own thread.
  template <typename T>
  base::Result<T> Run(cspcarrier::Task<base::Result<T>> task) {
    if (!started_ || onLoop()) return base::Fail(ErrRelayLoop);
    try {
      return boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future).get();
    } catch (const std::exception&) {
      return base::Fail(ErrRelayLoop);
    }
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  bool started_ = false;
  // Last, so that the loop's thread is joined before the loop goes.
  base::JobRunner runner_;
};

// Opens a connection on a new loop and keeps the two together: the stream that the attempt holds.
// The connection is closed and destroyed on its loop when the last holder drops the stream.
base::Result<productStream> openOnRelayLoop(
    const std::function<cspcarrier::Task<base::Result<cspcarrier::ConnectionPtr>>()>& open);

// The same for a stream that a transport opens, shared with whatever else holds it.
base::Result<productStream> openStreamOnRelayLoop(
    const std::function<cspcarrier::Task<base::Result<productStream>>()>& open);

// The blocking view of a relay stream, for the Join and Login runs (a connection with a wall-clock
// deadline, measured on `clock`) and for the Link application client (closable from any thread).
// Closing the view closes the stream it shows.
class productBlockingStream final : public cspjoinruntime::Connection,
                                    public cspapplication::Connection {
 public:
  // `clock` measures deadlines and must outlive the view.
  productBlockingStream(productStream stream, continuous::Clock* clock);
  ~productBlockingStream() override;
  productBlockingStream(const productBlockingStream&) = delete;
  productBlockingStream& operator=(const productBlockingStream&) = delete;

  base::IoResult Read(base::MutableByteSpan out) override;
  base::IoResult Write(base::ByteSpan data) override;
  // A deadline that passes ends the stream: every later read and write fails.
  base::Status SetDeadline(continuous::WallTime deadline) override;
  void Close() override;
  base::Status CloseWrite();

  const productStream& stream() const { return stream_; }

 private:
  void clearDeadline();

  productStream stream_;
  continuous::Clock* clock_;
  std::mutex mu_;
  base::CancelFunc deadlineCancel_;
  std::optional<base::Subscription> deadlineWatch_;
  std::atomic<bool> expired_{false};
};

}  // namespace csplinkruntime

#endif  // COMPANION_E2EE_CSPLINKRUNTIME_PRODUCT_RELAY_STREAM_H_
