#include "companion-e2ee/cspcarrier/dialing.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_context.h"

namespace cspcarrier {

namespace asio = boost::asio;

namespace {

class AsioResolver final : public Resolver {
 public:
  Task<base::Result<std::vector<IPAddress>>> LookupIP(const base::Context& ctx,
                                                      const std::string& host) override {
    asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [ec, results] = co_await base::UnderContext(ctx, [&](auto token) {
      return resolver.async_resolve(host, "", asio::ip::resolver_base::flags(), token);
    });
    if (ec) co_return base::Fail(ErrTransportUnavailable);
    std::vector<IPAddress> addresses;
    for (const auto& entry : results) addresses.push_back(IPOf(entry.endpoint()));
    co_return addresses;
  }
};

class TcpDialer final : public NetworkDialer {
 public:
  Task<base::Result<ConnectionPtr>> Dial(const base::Context& ctx,
                                         const Address& address) override {
    return DialTcp(ctx, address);
  }
};

}  // namespace

Resolver& SystemResolver() {
  static AsioResolver* resolver = new AsioResolver();
  return *resolver;
}

NetworkDialer& SystemDialer() {
  static TcpDialer* dialer = new TcpDialer();
  return *dialer;
}

std::optional<std::vector<IPAddress>> SortedAllowedAddresses(
    std::span<const IPAddress> addresses, const std::function<bool(const IPAddress&)>& allows) {
  if (addresses.empty() || addresses.size() > kMaxResolvedAddresses || !allows) {
    return std::nullopt;
  }
  std::vector<IPAddress> accepted;
  for (const IPAddress& address : addresses) {
    if (!address.IsValid() || address.HasZone() || address.Is4In6() || !allows(address) ||
        std::find(accepted.begin(), accepted.end(), address) != accepted.end()) {
      return std::nullopt;
    }
    accepted.push_back(address);
  }
  std::sort(accepted.begin(), accepted.end(), [](const IPAddress& a, const IPAddress& b) {
    if (a.Is4() != b.Is4()) return a.Is4();
    return std::lexicographical_compare(a.Bytes().begin(), a.Bytes().end(), b.Bytes().begin(),
                                        b.Bytes().end());
  });
  return accepted;
}

std::string JoinHostPort(std::string_view host, uint64_t port) {
  // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) about a literal put in front.
  std::string text;
  const bool bracketed = host.find(':') != std::string_view::npos;
  if (bracketed) text += '[';
  text.append(host);
  if (bracketed) text += ']';
  return text + ":" + std::to_string(port);
}

Address ToAddress(const IPAddress& ip, uint16_t port) {
  if (ip.Is4()) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy(ip.Bytes().begin(), ip.Bytes().end(), bytes.begin());
    return Address(asio::ip::address_v4(bytes), port);
  }
  asio::ip::address_v6::bytes_type bytes;
  std::copy(ip.Bytes().begin(), ip.Bytes().end(), bytes.begin());
  return Address(asio::ip::address_v6(bytes), port);
}

IPAddress IPOf(const Address& address) {
  asio::ip::address ip = address.address();
  if (ip.is_v4()) return IPAddress::V4(ip.to_v4().to_bytes());
  asio::ip::address_v6 v6 = ip.to_v6();
  if (v6.is_v4_mapped()) {
    return IPAddress::V4(asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_bytes());
  }
  std::string zone = v6.scope_id() == 0 ? "" : std::to_string(v6.scope_id());
  return IPAddress::V6(v6.to_bytes(), zone);
}

}  // namespace cspcarrier
