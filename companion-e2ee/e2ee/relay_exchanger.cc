#include "companion-e2ee/e2ee/relay_exchanger.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>
#include <future>
#include <memory>

namespace e2ee {
namespace {

inline const base::Error& ErrExchangeInterrupted =
    base::Sentinel("secure frame exchange interrupted");

}  // namespace

RelayExchanger::RelayExchanger(std::shared_ptr<RelayForwarder> forwarder)
    : forwarder_(std::move(forwarder)), executor_(forwarder_->connection().socket().executor()) {}

RelayExchanger::~RelayExchanger() { forwarder_->Close(); }

base::Result<Frame> RelayExchanger::Exchange(const base::Context& ctx, const Sealer& seal) {
  auto forwarder = forwarder_;
  std::future<base::Result<Frame>> reply;
  try {
    std::lock_guard lock(send_mu_);
    TW_ASSIGN_OR_RETURN(Frame request, seal());
    auto sent = std::make_shared<std::promise<void>>();
    std::future<void> written = sent->get_future();
    reply = boost::asio::co_spawn(
        executor_,
        [forwarder, ctx, request = std::move(request),
         sent]() -> cspcarrier::Task<base::Result<Frame>> {
          co_return co_await forwarder->Exchange(ctx, request, [sent] { sent->set_value(); });
        },
        boost::asio::use_future);
    // Ready too when the exchange is dropped unrun, which breaks the promise.
    written.wait();
  } catch (const std::exception&) {
    return base::Fail(ErrExchangeInterrupted);
  }
  try {
    return reply.get();
  } catch (const std::exception&) {
    return base::Fail(ErrExchangeInterrupted);
  }
}

}  // namespace e2ee
