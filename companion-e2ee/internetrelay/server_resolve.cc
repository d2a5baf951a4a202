#include "companion-e2ee/internal/relaywire/wire.h"
#include "companion-e2ee/internetrelay/server_internal.h"

// "TW-RELAY/1 resolve": which handle a waiting frame endpoint registered a locator under.

namespace internetrelay {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

awaitable<void> Server::ServeResolve(std::shared_ptr<Conn> conn, std::string locator) {
  std::string reply(relaywire::kReplyLocatorUnavailable);
  if (publicLocatorMode(config_) && relaywire::validLocator(locator)) {
    std::lock_guard lock(mu_);
    sweepExpired(clock_->Now());
    auto it = locators_.find(locator);
    if (it != locators_.end() && it->second->mode == relaywire::kModeFrame &&
        it->second->role == relaywire::kRoleEndpoint) {
      const std::string handle = locator.starts_with("public:")
                                     ? std::string(relaywire::kOpaqueResolveHandle)
                                     : it->second->handle;
      reply = "OK " + handle + "\n";
    }
  }
  (void)co_await conn->Write(base::AsBytes(reply));
}

}  // namespace internetrelay
