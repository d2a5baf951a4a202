/*
 * Runs the dial and resolve calls against a relay server process and checks both a complete
 * exchange and the error text of refusals. Each test starts its own relay, turns host and port
 * into the address string the calls take, and drives one coroutine on a local io_context. Where a
 * locator is resolved successfully, the endpoint has registered it first. The two connections then
 * take turns writing and reading on the same task, so a read comes after the write that feeds it.
 * The refusal test covers bad arguments, an unreachable relay and a relay that answers no.
 */
#include "companion-e2ee/framedrelay/connection.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <string>
#include <vector>

#include "base/jsonrecord/record.h"
#include "companion-e2ee/cspcarrier/test_support.h"
#include "companion-e2ee/framedrelay/test_support.h"
#include "testing/relayserve/relay_peer.h"

namespace framedrelay {
namespace {

using cspcarrier::RunTask;
using relayserve::RelayProcess;

std::string Handle(int n) {
  // Pads to 24 characters: "handle-1" has 8, so 16 'x' follow. The relay refuses a handle such as
  // "short".
  std::string h = "handle-" + std::to_string(n);
  h.resize(24, 'x');
  return h;
}

std::string Address(const RelayProcess& relay) {
  return relay.host() + ":" + std::to_string(relay.port());
}

// Gives null after recording the failure, because ASSERT macros cannot leave a function that
// returns a value; the caller's ASSERT_TRUE ends the test.
std::unique_ptr<RelayProcess> StartRelay() {
  auto relay = RelayProcess::Start();
  EXPECT_TRUE(relay) << relay.error().Message();
  return relay ? std::move(*relay) : nullptr;
}

TEST(FramedRelayOverServer, PublicLocatorResolveAndHandshake) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const std::string relay_address = Address(*relay);
  const std::string locator = "public:" + std::string(64, '1');
  boost::asio::io_context io;
  const base::Context ctx;
  // The coroutine reaches its captures through the temporary lambda, which lives until this
  // statement ends, so the task must finish inside RunTask.
  RunTask(io, [&]() -> Task<void> {
    auto endpoint = co_await DialEndpointWithProductAdmission(ctx, relay_address, Handle(1),
                                                              locator, 0, nullptr);
    EXPECT_TRUE(endpoint) << endpoint.error().Message();
    // ASSERT macros expand to a plain return, which a coroutine may not contain, hence the pair of
    // EXPECT and co_return before the value is used.
    if (!endpoint) co_return;
    auto handle = co_await resolve(ctx, relay_address, locator, {}, nullptr);
    EXPECT_TRUE(handle) << handle.error().Message();
    if (!handle) co_return;
    // A public locator resolves to 64 zeros and not to Handle(1), which the endpoint dialled with;
    // a digest locator gives the endpoint's own handle back.
    EXPECT_EQ(*handle, std::string(64, '0'));
    // Handle(2) differs from the endpoint's Handle(1), yet the two are joined: what they have in
    // common is the locator.
    auto controller =
        co_await dial(ctx, relay_address, "controller", Handle(2), locator, 0, {}, nullptr);
    EXPECT_TRUE(controller) << controller.error().Message();
    if (!controller) co_return;
    Connection& e = **endpoint;
    Connection& c = **controller;

    // A keepalive from the peer is skipped by every read.
    EXPECT_TRUE(co_await e.WriteTree(ctx, kKindKeepalive, jsonrecord::Tree::object()));
    EXPECT_TRUE(co_await e.Write(ctx, kKindOffer, Hello{"offer", 1}));
    Hello got;
    EXPECT_TRUE(co_await c.Read(ctx, kKindOffer, &got));
    EXPECT_EQ(got.name, "offer");
    EXPECT_TRUE(co_await c.Write(ctx, kKindClientHello, Hello{"client-hello", 2}));
    EXPECT_TRUE(co_await e.Read(ctx, kKindClientHello, &got));
    EXPECT_EQ(got.step, 2);
    EXPECT_TRUE(co_await e.Write(ctx, kKindServerHello, Hello{"server-hello", 3}));
    // Lies behind server-hello, so the controller meets it only in its next read, the one that
    // waits for the secure-frame response.
    EXPECT_TRUE(co_await e.WriteTree(ctx, kKindKeepalive, jsonrecord::Tree::object()));
    EXPECT_TRUE(co_await c.Read(ctx, kKindServerHello, &got));
    EXPECT_EQ(got.step, 3);
    EXPECT_TRUE(co_await c.Write(ctx, kKindClientFinish, Hello{"client-finish", 4}));
    EXPECT_TRUE(co_await e.Read(ctx, kKindClientFinish, &got));
    EXPECT_EQ(got.name, "client-finish");

    EXPECT_TRUE(co_await c.Write(ctx, kKindSecureFrame, Secure("r1", "request")));
    SecureFrame frame;
    EXPECT_TRUE(co_await e.Read(ctx, kKindSecureFrame, &frame));
    EXPECT_EQ(frame.RequestID, "r1");
    EXPECT_TRUE(co_await e.Write(ctx, kKindSecureFrame, Secure("r1", "response")));
    EXPECT_TRUE(co_await c.Read(ctx, kKindSecureFrame, &frame));
    EXPECT_EQ(frame.Direction, "response");
    // Checked before Close, so that it speaks for the exchange alone.
    EXPECT_FALSE(c.Err());
    c.Close();
    e.Close();
  }());
}

TEST(FramedRelayOverServer, RefusalsBeforeAndAtTheRelay) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const std::string relay_address = Address(*relay);
  boost::asio::io_context io;
  const base::Context ctx;
  RunTask(io, [&]() -> Task<void> {
    struct Case {
      std::string relay, role, handle, locator, want;
    };
    const std::vector<Case> cases = {
        {relay_address, "client", Handle(1), "", "framed relay role rejected"},
        {"", "endpoint", Handle(1), "", "relay host:port and route handle required"},
        {"tcp://" + relay_address, "endpoint", Handle(1), "",
         "relay host:port and route handle required"},
        {relay_address, "endpoint", "", "", "relay host:port and route handle required"},
        // The relay refuses a handle it cannot use.
        {relay_address, "endpoint", "short", "", "Relay registration was rejected"},
    };
    for (const Case& c : cases) {
      auto conn = co_await dial(ctx, c.relay, c.role, c.handle, c.locator, 0, {}, nullptr);
      EXPECT_FALSE(conn) << c.role << " " << c.handle;
      if (!conn) EXPECT_EQ(conn.error().Message(), c.want);
    }
    // A relay that cannot be reached is told apart from a relay that answered.
    auto closed = co_await dial(ctx, "127.0.0.1:1", "endpoint", Handle(1), "", 0, {}, nullptr);
    EXPECT_FALSE(closed);
    if (!closed) {
      // Callers can test for this sentinel; the text after the prefix varies with the cause, so
      // just the prefix is compared.
      EXPECT_TRUE(base::Is(closed.error(), ErrUnavailableBeforeProtocol));
      EXPECT_TRUE(
          closed.error().Message().starts_with("framed relay unavailable before protocol: "))
          << closed.error().Message();
    }
    // A relay without a host, or at port 0, is refused before any dial.
    for (const std::string& bad : {std::string(":1"), std::string("127.0.0.1:0")}) {
      auto r = co_await dial(ctx, bad, "endpoint", Handle(1), "", 0, {}, nullptr);
      EXPECT_FALSE(r) << bad;
      if (!r) {
        EXPECT_EQ(r.error().Message(),
                  "framed relay unavailable before protocol: invalid relay address");
      }
    }
    // Same refusal as the last table case, now for the code that RegistrationCode draws from the
    // error.
    auto rejected = co_await dial(ctx, relay_address, "endpoint", "short", "", 0, {}, nullptr);
    if (!rejected) EXPECT_EQ(RegistrationCode(rejected.error()), kCodeRejected);
    // Locators are checked before anything is dialled.
    for (const std::string& bad :
         {std::string(63, 'a'), std::string(64, 'A'), "sha256:" + std::string(64, 'a')}) {
      // One digit short, upper-case hex, and a digest that already has its prefix: the caller
      // passes 64 bare lower-case digits.
      auto r =
          co_await DialEndpointWithProductAdmission(ctx, relay_address, Handle(1), bad, 0, nullptr);
      EXPECT_FALSE(r);
      if (!r) EXPECT_EQ(r.error().Message(), "typed public locator rejected");
      // resolve answers a malformed locator with the same text as an unregistered one, so its
      // caller cannot tell the two apart.
      auto h = co_await resolve(ctx, relay_address, bad, {}, nullptr);
      EXPECT_FALSE(h);
      if (!h) EXPECT_EQ(h.error().Message(), "locator unavailable");
    }
    // A digest locator nobody registered is not resolved.
    auto unknown = co_await resolve(ctx, relay_address, std::string(64, 'b'), {}, nullptr);
    EXPECT_FALSE(unknown);
    if (!unknown) EXPECT_EQ(unknown.error().Message(), "locator unavailable");
  }());
}

TEST(FramedRelayOverServer, DigestLocatorIsSentWithItsPrefix) {
  auto relay = StartRelay();
  ASSERT_TRUE(relay);
  const std::string relay_address = Address(*relay);
  boost::asio::io_context io;
  const base::Context ctx;
  RunTask(io, [&]() -> Task<void> {
    const std::string digest(64, '2');
    auto endpoint = co_await DialEndpointWithProductAdmission(ctx, relay_address, Handle(3), digest,
                                                              0, nullptr);
    EXPECT_TRUE(endpoint) << endpoint.error().Message();
    auto handle = co_await resolve(ctx, relay_address, digest, {}, nullptr);
    EXPECT_TRUE(handle) << handle.error().Message();
    // Unlike the public locator, a digest leads back to the handle its endpoint registered with.
    if (handle) EXPECT_EQ(*handle, Handle(3));
  }());
}

}  // namespace
}  // namespace framedrelay
