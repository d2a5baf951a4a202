/*
 * Builds a whole link inside the constructor: it starts a relay process, registers an Endpoint
 * there and connects a controller session to it, each step needing the one before. The endpoint
 * answers native requests through the ProductStream, whose recorded steps a test can count
 * afterwards. A step that fails ends the construction early and leaves the later members null, so
 * a test must check session before using it.
 */
#ifndef TESTING_LINKENDPOINT_MOBILE_LINK_H_
#define TESTING_LINKENDPOINT_MOBILE_LINK_H_

// A link session of the link program's own to the test Mobile over tw-relay-serve, whose product
// stream carries each opened stream to `product`; or, with `mobile` false, a descriptor link to a
// Companion endpoint. For tests: what fails to start is reported as a test failure, and `session`
// stays empty.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "companion-e2ee/linkruntime/link_test_support.h"
#include "companion-e2ee/linkruntime/session.h"
#include "streaming-worker/continuous/wall_clock.h"
#include "testing/linkendpoint/endpoint.h"
#include "testing/linkendpoint/product_stream.h"
#include "testing/relayserve/relay_peer.h"

namespace linkendpoint::testing {

class WallSessionClock final : public linkruntime::SessionClock {
 public:
  continuous::WallTime Now() override { return continuous::SystemWallClock().Now(); }
  void Close() override {}
};

struct MobileLink {
  explicit MobileLink(std::function<void(int fd)> product = nullptr, bool mobile = true)
      : stream(std::move(product)) {
    auto started = relayserve::RelayProcess::Start();
    EXPECT_TRUE(started) << started.error().Message();
    // EXPECT_TRUE records the failure and carries on, and gtest's ASSERT macros cannot be used in
    // a constructor, so the return is explicit.
    if (!started) return;
    relay = std::move(*started);
    const std::string address = relay->host() + ":" + std::to_string(relay->port());
    Config config;
    config.relay = address;
    config.computer_id = "123456789";
    // With mobile false the Config defaults stay: type companion, endpoint-key-1, offer version 1
    // and the categories exec and session.
    if (mobile) {
      config.endpoint_type = "mobile";
      config.endpoint_id = "mobile-key-1";
      config.offer_version = 2;
      config.categories = {"mobile.companion", "session"};
    }
    config.argon2id = linkruntime::testing::kCheap;
    config.answer = stream.answerer();
    auto endpoint_started = Endpoint::Start(config);
    EXPECT_TRUE(endpoint_started) << endpoint_started.error().Message();
    if (!endpoint_started) return;
    endpoint = std::move(*endpoint_started);
    linkruntime::ConnectEnvironment environment;
    environment.handshake.Argon2id = linkruntime::testing::kCheap;
    // This views config.password. Endpoint::Start takes its Config by value, so config still holds
    // the text here and must live until the connect call returns.
    const base::ByteSpan password = base::AsBytes(config.password);
    auto connected =
        mobile ? linkruntime::ConnectMobileWithClock(
                     base::Context(), address, "123456789", "mobile-key-1", password,
                     std::make_shared<WallSessionClock>(), {}, environment)
               : linkruntime::ConnectWithProductAdmission(
                     base::Context(),
                     linkruntime::ParseDescriptor(base::AsBytes(endpoint->DescriptorJSON()),
                                                  continuous::SystemWallClock().Now())
                         .descriptor,
                     password, {}, environment);
    EXPECT_TRUE(connected) << connected.error().Message();
    if (connected) session = std::move(*connected);
  }

  size_t Steps(std::string_view operation) {
    size_t n = 0;
    for (const StreamStep& s : stream.Steps()) n += s.operation == operation;
    return n;
  }

  // Members are destroyed in reverse order: the session goes first, then its endpoint, then the
  // relay, and the stream outlives the endpoint that was given its answerer.
  ProductStream stream;
  std::unique_ptr<relayserve::RelayProcess> relay;
  std::unique_ptr<Endpoint> endpoint;
  std::unique_ptr<linkruntime::Session> session;
};

}  // namespace linkendpoint::testing

#endif  // TESTING_LINKENDPOINT_MOBILE_LINK_H_
