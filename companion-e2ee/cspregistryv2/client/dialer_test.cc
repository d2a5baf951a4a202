/*
 * Tests how a fixed service endpoint becomes a connection, over plain TCP through
 * FixedRegistryEndpointDialer and over WebSocket through cspcarrier::DialEndpoint, and holds both
 * to the same address rules. The fixture owns a stub resolver that supplies the lookup answer and
 * a stub dialer that records the addresses it is given, so a refusal before dialling can be told
 * from one after it. Both dial paths share these stubs, and tests steer the next dial by changing
 * their fields. RunTask drives the coroutines on the fixture's io_context. The last test needs no
 * fixture and checks how RemoteIP judges a peer address.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <string>
#include <vector>

#include "companion-e2ee/cspcarrier/endpoint_dial.h"
#include "companion-e2ee/cspcarrier/fake_connection.h"
#include "companion-e2ee/cspcarrier/test_support.h"
#include "companion-e2ee/cspregistryv2/client/fixed_endpoint_dialer.h"
#include "streaming-worker/continuous/fake_wall_clock.h"

namespace cspregistryv2 {
namespace {

namespace asio = boost::asio;
namespace ci = cspconnectioninfo;
using cspcarrier::Address;
using cspcarrier::ConnectionPtr;
using cspcarrier::RunTask;
using cspcarrier::Task;

constexpr uint16_t kPort = 7443;

// Dereferences the parse result unchecked, so the text must be a valid address. The same holds for
// the prefix helper below.
IPAddress IP(const char* text) { return *IPAddress::Parse(text); }
ci::IPPrefix P(const char* text) { return ci::IPPrefixOf(*ci::Prefix::Parse(text)); }

// Computes the identifier from the endpoint and stores it in the copy, so it has to run after the
// last edit. When no identifier can be computed the old one stays, and the endpoint can still be
// passed on to be refused.
ci::FixedServiceEndpoint Sealed(ci::FixedServiceEndpoint e) {
  auto id = ci::EndpointID(e);
  if (id) e.EndpointID = cspwire::ByteString(*id);
  return e;
}

// The valid starting point that tests then edit: a DNS host whose targets cover loopback in both
// families, already sealed. Changing a field afterwards calls for sealing again.
ci::FixedServiceEndpoint Endpoint(std::string_view service, std::string_view carrier) {
  ci::FixedServiceEndpoint e;
  e.Domain = std::string(ci::kFixedServiceEndpointDomain);
  e.Service = std::string(service);
  e.HostKind = std::string(ci::kHostKindDNS);
  e.Host = "registry.test";
  e.Port = kPort;
  e.NetworkPolicy = std::string(ci::kPolicyTestLoopback);
  e.AllowedTargets = {P("127.0.0.0/8"), P("::1/128")};
  e.Carrier = std::string(carrier);
  return Sealed(e);
}

// Answers every lookup with the same list, or fails.
struct StubResolver final : cspcarrier::Resolver {
  // Unset makes the lookup fail, while an empty list is a lookup that succeeds with no addresses.
  // The table of answers tests both.
  std::optional<std::vector<IPAddress>> answer;
  int lookups = 0;
  Task<base::Result<std::vector<IPAddress>>> LookupIP(const base::Context&,
                                                      const std::string&) override {
    // Counted before the answer is looked at, so a failed lookup counts too.
    ++lookups;
    if (!answer) co_return base::Fail(base::Error("no such host"));
    co_return *answer;
  }
};

// Records what is dialled and hands back a connection that claims to come from there, or from
// where the test says.
struct StubDialer final : cspcarrier::NetworkDialer {
  explicit StubDialer(asio::io_context& io) : io(io) {}
  // Held by reference, so the io_context must outlive the dialer. The fixture ensures this by
  // declaring io_ before dialer_.
  asio::io_context& io;
  std::vector<Address> dialled;
  std::optional<Address> reached;  // the peer address to report instead of the dialled one
  bool fail = false;
  // Shared flags, one for each connection made, which can still be read after the connection
  // itself is gone.
  std::vector<std::shared_ptr<std::atomic<bool>>> closed;
  Task<base::Result<ConnectionPtr>> Dial(const base::Context&, const Address& address) override {
    // Recorded ahead of the failure check, so a refused attempt also shows up in the list.
    dialled.push_back(address);
    if (fail) co_return base::Fail(base::Error("connection refused"));
    auto conn =
        std::make_unique<cspcarrier::FakeConnection>(io.get_executor(), reached.value_or(address));
    // The flag has to be fetched here, because the next line moves the connection away.
    closed.push_back(conn->closed());
    co_return ConnectionPtr(std::move(conn));
  }
};

class RegistryDialerTest : public ::testing::Test {
 protected:
  base::Result<FixedRegistryEndpointDialer> Build(const ci::FixedServiceEndpoint& e) {
    // The predicate captures its own copy of the endpoint, so it does not depend on the caller's
    // object.
    return FixedRegistryEndpointDialer::New(
        [e](const IPAddress& ip) { return e.allowsResolvedAddress(ip); }, &resolver_, &dialer_, e);
  }

  asio::io_context io_;
  StubResolver resolver_;
  StubDialer dialer_{io_};
  CheckFunc alive_ = [] { return base::Ok(); };
  // A wall clock with a time set. DialEndpointWantsTheWebSocketCarrier uses a default-constructed
  // one to show that the dial is then refused.
  continuous::FakeWallClock clock_{continuous::WallTime(std::chrono::seconds(1'900'000'000))};
};

Address At(const char* ip, uint16_t port = kPort) { return {asio::ip::make_address(ip), port}; }

TEST_F(RegistryDialerTest, BothDialersTakeOnlyTheLowestOfAnAllowedAnswer) {
  std::vector<IPAddress> seventeen, sixteen;
  for (int i = 17; i >= 1; --i) {
    auto ip = IP(("127.0.0." + std::to_string(i)).c_str());
    seventeen.push_back(ip);
    if (i <= 16) sixteen.push_back(ip);
  }
  struct Case {
    const char* what;
    std::optional<std::vector<IPAddress>> answer;
    const char* dialled;  // null: nothing is dialled
  } cases[] = {
      {"17 addresses", seventeen, nullptr},
      {"16 addresses", sixteen, "127.0.0.1"},
      {"an address twice", std::vector{IP("127.0.0.2"), IP("127.0.0.3"), IP("127.0.0.2")},
       nullptr},
      {"one forbidden address", std::vector{IP("127.0.0.2"), IP("10.0.0.1")}, nullptr},
      {"an address with a zone", std::vector{IP("127.0.0.2"), IP("::1%1")}, nullptr},
      {"an IPv4-mapped address", std::vector{IP("::ffff:127.0.0.2")}, nullptr},
      {"IPv6 and IPv4", std::vector{IP("::1"), IP("127.0.0.9"), IP("127.0.0.5")}, "127.0.0.5"},
      {"IPv6 alone", std::vector{IP("::1")}, "::1"},
      {"no address", std::vector<IPAddress>{}, nullptr},
      {"a failed lookup", std::nullopt, nullptr},
  };
  auto registry = Build(Endpoint(ci::kServicePublicIdentity, ""));
  ASSERT_TRUE(registry) << registry.error().Message();
  const ci::FixedServiceEndpoint relay = Endpoint(ci::kServiceRelayFrame, ci::kCarrierWSS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    resolver_.answer = c.answer;
    // Stays empty when nothing should be dialled, so one comparison covers both outcomes.
    std::vector<Address> expected;
    if (c.dialled) expected.push_back(At(c.dialled));

    dialer_.dialled.clear();
    auto tcp = RunTask(io_, registry->DialContext(base::Context::Background(), alive_));
    EXPECT_EQ(dialer_.dialled, expected);
    EXPECT_EQ(tcp.has_value(), c.dialled != nullptr);
    if (!tcp) EXPECT_TRUE(tcp.error().SameAs(ErrRegistryEndpointUnavailable));

    dialer_.dialled.clear();
    // The TCP connection above may still be open in tcp, with its flag unset. Clearing the flags
    // leaves the loop below with those of the WebSocket dial.
    dialer_.closed.clear();
    auto ws = RunTask(
        io_, cspcarrier::DialEndpoint(base::Context::Background(), &clock_,
                                      continuous::SystemClock(), relay, resolver_, dialer_));
    EXPECT_EQ(dialer_.dialled, expected);
    // Past the address rules, TLS over a connection that goes nowhere fails, and closes it.
    ASSERT_FALSE(ws);
    // This error is expected both when the addresses are refused and when TLS fails, so the
    // dialled list is what tells the two apart.
    EXPECT_TRUE(ws.error().SameAs(cspcarrier::ErrTransportUnavailable));
    for (const auto& closed : dialer_.closed) EXPECT_TRUE(*closed);
  }
}

// The address passes the rules and is dialled, but the connection reports another peer. Both dial
// paths must then fail and leave the connection closed.
TEST_F(RegistryDialerTest, APeerElsewhereIsClosedAndRefused) {
  resolver_.answer = std::vector{IP("127.0.0.7")};
  auto registry = Build(Endpoint(ci::kServicePublicIdentity, ""));
  ASSERT_TRUE(registry);
  const ci::FixedServiceEndpoint relay = Endpoint(ci::kServiceRelayFrame, ci::kCarrierWSS);
  // The second peer has the right address and differs in its port alone, 7444 instead of 7443.
  for (const Address& elsewhere : {At("127.0.0.8"), At("127.0.0.7", kPort + 1)}) {
    SCOPED_TRACE(elsewhere.address().to_string() + ":" + std::to_string(elsewhere.port()));
    dialer_.reached = elsewhere;
    dialer_.closed.clear();
    auto tcp = RunTask(io_, registry->DialTCPContext(base::Context::Background(), alive_));
    ASSERT_FALSE(tcp);
    EXPECT_TRUE(tcp.error().SameAs(ErrRegistryEndpointUnavailable));
    auto ws = RunTask(
        io_, cspcarrier::DialEndpoint(base::Context::Background(), &clock_,
                                      continuous::SystemClock(), relay, resolver_, dialer_));
    ASSERT_FALSE(ws);
    // One connection from each path, TCP first, which shows that both got as far as dialling
    // before they refused.
    ASSERT_EQ(dialer_.closed.size(), 2u);
    EXPECT_TRUE(*dialer_.closed[0]);
    EXPECT_TRUE(*dialer_.closed[1]);
  }
}

TEST_F(RegistryDialerTest, ADeadLowestAddressIsTheEndOfTheDial) {
  resolver_.answer = std::vector{IP("127.0.0.3"), IP("127.0.0.2")};
  dialer_.fail = true;
  auto registry = Build(Endpoint(ci::kServicePublicIdentity, ""));
  ASSERT_TRUE(registry);
  auto tcp = RunTask(io_, registry->DialContext(base::Context::Background(), alive_));
  ASSERT_FALSE(tcp);
  EXPECT_EQ(dialer_.dialled, std::vector{At("127.0.0.2")});
}

TEST_F(RegistryDialerTest, AnEndpointWithoutCarrierIsPlainTCPForBothDials) {
  resolver_.answer = std::vector{IP("127.0.0.2")};
  auto registry = Build(Endpoint(ci::kServicePublicIdentity, ""));
  ASSERT_TRUE(registry);
  auto registry_conn = RunTask(io_, registry->DialContext(base::Context::Background(), alive_));
  auto media_conn = RunTask(io_, registry->DialMediaContext(base::Context::Background(), alive_));
  ASSERT_TRUE(registry_conn);
  ASSERT_TRUE(media_conn);
  EXPECT_EQ((*registry_conn)->RemoteAddress(), At("127.0.0.2"));
  EXPECT_EQ((*media_conn)->RemoteAddress(), At("127.0.0.2"));
}

// The resolver has a good answer ready, so the failing check is what keeps the dialled list empty.
TEST_F(RegistryDialerTest, AFailingAliveCheckDialsNothing) {
  resolver_.answer = std::vector{IP("127.0.0.2")};
  auto registry = Build(Endpoint(ci::kServicePublicIdentity, ""));
  ASSERT_TRUE(registry);
  auto tcp = RunTask(io_, registry->DialContext(base::Context::Background(),
                                                [] { return base::Fail(base::Error("over")); }));
  ASSERT_FALSE(tcp);
  EXPECT_TRUE(dialer_.dialled.empty());
}

TEST_F(RegistryDialerTest, DialEndpointWantsTheWebSocketCarrier) {
  resolver_.answer = std::vector{IP("127.0.0.2")};
  // The registry dialer accepts an empty carrier and HTTPS, but here both are refused, as is an
  // unknown name.
  for (std::string_view carrier : {ci::kCarrierHTTPS, std::string_view("tcp"), std::string_view()}) {
    SCOPED_TRACE(std::string(carrier));
    auto ws = RunTask(io_, cspcarrier::DialEndpoint(
                               base::Context::Background(), &clock_, continuous::SystemClock(),
                               Endpoint(ci::kServiceRelayFrame, carrier), resolver_, dialer_));
    ASSERT_FALSE(ws);
  }
  // The carrier is right this time, so the clock without a set time is the reason for the refusal.
  continuous::FakeWallClock zero;
  auto no_time = RunTask(
      io_, cspcarrier::DialEndpoint(base::Context::Background(), &zero, continuous::SystemClock(),
                                    Endpoint(ci::kServiceRelayFrame, "wss"), resolver_, dialer_));
  ASSERT_FALSE(no_time);
  // Covers the four dials above together: each was refused before its host was looked up.
  EXPECT_EQ(resolver_.lookups, 0);
  EXPECT_TRUE(dialer_.dialled.empty());
}

// Each case spoils one thing in an endpoint that would otherwise be accepted, and New must refuse
// it before any dial is made.
TEST_F(RegistryDialerTest, TheDialerRefusesEndpointsItMayNotReach) {
  using Edit = std::function<void(ci::FixedServiceEndpoint&)>;
  struct Case {
    const char* what;
    Edit edit;
    bool reseal = true;
  } cases[] = {
      {"the relay service", [](auto& e) { e.Service = std::string(ci::kServiceRelayFrame); }},
      {"an identifier one byte off", [](auto& e) { e.EndpointID.Mutable()[31] ^= 1; }, false},
      {"port 0", [](auto& e) { e.Port = 0; }},
      {"port 65536", [](auto& e) { e.Port = 65536; }},
      {"no target prefix", [](auto& e) { e.AllowedTargets = cspwire::List<ci::IPPrefix>::Empty(); }},
      {"9 target prefixes",
       [](auto& e) {
         std::vector<ci::IPPrefix> nine;
         for (int i = 0; i < 9; ++i) nine.push_back(P(("127.0." + std::to_string(i) + ".0/24").c_str()));
         e.AllowedTargets = nine;
       }},
      {"an IPv4-mapped literal host",
       [](auto& e) {
         e.HostKind = std::string(ci::kHostKindIPLiteral);
         e.Host = "::ffff:127.0.0.1";
       }},
      {"a literal host outside the targets",
       [](auto& e) {
         e.HostKind = std::string(ci::kHostKindIPLiteral);
         e.Host = "10.0.0.1";
       }},
      {"an empty host", [](auto& e) { e.Host = ""; }},
      {"the carrier wss", [](auto& e) { e.Carrier = std::string(ci::kCarrierWSS); }},
      {"an unknown host kind", [](auto& e) { e.HostKind = "dns_aaaa"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ci::FixedServiceEndpoint e = Endpoint(ci::kServicePublicIdentity, "");
    c.edit(e);
    // With a matching identifier the refusal comes from the edited field and not from a stale
    // seal.
    if (c.reseal) e = Sealed(e);
    auto built = Build(e);
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().SameAs(ErrRegistryEndpointRejected));
  }
  // The endpoint is good here, and the missing address predicate alone is enough for a refusal.
  EXPECT_FALSE(FixedRegistryEndpointDialer::New(nullptr, &resolver_, &dialer_,
                                                Endpoint(ci::kServicePublicIdentity, "")));

  // A literal host inside the targets is its own one answer.
  ci::FixedServiceEndpoint literal = Endpoint(ci::kServicePublicIdentity, ci::kCarrierHTTPS);
  literal.HostKind = std::string(ci::kHostKindIPLiteral);
  literal.Host = "127.0.0.4";
  // Sealed again because the host was changed after Endpoint had sealed it. The HTTPS carrier is
  // accepted here too.
  auto built = Build(Sealed(literal));
  ASSERT_TRUE(built) << built.error().Message();
  auto resolved = RunTask(io_, built->Resolve(base::Context::Background()));
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, std::vector{IP("127.0.0.4")});
  // Also covers the refused cases above: none of them reached the resolver.
  EXPECT_EQ(resolver_.lookups, 0);
}

TEST(RegistryRemoteIPTest, OnlyAPlainTCPPeerAddressCounts) {
  EXPECT_TRUE(RemoteIP(std::nullopt).error().SameAs(ErrRegistryRemoteAddressUnavailable));
  auto mapped = RemoteIP(At("::ffff:127.0.0.3", 9));
  ASSERT_TRUE(mapped);
  EXPECT_EQ(mapped->first, IP("127.0.0.3"));
  EXPECT_EQ(mapped->second, 9);
  auto zoned = asio::ip::make_address_v6("fe80::1");
  // The scope is what makes this address unfit: a zoned peer is rejected even with a usable port.
  zoned.scope_id(2);
  EXPECT_TRUE(RemoteIP(Address(zoned, 9)).error().SameAs(ErrRegistryRemoteAddressRejected));
  EXPECT_TRUE(RemoteIP(At("127.0.0.1", 0)).error().SameAs(ErrRegistryRemoteAddressRejected));
}

}  // namespace
}  // namespace cspregistryv2
