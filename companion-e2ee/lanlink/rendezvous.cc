#include "companion-e2ee/lanlink/rendezvous.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>

#include "base/host_port.h"
#include "companion-e2ee/internetrelay/server.h"

namespace lanlink {

namespace {

namespace asio = boost::asio;
using std::chrono::hours;

base::Status CheckLimits(const RendezvousLimits& limits) {
  // Compared as unsigned numbers, so that a negative value is out of bounds too.
  const auto above = [](int64_t value, uint64_t most) {
    return static_cast<uint64_t>(value) > most;
  };
  if (above(limits.MaxWaitingSessions, 4096) || above(limits.MaxFrameBytes, 16777216) ||
      (limits.MaxFrameBytes >= 1 && limits.MaxFrameBytes <= 1023) ||
      above(limits.MaxConnectionsPerMin, 10000)) {
    return base::Fail(ErrRendezvousResources);
  }
  const auto longer = [](std::chrono::nanoseconds d) {
    return static_cast<uint64_t>(d.count()) >
           static_cast<uint64_t>(std::chrono::nanoseconds(hours(1)).count());
  };
  if (longer(limits.RegistrationTTL) || longer(limits.IdleTimeout) ||
      longer(limits.HandshakeTimeout)) {
    return base::Fail(ErrRendezvousLifetime);
  }
  return base::Ok();
}

// The address to listen on, as an IP literal the relay takes: a name is resolved here.
base::Result<std::pair<asio::ip::address, uint16_t>> Resolve(std::string_view bind_address) {
  TW_ASSIGN_OR_RETURN(base::HostPort split, base::SplitHostPort(bind_address));
  if (split.host.empty())
    return std::pair{asio::ip::address(asio::ip::address_v4::any()), split.port};
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(split.host, ec);
  if (!ec) return std::pair{literal, split.port};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(split.host.c_str(), nullptr, &hints, &found); rc != 0) {
    return base::Fail(base::Error("lookup " + split.host + ": " + gai_strerror(rc)));
  }
  asio::ip::address address;
  if (found->ai_family == AF_INET6) {
    asio::ip::address_v6::bytes_type bytes;
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(found->ai_addr);
    std::copy_n(in6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
    address = asio::ip::address_v6(bytes);
  } else {
    const auto* in4 = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
    address = asio::ip::address_v4(ntohl(in4->sin_addr.s_addr));
  }
  freeaddrinfo(found);
  return std::pair{address, split.port};
}

}  // namespace

base::Result<std::unique_ptr<Rendezvous>> StartRendezvous(std::string_view bind_address,
                                                          bool allow_lan,
                                                          const RendezvousLimits& limits) {
  TW_RETURN_IF_ERROR(CheckLimits(limits));
  if (bind_address.empty()) bind_address = kDefaultRendezvousAddress;
  if (bind_address.find("://") != std::string_view::npos) {
    return base::Fail(ErrRendezvousAddress);
  }
  TW_ASSIGN_OR_RETURN(auto resolved, Resolve(bind_address));
  const auto& [ip, port] = resolved;
  if (ip.is_unspecified() && !allow_lan) return base::Fail(ErrRendezvousWildcardBind);
  if (!ip.is_loopback() && !allow_lan) return base::Fail(ErrRendezvousNonLoopbackBind);

  // Everything else stays at the relay's defaults: no Registry, identity registries or control
  // hooks; locators are the public OPAQUE ones the peers derive themselves.
  internetrelay::Config config;
  config.AllowPublicOpaqueLocator = true;
  config.MaxWaitingSessions = limits.MaxWaitingSessions;
  config.MaxFrameBytes = limits.MaxFrameBytes;
  config.MaxConnectionsPerMin = limits.MaxConnectionsPerMin;
  config.RegistrationTTL = limits.RegistrationTTL;
  config.IdleTimeout = limits.IdleTimeout;
  config.HandshakeTimeout = limits.HandshakeTimeout;
  auto relay = internetrelay::Server::New(std::move(config));
  TW_RETURN_IF_ERROR(relay->Listen(base::JoinHostPort(ip.to_string(), port),
                                   /*allow_non_loopback=*/!ip.is_loopback()));
  std::string address = relay->Address();
  return std::unique_ptr<Rendezvous>(new Rendezvous(std::move(relay), std::move(address)));
}

Rendezvous::Rendezvous(std::shared_ptr<internetrelay::Server> relay, std::string address)
    : relay_(std::move(relay)), address_(std::move(address)) {}

Rendezvous::~Rendezvous() { (void)Close(); }

base::Status Rendezvous::Drain(const base::Context& ctx) { return relay_->Drain(ctx); }

base::Status Rendezvous::Close() {
  // The relay's Close is idempotent and ends every connection; the wait that follows returns
  // once their coroutines are done, so nothing of the rendezvous runs after this returns.
  relay_->Close();
  return relay_->Drain(base::Context::Background());
}

}  // namespace lanlink
