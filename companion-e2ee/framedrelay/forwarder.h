#ifndef COMPANION_E2EE_FRAMEDRELAY_FORWARDER_H_
#define COMPANION_E2EE_FRAMEDRELAY_FORWARDER_H_

// A request/reply channel for secure frames over a framed relay connection whose handshake is
// done: any number of exchanges wait at once, each for the reply with its own request ID, while
// one pump task reads every incoming frame.
//
// It is a template over the secure frame so that this component does not depend on the session
// protocol, whose package creates forwarders; a frame is a JSON record with a `RequestID` text.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <concepts>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/asio_context.h"
#include "base/context.h"
#include "base/result.h"
#include "companion-e2ee/framedrelay/connection.h"

namespace framedrelay {

inline const base::Error& ErrConnectionRequired =
    base::Sentinel("framed relay connection required");
inline const base::Error& ErrDuplicateRequestID = base::Sentinel("duplicate in-flight request ID");
inline const base::Error& ErrUnknownRequestID = base::Sentinel("relay returned unknown request ID");
inline const base::Error& ErrForwarderClosed = base::Sentinel("framed relay forwarder closed");

template <typename T>
concept SecureFrameRecord = jsonrecord::Record<T> && requires(const T& frame) {
  { frame.RequestID } -> std::convertible_to<std::string>;
};

// Runs on the connection's executor: exchanges, the pump and the keepalive task all do. Close may
// be called from any thread.
template <SecureFrameRecord Frame>
class Forwarder : public std::enable_shared_from_this<Forwarder<Frame>> {
 public:
  // Owns `connection` from now on; starts its keepalive task and the pump.
  // The keepalives tick on `clock`, the system's when null.
  static base::Result<std::shared_ptr<Forwarder>> New(
      ConnectionPtr connection, std::shared_ptr<continuous::Clock> clock = nullptr) {
    if (!connection) return base::Fail(ErrConnectionRequired);
    std::shared_ptr<Forwarder> forwarder(new Forwarder(std::move(connection)));
    boost::asio::co_spawn(forwarder->executor_,
                          Keepalive(forwarder, KeepaliveTicker(std::move(clock))),
                          boost::asio::detached);
    boost::asio::co_spawn(forwarder->executor_, Pump(forwarder), boost::asio::detached);
    return forwarder;
  }

  ~Forwarder() { Close(); }
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  // Sends `request` and waits for the reply that carries its request ID. `sent`, when given, is
  // called once the request is written or known never to be.
  Task<base::Result<Frame>> Exchange(const base::Context& ctx, const Frame& request,
                                     std::function<void()> sent = nullptr) {
    struct onLeaving {
      std::function<void()> call;
      void operator()() {
        if (call) std::exchange(call, nullptr)();
      }
      ~onLeaving() { (*this)(); }
    } left{std::move(sent)};
    auto waiter = std::make_shared<Waiter>(executor_);
    const std::string id = request.RequestID;
    {
      std::lock_guard lock(mu_);
      if (waiters_.contains(id)) co_return base::Fail(ErrDuplicateRequestID);
      if (stopped_) co_return base::Fail(*stopped_);
      waiters_.emplace(id, waiter);
    }
    auto self = this->shared_from_this();
    base::Status written = co_await connection_->Write(ctx, kKindSecureFrame, request);
    left();
    if (!written) {
      Remove(id, waiter);
      co_return base::Fail(written.error());
    }
    while (!waiter->result) {
      if (ctx.Done()) {
        Remove(id, waiter);
        co_return base::Fail(*ctx.Err());
      }
      (void)co_await base::UnderContext(ctx,
                                        [&](auto token) { return waiter->wake.async_wait(token); });
    }
    co_return std::move(*waiter->result);
  }

  // Ends the pump and the keepalive task, closes the connection and ends every waiting exchange;
  // once.
  void Close() {
    if (closing_.exchange(true)) return;
    cancel_();
    connection_->Close();
    boost::asio::post(executor_, [waiters = Stop(ErrForwarderClosed)]() mutable {
      Deliver(std::move(waiters), ErrForwarderClosed);
    });
  }

  bool Done() const { return connection_->Done(); }
  // Ends once the forwarder has stopped: closed, or its connection failed.
  const base::Context& Ended() const { return ctx_; }
  std::optional<base::Error> Err() const { return connection_->Err(); }
  Connection& connection() { return *connection_; }

 private:
  struct Waiter {
    explicit Waiter(const cspcarrier::Executor& executor)
        : wake(executor, cspcarrier::TimePoint::max()) {}
    boost::asio::steady_timer wake;
    std::optional<base::Result<Frame>> result;
  };
  using Waiters = std::map<std::string, std::shared_ptr<Waiter>>;

  explicit Forwarder(ConnectionPtr connection)
      : connection_(std::move(connection)), executor_(connection_->socket().executor()) {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // The two tasks hold the forwarder until they end: both end once Close or a pump failure has
  // ended the forwarder's own context.
  static Task<void> Keepalive(std::shared_ptr<Forwarder> self,
                              std::unique_ptr<continuous::Ticker> ticker) {
    co_await self->connection_->KeepaliveLoop(self->ctx_, std::move(ticker));
  }

  static Task<void> Pump(std::shared_ptr<Forwarder> self) {
    Forwarder* raw = self.get();
    while (true) {
      Frame reply{};
      auto read = co_await raw->connection_->Read(raw->ctx_, kKindSecureFrame, &reply);
      if (!read) {
        raw->Fail(read.error());
        co_return;
      }
      std::shared_ptr<Waiter> waiter;
      {
        std::lock_guard lock(raw->mu_);
        if (auto it = raw->waiters_.find(reply.RequestID); it != raw->waiters_.end()) {
          waiter = std::move(it->second);
          raw->waiters_.erase(it);
        }
      }
      if (!waiter) {
        raw->Fail(ErrUnknownRequestID);
        co_return;
      }
      waiter->result = std::move(reply);
      waiter->wake.cancel();
    }
  }

  // Ends every waiting exchange with `err`; once the pump has stopped nothing reads the
  // connection, so it is closed with the cause recorded and later exchanges fail at once.
  void Fail(const base::Error& err) {
    Deliver(Stop(err), err);
    connection_->fail(err);
    cancel_();
  }

  Waiters Stop(const base::Error& err) {
    std::lock_guard lock(mu_);
    if (!stopped_) stopped_ = err;
    return std::exchange(waiters_, {});
  }

  static void Deliver(Waiters waiters, const base::Error& err) {
    for (auto& [id, waiter] : waiters) {
      waiter->result = base::Fail(err);
      waiter->wake.cancel();
    }
  }

  void Remove(const std::string& id, const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(mu_);
    if (auto it = waiters_.find(id); it != waiters_.end() && it->second == waiter)
      waiters_.erase(it);
  }

  ConnectionPtr connection_;
  cspcarrier::Executor executor_;
  base::Context ctx_;
  base::CancelFunc cancel_;
  std::atomic<bool> closing_{false};
  std::mutex mu_;
  Waiters waiters_;
  std::optional<base::Error> stopped_;
};

template <SecureFrameRecord Frame>
base::Result<std::shared_ptr<Forwarder<Frame>>> NewForwarder(
    ConnectionPtr connection, std::shared_ptr<continuous::Clock> clock = nullptr) {
  return Forwarder<Frame>::New(std::move(connection), std::move(clock));
}

}  // namespace framedrelay

#endif  // COMPANION_E2EE_FRAMEDRELAY_FORWARDER_H_
