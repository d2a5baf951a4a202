#include "companion-e2ee/e2ee/relay_exchanger.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <exception>

namespace e2ee {
namespace {

inline const base::Error& ErrExchangeInterrupted =
    base::Sentinel("secure frame exchange interrupted");

}  // namespace

RelayExchanger::RelayExchanger(std::shared_ptr<RelayForwarder> forwarder)
    : forwarder_(std::move(forwarder)), executor_(forwarder_->connection().socket().executor()) {}

RelayExchanger::~RelayExchanger() { forwarder_->Close(); }

base::Result<Frame> RelayExchanger::Exchange(const base::Context& ctx, const Frame& request) {
  auto forwarder = forwarder_;
  try {
    return boost::asio::co_spawn(
               executor_,
               [forwarder, ctx, request]() -> cspcarrier::Task<base::Result<Frame>> {
                 co_return co_await forwarder->Exchange(ctx, request);
               },
               boost::asio::use_future)
        .get();
  } catch (const std::exception&) {
    return base::Fail(ErrExchangeInterrupted);
  }
}

}  // namespace e2ee
