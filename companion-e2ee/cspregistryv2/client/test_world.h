/*
 * Joins a client, the responder it dials and the trust between them in one World. The responder's
 * authority and the client's bundle are made from the same custody key and audience, which lets
 * the client verify the answers. Tests install handlers on the responder, prepare requests on the
 * client and pass the resulting tasks to `Run`, which runs them on the world's own io_context.
 * Further clients from `NewClient` share the clocks, random source and trust of the first.
 */
#ifndef COMPANION_E2EE_CSPREGISTRYV2_CLIENT_TEST_WORLD_H_
#define COMPANION_E2EE_CSPREGISTRYV2_CLIENT_TEST_WORLD_H_

// A Registry client against the test Registry on loopback, on fake clocks: the client's wall and
// continuous clocks and the Registry's own wall clock move only when a test moves them.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/random.h"
#include "companion-e2ee/cspcarrier/test_support.h"
#include "companion-e2ee/cspregistryv2/client/client.h"
#include "companion-e2ee/cspregistryv2/client/fake_client_trust.h"
#include "companion-e2ee/cspregistryv2/media_transport_request.h"
#include "companion-e2ee/cspwire/exact.h"
#include "streaming-worker/continuous/fake_clock.h"
#include "streaming-worker/continuous/fake_wall_clock.h"
#include "testing/registry/registry_fixtures.h"
#include "testing/registry/responder.h"
#include "testing/registry/test_key_custody.h"

namespace cspregistryv2::clienttest {

// 2026-01-01T00:00:00Z.
inline constexpr uint64_t kNowMS = 1767225600000;
// 24 * 60 * 60 * 1000. The validity windows below run from one day before kNowMS to 30 days after
// it.
inline constexpr uint64_t kDayMS = 86400000;
inline const std::string kAudience = "tw-registry-test";

// The context of a test's calls, never cancelled.
inline const base::Context& Ctx() {
  static const base::Context ctx = base::Context::Background();
  return ctx;
}

// Counts the fills of a random source it passes on.
class CountingRandom final : public base::RandomSource {
 public:
  explicit CountingRandom(base::RandomSource& inner) : inner_(inner) {}
  base::Status Fill(base::MutableByteSpan out) override {
    // Counted before the call, so a fill that fails is counted as well.
    ++fills;
    return inner_.Fill(out);
  }
  int fills = 0;

 private:
  // Not owned; the inner source must outlive this one.
  base::RandomSource& inner_;
};

// The port is captured by value, so the function does not depend on the responder object. The
// liveness check it receives is ignored.
inline DialFunc LoopbackDial(uint16_t port) {
  return [port](const base::Context& ctx, const CheckFunc&) {
    return cspcarrier::DialTcp(ctx, {boost::asio::ip::make_address("127.0.0.1"), port});
  };
}

// The payload of the simplest operation whose payload rule needs no identity.
inline base::Bytes MediaPayload() {
  mediaTransportRequest request;
  request.Domain = std::string(kMediaTransportRequestDomain);
  return *cspwire::MarshalExact(request);
}

// A bundle with a single key, valid around kNowMS. A different `key` or `audience` gives trust
// that does not fit the world's responder.
inline RegistryTrustBundle BundleFor(const std::string& audience,
                                     const primitives::Ed25519PublicKey& key) {
  return registry::TrustBundle(
      audience, {registry::TrustKey(audience, key, kNowMS - kDayMS, kNowMS + 30 * kDayMS)});
}

// Members are initialized in the order they are declared, not in that of the constructor's list:
// `custody` must precede `trust`, and `fake_random` must precede `random`. `client` comes last and
// is released first, while the clock and random source it borrows still exist.
struct World {
  World()
      : clock(std::make_shared<continuous::FakeClock>(1000)),
        wall(registry::FromUnixMS(kNowMS)),
        registry_wall(registry::FromUnixMS(kNowMS)),
        fake_random(7),
        random(fake_random),
        trust(std::make_shared<FakeClientTrust>(BundleFor(kAudience, custody.public_key()))) {
    // The clock function captures `this` and reads `registry_wall` at each call, so moving that
    // clock affects later answers. The World must therefore stay at one address.
    responder = registry::Responder::Start(
        {.authority = custody.NewAuthority(kAudience, registry::FromUnixMS(kNowMS - kDayMS),
                                           registry::FromUnixMS(kNowMS + 30 * kDayMS)),
         .public_key = custody.public_key(),
         .clock = [this] { return registry_wall.Now(); }});
    responder->Handle(kOpMediaTransport, [](const ServiceRequest&) {
      return registry::Reply{.result = base::Bytes{0xA0}};
    });
    // Has to follow the start of the responder, whose port the dial function takes.
    client = NewClient();
  }

  std::shared_ptr<Client> NewClient(std::shared_ptr<ClientAuthority> authority = nullptr) {
    ClientParts parts;
    parts.trust = trust;
    parts.dial = LoopbackDial(responder->port());
    // A plain pointer into the world, so fills by every client add to the same count.
    parts.random = &random;
    parts.authority = std::move(authority);
    ClientClocks clocks;
    clocks.continuous = clock;
    // The world outlives its clients.
    clocks.wall = continuous::BorrowedWallClock(wall);
    return Client::newWithClocks(std::move(parts), std::move(clocks));
  }

  template <typename T>
  T Run(cspcarrier::Task<T> task) {
    return cspcarrier::RunTask(io, std::move(task));
  }

  base::Result<ServiceResponseBody> Execute(const PreparedRequestPtr& prepared,
                                            const Client* on = nullptr) {
    // `on` runs the request on a client from `NewClient` in place of the world's own.
    const Client& c = on ? *on : *client;
    return Run(c.execute(base::Context::Background(), prepared));
  }

  base::Status Synchronize() {
    return Run(client->synchronizeRegistryTime(base::Context::Background()));
  }

  boost::asio::io_context io;
  registry::TestKeyCustody custody;
  std::shared_ptr<continuous::FakeClock> clock;
  // Separate from `registry_wall`, so a test can set the client's time apart from the Registry's.
  continuous::FakeWallClock wall;
  continuous::FakeWallClock registry_wall;
  base::FakeRandom fake_random;
  CountingRandom random;
  std::shared_ptr<FakeClientTrust> trust;
  std::unique_ptr<registry::Responder> responder;
  std::shared_ptr<Client> client;
};

// Reduces a result to text for comparison. The error's identity is lost, so errors with equal
// messages need `base::Is`.
inline std::string Text(const base::Status& s) { return s ? "ok" : s.error().Message(); }
template <typename T>
std::string Text(const base::Result<T>& r) {
  return r ? "ok" : r.error().Message();
}

}  // namespace cspregistryv2::clienttest

#endif  // COMPANION_E2EE_CSPREGISTRYV2_CLIENT_TEST_WORLD_H_
